// Change blocks inside the review engine: how a block addresses its file,
// its line range and its quote (shared by proposals, revisions and every
// apply), the checks of a submitted block, and the whole-text diff that
// turns a new text into blocks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "model/model.h"
#include "review/review.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::review {

// ---------------------------------------------------------------- limits

inline constexpr size_t kMaxBlocks = 200;                // blocks in one submission
inline constexpr size_t kMaxReasonChars = 500;           // trimmed reason
inline constexpr size_t kMaxQuoteChars = 4000;           // quote as given
inline constexpr size_t kMaxReplaceChars = 20000;        // replacement as given
inline constexpr uint64_t kMaxDiffTableCells = 1000000;  // old × new middle lines

// ---------------------------------------------------------------- addressing

// text with every carriage return plus line feed pair made one line feed.
std::string withoutCRLF(std::string_view text);

// Whether text has more than limit characters (code points; an invalid byte
// counts as one).
bool moreCharsThan(std::string_view text, size_t limit);

// A half-open byte range [start, end) of a text.
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The bytes of lines line..endLine (1-based, inclusive), without the line
// feed that closes the last one. Only the first line must exist; an end line
// past the last line runs to the end of the text.
std::optional<ByteRange> lineRangeOffsets(std::string_view text, int64_t line, int64_t endLine);

// The line feeds of one text, found in one pass: blocks on a long text are
// placed by a look-up each instead of a scan from its start each.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  // lineRangeOffsets(text, line, endLine) of the indexed text.
  std::optional<ByteRange> range(int64_t line, int64_t endLine) const;
  size_t textSize() const { return size_; }

 private:
  size_t size_ = 0;
  std::vector<size_t> feeds_;  // offset of every line feed, ascending
};

// Where quote first lies inside text[start, end). A carriage return right
// before a line feed counts as absent on both sides; the returned range
// covers the text's own bytes, its carriage returns included.
std::optional<ByteRange> findQuote(std::string_view text, int64_t start, int64_t end,
                                   std::string_view quote);

// The end of a deletion of text[from, to): when the deletion starts a line
// and stops right before that line's break, the break goes with it.
int64_t deletionEndWithBreak(std::string_view text, int64_t from, int64_t to);

// ---------------------------------------------------------------- targets

// The review target that proposals, revisions and agent views may address:
// a Markdown file or folder. ErrNotFound when nothing is at docID, ErrInvalid
// for a Go target and for any other failure to resolve.
Result<reviewtarget::Target> proposalTarget(std::string_view docID, base::Env& env);

// The target's current text as agents see it and as proposal checksums cover
// it: a file's bytes unchanged (ErrNotFound when it is gone), a folder's
// members joined with their header lines.
Result<std::string> targetSnapshotText(const reviewtarget::Target& target, base::Env& env);

// A document's proposal target with its current text and that text's
// checksum ("sha256:" and lower-case hex), as submissions and verdicts
// compare it with a base checksum.
struct currentTarget {
  reviewtarget::Target target;
  std::string text;
  std::string checksum;
};
Result<currentTarget> readCurrentTarget(std::string_view docID, base::Env& env);

// A submission's new block from its input, pending, with a fresh id; the
// opinion id as the caller read it.
model::ChangeBlock newPendingBlock(const ChangeInput& in, const reviewtarget::Target& target,
                                   std::string opinionID, int64_t round, int64_t now);

// ---------------------------------------------------------------- block files

// File texts of one submission by file key, so that each file is read at most
// once per call. Only successful reads enter it. An entry is not changed once
// in: the line index of each is made on first use and kept with it. Files
// are read through env, the store's file system.
class FileTextCache : public std::map<std::string, std::string> {
 public:
  explicit FileTextCache(base::Env& env) : env_(env) {}
  base::Env& env() const { return env_; }

  // The line index of text, an entry of this cache.
  const LineIndex& linesOf(const std::string& text);

 private:
  base::Env& env_;
  std::map<const std::string*, LineIndex> lines_;
};

// The file key of a block: for a folder target the member's own Rel when
// file names one (back slashes and lexical clean-up allowed), else empty;
// always empty for any other kind, whose one file needs no name.
std::string normalizeBlockFile(const reviewtarget::Target& target, std::string_view file);

