// Author-driven revisions inside the review store: what counts as one, the
// check of one of its blocks, and the bodies of submitting, releasing and
// deciding, for job bodies that combine them and for tests. Every function
// here runs on the operation loop, from a job body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "review/apply_internal.h"
#include "review/blocks.h"
#include "review/store_internal.h"

namespace qo::review {

// Limits of a revision submission, in characters after trimming.
inline constexpr size_t kMaxRevisionSummaryChars = 1000;

// Whether the proposal is an author-driven revision: kind "draft", or an
// older record of empty kind that answers no batch. A proposal on a batch is
// never one, so it cannot be continued or landed through the revision route.
bool isAuthorRevision(const model::Proposal& p);

// The checks of one block of a revision; the first failing check decides.
// cache holds the file texts of this submission by file key.
std::optional<blockRejection> validateDraftBlock(int64_t index, const reviewtarget::Target& target,
                                                 FileTextCache& cache, const ChangeInput& in);

Result<model::Proposal> submitRevision(StoreCore& s, const RevisionSubmitParams& p);
Result<model::Version> releaseVersion(StoreCore& s, const std::string& docID,
                                      const std::string& author, const std::string& authorName,
                                      const std::string& note);

// Moves the blocks still pending after a landing decision by the lines that
// the kept spans added or removed above them in their file (texts as before
// the decision), and, when any block is pending, bases the revision on the
// new whole text and version no.
void rebasePending(model::Proposal& rev, const reviewtarget::Target& target,
                   const FileTexts& before, const std::vector<applySpan>& kept,
                   const std::string& content, int64_t no);

// rebasePending of every proposal of the document, batch proposals and
// revisions alike, that has a block pending and was based on the text that
// the kept spans replaced (its checksum replaced): a landing of one
// submission leaves the others decidable against the new text. Returns the
// proposals as they were before, by id, for a rollback.
std::map<std::string, model::Proposal> rebaseProposals(Entry& e, std::string_view replaced,
                                                       const reviewtarget::Target& target,
                                                       const FileTexts& before,
                                                       const std::vector<applySpan>& kept,
                                                       const std::string& content, int64_t no);

// Puts back the proposals that rebaseProposals returned.
void restoreProposals(Entry& e, const std::map<std::string, model::Proposal>& copies);

// The body of ApplyRevision.
Result<ApplyResult> applyRevision(StoreCore& s, const std::string& docID, const std::string& author,
                                  const std::string& authorName, const std::string& note,
                                  const std::vector<ChangeRef>& refs);

}  // namespace qo::review
