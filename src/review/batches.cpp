// Batch export and work orders: freezing a version's opinions into a batch
// with its batch list, and settling opinions with a verdict, which rewrites
// the work orders of the versions touched.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "review/batches_internal.h"
#include "review/target_text.h"

namespace qo::review {

namespace {

// Freezes the opinions of a document's latest version into a batch with a Markdown list, and
// settles opinions with a verdict. An export writes the list first and saves the batch record
// after it; settling saves the opinions first and then writes one work order for each version
// touched. Both change the entry in memory before saving and put it back if the save fails. The id
// format, header words and cell forms written here are those the result import parses, so the two
// sides must change together.
constexpr std::string_view kBatchPrefix = "batch_";
// The prefix alone is 6 bytes, so 7 asks for at least one character after it.
constexpr size_t kMinBatchID = 7;
constexpr size_t kMaxBatchID = 64;
constexpr size_t kMaxReasonRunes = 2000;

// "—": an empty file cell, an undecided verdict, the placeholder row.
constexpr std::string_view kDash = "\u2014";

// Neither a slash nor a dot is allowed, because the id is used to build the name of the result
// file and must not lead into another folder.
bool isBatchIDChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_' ||
         c == '-';
}

// The search resumes after the inserted text, so replacing a pipe with an escaped pipe does not
// find its own output again. from must not be empty, or the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string authorOf(const model::Opinion& op) {
  return base::IsBlank(op.AuthorName) ? op.Author : op.AuthorName;
}

// An EndLine that is not greater than Line, such as 0, means a single line: 3 and 5 give 3–5,
// while 3 and 0 give 3.
std::string lineCell(const model::Opinion& op) {
  if (op.Line < op.EndLine) return fmt::format("{}\u2013{}", op.Line, op.EndLine);
  return fmt::format("{}", op.Line);
}

// Writes the words normalizeVerdict reads back, including the wide colon that parts 否决 from its
// reason.
std::string verdictCell(const model::Opinion& op) {
  if (op.Verdict == model::kVerdictAccept) return mdCell("接受");
  if (op.Verdict == model::kVerdictReject) {
    if (base::IsBlank(op.RejectReason)) return mdCell("否决");
    return mdCell("否决：" + op.RejectReason);
  }
  return mdCell(kDash);
}

// withFile is decided once for the whole table, so each row has as many cells as the header. An
// opinion without a file then gets a dash, and a blank status is shown as open.
std::string batchRow(const model::Opinion& op, bool withFile) {
  std::string row;
  if (withFile) {
    std::string_view file = base::TrimSpace(op.File);
    row += "| `" + mdCell(file.empty() ? kDash : file) + "` ";
  }
  std::string_view status = base::TrimSpace(op.Status);
  row += "| " + lineCell(op) + " | " + mdCell(op.Comment) + " | " + mdCell(op.Suggest) + " | `" +
         mdCell(op.ID) + "` | " + std::string(status.empty() ? "open" : status) + " | " +
         verdictCell(op) + " | " + mdCell(authorOf(op)) + " |\n";
  return row;
}

// One numbered line for each opinion, for example 3. `a.go:L10-12` followed by author and comment.
// mdCell turns line breaks inside the comment into tags, which keeps the entry on one line.
std::string workOrderLine(size_t n, const model::Opinion& op) {
  std::string loc = op.Line < op.EndLine ? fmt::format("L{}-{}", op.Line, op.EndLine)
                                         : fmt::format("L{}", op.Line);
  if (!base::IsBlank(op.File)) loc = mdCell(op.File) + ":" + loc;
  std::string line =
      fmt::format("{}. `{}` ｜ {} ｜ {}", n, loc, mdCell(authorOf(op)), mdCell(op.Comment));
  if (!base::IsBlank(op.Suggest)) line += " ｜ 建议改为：" + mdCell(op.Suggest);
  return line + "\n";
}

