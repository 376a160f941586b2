// Addressing and checking change blocks: line ranges as byte offsets, the
// quote search that ignores carriage returns before line feeds, whole-line
// deletions, block files of a target, and the checks of one submitted block.
#include "review/blocks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/path.h"
#include "base/text.h"
#include "review/store_internal.h"
#include "review/target_text.h"

namespace qo::review {

// ---------------------------------------------------------------- rejections

std::string ValidationError::Error() const {
  // Only the first rejection reaches the message. Index counts from zero, so a block with Index 0
  // is reported as block 1. Without rejections the cause's own message is used, and the fixed text
  // comes last.
  if (!Rejections.empty()) {
    return fmt::format("第 {} 块：{}", Rejections.front().Index + 1, Rejections.front().Message);
  }
  if (cause) return cause->message();
  return "提案校验失败";
}

// Wraps the cause when there is one and attaches the whole record, so AsValidationError can get
// every rejection back although the message names only the first.
base::Error ValidationError::ToError() const {
  base::Error e = cause ? base::Error::Wrap(*cause, Error()) : base::Error::New(Error());
  return e.WithRecord(*this);
}

const ValidationError* AsValidationError(const base::Error& err) {
  return base::As<ValidationError>(err);
}

// Keeps the order of refused, which decides the outcome: the first entry alone supplies the cause.
// With a stale quote first and an invalid range second, the combined error has ErrStale as its
// cause.
ValidationError validationErrorOf(const std::vector<blockRejection>& refused) {
  ValidationError v;
  for (const blockRejection& r : refused) v.Rejections.push_back(r.rejection);
  if (!refused.empty() && refused.front().cause != nullptr) {
    v.cause = base::Error(*refused.front().cause);
  }
  return v;
}

namespace {

// Stores the address of cause, not a copy, so the definition passed in must outlive the rejection;
// a temporary would leave a dangling pointer for validationErrorOf to read.
blockRejection reject(int64_t index, std::string_view code, std::string_view field,
                      std::string_view message, const base::ErrorDef& cause) {
  blockRejection r;
  r.rejection.Index = index;
  r.rejection.Code = code;
  r.rejection.Field = field;
  r.rejection.Message = message;
  r.cause = &cause;
  return r;
}

}  // namespace

blockRejection fileNotInTarget(int64_t index) {
  return reject(index, "file_not_in_target", "file", "变更块的文件不属于本次评审对象", ErrInvalid);
}

// Carries ErrStale where its neighbours carry ErrInvalid, so a quote that no longer matches the
// text can be told apart from a malformed request.
blockRejection quoteMismatch(int64_t index) {
  return reject(index, "quote_mismatch", "quote", ErrStale.message, ErrStale);
}

blockRejection opinionNotRejected(int64_t index) {
  return reject(index, "opinion_not_rejected", "opinion_id",
                "该批注不在上一轮被否决的块中，不能重提", ErrInvalid);
}

blockRejection duplicateOpinion(int64_t index) {
  return reject(index, "duplicate_opinion", "opinion_id", "同一批注在同一轮只能出现一次",
                ErrInvalid);
}

// ---------------------------------------------------------------- addressing

std::string withoutCRLF(std::string_view text) {
  // Drops only a carriage return directly before a line feed: "a\r\nb" becomes "a\nb", while a
  // lone "\r" stays. findQuote skips bytes by the same rule, so the two must change together.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find("\r\n", pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + 1;  // keep the line feed, drop the carriage return
  }
  out.append(text.substr(pos));
  return out;
}

bool moreCharsThan(std::string_view text, size_t limit) {
  // A character takes one to four bytes, so most texts are decided by size.
  if (text.size() <= limit) return false;
  // A text has at least size / 4 characters, so a quotient above the limit settles it. With a
  // limit of 10, 44 bytes are refused at once, while 11 to 43 bytes must be counted.
  if (text.size() / 4 > limit) return true;
  return base::RuneCount(text) > limit;
}

namespace {

// The offset just after the k-th line feed from pos (pos itself for k = 0),
// or npos when the text has fewer.
size_t afterLineFeeds(std::string_view text, size_t pos, int64_t k) {
  // A result equal to text.size() is valid: it is the start of the empty line after a final line
  // feed, and differs from npos.
  for (; k > 0; --k) {
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return std::string_view::npos;
    pos = lf + 1;
  }
  return pos;
}

}  // namespace

