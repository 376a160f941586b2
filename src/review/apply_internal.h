// Landing change blocks inside the review store: choosing the proposal of a
// request, dropping overlapping spans, writing kept spans into file texts and
// building the whole new text. Shared by applying proposals and by revision
// verdicts. Every function here runs on the operation loop, from a job body.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "review/blocks.h"
#include "review/review.h"
#include "review/store_internal.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::review {

// The note of an apply request, in characters after trimming.
inline constexpr size_t kMaxApplyNoteChars = 2000;

// The reason given to a block dropped because it overlaps a kept one.
inline constexpr const char* kOverlapMessage = "与另一处变更重叠，已跳过";

// One located replacement: the block at index of its proposal's block list,
// replacing bytes [from, to) of the file under the file key (empty for a
// single-file target). pid names the proposal when a request spans several.
struct applySpan {
  std::string pid;
  int64_t index = 0;
  std::string file;
  int64_t from = 0;
  int64_t to = 0;
  std::string replace;
};

// New file texts by file key.
using FileTexts = std::map<std::string, std::string>;

// The trimmed proposal ids of refs, distinct, in order of first appearance.
// ErrInvalid for no refs or a blank id.
Result<std::vector<std::string>> proposalIDsFromRefs(const std::vector<ChangeRef>& refs);

// The one proposal id that every ref names (trimmed); ErrInvalid for a blank
// id or two different ids; empty text for no refs.
Result<std::string> singleProposalID(const std::vector<ChangeRef>& refs);

// Spans sorted by file key, from and to (ties keep their order); a span is
// kept unless it starts before the end of the last kept span of its file.
// Returns the kept spans and the dropped ones, both in sorted order.
std::pair<std::vector<applySpan>, std::vector<applySpan>> splitOverlaps(
    std::vector<applySpan> spans);

// splitOverlaps with the rejection of each dropped span: code "overlap",
// field "line", its index and kOverlapMessage, no change id.
std::pair<std::vector<applySpan>, std::vector<ChangeRejection>> dropOverlaps(
    std::vector<applySpan> spans);

// The kept spans written into the texts read for them, per file key from the
// last span backwards; only keys with a span are in the result.
FileTexts applySpansToTexts(const FileTexts& texts, const std::vector<applySpan>& kept);

// The whole new text and the changed files. A single file's text is its new
// text; a folder's text joins every member with its header line, a changed
// member with its new text and the others as read from disk now.
struct AppliedContent {
  std::string content;
  std::vector<AppliedFile> files;  // changed members, by path
};
Result<AppliedContent> buildAppliedContent(const reviewtarget::Target& target,
                                           const FileTexts& newTexts, base::Env& env);

// The body of ApplyProposal.
Result<ApplyResult> applyProposal(StoreCore& s, const std::string& docID, const std::string& author,
                                  const std::string& authorName, const std::string& note,
                                  const std::vector<ChangeRef>& refs);

}  // namespace qo::review