// Gives the time in the time zone of the process. tm counts years from 1900 and months from 0,
// hence the two additions.
std::string localTime(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Gives 0 for a document without versions, and an export then takes the opinions recorded under
// version 0.
int64_t latestVersion(const Entry& e) {
  int64_t v = 0;
  for (const auto& ver : e.versions) v = std::max(v, ver.No);
  return v;
}

// The kind recorded with a batch: that of the opinions, else what the path is.
std::string batchTargetKind(const std::string& docID, const std::vector<model::Opinion>& ops,
                            base::Env& env) {
  // The first opinion that has a kind decides for the whole batch, and the disk is looked at only
  // if none has one.
  for (const auto& op : ops) {
    if (!op.TargetKind.empty()) return op.TargetKind;
  }
  if (!base::IsDir(docID, env)) return reviewtarget::kKindFile;
  return reviewtarget::ResolveDir(docID, env) ? reviewtarget::kKindDir : reviewtarget::kKindGo;
}

Result<ExportResult> exportBatch(StoreCore& s, const std::string& docID, const std::string& content,
                                 const std::string& savePathIn,
                                 const std::vector<std::string>& batchIDs) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string savePath(base::TrimSpace(savePathIn));
  if (savePath.empty() || !base::IsAbs(savePath)) return base::Fail(ErrExportPath);

  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  std::string text = content;
  // Blank content means the caller has no text at hand, so the target is read. The checksum covers
  // exactly the text chosen here.
  if (base::IsBlank(content)) {
    auto t = targetText(docID, s.env());
    if (!t) return base::Fail(t.error());
    text = std::move(*t);
  }
  const std::string checksum = sha256Hex(text);

  const int64_t v = latestVersion(e);
  const std::vector<model::Opinion> ops = opsOfVersion(e, v);

  // Only the first id given is used. If it is missing or malformed, the export starts a new batch
  // under a fresh id instead of failing.
  std::string id = batchIDs.empty() ? std::string() : normalizeBatchID(batchIDs.front());
  if (id.empty()) id = newID("batch");

  model::Batch b{.ID = id,
                 .DocID = docID,
                 .TargetKind = batchTargetKind(docID, ops, s.env()),
                 .Version = v,
                 .CreatedAt = s.now(),
                 .ExportFile = savePath};
  for (const auto& op : ops) b.OpinionIDs.push_back(op.ID);

  // A re-export refreshes the batch in place; its old record is kept so that
  // a failure leaves the batch exactly as it was.
  const size_t at =
      static_cast<size_t>(std::find_if(e.batches.begin(), e.batches.end(),
                                       [&](const model::Batch& x) { return x.ID == id; }) -
                          e.batches.begin());
  // find_if returns the end when no batch has this id, which makes at equal to the size.
  const bool reexport = at < e.batches.size();
  const model::Batch replaced = reexport ? e.batches[at] : model::Batch{};
  if (reexport) {
    // Only the creation and closing times carry over. The marks of an earlier import do not, so
    // while the batch is open an automatic import reads its result file again.
    b.CreatedAt = replaced.CreatedAt;
    b.ClosedAt = replaced.ClosedAt;
    e.batches[at] = b;
  } else {
    e.batches.push_back(b);
  }
  // pop_back removes the right record because nothing else is added to e.batches between the push
  // and this call.
  auto undo = [&] {
    if (reexport) {
      e.batches[at] = replaced;
    } else {
      e.batches.pop_back();
    }
  };

  // The list is written before the record is saved, so a saved batch has had its file written. If
  // the save then fails, the record is taken back but the file stays on disk.
  if (auto w =
          writeTextFile(savePath, renderBatch(base::BaseName(docID), checksum, id, ops), s.env());
      !w) {
    undo();
    return base::Fail(w.error());
  }
  if (auto p = s.persist(e); !p) {
    undo();
    return base::Fail(p.error());
  }
  return ExportResult{.File = savePath,
                      .Batch = id,
                      .Count = static_cast<int64_t>(ops.size()),
                      .Checksum = checksum,
                      .BatchRecord = b};
}

// The opinions of one version that a work order lists: resolved and not
// rejected, by file and line.
std::vector<model::Opinion> workOrderEntries(const Entry& e, int64_t version) {
  std::vector<model::Opinion> out;
  for (const auto& [id, op] : e.ops) {
    // Only a reject keeps a resolved opinion out, so one that is resolved without a verdict is
    // listed too.
    if (op.Version == version && op.Status == model::kOpinionResolved &&
        op.Verdict != model::kVerdictReject) {
      out.push_back(op);
    }
  }
  // Opinions on one line keep the order in which they were made.
  std::stable_sort(out.begin(), out.end(), [](const model::Opinion& a, const model::Opinion& b) {
    if (a.File != b.File) return a.File < b.File;
    if (a.Line != b.Line) return a.Line < b.Line;
    return a.CreatedAt < b.CreatedAt;
  });
  return out;
}

