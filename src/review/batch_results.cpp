// Importing the results of a batch from the Markdown result files that people
// and agents write, and closing a batch.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "review/batches_internal.h"
#include "review/target_text.h"

namespace qo::review {

namespace {

// Brings the statuses and verdicts written in Markdown result files back into the stored opinions,
// and closes batches whose opinions are settled. An import picks its batches, finds a file for
// each from the batch id, parses table rows into id, status and verdict, and applies those that
// belong to the batch. Opinions and batch records change in memory first and are saved once after
// the loop, so a failed save can undo the whole import. The hash kept on a batch lets an automatic
// import pass over content it has already taken in.
constexpr std::string_view kResultSuffix = "_result.md";

// Tried in this order: the open words first, so "未完成" and "10" are open.
constexpr std::array<std::string_view, 11> kOpenWords = {
    "未处理", "待处理", "未完成", "处理中", "open", "pending", "todo", "未读", "false", "0", "否"};
constexpr std::array<std::string_view, 12> kResolvedWords = {
    "已处理",   "处理完成", "已完成", "已解决", "完成", "已审批",
    "resolved", "done",     "closed", "true",   "1",    "是"};
// The reject words first, so "不同意" and "不采纳" reject.
constexpr std::array<std::string_view, 8> kRejectWords = {"否决",   "拒绝",   "驳回", "不同意",
                                                          "不采纳", "reject", "deny", "decline"};
// Some of these are status words, so a verdict cell that just repeats 已处理 or 完成 counts as accept.
constexpr std::array<std::string_view, 12> kAcceptWords = {"接受", "同意",   "采纳",    "通过",
                                                           "认可", "accept", "approve", "ok",
                                                           "done", "修改",   "完成",    "已处理"};

// A plain substring search: a word also matches inside longer text, so the order in which callers
// try the lists decides a cell that fits more than one.
template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

bool contains(std::string_view s, std::string_view w) {
  return s.find(w) != std::string_view::npos;
}

// Takes the cell in lower case. Needing 批注 beside "id" keeps the 批次意见 ID row at the top of an
// exported list from passing for the column header.
bool isIDCell(std::string_view lower) {
  return lower == "id" || (contains(lower, "批注") && contains(lower, "id"));
}

// Only folders are turned away here. A FIFO still passes, and dealing with it is left to the read
// in syncBatchResults.
bool isFileNotFolder(const std::string& path, base::Env& env) {
  struct stat st;
  return env.Stat(path, st, true) == 0 && !S_ISDIR(st.st_mode);
}

// What an import changed, so that a failed save can put it back.
struct ImportUndo {
  std::map<std::string, model::Opinion> ops;  // first copy of each changed opinion
  std::vector<model::Batch> batches;          // the batch list before the import

  // Moves the saved copies out, so it works once. Opinions the import did not touch are not in ops
  // and stay as they are.
  void restore(Entry& e) {
    for (auto& [id, op] : ops) e.ops[id] = std::move(op);
    e.batches = std::move(batches);
  }
};

// A blank batchID means all open batches; a given one means that batch alone, even if it is
// closed. A manual run lists missing files and reads unchanged ones again, while an automatic run
// passes over both without a word.
Result<BatchSyncResult> syncBatchResults(StoreCore& s, const std::string& docID,
                                         const std::string& batchID, bool manual) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  std::vector<size_t> chosen;  // positions in e.batches
  if (!base::IsBlank(batchID)) {
    const std::string id = normalizeBatchID(batchID);
    if (id.empty()) return base::Fail(ErrInvalid);
    for (size_t i = 0; i < e.batches.size(); ++i) {
      if (e.batches[i].ID == id) {
        chosen.push_back(i);
        break;
      }
    }
    if (chosen.empty()) return base::Fail(ErrNotFound);
  } else {
    for (size_t i = 0; i < e.batches.size(); ++i) {
      if (e.batches[i].ClosedAt == 0) chosen.push_back(i);
    }
    if (chosen.empty()) {
      if (manual) return base::Fail(ErrNoBatch);
      // An automatic run with nothing open is an ordinary case, so it ends in an empty success
      // that carries no snapshot.
      return BatchSyncResult{};
    }
  }