// The current bytes of the file that a block addresses, carriage returns and
// all. ErrInvalid when a folder target has no member under key.
Result<std::string> blockFileText(const reviewtarget::Target& target, const std::string& key,
                                  base::Env& env);

// ---------------------------------------------------------------- block checks

// A refused block together with the error value behind it.
struct blockRejection {
  ChangeRejection rejection;
  const base::ErrorDef* cause = nullptr;
};

// The refusal of a submission from its refused blocks, in block order.
ValidationError validationErrorOf(const std::vector<blockRejection>& refused);

// The checks of one block of a proposal on a batch; the first failing check
// decides. doc is the cached document, batch the one the proposal answers.
std::optional<blockRejection> validateChangeBlock(int64_t index, const model::Doc& doc,
                                                  const model::Batch& batch,
                                                  const reviewtarget::Target& target,
                                                  FileTextCache& cache, const ChangeInput& in);

// The single checks, for callers whose order differs (revision blocks).
std::optional<blockRejection> checkBlockReason(int64_t index, const ChangeInput& in);
std::optional<blockRejection> checkBlockRange(int64_t index, const ChangeInput& in);
std::optional<blockRejection> checkBlockSizes(int64_t index, const ChangeInput& in);
// The text under a file key, from the cache or read into it.
Result<const std::string*> cachedBlockFileText(const reviewtarget::Target& target,
                                               FileTextCache& cache, const std::string& key);
blockRejection fileNotInTarget(int64_t index);
// Line range within the file text, then the quote inside that range.
std::optional<blockRejection> checkBlockPlace(int64_t index, std::string_view text,
                                              const ChangeInput& in);
std::optional<blockRejection> checkBlockPlace(int64_t index, std::string_view text,
                                              const LineIndex& lines, const ChangeInput& in);
blockRejection quoteMismatch(int64_t index);
// The refusals of a continuation round: an opinion whose block of the
// current round was not rejected, and an opinion named twice in one round.
blockRejection opinionNotRejected(int64_t index);
blockRejection duplicateOpinion(int64_t index);

// ---------------------------------------------------------------- whole-text diff

// Two half-open ranges of line positions into the middles of the old and the
// new line lists. oldStart == oldEnd is a pure insertion, newStart == newEnd
// a pure deletion.
struct Hunk {
  size_t oldStart = 0;
  size_t oldEnd = 0;
  size_t newStart = 0;
  size_t newEnd = 0;
  bool operator==(const Hunk&) const = default;
};

using Lines = std::span<const std::string_view>;

// The text split at every line feed (a text ending in one has an empty last
// line; the empty text is one empty line). The views point into text.
std::vector<std::string_view> splitLines(std::string_view text);

// newText in the line-ending style of current.
std::string matchEOL(std::string_view newText, std::string_view current);

// The change blocks that turn current into newText, in ascending line order.
// ErrNoDiff when the texts do not differ, ErrWholeImportTooLarge when the
// blocks break the limits of a submission.
Result<std::vector<ChangeInput>> diffChanges(std::string_view current, std::string_view newText);

// A stretch of the two middles that is diffed on its own, and its hunks.
struct DiffRegion {
  Hunk span;
  std::vector<Hunk> hunks;
};

// The regions between two middles: the whole middles, diffed by one
// longest-common-subsequence table, when that table fits kMaxDiffTableCells;
// else the stretches between the lines both middles share exactly once and
// in the same order, each with its common ends cut off and diffed by a table
// of its own (one hunk over a stretch whose table would pass the cap).
std::vector<DiffRegion> diffRegions(Lines oldMid, Lines newMid);

// The block of one hunk (positions relative to the common prefix); nothing
// when its quote would be empty.
std::optional<ChangeInput> hunkChange(Lines oldLines, Lines newLines, size_t prefix, const Hunk& h);

// One block over a changed region (positions relative to the common prefix)
// with a line of context on each side where there is one, widened by a
// further line when the region would quote nothing. oldLines must not be the
// single empty line.
ChangeInput wholeChange(Lines oldLines, Lines newLines, size_t prefix, const Hunk& region);

}  // namespace qo::review
