// Proposals inside the review store: the bodies of submitting, reading,
// listing and withdrawing, for job bodies that combine them and for tests.
// The addressing of blocks (proposalTarget, targetSnapshotText,
// blockFileText, ...) lives in blocks.h. Every function here runs on the
// operation loop, from a job body.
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

Result<model::Proposal> submitProposal(StoreCore& s, const ProposalParams& p);

// The last step of a submission whose blocks are already in stored (the
// proposal in e.props, new or continued): marks the opinions of the last
// added blocks "fixed" with the message, saves, and on a failed save puts
// the opinions back and the proposal as it was (before, or none: erased).
Result<model::Proposal> saveSubmission(StoreCore& s, Entry& e, model::Proposal* stored,
                                       std::optional<model::Proposal> before, size_t added,
                                       const std::string& message);
Result<model::Proposal> getProposal(StoreCore& s, const std::string& docID,
                                    const std::string& proposalID);
Result<std::vector<model::Proposal>> listProposals(StoreCore& s, const std::string& docID,
                                                   const std::string& batchID);
Result<void> withdrawProposal(StoreCore& s, const std::string& docID,
                              const std::string& proposalID);

}  // namespace qo::review
