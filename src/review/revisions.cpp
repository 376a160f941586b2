// Author-driven revisions: submitting a revision (blocks or a whole new
// text) or a further round of one, and the formal release that ends the
// review of the current formal number.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "review/blocks.h"
#include "review/proposals_internal.h"
#include "review/review.h"
#include "review/revisions_internal.h"
#include "review/store_internal.h"
#include "review/versions_internal.h"

namespace qo::review {

bool isAuthorRevision(const model::Proposal& p) {
  return p.Kind == model::kProposalDraft || (p.Kind.empty() && p.BatchID.empty());
}

std::optional<blockRejection> validateDraftBlock(int64_t index, const reviewtarget::Target& target,
                                                 FileTextCache& cache, const ChangeInput& in) {
  // The reason comes first: an author's agent always has to say why.
  if (auto r = checkBlockReason(index, in)) return r;
  if (auto r = checkBlockRange(index, in)) return r;
  if (auto r = checkBlockSizes(index, in)) return r;
  Result<const std::string*> text =
      cachedBlockFileText(target, cache, normalizeBlockFile(target, in.File));
  if (!text) return fileNotInTarget(index);
  const std::string& file = **text;
  const LineIndex& lines = cache.linesOf(file);
  if (!in.Quote.empty()) return checkBlockPlace(index, file, lines, in);
  // The range is checked first, as for any quote; then, since an empty file
  // has nothing to quote, only there may the quote be empty.
  if (!lines.range(in.Line, in.EndLine)) return checkBlockPlace(index, file, lines, in);
  if (!file.empty()) return quoteMismatch(index);
  return std::nullopt;
}

Result<model::Proposal> submitRevision(StoreCore& s, const RevisionSubmitParams& p) {
  if (base::IsBlank(p.DocID)) return base::Fail(ErrDocID);
  if (p.Changes.size() > kMaxBlocks) return base::Fail(ErrInvalid);
  blockSubmission sub{.docID = p.DocID,
                      .proposalID = std::string(base::TrimSpace(p.ProposalID)),
                      .agent = std::string(base::TrimSpace(p.Agent)),
                      .agentName = std::string(base::TrimSpace(p.AgentName)),
                      .agentID = std::string(base::TrimSpace(p.AgentID)),
                      .summary = std::string(base::TrimSpace(p.Summary)),
                      .baseChecksum = p.BaseChecksum,
                      .changes = &p.Changes,
                      .fullContent = p.FullContent ? &*p.FullContent : nullptr};
  if (sub.agent.empty() || sub.summary.empty()) return base::Fail(ErrInvalid);
  if (moreCharsThan(sub.summary, kMaxRevisionSummaryChars) ||
      moreCharsThan(sub.agentName, kMaxAgentNameChars)) {
    return base::Fail(ErrInvalid);
  }
  return submitBlocks(s, sub);
}

Result<model::Version> releaseVersion(StoreCore& s, const std::string& docID,
                                      const std::string& author, const std::string& authorName,
                                      const std::string& note) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  const Entry& e = **got;

  for (const auto& [id, op] : e.ops) {
    if (op.Status != model::kOpinionResolved) return base::Fail(ErrUnresolved);
  }
  for (const auto& [id, prop] : e.props) {
    if (prop.Kind != model::kProposalDraft) continue;
    for (const auto& b : prop.Changes) {
      if (b.Status == model::kBlockPending) return base::Fail(ErrRevisionsPending);
    }
  }
  const int64_t formal = currentFormal(e);
  const bool inReview = std::any_of(e.versions.begin(), e.versions.end(), [&](const auto& v) {
    return v.Formal == formal &&
           (v.State == model::kStateInReview || v.State == model::kStateDraft);
  });
  if (!inReview) return base::Fail(ErrNothingToRelease);

  // What is released is the text on disk now: the page has saved every
  // landed decision there, and the reviewer may have edited it since.
  auto target = proposalTarget(docID, s.env());
  if (!target) return base::Fail(target.error());
  auto text = targetSnapshotText(*target, s.env());
  if (!text) return base::Fail(text.error());

  const model::Version tmpl{.Formal = formal + 1,
                            .State = model::kStateReleased,
                            .AuthorKind = model::kAuthorHuman,
                            .Summary = std::string(base::TrimSpace(note)),
                            .ReleasedAt = s.now(),
                            .ReleasedBy = author};
  return commitVersion(s, docID, *text, author, authorName, note, tmpl);
}

Result<model::Proposal> Store::SubmitRevision(const RevisionSubmitParams& p) {
  auto r = doJob<model::Proposal>(*core_, [&](StoreCore& s) { return submitRevision(s, p); });
  if (r) core_->signals().Changed(r->ID);
  return r;
}

Result<model::Version> Store::ReleaseVersion(const std::string& docID, const std::string& author,
                                             const std::string& authorName,
                                             const std::string& note) {
  return doJob<model::Version>(
      *core_, [&](StoreCore& s) { return releaseVersion(s, docID, author, authorName, note); });
}

}  // namespace qo::review
