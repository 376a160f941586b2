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
#include "review/target_text.h"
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
  const std::string agent(base::TrimSpace(p.Agent));
  const std::string agentName(base::TrimSpace(p.AgentName));
  const std::string agentID(base::TrimSpace(p.AgentID));
  const std::string summary(base::TrimSpace(p.Summary));
  const std::string proposalID(base::TrimSpace(p.ProposalID));
  if (agent.empty() || summary.empty()) return base::Fail(ErrInvalid);
  if (moreCharsThan(summary, kMaxRevisionSummaryChars) ||
      moreCharsThan(agentName, kMaxAgentNameChars)) {
    return base::Fail(ErrInvalid);
  }

  auto got = s.entryOf(p.DocID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  auto cur = readCurrentTarget(p.DocID);
  if (!cur) return base::Fail(cur.error());
  if (const std::string given = normalizeChecksum(p.BaseChecksum); !given.empty()) {
    if (!wellFormedChecksum(given)) return base::Fail(ErrBadChecksum);
    if (given != normalizeChecksum(cur->checksum)) return base::Fail(ErrStale);
  }
  const reviewtarget::Target& target = cur->target;
  const std::string& checksum = cur->checksum;

  std::vector<ChangeInput> diffed;
  const std::vector<ChangeInput>* inputs = &p.Changes;
  if (p.FullContent) {
    if (!p.Changes.empty()) return base::Fail(ErrInvalid);
    if (target.Kind != reviewtarget::kKindFile) return base::Fail(ErrWholeImportDir);
    auto blocks = diffChanges(cur->text, *p.FullContent);
    if (!blocks) return base::Fail(blocks.error());
    diffed = std::move(*blocks);
    inputs = &diffed;
  }
  if (inputs->empty() || inputs->size() > kMaxBlocks) return base::Fail(ErrInvalid);

  model::Proposal* continued = nullptr;
  int64_t round = 1;
  if (!proposalID.empty()) {
    auto it = e.props.find(proposalID);
    if (it == e.props.end()) return base::Fail(ErrNotFound);
    continued = &it->second;
    if (!isAuthorRevision(*continued)) return base::Fail(ErrNotDraft);
    if (!continued->AgentID.empty() && continued->AgentID != agentID) {
      return base::Fail(ErrNotFound);
    }
    // Unlike a batch proposal's, a revision's missing round is no round yet.
    round = continued->Round < 1 ? 1 : continued->Round + 1;
  }

  FileTextCache cache;
  // A file target's blocks are checked against the text just read (and
  // diffed), not a second read of it.
  if (target.Kind == reviewtarget::kKindFile) cache.emplace("", std::move(cur->text));
  const int64_t now = s.now();
  std::vector<blockRejection> refused;
  std::vector<model::ChangeBlock> blocks;
  for (size_t i = 0; i < inputs->size(); i++) {
    const ChangeInput& in = (*inputs)[i];
    if (auto r = validateDraftBlock(static_cast<int64_t>(i), target, cache, in)) {
      refused.push_back(std::move(*r));
      continue;
    }
    blocks.push_back(
        newPendingBlock(in, target, std::string(base::TrimSpace(in.OpinionID)), round, now));
  }
  if (!refused.empty()) return base::Fail(validationErrorOf(refused).ToError());

  const int64_t baseVersion = highestVersionNo(e);
  const size_t added = blocks.size();
  std::optional<model::Proposal> before;  // a continued revision as it was
  model::Proposal* stored = nullptr;
  if (continued != nullptr) {
    before = *continued;
    continued->Changes.insert(continued->Changes.end(), blocks.begin(), blocks.end());
    continued->Round = round;
    continued->BaseVersion = baseVersion;
    continued->BaseChecksum = checksum;
    continued->Summary = summary;
    continued->Agent = agent;
    continued->AgentName = agentName;
    continued->AgentID = agentID;
    stored = continued;
  } else {
    model::Proposal fresh{.ID = newID("prop"),
                          .DocID = p.DocID,
                          .BaseVersion = baseVersion,
                          .BaseChecksum = checksum,
                          .Agent = agent,
                          .AgentName = agentName,
                          .AgentID = agentID,
                          .Kind = model::kProposalDraft,
                          .Summary = summary,
                          .Round = 1,
                          .Changes = std::move(blocks),
                          .CreatedAt = now};
    const std::string id = fresh.ID;
    stored = &e.props.emplace(id, std::move(fresh)).first->second;
  }

  return saveSubmission(s, e, stored, std::move(before), added, summary);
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
  auto target = proposalTarget(docID);
  if (!target) return base::Fail(target.error());
  auto text = targetSnapshotText(*target);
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