  BatchSyncResult out;
  // The batch list is copied before the loop because the loop writes the import marks straight
  // into e.batches through b.
  ImportUndo undo{.batches = e.batches};
  bool changed = false;
  std::optional<Error> readFailure;  // the first result file found but not readable
  for (size_t i : chosen) {
    model::Batch& b = e.batches[i];
    out.Checked++;
    ResultLocation loc = locateResultFile(docID, s.records(), b, s.env());
    if (loc.names.empty()) {
      // A damaged stored id must not steer the search to another file.
      out.Warnings.push_back("批次 " + b.ID + " 的 ID 不合法，已跳过");
      continue;
    }
    if (!loc.found) {
      if (manual) out.Missing.push_back(base::BaseName(loc.names.front()));
      continue;
    }
    auto data = base::ReadRegularFile(loc.path, s.env());  // a FIFO must not stall the store
    if (!data) {
      std::string msg = "读取 " + base::BaseName(loc.path) + " 失败: " + data.error().message();
      // One unreadable file does not stop the other batches. Its error is returned only if a
      // manual run ends with no file read at all; otherwise the warning is what the caller sees.
      if (!readFailure) readFailure = Error::Wrap(data.error(), msg);
      out.Warnings.push_back(std::move(msg));
      continue;
    }
    const std::string hash = sha256Hex(*data);
    // Equal hashes mean this content was imported before. A manual run goes on regardless, which
    // puts the file's verdicts back over changes made since.
    if (!manual && hash == b.ResultHash) continue;

    out.Files++;
    auto [rows, warnings] = parseResultMarkdown(*data);
    out.Warnings.insert(out.Warnings.end(), warnings.begin(), warnings.end());
    for (const auto& row : rows) {
      auto it = e.ops.find(row.ID);
      if (it == e.ops.end()) {
        out.Skipped++;
        out.Warnings.push_back("批注 " + row.ID + " 不存在，已跳过");
        continue;
      }
      // A result file speaks only for the opinions frozen into its batch, so a row naming an
      // opinion of another batch is skipped even though that opinion exists.
      if (std::find(b.OpinionIDs.begin(), b.OpinionIDs.end(), row.ID) == b.OpinionIDs.end()) {
        out.Skipped++;
        out.Warnings.push_back("批注 " + row.ID + " 不属于批次 " + b.ID + "，已跳过");
        continue;
      }
      // Must come before the row is applied. A second row for the same opinion leaves the first
      // copy alone: with op_1 listed as open and later as resolved, the last row wins, but an undo
      // still returns to the state before the import.
      undo.ops.try_emplace(row.ID, it->second);
      if (applyResultRow(it->second, row.ID, row.Status, row.Verdict, out.Warnings)) {
        out.Updated++;
      }
    }
    // The marks are set even when no row altered an opinion; without them each automatic import
    // would parse the same file again.
    b.ResultFile = loc.path;
    b.ResultHash = hash;
    b.ImportedAt = s.now();
    changed = true;
  }

  // A failed save takes the import back whole: the stored result hash would
  // otherwise make the next automatic import skip a file never saved.
  if (changed) {
    if (auto f = s.flushNow(e); !f) {
      undo.restore(e);
      return base::Fail(f.error());
    }
  }