// Unknown ids are skipped as long as one is found. An empty verdict means accept and a reject
// needs a reason. All arguments are checked before any opinion is touched, so a refused call
// changes nothing.
Result<WorkOrderResult> completeOpinion(StoreCore& s, const std::string& docID,
                                        const std::vector<std::string>& ids,
                                        const std::string& verdictIn, const std::string& reasonIn) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string verdict = verdictIn.empty() ? model::kVerdictAccept : verdictIn;
  if (verdict != model::kVerdictAccept && verdict != model::kVerdictReject) {
    return base::Fail(ErrInvalid);
  }
  const std::string reason(base::TrimSpace(reasonIn));
  if (verdict == model::kVerdictReject && reason.empty()) return base::Fail(ErrInvalid);
  if (base::RuneCount(reason) > kMaxReasonRunes) return base::Fail(ErrInvalid);

  std::vector<std::string> wanted;
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    // Repeats must go: a second pass over the same opinion would put its changed state into
    // before, and a failed save would then restore that instead of the original.
    if (id.empty() || std::find(wanted.begin(), wanted.end(), id) != wanted.end()) continue;
    wanted.push_back(std::move(id));
  }
  if (wanted.empty()) return base::Fail(ErrNotFound);

  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  std::vector<model::Opinion> before;  // as they were, in the order changed
  std::vector<std::string> changed;
  std::set<int64_t> touched;
  int64_t lastVersion = 0;
  for (const auto& id : wanted) {
    auto it = e.ops.find(id);
    if (it == e.ops.end()) continue;
    model::Opinion& op = it->second;
    before.push_back(op);
    changed.push_back(id);
    op.Status = model::kOpinionResolved;
    op.Verdict = verdict;
    op.RejectReason.clear();
    op.ReviewStatus = model::kReviewAccepted;
    if (verdict == model::kVerdictReject) {
      op.RejectReason = reason;
      op.ReviewStatus = model::kReviewRejected;
    }
    touched.insert(op.Version);
    // The version of the last opinion changed is the one that File, Count and Version in the
    // result describe, so the order of ids matters to the caller.
    lastVersion = op.Version;
  }
  if (changed.empty()) return base::Fail(ErrNotFound);

  // The verdicts are saved before any work order is written, so a work order never shows a verdict
  // that was not stored.
  if (auto p = s.persist(e); !p) {
    for (const auto& op : before) e.ops[op.ID] = op;
    return base::Fail(p.error());
  }

  // An unreadable text gives the figures of the empty text, not a failure:
  // the verdicts are in force either way.
  auto text = targetText(docID, s.env());
  const std::string body = text ? *text : std::string();
  WorkOrderResult out{
      .Version = lastVersion, .LineCount = lineCountOf(body), .Checksum = sha256Hex(body)};
  const auto at = s.clock().Now();
  // touched is a set, so a version is written once however many of its opinions changed, in
  // ascending order. The entries are gathered from all its opinions, which also drops one that has
  // just been rejected.
  for (int64_t v : touched) {
    const std::vector<model::Opinion> entries = workOrderEntries(e, v);
    // The name depends only on the document and the version, so settling more opinions rewrites
    // the same file: notes.md at version 3 gives notes_v3_请处理批注.md.
    const std::string name = fmt::format("{}_v{}_请处理批注.md", docBase(docID), v);
    const std::string path = base::JoinPath({s.records(), name});
    const std::string order =
        renderWorkOrder(base::BaseName(docID), docID, out.Checksum, v, out.LineCount, at, entries);
    // A failed write ends the call with its error, but the verdicts stay saved and work orders
    // already written stay on disk.
    if (auto w = writeTextFile(path, order, s.env()); !w) return base::Fail(w.error());
    out.Files.push_back(path);
    if (v == lastVersion) {
      out.File = path;
      out.Count = static_cast<int64_t>(entries.size());
    }
  }
  // changed holds only ids found above and is not empty, so neither at nor back can fail.
  for (const auto& id : changed) out.Opinions.push_back(e.ops.at(id));
  out.Opinion = out.Opinions.back();
  return out;
}

}  // namespace

// ---------------------------------------------------------------- batch ids

std::string normalizeBatchID(std::string_view id) {
  // The limits of 7 and 64 are bytes and include the prefix. Surrounding spaces are dropped and
  // letter case is kept; empty text is the answer for any malformed id.
  std::string_view t = base::TrimSpace(id);
  if (!t.starts_with(kBatchPrefix) || t.size() < kMinBatchID || t.size() > kMaxBatchID) return "";
  if (!std::all_of(t.begin() + kBatchPrefix.size(), t.end(), isBatchIDChar)) return "";
  return std::string(t);
}

// ---------------------------------------------------------------- exchange files

std::vector<model::Opinion> opsOfVersion(const Entry& e, int64_t v) {
  std::vector<model::Opinion> out;
  for (const auto& [id, op] : e.ops) {
    if (op.Version == v) out.push_back(op);
  }
  std::stable_sort(out.begin(), out.end(), [](const model::Opinion& a, const model::Opinion& b) {
    if (a.File != b.File) return a.File < b.File;
    if (a.Line != b.Line) return a.Line < b.Line;
    return a.CreatedAt < b.CreatedAt;
  });
  return out;
}

std::string mdCell(std::string_view text) {
  // Windows line ends are folded first, so each gives one break tag and no stray carriage return.
  // Trimming comes last and does not remove a tag made from a trailing newline.
  std::string s = replaceAll(std::string(text), "\r\n", "\n");
  s = replaceAll(std::move(s), "|", "\\|");
  s = replaceAll(std::move(s), "\n", "<br>");
  return std::string(base::TrimSpace(s));
}

