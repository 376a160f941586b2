// The agent REST API's long polls and the proposal payloads they and the
// proposal read answer with. A wait holds its request (and that request's
// thread) but no lock and no timer of its own: it sleeps until the review
// store signals a change of its proposal, its time limit passes, or its
// client goes away, and looks the proposal up once per wake-up.
#include <algorithm>

#include "controller/agent_v1.h"
#include "review/review.h"

namespace qo::controller {

namespace {

// The longest a wait holds its request, and the limit without "timeout".
constexpr int64_t kMaxWaitSec = 900;
constexpr int64_t kDefaultWaitSec = 60;

// A block's round; rounds below 1 count as the first.
int64_t roundOf(int64_t round) { return std::max<int64_t>(round, 1); }

bool isDecided(const model::ChangeBlock& b) {
  return b.Status == model::kBlockAccepted || b.Status == model::kBlockRejected;
}

// Whether the proposal's current round has a block and no undecided one.
bool roundDecided(const model::Proposal& p) {
  const int64_t round = roundOf(p.Round);
  bool any = false;
  for (const auto& b : p.Changes) {
    if (roundOf(b.Round) != round) continue;
    if (!isDecided(b)) return false;
    any = true;
  }
  return any;
}

// The time limit of a wait, by its "timeout": none → 60 s, otherwise the
// number (0 when it is none) within 0..900.
int64_t waitLimitSec(const Request& r) {
  if (trimmedQuery(r, "timeout").empty()) return kDefaultWaitSec;
  return std::clamp<int64_t>(atoiQuery(r, "timeout"), 0, kMaxWaitSec);
}

// Wait by proposal id; shared by both long polls.
void waitFor(const Services& svc, const Request& r, Response& w, const AgentCaller& a,
             const std::string& proposalID) {
  if (proposalID.empty()) return failV1(w, 400, "缺少 proposal_id");
  const int64_t since = std::max<int64_t>(atoiQuery(r, "since_round"), 0);
  const int64_t limit = waitLimitSec(r);
  const base::Clock& clock = svc.clock();
  const auto start = clock.Monotonic();
  const auto deadline = start + std::chrono::seconds(limit);

  // The request's stop signal now also fires when the client goes away.
  http::ClientWatch watchClient;
  const std::stop_token gone = http::requestStopToken();
  std::optional<model::Proposal> seen;
  for (;;) {
    // Made before the look-up, so that no change after it is missed.
    review::ProposalWatch change(*svc.review, proposalID);
    std::stop_callback onGone(gone, [&] { change.Wake(); });
    auto p = svc.review->FindProposal(proposalID);
    if (!p) {
      if (base::Is(p.error(), review::ErrNotFound) && seen) {
        return okV1(w, waitPayload(svc, "withdrawn", since, start, *seen));
      }
      return failV1ReviewErr(w, p.error());
    }
    if (p->AgentID != a.ID) return failV1(w, 404, "提案不存在");
    seen = std::move(*p);
    if (since < roundOf(seen->Round) && roundDecided(*seen)) {
      return okV1(w, waitPayload(svc, "decided", since, start, *seen));
    }
    if (clock.Monotonic() >= deadline) {
      return okV1(w, waitPayload(svc, "timeout", since, start, *seen));
    }
    clock.SleepUntil(deadline, change.token());
    // A client that has gone gets no reply.
    if (gone.stop_requested()) return;
  }
}

}  // namespace

ProposalView proposalPayload(const model::Proposal& p) {
  ProposalView v{.Agent = p.Agent,
                 .AgentID = p.AgentID,
                 .AgentName = p.AgentName,
                 .BaseChecksum = p.BaseChecksum,
                 .BaseVersion = p.BaseVersion,
                 .BatchID = p.BatchID,
                 .Changes = p.Changes,
                 .CreatedAt = p.CreatedAt,
                 .DocID = p.DocID,
                 .Note = p.Note,
                 .ProposalID = p.ID};
  for (const auto& b : p.Changes) {
    if (b.Status == model::kBlockAccepted) {
      ++v.Accepted;
    } else if (b.Status == model::kBlockRejected) {
      ++v.Rejected;
    } else {
      ++v.Pending;
    }
    v.AppliedVersion = std::max(v.AppliedVersion, b.AppliedVersion);
  }
  v.Withdrawable = v.Accepted == 0 && v.AppliedVersion == 0;
  return v;
}

WaitReply waitPayload(const Services& svc, std::string_view status, int64_t sinceRound,
                      base::Clock::mono_point startedAt, const model::Proposal& p) {
  const int64_t round = roundOf(p.Round);
  WaitReply out{.ProposalID = p.ID,
                .Round = p.Round,
                .SinceRound = std::max<int64_t>(sinceRound, 0),
                .Status = std::string(status)};
  for (const auto& b : p.Changes) {
    if (roundOf(b.Round) != round) continue;
    if (b.Status == model::kBlockAccepted) {
      ++out.Counts.Accepted;
      out.AppliedVersion = std::max(out.AppliedVersion, b.AppliedVersion);
    } else if (b.Status == model::kBlockRejected) {
      ++out.Counts.Rejected;
    } else {
      ++out.Counts.Pending;
    }
    const std::string verdict = b.Status.empty() ? std::string(model::kBlockPending) : b.Status;
    out.Results.push_back(WaitResult{.AppliedVersion = b.AppliedVersion,
                                     .ChangeID = b.ID,
                                     .EndLine = b.EndLine,
                                     .File = b.File,
                                     .Line = b.Line,
                                     .OpinionID = b.OpinionID,
                                     .Quote = b.Quote,
                                     .Reason = b.RejectReason,
                                     .Replace = b.Replace,
                                     .Round = roundOf(b.Round),
                                     .Status = verdict,
                                     .Verdict = verdict});
  }
  const auto waited = svc.clock().Monotonic() - startedAt;
  out.WaitedSec =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(waited).count(), 0);
  return out;
}

void cAgentV1::Wait(const Request& r, Response& w, const AgentCaller& a) const {
  waitFor(svc, r, w, a, trimmedQuery(r, "proposal_id"));
}

void cAgentV1::RevisionWait(const Request& r, Response& w, const AgentCaller& a) const {
  // "revision_id" stands in only for a "proposal_id" that is absent or empty.
  const std::string id = queryString(r, "proposal_id").empty() ? trimmedQuery(r, "revision_id")
                                                               : trimmedQuery(r, "proposal_id");
  waitFor(svc, r, w, a, id);
}

}  // namespace qo::controller