  // An automatic run that got this far succeeds even with no file read. A manual run needs at
  // least one, and then the other batches' troubles stay in Warnings and Missing.
  if (!manual || out.Files > 0) {
    model::Snapshot snap = snapshot(e, s.now());
    out.Batches = std::move(snap.Batches);
    out.Opinions = std::move(snap.Opinions);
    return out;
  }
  // A result file that is there but cannot be read is a different failure
  // from one that is not there, and its cause is what the caller needs.
  if (readFailure) return base::Fail(*readFailure);
  // Missing is empty here when all chosen batches had malformed ids, so there is no file name to
  // add to the error.
  if (out.Missing.empty()) return base::Fail(ErrNoResultFile);
  return base::Fail(Error(ErrNoResultFile, std::string(ErrNoResultFile.message) + "：" +
                                               base::Join(out.Missing, "、")));
}

// Closing needs every opinion of the batch that still exists to be resolved; accepted or rejected
// makes no difference. A batch that is already closed keeps its ClosedAt, and the call returns a
// snapshot without saving.
Result<model::Snapshot> closeBatch(StoreCore& s, const std::string& docID,
                                   const std::string& batchID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string id = normalizeBatchID(batchID);
  if (id.empty()) return base::Fail(ErrInvalid);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  auto b = std::find_if(e.batches.begin(), e.batches.end(),
                        [&](const model::Batch& x) { return x.ID == id; });
  if (b == e.batches.end()) return base::Fail(ErrNotFound);
  if (b->ClosedAt == 0) {
    for (const auto& opID : b->OpinionIDs) {
      auto it = e.ops.find(opID);
      // Opinions deleted since the export no longer hold the batch open.
      if (it != e.ops.end() && it->second.Status != model::kOpinionResolved) {
        return base::Fail(ErrBatchUnresolved);
      }
    }
    b->ClosedAt = s.now();
    if (auto f = s.flushNow(e); !f) {
      // This branch is entered only with ClosedAt at 0, so 0 is the old value.
      b->ClosedAt = 0;
      return base::Fail(f.error());
    }
  }
  return snapshot(e, s.now());
}

}  // namespace

// ---------------------------------------------------------------- locating and parsing

ResultLocation locateResultFile(std::string_view docID, std::string_view records,
                                const model::Batch& batch, base::Env& env) {
  // The stored id becomes part of a path, so it is checked again here. Empty names are how the
  // caller tells a malformed id from a file that is not there.
  const std::string id = normalizeBatchID(batch.ID);
  if (id.empty()) return {};
  const std::string name = id + std::string(kResultSuffix);

  // The order is the search order: beside the exported list, beside the document, then the records
  // folder. The first folder that holds the file wins, and blank paths add no folder.
  std::vector<std::string> folders;
  if (!base::IsBlank(batch.ExportFile)) folders.push_back(base::DirName(batch.ExportFile));
  if (!base::IsBlank(docID)) folders.push_back(base::DirName(docID));
  if (!base::IsBlank(records)) folders.push_back(std::string(records));

  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    const std::string clean = base::CleanPath(folder);
    // Two of the folders are often the same one, so each is compared in its comparable form and
    // looked into once.
    const std::string same = base::ComparablePath(clean);
    if (std::find(seen.begin(), seen.end(), same) != seen.end()) continue;
    seen.push_back(same);
    std::string path = base::JoinPath({clean, name});
    if (isFileNotFolder(path, env)) return {.path = path, .found = true, .names = {path}};
  }
  // With no file found, names holds the bare file name, which a manual import shows to the user as
  // missing.
  return {.names = {name}};
}

// Strips backticks first and then emphasis marks and spaces, from the ends only: `**done**` inside
// backticks becomes done, and an underscore within op_1a is kept.
std::string cleanCell(std::string_view cell) {
  std::string_view s = base::TrimSpace(cell);
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  auto marker = [](char c) { return c == '*' || c == '_' || c == ' '; };
  while (!s.empty() && marker(s.front())) s.remove_prefix(1);
  while (!s.empty() && marker(s.back())) s.remove_suffix(1);
  return std::string(base::TrimSpace(s));
}

