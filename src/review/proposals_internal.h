// Proposals inside the review store: the bodies of submitting (the one road
// of proposals and revisions), reading, listing and withdrawing, for job
// bodies that combine them and for tests. The addressing of blocks
// (proposalTarget, targetSnapshotText, blockFileText, ...) lives in blocks.h.
// Every function here runs on the operation loop, from a job body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "review/blocks.h"
#include "review/store_internal.h"

namespace qo::review {

// Limits of the whole call, in characters after trimming.
inline constexpr size_t kMaxAgentNameChars = 200;
inline constexpr size_t kMaxProposalNoteChars = 2000;

// A stored round as it is read: rounds below 1 count as round 1.
inline int64_t roundOf(int64_t round) { return round < 1 ? 1 : round; }

// The highest version number of the entry; 0 without versions.
int64_t highestVersionNo(const Entry& e);

// One submission of blocks, a new proposal or a further round of one, past
// its caller's whole-call checks (texts trimmed and within their limits).
// A proposal on a batch and an author's revision take the same road; what
// tells them apart is the batch, and what each of them carries.
struct blockSubmission {
  std::string docID;
  std::string batchID;     // the batch answered (normalized); empty for a revision
  std::string proposalID;  // the proposal continued; empty for a new one
  std::string agent;
  std::string agentName;
  std::string agentID;
  std::string note;          // a proposal's; a further round without one keeps the last
  std::string summary;       // a revision's
  std::string baseChecksum;  // as given, possibly empty
  const std::vector<ChangeInput>* changes = nullptr;
  const std::string* fullContent = nullptr;  // a revision's whole new text, diffed into blocks
};

// Submits sub: checks the blocks against the current text (a proposal's also
// against its batch, a further round's against the opinions it reopened),
// stores the proposal and marks the opinions it answers fixed, written at
// once.
Result<model::Proposal> submitBlocks(StoreCore& s, const blockSubmission& sub);

Result<model::Proposal> submitProposal(StoreCore& s, const ProposalParams& p);
Result<model::Proposal> getProposal(StoreCore& s, const std::string& docID,
                                    const std::string& proposalID);
Result<std::vector<model::Proposal>> listProposals(StoreCore& s, const std::string& docID,
                                                   const std::string& batchID);
Result<void> withdrawProposal(StoreCore& s, const std::string& docID,
                              const std::string& proposalID);

}  // namespace qo::review
