// The agent REST API's long polls and the proposal payloads they and the
// proposal read answer with. A wait holds its request but no thread, lock
// or timer of its own: it is suspended until the review store signals a
// change of its proposal or its time limit passes, and looks the proposal
// up once per wake-up; a client that goes away ends it with no reply.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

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

// A wait in progress, from one look-up to the next.
struct WaitState {
  const Services& svc;
  std::string agentID;
  std::string proposalID;
  int64_t since = 0;
  base::Clock::mono_point start;
  base::Clock::mono_point deadline;
  std::optional<model::Proposal> seen;
};

// One look-up: answers, or suspends the request until the proposal changes
// or the limit passes, then looks again.
void lookAgain(const std::shared_ptr<WaitState>& st, const Request& r, Response& w) {
  const Services& svc = st->svc;
  // Made before the look-up, so that no change after it is missed.
  auto change = std::make_shared<review::ProposalWatch>(*svc.review, st->proposalID);
  auto p = svc.review->FindProposal(st->proposalID);
  if (!p) {
    if (base::Is(p.error(), review::ErrNotFound) && st->seen) {
      return okV1(w, waitPayload(svc, "withdrawn", st->since, st->start, *st->seen));
    }
    return failV1ReviewErr(w, p.error());
  }
  if (p->AgentID != st->agentID) return failV1(w, 404, "提案不存在");
  st->seen = std::move(*p);
  if (st->since < roundOf(st->seen->Round) && roundDecided(*st->seen)) {
    return okV1(w, waitPayload(svc, "decided", st->since, st->start, *st->seen));
  }
  if (svc.clock().Monotonic() >= st->deadline) {
    return okV1(w, waitPayload(svc, "timeout", st->since, st->start, *st->seen));
  }
  http::Suspend(r, w,
                http::Resumption{.wake = change->token(),
                                 .clock = &svc.clock(),
                                 .deadline = st->deadline,
                                 .resume = [st, change](const Request& r, Response& w) {
                                   lookAgain(st, r, w);
                                 }});
}

// Wait by proposal id; shared by both long polls.
void waitFor(const Services& svc, const Request& r, Response& w, const AgentCaller& a,
             const std::string& proposalID) {
  if (proposalID.empty()) return failV1(w, 400, "缺少 proposal_id");
  const base::Clock& clock = svc.clock();
  auto st = std::make_shared<WaitState>(WaitState{
      .svc = svc,
      .agentID = a.ID,
      .proposalID = proposalID,
      .since = std::max<int64_t>(atoiQuery(r, "since_round"), 0),
      .start = clock.Monotonic(),
  });
  st->deadline = st->start + std::chrono::seconds(waitLimitSec(r));
  lookAgain(st, r, w);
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