std::optional<ByteRange> lineRangeOffsets(std::string_view text, int64_t line, int64_t endLine) {
  if (line < 1 || endLine < line) return std::nullopt;
  const size_t start = afterLineFeeds(text, 0, line - 1);
  if (start == std::string_view::npos) return std::nullopt;
  // The line feed that ends line endLine, or the text's end before it.
  const size_t after = afterLineFeeds(text, start, endLine - line + 1);
  const size_t end = after == std::string_view::npos ? text.size() : after - 1;
  return ByteRange{static_cast<int64_t>(start), static_cast<int64_t>(end)};
}

// Records the ascending offsets of all line feeds and the text's length, so range() can answer
// without scanning the text again. The text itself is not kept.
LineIndex::LineIndex(std::string_view text) : size_(text.size()) {
  const char* const base = text.data();
  const char* at = base;
  const char* const end = base + text.size();
  while (at < end) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (lf == nullptr) break;
    const char* hit = static_cast<const char*>(lf);
    feeds_.push_back(static_cast<size_t>(hit - base));
    at = hit + 1;
  }
}

// Must give the same answers as lineRangeOffsets, since the two forms of checkBlockPlace differ
// only in which one they use.
std::optional<ByteRange> LineIndex::range(int64_t line, int64_t endLine) const {
  if (line < 1 || endLine < line) return std::nullopt;
  // Line n starts after the (n-1)-th line feed and ends at the n-th.
  const auto before = static_cast<uint64_t>(line - 1);
  if (before > feeds_.size()) return std::nullopt;
  const size_t start = before == 0 ? 0 : feeds_[before - 1] + 1;
  const auto last = static_cast<uint64_t>(endLine);
  const size_t end = last <= feeds_.size() ? feeds_[last - 1] : size_;
  return ByteRange{static_cast<int64_t>(start), static_cast<int64_t>(end)};
}

// The key is the string's address, so callers pass the cached string itself, not a copy. An entry
// is reused while the length at that address is the same and rebuilt when it differs.
const LineIndex& FileTextCache::linesOf(const std::string& text) {
  auto it = lines_.find(&text);
  if (it == lines_.end() || it->second.textSize() != text.size()) {
    it = lines_.insert_or_assign(&text, LineIndex(text)).first;
  }
  return it->second;
}

// Compares both sides without carriage returns before line feeds, yet returns offsets into the
// original text. The quote must lie wholly inside start to end; the first match wins, and an empty
// quote finds nothing.
std::optional<ByteRange> findQuote(std::string_view text, int64_t start, int64_t end,
                                   std::string_view quote) {
  if (start < 0 || end < start || end > static_cast<int64_t>(text.size())) return std::nullopt;
  const std::string q = withoutCRLF(quote);
  if (q.empty()) return std::nullopt;
  const std::string_view range = text.substr(start, end - start);
  const size_t at = withoutCRLF(range).find(q);
  if (at == std::string::npos) return std::nullopt;

  // Back to the range's own bytes: a carriage return before a line feed
  // takes no position of the treated text.
  const size_t first = at;
  const size_t last = at + q.size();
  size_t from = 0;
  size_t to = 0;
  size_t count = 0;
  // Counts the bytes that survive the treatment until both ends are reached. For "a\r\nb" and
  // quote "b", the match is at 2, so from becomes 3 and to becomes 4. A quote that starts with the
  // line feed gets from = 1, which takes the carriage return along instead of leaving it stranded.
  for (size_t o = 0; o < range.size(); ++o) {
    const bool skipped = range[o] == '\r' && o + 1 < range.size() && range[o + 1] == '\n';
    if (skipped) continue;
    ++count;
    if (count == first) from = o + 1;
    if (count == last) {
      to = o + 1;
      break;
    }
  }
  return ByteRange{start + static_cast<int64_t>(from), start + static_cast<int64_t>(to)};
}

// Extends a deletion over the following line break only when it covers whole lines. In
// "ab\ncd\nef", 3 to 5 becomes 3 to 6, so no empty line is left; 4 to 5 starts inside a line and
// keeps its end. Offsets out of range also return to unchanged.
int64_t deletionEndWithBreak(std::string_view text, int64_t from, int64_t to) {
  const auto size = static_cast<int64_t>(text.size());
  if (from < 0 || to < from || to > size) return to;
  if (from > 0 && text[from - 1] != '\n') return to;
  // A range that already ends with its line break takes no further one:
  // the next line, even an empty one, was not quoted.
  if (to > from && text[to - 1] == '\n') return to;
  if (to < size) {
    if (text[to] == '\n') return to + 1;
    if (text[to] == '\r' && to + 1 < size && text[to + 1] == '\n') return to + 2;
  }
  return to;
}