// The result becomes part of a work order's file name, so characters that file systems reserve
// turn into underscores and trailing spaces and dots are cut.
std::string docBase(std::string_view path) {
  std::string base = base::BaseName(path);
  base.erase(base.size() - base::Ext(base).size());
  for (char& c : base) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.pop_back();
  // A name with nothing left still needs a stem for the file.
  return base.empty() ? "doc" : base;
}

std::string renderBatch(std::string_view fileName, std::string_view checksum,
                        std::string_view batchID, const std::vector<model::Opinion>& ops) {
  // One opinion with a file is enough to give the whole table its file column.
  const bool withFile = std::any_of(
      ops.begin(), ops.end(), [](const model::Opinion& op) { return !base::IsBlank(op.File); });
  std::string out;
  out += "# 批注修改清单\n\n";
  out += "| 项 | 值 |\n|---|---|\n";
  out += "| 原文件名称 | `" + mdCell(fileName) + "` |\n";
  out += "| checksum（sha256） | `" + std::string(checksum) + "` |\n";
  out += "| 批次意见 ID | `" + std::string(batchID) + "` |\n\n";
  out += "> 本文件用于交给智能体按行号修改原文；请先用 checksum 确认原文一致。\n\n";
  if (withFile) {
    // The import finds its columns by 批注 ID, 状态 and 结论, so renaming these headings would break
    // reading a filled-in list.
    out += "| 文件 | 行号 | 修改意见 | 建议改为 | 批注 ID | 状态 | 结论 | 修改人 |\n";
    out += "|---|---|---|---|---|---|---|---|\n";
  } else {
    out += "| 行号 | 修改意见 | 建议改为 | 批注 ID | 状态 | 结论 | 修改人 |\n";
    out += "|---|---|---|---|---|---|---|\n";
  }
  // This row has seven cells, matching the header without the file column, which is the one in use
  // when there are no opinions.
  if (ops.empty()) out += "| — | _该版本没有批注_ | | | | | |\n";
  for (const auto& op : ops) out += batchRow(op, withFile);
  return out;
}

std::string renderWorkOrder(std::string_view fileName, std::string_view docID,
                            std::string_view checksum, int64_t version, int64_t lineCount,
                            std::chrono::system_clock::time_point at,
                            const std::vector<model::Opinion>& ops) {
  std::string out;
  out += "# 请处理批注 · " + std::string(fileName) + "\n\n";
  out += "| 项 | 值 |\n|---|---|\n";
  out += "| 文件 | `" + mdCell(docID) + "` |\n";
  out += fmt::format("| 版本 | v{} |\n", version);
  out += "| 校验和（sha256） | `" + std::string(checksum) + "` |\n";
  out += fmt::format("| 正文行数 | {} |\n", lineCount);
  out += fmt::format("| 批注数 | {} |\n", ops.size());
  out += "| 生成时间 | " + localTime(at) + " |\n\n";
  out += "> 用法：把本文件连同上面的文件一起交给 AI，按每条的行号改动正文；改完即形成新版本。\n";
  out += "> 每条一行：行号 ｜ 批注人 ｜ 批注内容 ｜ 建议改为（没有则省略）。\n\n";
  if (ops.empty()) out += "_暂无已完成的批注。_\n";
  // Numbering starts at 1 and follows the order of ops, so the caller must sort them first.
  for (size_t i = 0; i < ops.size(); ++i) out += workOrderLine(i + 1, ops[i]);
  return out;
}

Result<void> writeTextFile(const std::string& path, std::string_view text, base::Env& env) {
  // The parent folder is created first, since an export path or the records folder may not exist
  // yet.
  if (auto r = base::MkdirAll(base::DirName(path), 0755, env); !r) return r;
  return base::WriteFileViaTmp(path, text, 0644, env);
}

// ---------------------------------------------------------------- fronts

Result<ExportResult> Store::ExportBatch(const std::string& docID, const std::string& content,
                                        const std::string& savePath,
                                        const std::vector<std::string>& batchIDs) {
  // The arguments are captured by reference and must stay alive until the job has run; doJob
  // returning its result ensures that.
  return doJob<ExportResult>(
      *core_, [&](StoreCore& s) { return exportBatch(s, docID, content, savePath, batchIDs); });
}

Result<WorkOrderResult> Store::CompleteOpinion(const std::string& docID,
                                               const std::vector<std::string>& ids,
                                               const std::string& verdict,
                                               const std::string& reason) {
  return doJob<WorkOrderResult>(
      *core_, [&](StoreCore& s) { return completeOpinion(s, docID, ids, verdict, reason); });
}

}  // namespace qo::review