// Undoes the pipe escaping of mdCell: the row | a\|b | c | gives the two cells a|b and c. A
// backslash before any other character is kept as text.
std::vector<std::string> splitTableRow(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  if (s.starts_with('|')) s.remove_prefix(1);
  // A closing pipe is dropped so that it does not add an empty last cell, but an escaped one
  // belongs to the cell's text.
  if (s.ends_with('|') && !s.ends_with("\\|")) s.remove_suffix(1);
  std::vector<std::string> cells;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      cur += '|';
      ++i;
    } else if (s[i] == '|') {
      cells.push_back(cleanCell(cur));
      cur.clear();
    } else {
      cur += s[i];
    }
  }
  cells.push_back(cleanCell(cur));
  return cells;
}

// Both an id cell and a status cell are needed, so the small two-column table above an exported
// list is not taken for the header.
bool looksLikeHeader(const std::vector<std::string>& cells) {
  bool id = false, status = false;
  for (const auto& c : cells) {
    const std::string lower = base::ToLower(c);
    id = id || isIDCell(lower);
    status = status || contains(c, "状态");
  }
  return id && status;
}

// The first match wins for each column, and one cell fills one role. An exported list with a file
// column gives id 4, status 5 and verdict 6; without it they are 3, 4 and 5. A column left
// negative reads as an empty cell later.
ResultColumns headerIndexes(const std::vector<std::string>& cells) {
  ResultColumns cols;
  for (size_t i = 0; i < cells.size(); ++i) {
    const std::string lower = base::ToLower(cells[i]);
    const int at = static_cast<int>(i);
    if (cols.id < 0 && isIDCell(lower)) {
      cols.id = at;
    } else if (cols.status < 0 && contains(lower, "状态")) {
      cols.status = at;
    } else if (cols.verdict < 0 && (contains(lower, "结论") || contains(lower, "处理结果"))) {
      cols.verdict = at;
    }
  }
  return cols;
}

bool isSeparatorRow(const std::vector<std::string>& cells) {
  return std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
    return c.find_first_not_of("-: ") == std::string::npos;
  });
}

// At least one character must follow op_, drawn from hex digits, underscore and hyphen. This test
// is what separates data rows from other table rows.
bool looksLikeOpinionID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("op_") || t.size() == 3) return false;
  return std::all_of(t.begin() + 3, t.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_' ||
           c == '-';
  });
}

// Empty text means the status was not understood, and the parser then drops the row with a warning
// instead of guessing.
std::string normalizeResultStatus(std::string_view cell) {
  const std::string s = base::ToLower(cleanCell(cell));
  if (s.empty()) return "";
  if (containsAny(s, kOpenWords)) return model::kOpinionOpen;
  if (containsAny(s, kResolvedWords)) return model::kOpinionResolved;
  return "";
}

VerdictWord normalizeVerdict(std::string_view cell) {
  const std::string s(base::TrimSpace(cleanCell(cell)));
  // An empty cell counts as recognised but has no verdict, which is different from text that fits
  // no word.
  if (s.empty()) return {.recognised = true};
  std::string_view head = s, reason;
  const size_t ascii = s.find(':');
  const size_t wide = s.find("：");
  // npos is the largest value, so min picks whichever colon comes first, or npos if there is none.
  // For 否决：太长 the cut is at byte 6 and the reason starts after the three bytes of the wide colon.
  const size_t cut = std::min(ascii, wide);
  if (cut != std::string::npos) {
    head = std::string_view(s).substr(0, cut);
    reason = std::string_view(s).substr(cut + (cut == ascii ? 1 : std::string_view("：").size()));
  }
  // Only the text before the colon is matched, so a word inside the reason cannot change the
  // verdict.
  const std::string lower = base::ToLower(base::TrimSpace(head));
  if (containsAny(lower, kRejectWords)) {
    return {.verdict = model::kVerdictReject,
            .reason = std::string(base::TrimSpace(reason)),
            .recognised = true};
  }
  if (containsAny(lower, kAcceptWords))
    return {.verdict = model::kVerdictAccept, .recognised = true};
  return {};
}

