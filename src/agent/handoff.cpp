// The file channel's work order: "<batch>_handoff.md" and the proposal schema
// beside it in the agent's inbox.
#include <fcntl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agentskill/agentskill.h"
#include "base/env.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"

namespace qo::agent {

namespace {

// Turns a batch of review opinions into a Markdown work order and writes it, with a JSON schema,
// into the agent's inbox. WriteHandoff checks its input, creates both channel directories, has
// renderHandoff build the text and then writes the two files. A single limit from MaxBlocks goes
// into the order and the schema, so both state the same maximum. The outbox is created and named
// in the order, but nothing is written there.
constexpr size_t kCellRunes = 400;

// The search resumes after the inserted text, so a replacement may contain what it replaces: "|"
// becomes "\|" once instead of being found again forever. from must not be empty, as an empty
// match would be found at every step without end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

// The example proposal: sorted keys (a plain nlohmann::json sorts them),
// two-space indentation, and "<", ">", "&" escaped as the API's replies do.
// They can only stand inside strings, so replacing them in the text is safe.
std::string exampleProposal(const review::HandoffInfo& t) {
  // Needs at least one opinion; renderHandoff returns early for an empty batch, before it gets
  // here.
  const review::HandoffOpinion& first = t.Opinions.front();
  nlohmann::json change = {
      {"end_line", first.EndLine}, {"line", first.Line},           {"opinion_id", first.ID},
      {"quote", first.Quote},      {"reason", "按批注要求改为……"}, {"replace", "改后的文字"},
  };
  // The file key appears only for a directory target, where a line number alone would not tell
  // which member is meant.
  if (t.TargetKind == "dir") change["file"] = first.File;
  const nlohmann::json example = {
      {"base_checksum", t.Checksum},
      {"batch_id", t.BatchID},
      {"changes", nlohmann::json::array({change})},
      {"doc_id", t.DocID},
      {"note", "可选：给评审人的一句话"},
  };
  // With the replace handler, invalid UTF-8 in a quote turns into the replacement character
  // instead of making dump throw. The false keeps Chinese text readable rather than escaped.
  std::string s = example.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  s = replaceAll(std::move(s), "<", "\\u003c");
  s = replaceAll(std::move(s), ">", "\\u003e");
  return replaceAll(std::move(s), "&", "\\u0026");
}

void row(std::string& out, std::string_view label, std::string_view value, bool code) {
  out += code ? fmt::format("| {} | `{}` |\n", label, value)
              : fmt::format("| {} | {} |\n", label, value);
}

// A plain file name for the inbox: a batch id that names a folder or leaves
// the inbox is refused.
bool plainName(std::string_view id) {
  // The id becomes the front part of the file names in the inbox, so "a/b" is refused while "a.b"
  // passes.
  return !base::IsBlank(id) && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id != "." && id != "..";
}

}  // namespace

QO_JSON_WRITTEN_RECORD_DEFINE(HandoffResult)

std::string lineRange(int64_t line, int64_t endLine) {
  if (line < endLine) return fmt::format("{}\u2013{}", line, endLine);
  return std::to_string(line);
}

std::string cell(std::string_view text) {
  if (text.empty()) return "\u2014";
  // Backslashes are doubled before pipes are escaped. The other way round, the backslash added for
  // "a|b" would itself be doubled and the pipe would split the cell again.
  std::string s = replaceAll(std::string(text), "\\", "\\\\");
  s = replaceAll(std::move(s), "|", "\\|");
  // CR LF is folded first, so that no stray CR is left in front of the <br>; a raw line break
  // would end the table row.
  s = replaceAll(std::move(s), "\r\n", "\n");
  s = replaceAll(std::move(s), "\n", "<br>");
  // The length is counted after escaping, so a line break takes four runes of the 400. The
  // ellipsis comes on top of them.
  if (base::RuneCount(s) > kCellRunes) {
    s = std::string(base::TruncateRunes(s, kCellRunes)) + "\u2026";
  }
  return s;
}

std::string renderHandoff(const review::HandoffInfo& t, std::string_view outbox, int64_t limit,
                          const model::AgentProfile& profile,
                          std::chrono::system_clock::time_point now) {
  const bool dir = t.TargetKind == "dir";
  const int64_t count = static_cast<int64_t>(t.Opinions.size());
  std::string out = "# 改稿送达单\n\n";
  out += fmt::format("你好，{}。请按本单修改文档，但**不要直接改源文件**：只写一份提案文件。\n\n",
                     profile.Name);
  out += "| 项 | 值 |\n|---|---|\n";
  row(out, "文档", t.DocName, true);
  row(out, "完整路径", t.DocID, true);
  row(out, "目标类型",
      dir ? fmt::format("评审目录（{} 个 Markdown 成员）", t.FileCount) : std::string("单文件"),
      false);
  row(out, "批次", t.BatchID, true);
  row(out, "基准版本", fmt::format("v{}", t.BaseVersion), false);
  row(out, "基准校验", t.Checksum, true);
  // The count may exceed the limit: every opinion is still listed, and rule 6 asks for the rest to
  // be split off.
  row(out, "待处理批注", fmt::format("{} 条（单次上限 {} 条）", count, limit), false);
  row(out, "输出目录", outbox, true);
  row(out, "输出文件名", t.BatchID + "_proposal.json", true);
  row(out, "生成时间", localStamp(now, "%Y-%m-%d %H:%M"), false);
  out += "\n";

  // An empty batch still gets its header table, but no rules and no example, since exampleProposal
  // reads the first opinion.
  if (t.Opinions.empty()) {
    out += "本批次没有需要处理的批注（全部被否决或尚未完成）。无需输出提案。\n";
    return out;
  }

  out += "## 待处理批注\n\n";
  out += dir ? "目录目标：`文件` 列是目录内的相对路径，`行` 是**该文件内**的行号。\n"
             : "单文件目标：`文件` 列为空，`行` 是正文行号。\n";
  out += "\n";
  out += "| 批注 ID | 文件 | 行 | 原文 | 意见 | 建议改为 |\n|---|---|---|---|---|---|\n";
  for (const auto& op : t.Opinions) {
    // cell() gives a dash only for empty text; the IsBlank checks extend that to a file or
    // suggestion made of spaces alone.
    out += fmt::format("| `{}` | {} | {} | {} | {} | {} |\n", op.ID,
                       base::IsBlank(op.File) ? "\u2014" : cell(op.File),
                       lineRange(op.Line, op.EndLine), cell(op.Quote), cell(op.Comment),
                       base::IsBlank(op.Suggest) ? "\u2014" : cell(op.Suggest));
  }
  out += "\n## 硬约束\n\n";
  out += "1. 只处理上表里的批注；每个批注最多产出一个变更块，`opinion_id` 原样回填。\n";
  out += "2. **只替换 `quote` 命中的区间**：区间之外的文字一个字都不要动。\n";
  out += "3. 每个变更块必须写 `reason`（一句话说明为什么这么改）。缺 reason 的整份提案会被拒绝。\n";
  out +=
      "4. `quote` "
      "必须与源文件对应行区间内的文字**逐字一致**（含标点、空格）；不要改写、不要省略。\n";
  out += "5. 不要修改源文件，不要写别的文件；只输出一份 proposal.json。\n";
  out += fmt::format("6. 单次最多 {} 个变更块；超出的部分请拆到下一次。\n", limit);
  out += "7. 无法处理的批注直接跳过，不要编造修改。\n";
  // The scanner judges a file only once it has stopped changing: one that
  // appears whole through a rename is taken at the first look.
  out +=
      "8. 先写到临时文件名（如 "
      "`<批次>_proposal.json.tmp`"
      "），写完再改名为输出文件名；输出目录里只应出现写完整的提案文件。\n\n";
  out += "## 输出格式\n\n";
  out += "把下面的结构写到上表的输出目录里，文件名 `<批次>_proposal.json`：\n\n";
  out += "```json\n" + exampleProposal(t) + "\n```\n\n";
  out += "完整的字段约束见同目录的 `" + t.BatchID + "_proposal.schema.json`。\n";
  return out;
}

Result<HandoffResult> Store::WriteHandoff(const review::HandoffInfo& ticket,
                                          const AgentProfile& profile) const {
  // Checked before any path is built or directory made, so a refused ticket leaves nothing on
  // disk.
  if (!plainName(ticket.BatchID) || profile.Kind != kKindFile) return base::Fail(ErrAgentInvalid);
  auto inbox = ChannelPath("inbox", profile);
  if (!inbox) return base::Fail(inbox.error());
  auto outbox = ChannelPath("outbox", profile);
  if (!outbox) return base::Fail(outbox.error());
  // Both paths are resolved by now, so a failure to find the outbox does not leave a new inbox
  // behind. Mode 0700 keeps the directories to their owner.
  for (const std::string* dir : {&*inbox, &*outbox}) {
    if (auto made = base::MkdirAll(*dir, 0700, env_); !made) return base::Fail(made.error());
  }

  // Taken once and used for the order's text and for the schema, which must not disagree.
  const int64_t limit = MaxBlocks(profile);
  HandoffResult res{
      .Handoff = base::JoinPath({*inbox, ticket.BatchID + "_handoff.md"}),
      .Schema = base::JoinPath({*inbox, ticket.BatchID + "_proposal.schema.json"}),
      .BatchID = ticket.BatchID,
      .Blocks = static_cast<int64_t>(ticket.Opinions.size()),
      .Skipped = ticket.Skipped,
      .Outbox = *outbox,
      .ExpectedProposal = ticket.BatchID + "_proposal.json",
      .Checksum = ticket.Checksum,
  };
  // A fresh temporary file each time (O_EXCL), renamed over the target.
  const base::AtomicWrite how{.mode = 0600, .exclusive = true};
  const std::string order = renderHandoff(ticket, *outbox, limit, profile, clock_.Now());
  // The order is written first; if that fails, no schema is written either.
  if (auto w = base::WriteFileAtomic(env_, res.Handoff, order, how); !w) {
    return base::Fail(w.error());
  }
  if (auto w = base::WriteFileAtomic(env_, res.Schema, agentskill::Schema(limit), how); !w) {
    return base::Fail(w.error());
  }
  return res;
}

}  // namespace qo::agent
