// Proposals on a batch: submitting a new one or a further round (on the road
// that an author's revision takes too), reading one, listing a document's
// proposals, and withdrawing one that has not landed.
#include <algorithm>
#include <set>
#include <span>

#include "base/text.h"
#include "review/agent_status_internal.h"
#include "review/batches_internal.h"
#include "review/proposals_internal.h"
#include "review/revisions_internal.h"
#include "review/target_text.h"

namespace qo::review {

int64_t highestVersionNo(const Entry& e) {
  int64_t high = 0;
  for (const model::Version& v : e.versions) high = std::max(high, v.No);
  return high;
}

namespace {

// The opinions of the entry in the shape the block checks read.
model::Doc opinionsDoc(const Entry& e) {
  model::Doc d{.DocID = e.docID};
  d.Opinions.reserve(e.ops.size());
  for (const auto& [id, op] : e.ops) d.Opinions.push_back(op);
  return d;
}

// The opinions that a continuation may answer again: those whose blocks of
// the proposal's current round were rejected, ids as stored.
std::set<std::string, std::less<>> reopenedOpinions(const model::Proposal& p) {
  std::set<std::string, std::less<>> out;
  const int64_t current = roundOf(p.Round);
  for (const model::ChangeBlock& b : p.Changes) {
    if (roundOf(b.Round) == current && b.Status == model::kBlockRejected) out.insert(b.OpinionID);
  }
  return out;
}

// The last step of a submission whose blocks are already in stored (the
// proposal in e.props, new or continued): marks the opinions of the last
// added blocks "fixed" with the message, saves, and on a failed save puts
// the opinions back and the proposal as it was (before, or none: erased).
Result<model::Proposal> saveSubmission(StoreCore& s, Entry& e, model::Proposal* stored,
                                       std::optional<model::Proposal> before, size_t added,
                                       const std::string& message) {
  const std::span<const model::ChangeBlock> newBlocks(stored->Changes.end() - added,
                                                      stored->Changes.end());
  const OpinionCopies marked = markLinkedOpinionsFixed(&e, newBlocks, message);

  // An agent takes the answer as the submission's receipt (and the file
  // channel renames its file on it): written now, not queued, so that no
  // acknowledged submission is lost to a crash.
  if (auto r = s.flushNow(e); !r) {
    restoreOpinions(e, marked);
    if (before) {
      *stored = std::move(*before);
    } else {
      e.props.erase(stored->ID);
    }
    return base::Fail(r.error());
  }
  return *stored;
}

}  // namespace

Result<model::Proposal> submitBlocks(StoreCore& s, const blockSubmission& sub) {
  const bool revision = sub.batchID.empty();
  auto got = s.entryOf(sub.docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  const model::Batch* batch = nullptr;
  if (!revision) {
    auto b = std::find_if(e.batches.begin(), e.batches.end(),
                          [&](const model::Batch& x) { return x.ID == sub.batchID; });
    if (b == e.batches.end()) return base::Fail(ErrNotFound);
    if (b->ClosedAt != 0) return base::Fail(ErrProposalClosed);
    batch = &*b;
  }

  auto cur = readCurrentTarget(sub.docID, s.env());
  if (!cur) return base::Fail(cur.error());
  if (const std::string given = normalizeChecksum(sub.baseChecksum); !given.empty()) {
    if (!wellFormedChecksum(given)) return base::Fail(ErrBadChecksum);
    if (given != normalizeChecksum(cur->checksum)) return base::Fail(ErrStale);
  }
  const reviewtarget::Target& target = cur->target;
  const std::string& checksum = cur->checksum;

  std::vector<ChangeInput> diffed;
  const std::vector<ChangeInput>* inputs = sub.changes;
  if (sub.fullContent != nullptr) {
    if (!sub.changes->empty()) return base::Fail(ErrInvalid);
    if (target.Kind != reviewtarget::kKindFile) return base::Fail(ErrWholeImportDir);
    auto blocks = diffChanges(cur->text, *sub.fullContent);
    if (!blocks) return base::Fail(blocks.error());
    diffed = std::move(*blocks);
    inputs = &diffed;
  }
  if (inputs->empty() || inputs->size() > kMaxBlocks) return base::Fail(ErrInvalid);

  model::Proposal* continued = nullptr;
  std::set<std::string, std::less<>> reopened;
  int64_t round = 1;
  if (!sub.proposalID.empty()) {
    auto it = e.props.find(sub.proposalID);
    if (it == e.props.end()) return base::Fail(ErrNotFound);
    continued = &it->second;
    if (revision && !isAuthorRevision(*continued)) return base::Fail(ErrNotDraft);
    if (!revision && continued->BatchID != sub.batchID) return base::Fail(ErrInvalid);
    // A proposal without an agent id may be continued by any agent.
    if (!continued->AgentID.empty() && continued->AgentID != sub.agentID) {
      return base::Fail(ErrNotFound);
    }
    if (revision) {
      // Unlike a batch proposal's, a revision's missing round is no round yet.
      round = continued->Round < 1 ? 1 : continued->Round + 1;
    } else {
      // A further round answers only the opinions whose blocks were rejected.
      reopened = reopenedOpinions(*continued);
      if (reopened.empty()) return base::Fail(ErrProposalClosed);
      round = roundOf(continued->Round) + 1;
    }
  }

  // Every entry is checked, also after a refusal, so that the agent learns
  // of all its faults at once; each entry gets at most one rejection.
  const model::Doc doc = revision ? model::Doc{} : opinionsDoc(e);
  FileTextCache cache(s.env());
  // A revision's blocks on a file target are checked against the text just
  // read (and diffed), not a second read of it.
  if (revision && target.Kind == reviewtarget::kKindFile) cache.emplace("", std::move(cur->text));
  const int64_t now = s.now();
  std::vector<blockRejection> refused;
  std::vector<model::ChangeBlock> blocks;
  std::set<std::string, std::less<>> answered;
  for (size_t i = 0; i < inputs->size(); i++) {
    const ChangeInput& in = (*inputs)[i];
    const auto index = static_cast<int64_t>(i);
    const std::string opinionID(base::TrimSpace(in.OpinionID));
    if (!revision && continued != nullptr) {
      if (opinionID.empty() || !reopened.contains(opinionID)) {
        refused.push_back(opinionNotRejected(index));
        continue;
      }
      if (!answered.insert(opinionID).second) {
        refused.push_back(duplicateOpinion(index));
        continue;
      }
    }
    if (auto r = revision ? validateDraftBlock(index, target, cache, in)
                          : validateChangeBlock(index, doc, *batch, target, cache, in)) {
      refused.push_back(std::move(*r));
      continue;
    }
    blocks.push_back(newPendingBlock(in, target, opinionID, round, now));
  }
  if (!refused.empty()) return base::Fail(validationErrorOf(refused).ToError());

  const int64_t baseVersion = highestVersionNo(e);
  const size_t added = blocks.size();
  std::optional<model::Proposal> before;  // a continued proposal as it was
  model::Proposal* stored = nullptr;
  if (continued != nullptr) {
    before = *continued;
    continued->Changes.insert(continued->Changes.end(), blocks.begin(), blocks.end());
    continued->Round = round;
    continued->BaseVersion = baseVersion;
    continued->BaseChecksum = checksum;
    if (!sub.summary.empty()) continued->Summary = sub.summary;
    continued->Agent = sub.agent;
    continued->AgentName = sub.agentName;
    continued->AgentID = sub.agentID;
    if (!sub.note.empty()) continued->Note = sub.note;
    stored = continued;
  } else {
    model::Proposal fresh{.ID = newID("prop"),
                          .DocID = sub.docID,
                          .BatchID = sub.batchID,
                          .BaseVersion = baseVersion,
                          .BaseChecksum = checksum,
                          .Agent = sub.agent,
                          .AgentName = sub.agentName,
                          .AgentID = sub.agentID,
                          .Kind = revision ? model::kProposalDraft : "",
                          .Summary = sub.summary,
                          .Round = 1,
                          .Changes = std::move(blocks),
                          .Note = sub.note,
                          .CreatedAt = now};
    const std::string id = fresh.ID;
    stored = &e.props.emplace(id, std::move(fresh)).first->second;
  }

  // The opinions answered are marked fixed with the revision's summary or
  // the proposal's note (a further round without one keeps the last).
  return saveSubmission(s, e, stored, std::move(before), added,
                        revision ? stored->Summary : stored->Note);
}

Result<model::Proposal> submitProposal(StoreCore& s, const ProposalParams& p) {
  // Whole-call checks, cheapest first: nothing is loaded for a malformed call.
  if (base::IsBlank(p.DocID)) return base::Fail(ErrDocID);
  const std::string batchID = normalizeBatchID(p.BatchID);
  if (batchID.empty()) return base::Fail(ErrInvalid);
  if (p.Changes.empty() || p.Changes.size() > kMaxBlocks) return base::Fail(ErrInvalid);
  blockSubmission sub{.docID = p.DocID,
                      .batchID = batchID,
                      .proposalID = std::string(base::TrimSpace(p.ProposalID)),
                      .agent = std::string(base::TrimSpace(p.Agent)),
                      .agentName = std::string(base::TrimSpace(p.AgentName)),
                      .agentID = std::string(base::TrimSpace(p.AgentID)),
                      .note = std::string(base::TrimSpace(p.Note)),
                      .baseChecksum = p.BaseChecksum,
                      .changes = &p.Changes};
  if (sub.agent.empty()) return base::Fail(ErrInvalid);
  if (moreCharsThan(sub.agentName, kMaxAgentNameChars) ||
      moreCharsThan(sub.note, kMaxProposalNoteChars)) {
    return base::Fail(ErrInvalid);
  }
  return submitBlocks(s, sub);
}

Result<model::Proposal> getProposal(StoreCore& s, const std::string& docID,
                                    const std::string& proposalID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string id(base::TrimSpace(proposalID));
  if (id.empty()) return base::Fail(ErrInvalid);
  auto e = s.viewOf(docID);
  if (!e) return base::Fail(e.error());
  auto it = (*e)->props.find(id);
  if (it == (*e)->props.end()) return base::Fail(ErrNotFound);
  return it->second;
}

Result<std::vector<model::Proposal>> listProposals(StoreCore& s, const std::string& docID,
                                                   const std::string& batchID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto e = s.viewOf(docID);
  if (!e) return base::Fail(e.error());
  std::string want;
  if (!base::IsBlank(batchID)) {
    want = normalizeBatchID(batchID);
    if (want.empty()) return base::Fail(ErrInvalid);
  }
  std::vector<model::Proposal> out;
  for (const auto& [id, prop] : (*e)->props) {
    if (want.empty() || prop.BatchID == want) out.push_back(prop);
  }
  std::sort(out.begin(), out.end(), [](const model::Proposal& a, const model::Proposal& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

Result<void> withdrawProposal(StoreCore& s, const std::string& docID,
                              const std::string& proposalID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string id(base::TrimSpace(proposalID));
  if (id.empty()) return base::Fail(ErrInvalid);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  auto it = e.props.find(id);
  if (it == e.props.end()) return base::Fail(ErrNotFound);
  // Once a block has landed in a version the proposal is part of the history.
  const bool landed = std::any_of(
      it->second.Changes.begin(), it->second.Changes.end(), [](const model::ChangeBlock& b) {
        return b.Status == model::kBlockAccepted && b.AppliedVersion > 0;
      });
  if (landed) return base::Fail(ErrProposalClosed);

  model::Proposal removed = std::move(it->second);
  e.props.erase(it);
  const OpinionCopies touched = clearAutoAgentFixed(&e, &removed);
  if (auto r = s.flushNow(e); !r) {
    restoreOpinions(e, touched);
    e.props.emplace(removed.ID, std::move(removed));
    return base::Fail(r.error());
  }
  return {};
}

Result<model::Proposal> Store::SubmitProposal(const ProposalParams& p) {
  auto r = doJob<model::Proposal>(*core_, [&](StoreCore& s) { return submitProposal(s, p); });
  if (r) core_->signals().Changed(r->ID);
  return r;
}

Result<model::Proposal> Store::GetProposal(const std::string& docID,
                                           const std::string& proposalID) {
  return doJob<model::Proposal>(*core_,
                                [&](StoreCore& s) { return getProposal(s, docID, proposalID); });
}

Result<std::vector<model::Proposal>> Store::ListProposals(const std::string& docID,
                                                          const std::string& batchID) {
  return doJob<std::vector<model::Proposal>>(
      *core_, [&](StoreCore& s) { return listProposals(s, docID, batchID); });
}

Result<void> Store::WithdrawProposal(const std::string& docID, const std::string& proposalID) {
  auto r = call(*core_, [&](StoreCore& s) { return withdrawProposal(s, docID, proposalID); });
  if (r) core_->signals().Changed(base::TrimSpace(proposalID));
  return r;
}

}  // namespace qo::review