std::pair<std::vector<resultRow>, std::vector<std::string>> parseResultMarkdown(
    std::string_view text) {
  std::vector<resultRow> rows;
  std::vector<std::string> warnings;
  std::optional<ResultColumns> cols;  // fixed by a header or by the first id row
  bool fromHeader = false;

  const std::string unified = [&] {
    std::string t(text);
    size_t pos = 0;
    while ((pos = t.find("\r\n", pos)) != std::string::npos) t.erase(pos, 1);
    return t;
  }();
  for (const auto& line : base::Split(unified, "\n")) {
    if (line.find('|') == std::string::npos) continue;
    const std::vector<std::string> cells = splitTableRow(line);
    if (cells.size() < 2) continue;
    if (!cols) {
      if (looksLikeHeader(cells)) {
        cols = headerIndexes(cells);
        fromHeader = true;
        continue;
      }
      if (!looksLikeOpinionID(cells[0])) continue;
      // A table without a header is read as id, status, verdict. The row that led to this is
      // itself data, so it goes on to be parsed below.
      cols = ResultColumns{.id = 0, .status = 1, .verdict = 2};
    } else if (fromHeader && isSeparatorRow(cells)) {
      continue;
    }
    auto cellAt = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < cells.size() ? cells[static_cast<size_t>(i)]
                                                             : std::string();
    };
    const std::string id = cellAt(cols->id);
    // Once the columns are fixed they hold for the rest of the text; a later header row fails this
    // test and is passed over.
    if (!looksLikeOpinionID(id)) continue;
    const std::string statusCell = cellAt(cols->status);
    resultRow row{
        .ID = id, .Status = normalizeResultStatus(statusCell), .Verdict = cellAt(cols->verdict)};
    if (row.Status.empty()) {
      warnings.push_back("批注 " + id + " 的状态「" + statusCell + "」无法识别，已跳过");
      continue;
    }
    rows.push_back(std::move(row));
  }
  return {std::move(rows), std::move(warnings)};
}

// Reopening clears the verdict and reason. Returns true only if one of the three fields ends up
// different, so applying the same row twice counts as one update.
bool applyResultRow(model::Opinion& op, const std::string& id, const std::string& status,
                    const std::string& verdictCell, std::vector<std::string>& warnings) {
  const std::string was[] = {op.Status, op.Verdict, op.RejectReason};
  if (status == model::kOpinionOpen) {
    op.Status = model::kOpinionOpen;
    op.Verdict.clear();
    op.RejectReason.clear();
  } else {
    op.Status = model::kOpinionResolved;
    const VerdictWord v = normalizeVerdict(verdictCell);
    if (v.recognised && v.verdict == model::kVerdictReject) {
      op.Verdict = model::kVerdictReject;
      op.RejectReason = v.reason;
    } else if (v.recognised && v.verdict == model::kVerdictAccept) {
      op.Verdict = model::kVerdictAccept;
      op.RejectReason.clear();
    } else if (!base::IsBlank(verdictCell)) {
      warnings.push_back("批注 " + id + " 的结论「" + verdictCell + "」无法识别，按接受处理");
      op.Verdict = model::kVerdictAccept;
      op.RejectReason.clear();
    } else {
      // A blank verdict cell leaves a verdict that is already there and fills in accept only where
      // none was set.
      if (op.Verdict.empty()) op.Verdict = model::kVerdictAccept;
      op.RejectReason.clear();
    }
  }
  return op.Status != was[0] || op.Verdict != was[1] || op.RejectReason != was[2];
}

// ---------------------------------------------------------------- fronts

Result<BatchSyncResult> Store::SyncBatchResults(const std::string& docID,
                                                const std::string& batchID, bool manual) {
  // The lambda captures the arguments by reference, which holds because doJob returns the job's
  // result and so outlasts the job.
  return doJob<BatchSyncResult>(
      *core_, [&](StoreCore& s) { return syncBatchResults(s, docID, batchID, manual); });
}

Result<model::Snapshot> Store::CloseBatch(const std::string& docID, const std::string& batchID) {
  return doJob<model::Snapshot>(*core_,
                                [&](StoreCore& s) { return closeBatch(s, docID, batchID); });
}

}  // namespace qo::review
