/*
 * Turns events from agents and decisions of the user into notices. Each builder picks a kind, a
 * title and a one-line detail, whose parts are joined by kSep where there are several, and passes
 * them to make. Nothing is stored here: the result still lacks its id and time, which Store::Add
 * fills in. The last argument of make decides whether the notice counts as unread.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "notice/notice.h"

namespace qo::notice {

namespace {

constexpr std::string_view kSep = " · ";

// ID and At keep their empty and zero defaults, which Store::Add takes as the sign to fill them
// in.
Notice make(std::string_view kind, std::string_view title, std::string detail, std::string docID,
            std::string refID, bool read) {
  Notice n;
  n.Kind = kind;
  n.Title = title;
  n.Detail = std::move(detail);
  n.DocID = std::move(docID);
  n.RefID = std::move(refID);
  n.Read = read;
  return n;
}

// Formal 2, revision 3 and 4 blocks give "2.3 · 4 块".
std::string versionDetail(int64_t formal, int64_t revision, int64_t blocks) {
  return fmt::format("{}.{}{}{} 块", formal, revision, kSep, blocks);
}

}  // namespace

Notice ProposalReceived(std::string_view agent, int64_t blocks, std::string docID,
                        std::string proposalID) {
  return make(kKindProposal, kTitleProposal, fmt::format("{}{}{} 块", agent, kSep, blocks),
              std::move(docID), std::move(proposalID), false);
}

Notice RevisionReceived(std::string_view agent, std::string_view summary, int64_t blocks,
                        std::string docID, std::string proposalID) {
  std::string detail(agent);
  // The summary is tested after trimming, so a blank one leaves no doubled separator: the detail
  // is then just "agent · 3 块".
  if (auto s = base::TrimSpace(summary); !s.empty()) detail += fmt::format("{}{}", kSep, s);
  detail += fmt::format("{}{} 块", kSep, blocks);
  return make(kKindRevision, kTitleRevision, std::move(detail), std::move(docID),
              std::move(proposalID), false);
}

Notice StatusReported(std::string_view agent, int64_t items, int64_t clarify, std::string docPath) {
  // Open questions win over the plain result: with 5 items and 2 to clarify, the detail names only
  // the 2 and the items count is dropped.
  if (clarify > 0) {
    return make(kKindClarify, kTitleClarify,
                fmt::format("{}{}{} 条批注需要你回答", agent, kSep, clarify), std::move(docPath),
                "", false);
  }
  return make(kKindResult, kTitleResult, fmt::format("{}{}{} 条批注", agent, kSep, items),
              std::move(docPath), "", false);
}

Notice ProposalWithdrawn(std::string docID, std::string proposalID) {
  return make(kKindWithdraw, kTitleWithdraw, "", std::move(docID), std::move(proposalID), false);
}

Notice ScanAccepted(std::string_view agent, std::string_view file, std::string docID,
                    std::string proposalID) {
  return make(kKindScan, kTitleScan, fmt::format("{}{}{}", agent, kSep, file), std::move(docID),
              std::move(proposalID), false);
}

Notice ScanRejected(std::string_view agent, std::string_view message, std::string docID) {
  // No proposal id is passed, so RefID stays empty.
  return make(kKindScanRejected, kTitleScanRejected, fmt::format("{}{}{}", agent, kSep, message),
              std::move(docID), "", false);
}

Notice ProposalAccepted(int64_t formal, int64_t revision, int64_t blocks, std::string docPath,
                        std::string proposalID) {
  return make(kKindAccepted, kTitleProposalAccepted, versionDetail(formal, revision, blocks),
              std::move(docPath), std::move(proposalID), true);
}

Notice RevisionAccepted(int64_t formal, int64_t revision, int64_t blocks, std::string docPath,
                        std::string proposalID) {
  return make(kKindAccepted, kTitleRevisionAccepted, versionDetail(formal, revision, blocks),
              std::move(docPath), std::move(proposalID), true);
}

Notice RevisionRejected(std::string_view reason, std::string docPath, std::string proposalID) {
  // A blank reason becomes an empty detail, and the notice is still made.
  return make(kKindRejected, kTitleRevisionRejected, std::string(base::TrimSpace(reason)),
              std::move(docPath), std::move(proposalID), true);
}

Notice VersionReleased(int64_t formal, std::string docPath, std::string versionID) {
  // The reference is a version id here, not a proposal id; formal 3 reads "3.0".
  return make(kKindRelease, kTitleRelease, fmt::format("{}.0", formal), std::move(docPath),
              std::move(versionID), true);
}

}  // namespace qo::notice