// ---------------------------------------------------------------- targets

Result<reviewtarget::Target> proposalTarget(std::string_view docID, base::Env& env) {
  Result<reviewtarget::Target> target = reviewtarget::Resolve(docID, env);
  if (!target) {
    if (base::Is(target.error(), reviewtarget::ErrTargetMissing)) return base::Fail(ErrNotFound);
    return base::Fail(ErrInvalid);
  }
  // Only files and folders pass, which lets the functions below test for one kind and treat the
  // rest as the other.
  if (target->Kind != reviewtarget::kKindFile && target->Kind != reviewtarget::kKindDir) {
    return base::Fail(ErrInvalid);
  }
  return target;
}

Result<std::string> targetSnapshotText(const reviewtarget::Target& target, base::Env& env) {
  if (target.Kind == reviewtarget::kKindFile) {
    Result<std::string> text = readWholeFile(target.ID, env);
    // The file can vanish between resolving and reading, so a missing file is reported like a
    // missing target. Other read errors go through unchanged.
    if (!text && base::Is(text.error(), base::ErrNotExist)) return base::Fail(ErrNotFound);
    return text;
  }
  return concatTargetTextWith(target, "<!-- file: ", " -->", env);
}

Result<currentTarget> readCurrentTarget(std::string_view docID, base::Env& env) {
  auto target = proposalTarget(docID, env);
  if (!target) return base::Fail(target.error());
  auto text = targetSnapshotText(*target, env);
  if (!text) return base::Fail(text.error());
  // Hashes the very text that is returned, so text and checksum always belong together. This must
  // come before the text is moved from below.
  std::string checksum = "sha256:" + sha256Hex(*text);
  return currentTarget{std::move(*target), std::move(*text), std::move(checksum)};
}

// Checks nothing itself, so the input should have passed the block checks first: a file name that
// is not a member would be stored as "". The reason is trimmed, while quote and replacement are
// kept exactly as given.
model::ChangeBlock newPendingBlock(const ChangeInput& in, const reviewtarget::Target& target,
                                   std::string opinionID, int64_t round, int64_t now) {
  return model::ChangeBlock{.ID = newID("chg"),
                            .OpinionID = std::move(opinionID),
                            .File = normalizeBlockFile(target, in.File),
                            .Line = in.Line,
                            .EndLine = in.EndLine,
                            .Quote = in.Quote,
                            .Replace = in.Replace,
                            .Reason = std::string(base::TrimSpace(in.Reason)),
                            .Round = round,
                            .Status = model::kBlockPending,
                            .CreatedAt = now};
}

// ---------------------------------------------------------------- block files

std::string normalizeBlockFile(const reviewtarget::Target& target, std::string_view file) {
  // For a single file "" is the normal key, since there is no member to name. For a folder ""
  // means the name was refused.
  if (target.Kind != reviewtarget::kKindDir) return "";
  std::string slashed(file);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string cleaned = base::CleanPath(base::TrimSpace(slashed));
  // Validation runs on the cleaned path, after backslashes became slashes, so it judges the same
  // form that is looked up. The member's own Rel is returned, not the caller's spelling.
  if (!reviewtarget::ValidateSetRel(cleaned)) return "";
  std::optional<reviewtarget::File> member = target.FindRel(cleaned);
  if (!member) return "";
  return member->Rel;
}

Result<std::string> blockFileText(const reviewtarget::Target& target, const std::string& key,
                                  base::Env& env) {
  // The key is ignored here, as a file target has only one text.
  if (target.Kind == reviewtarget::kKindFile) return readWholeFile(target.ID, env);
  std::optional<reviewtarget::File> member = target.FindRel(key);
  if (!member) return base::Fail(ErrInvalid);
  return readWholeFile(member->Path, env);
}

// Returns a pointer into the cache, whose stable address linesOf relies on. A failed read is not
// stored, so the next call tries again.
Result<const std::string*> cachedBlockFileText(const reviewtarget::Target& target,
                                               FileTextCache& cache, const std::string& key) {
  auto it = cache.find(key);
  if (it != cache.end()) return &it->second;
  Result<std::string> text = blockFileText(target, key, cache.env());
  if (!text) return base::Fail(text.error());
  return &cache.emplace(key, std::move(*text)).first->second;
}

// ---------------------------------------------------------------- block checks

