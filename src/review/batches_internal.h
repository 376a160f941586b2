// Batches and their exchange files: batch ids, the batch list and the work
// orders written for people and agents, and the reading of result files.
// Only the review package's own .cpp files and its tests include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "review/store_internal.h"

namespace qo::review {

// ---------------------------------------------------------------- batch ids

// The trimmed id when it is a valid batch id, else "": "batch_" followed by
// decimal digits, "a" to "f" in either case, "_" and "-", 7 to 64 bytes in
// all. Every batch id from a caller or from a stored file passes here before
// it is compared or becomes part of a file name.
std::string normalizeBatchID(std::string_view id);

// ---------------------------------------------------------------- batch list and work orders

// Copies of the entry's opinions of version v, by file (bytes), then line,
// then creation time; remaining ties in id order.
std::vector<model::Opinion> opsOfVersion(const Entry& e, int64_t v);

// The batch list: file name and checksum of the text, the batch id and the
// table of the frozen opinions.
std::string renderBatch(std::string_view fileName, std::string_view checksum,
                        std::string_view batchID, const std::vector<model::Opinion>& ops);

// A work order: the resolved, non-rejected opinions of one version as a
// numbered list; `at` is shown in local time.
std::string renderWorkOrder(std::string_view fileName, std::string_view docID,
                            std::string_view checksum, int64_t version, int64_t lineCount,
                            std::chrono::system_clock::time_point at,
                            const std::vector<model::Opinion>& ops);

// A stem for file names made from a document path: the last element without
// its extension, characters that file systems refuse turned into "_",
// trailing blanks and dots removed; "doc" when nothing is left.
std::string docBase(std::string_view path);

// One Markdown table cell: line breaks become "<br>", bars are escaped, then
// the text is trimmed.
std::string mdCell(std::string_view text);

// Writes path + ".tmp" (0644) and renames it over path; missing folders are
// made with 0755; all through env.
Result<void> writeTextFile(const std::string& path, std::string_view text, base::Env& env);

// ---------------------------------------------------------------- result files

// One usable row of a result table.
struct resultRow {
  std::string ID;       // an opinion id
  std::string Status;   // "open" or "resolved"
  std::string Verdict;  // the verdict cell, cleaned; may be empty
};

struct ResultLocation {
  std::string path;                // the file found, "" when none
  bool found = false;              //
  std::vector<std::string> names;  // what was looked for: [path], or [file name]
};

// Looks for "<batch id>_result.md" next to the exported batch list, then in
// the document's folder, then in the records folder. A stored id that is not
// a valid batch id is never made into a file name: nothing is found and
// nothing was looked for. The folders are looked in through env.
ResultLocation locateResultFile(std::string_view docID, std::string_view records,
                                const model::Batch& batch, base::Env& env);

// The rows of every result table in text and the warnings about rows whose
// status is not understood.
std::pair<std::vector<resultRow>, std::vector<std::string>> parseResultMarkdown(
    std::string_view text);

// The cells of one table line, each cleaned; "\|" stands for a bar.
std::vector<std::string> splitTableRow(std::string_view line);
// Trims, then strips backquotes, then "*", "_" and blanks from both ends.
std::string cleanCell(std::string_view cell);
// Whether the cells name an id column and a status column.
bool looksLikeHeader(const std::vector<std::string>& cells);
// Columns of id, status and verdict in a header line; -1 for one not there.
struct ResultColumns {
  int id = -1;
  int status = -1;
  int verdict = -1;
};
ResultColumns headerIndexes(const std::vector<std::string>& cells);
// Every cell empty or made only of "-", ":" and blanks.
bool isSeparatorRow(const std::vector<std::string>& cells);
// "op_" followed by at least one of 0-9, a-f, A-F, "_", "-" and nothing else.
bool looksLikeOpinionID(std::string_view text);
// "open", "resolved" or "" for a status cell; open words are tried first.
std::string normalizeResultStatus(std::string_view cell);

struct VerdictWord {
  std::string verdict;  // "accept", "reject" or ""
  std::string reason;   // a reject's reason
  bool recognised = false;
};
// Reads a verdict cell: an optional reason after the first ":" or "：";
// reject words are tried first. An empty cell is recognised as no verdict.
VerdictWord normalizeVerdict(std::string_view cell);

// Applies one row to the opinion (status, verdict and reject reason only);
// true when any of them changed.
bool applyResultRow(model::Opinion& op, const std::string& id, const std::string& status,
                    const std::string& verdictCell, std::vector<std::string>& warnings);

}  // namespace qo::review