std::optional<blockRejection> checkBlockReason(int64_t index, const ChangeInput& in) {
  // Measured after trimming, which is also the form newPendingBlock stores.
  const std::string_view reason = base::TrimSpace(in.Reason);
  if (reason.empty()) {
    return reject(index, "missing_reason", "reason", ErrBlockReason.message, ErrBlockReason);
  }
  if (moreCharsThan(reason, kMaxReasonChars)) {
    return reject(index, "invalid_reason", "reason", "修改理由过长", ErrInvalid);
  }
  return std::nullopt;
}

// Needs no file text; whether the start line exists is decided later in checkPlaceIn.
std::optional<blockRejection> checkBlockRange(int64_t index, const ChangeInput& in) {
  if (in.Line < 1 || in.EndLine < in.Line) {
    return reject(index, "invalid_range", "line", "行号区间不合法", ErrInvalid);
  }
  return std::nullopt;
}

// Limits count characters, not bytes. An empty replacement passes, as that is how a block deletes
// its quote.
std::optional<blockRejection> checkBlockSizes(int64_t index, const ChangeInput& in) {
  if (moreCharsThan(in.Quote, kMaxQuoteChars)) {
    return reject(index, "invalid_quote", "quote", "原文快照过长", ErrInvalid);
  }
  if (moreCharsThan(in.Replace, kMaxReplaceChars)) {
    return reject(index, "invalid_replace", "replace", "替换文本过长", ErrInvalid);
  }
  return std::nullopt;
}

namespace {

std::optional<blockRejection> checkPlaceIn(int64_t index, std::string_view text,
                                           std::optional<ByteRange> range, const ChangeInput& in) {
  if (!range) return reject(index, "invalid_range", "line", "行号超出文件范围", ErrInvalid);
  if (!findQuote(text, range->start, range->end, in.Quote)) return quoteMismatch(index);
  return std::nullopt;
}

}  // namespace

std::optional<blockRejection> checkBlockPlace(int64_t index, std::string_view text,
                                              const ChangeInput& in) {
  return checkPlaceIn(index, text, lineRangeOffsets(text, in.Line, in.EndLine), in);
}

// The index must have been built from this same text, or the offsets would point at the wrong
// bytes.
std::optional<blockRejection> checkBlockPlace(int64_t index, std::string_view text,
                                              const LineIndex& lines, const ChangeInput& in) {
  return checkPlaceIn(index, text, lines.range(in.Line, in.EndLine), in);
}

// Returns the first failure only. The checks that need just the submitted data and the stored
// opinions come first, so a file is read only for a block that has passed them.
std::optional<blockRejection> validateChangeBlock(int64_t index, const model::Doc& doc,
                                                  const model::Batch& batch,
                                                  const reviewtarget::Target& target,
                                                  FileTextCache& cache, const ChangeInput& in) {
  const std::string_view id = base::TrimSpace(in.OpinionID);
  if (id.empty()) {
    return reject(index, "missing_opinion", "opinion_id", ErrBlockOpinion.message, ErrBlockOpinion);
  }
  auto opinion = std::find_if(doc.Opinions.begin(), doc.Opinions.end(),
                              [id](const model::Opinion& o) { return o.ID == id; });
  const bool inBatch =
      std::find(batch.OpinionIDs.begin(), batch.OpinionIDs.end(), id) != batch.OpinionIDs.end();
  // Being in the document is not enough: the batch must list the opinion too.
  if (opinion == doc.Opinions.end() || !inBatch) {
    return reject(index, "opinion_not_in_batch", "opinion_id", "批注不存在或不属于该批次",
                  ErrBlockOpinion);
  }
  // A resolved opinion with an empty verdict counts as accepted; only an explicit reject bars it.
  if (opinion->Status != model::kOpinionResolved || opinion->Verdict == model::kVerdictReject) {
    return reject(index, "opinion_not_accepted", "opinion_id",
                  "关联批注尚未被接受，不能作为改稿依据", ErrBlockOpinion);
  }
  if (auto r = checkBlockReason(index, in)) return r;
  if (auto r = checkBlockRange(index, in)) return r;
  if (auto r = checkBlockSizes(index, in)) return r;
  // findQuote refuses only an empty quote, so one made of blanks would match almost anywhere and
  // has to be stopped here.
  if (base::IsBlank(in.Quote)) return quoteMismatch(index);
  Result<const std::string*> text =
      cachedBlockFileText(target, cache, normalizeBlockFile(target, in.File));
  // Any failure to get the text, a read error included, is reported as a file outside the target.
  if (!text) return fileNotInTarget(index);
  return checkBlockPlace(index, **text, cache.linesOf(**text), in);
}

}  // namespace qo::review
