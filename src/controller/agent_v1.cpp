// The agent REST API's reading and leasing routes: ping, me, batches, claim,
// release, ticket, source, opinions. Every document they reach is one granted
// to the calling agent, and the review store is handed the path in the form
// the grant was checked against.
#include "controller/agent_v1.h"

#include <algorithm>

#include "agent/agent.h"
#include "agentruntime/agentruntime.h"
#include "base/path.h"
#include "controller/replies.h"
#include "review/review.h"
#include "version/version.h"

namespace qo::controller {

namespace {

// A body without "ttl_sec" leaves TTLSec at 0, and Claim passes the number on to ClaimLease as it
// came. The length actually granted is the one in the reply.
struct v1ClaimReq {
  std::string BatchID;
  int64_t TTLSec = 0;
  static auto Fields() {
    return std::tuple{BatchIDField<v1ClaimReq>(), field("ttl_sec", &v1ClaimReq::TTLSec)};
  }
};

// Either id is enough to name the lease; when both are present, Release goes by LeaseID and does
// not look at BatchID.
struct v1ReleaseReq {
  std::string LeaseID;
  std::string BatchID;
  static auto Fields() {
    return std::tuple{LeaseIDField<v1ReleaseReq>(), BatchIDField<v1ReleaseReq>()};
  }
};

}  // namespace

// Takes no caller, so it reads no profile, grant or lease and can answer for any credential that
// reaches it.
void cAgentV1::Ping(const Request&, Response& w) const {
  const auto info = agentruntime::Current();
  std::string appVersion = info ? info->AppVersion : "";
  // Covers both cases: no runtime info at all, and info whose version is empty. Without runtime
  // info the port below is 0.
  if (appVersion.empty()) appVersion = version::kVersion;
  okV1(w,
       Table{
           {"agent_api", agentruntime::kAgentAPI},
           {"app", agentruntime::kApp},
           {"app_version", appVersion},
           {"auth_hint", "提案与工单请使用 agents/<id>.token；agent.json 的 root_token 只能探活"},
           {"capabilities", Json::array({"me", "batches", "ticket", "source", "claim", "release",
                                         "propose", "proposal", "proposal_wait", "withdraw",
                                         "revision", "revision_wait", "result", "opinions"})},
           {"port", info ? info->Port : 0},
           {"server_time", svc.clock().UnixSeconds()},
       });
}

void cAgentV1::Me(const Request&, Response& w, const AgentCaller& a) const {
  // Read again from the registry, so a profile deleted since the caller was identified ends in 401
  // here.
  auto p = agentProfile(svc, a);
  if (!p) return failV1(w, 401, kNoProfileMessage);
  okV1(w, MeReply{.Capability = p->Capability,
                  .Enabled = p->Enabled,
                  .Grants = svc.agents->Grants(a.ID),
                  .ID = p->ID,
                  .Kind = p->Kind,
                  .Lease = p->Lease,
                  .Model = p->Model,
                  .Name = p->Name,
                  .TokenFile = p->TokenFile});
}

// Lists open batches, of one document when "path" is given, otherwise of whatever OpenBatches
// returns for an empty path, narrowed to the agent's grants row by row.
void cAgentV1::Batches(const Request& r, Response& w, const AgentCaller& a) const {
  std::string doc = trimmedQuery(r, "path");
  if (!doc.empty()) {
    auto granted = grantedDoc(svc, w, a, doc, GrantRefusal::Plain);
    // grantedDoc has already written the 403, so nothing more may be written to w. The other
    // helpers that take w follow the same rule.
    if (!granted) return;
    doc = std::move(*granted);
  }
  auto batches = svc.review->OpenBatches(doc);
  if (!batches) return failV1ReviewErr(w, batches.error());
  BatchesReply out;
  for (const auto& b : *batches) {
    // Without "path" no grant has been checked yet, so this is what keeps other documents out of
    // the list. With batches on A, B and C and grants on A and C, two rows are returned and B is
    // dropped silently.
    if (!svc.agents->Granted(b.DocID, a.ID)) continue;
    // Asked with the caller's id, since the view of a lease depends on who is looking.
    agent::LeaseView lease = svc.agents->LeaseStatus(b.ID, a.ID);
    out.Batches.push_back(BatchRow{.BaseVersion = b.Version,
                                   .BatchID = b.ID,
                                   .CreatedAt = b.CreatedAt,
                                   .DocID = b.DocID,
                                   .DocName = base::BaseName(b.DocID),
                                   .Lease = std::move(lease.View),
                                   .LeaseExpiresAt = lease.ExpiresAt,
                                   .LeaseHolder = std::move(lease.HolderName),
                                   .OpinionCount = static_cast<int64_t>(b.OpinionIDs.size()),
                                   .TargetKind = b.TargetKind});
  }
  okV1(w, out);
}

// Checks run from the request to the batch, its state, the grant and last the lease, so a refused
// claim creates no lease.
void cAgentV1::Claim(const Request& r, Response& w, const AgentCaller& a) const {
  v1ClaimReq req;
  if (!decodeV1(r, w, req)) return;
  const std::string batchID = trimmed(req.BatchID);
  if (batchID.empty()) return failV1(w, 400, "缺少 batch_id");
  auto batch = findBatchV1(svc, w, batchID);
  if (!batch) return;
  // A closed batch is told as such before its grant is looked at.
  if (batch->ClosedAt != 0) return failV1Code(w, 409, kBatchClosed, "批次已关闭");
  // Refused with a machine code here, where Batches, Ticket and Source answer a plain 403.
  auto doc = grantedDoc(svc, w, a, batch->DocID, GrantRefusal::MachineCode);
  if (!doc) return;
  auto lease = svc.agents->ClaimLease(batch->ID, *doc, a.ID, req.TTLSec);
  if (!lease) {
    const Error& err = lease.error();
    // Tried first because this error carries the holder: the reply's data then has the code plus
    // who holds the batch and until when, so the agent can decide how long to wait.
    if (const auto* c = base::As<agent::LeaseConflictError>(err)) {
      return failV1Code(
          w, 409, kBatchLeased, err.message(),
          {{"expires_at", c->ExpiresAt}, {"holder", c->HolderName}, {"holder_id", c->HolderID}});
    }
    if (base::Is(err, agent::ErrAgentInvalid)) {
      return failV1Code(w, 403, kAgentDisabled, "档案已停用");
    }
    return failV1ReviewErr(w, err);
  }
  okV1(w, ClaimReply{.AgentID = lease->AgentID,
                     .BatchID = lease->BatchID,
                     .ExpiresAt = lease->ExpiresAt,
                     .LeaseID = lease->ID,
                     .Parallel = lease->Parallel,
                     .TTLSec = lease->TTLSec});
}

void cAgentV1::Release(const Request& r, Response& w, const AgentCaller& a) const {
  v1ReleaseReq req;
  // The body is optional: a body that does not decode leaves the query.
  if (const std::string text = readBody(r); !text.empty()) {
    // A body that decodes replaces req as a whole; the query then fills each blank id on its own.
    // Body {"batch_id":"b1"} with the query lease_id=L1 ends with both set, and L1 is released.
    if (auto body = decodeBody<v1ReleaseReq>(text)) req = std::move(*body);
  }
  if (base::IsBlank(req.LeaseID)) req.LeaseID = trimmedQuery(r, "lease_id");
  if (base::IsBlank(req.BatchID)) req.BatchID = trimmedQuery(r, "batch_id");

  constexpr std::string_view kNotHeld = "租约不存在或不属于当前档案";
  if (const std::string leaseID = trimmed(req.LeaseID); !leaseID.empty()) {
    // The agent's id goes along, and a false result gives one 404 for an unknown lease and for
    // someone else's.
    if (!svc.agents->ReleaseLease(leaseID, a.ID)) return failV1(w, 404, kNotHeld);
    return okV1(w, ReleasedReply{.LeaseID = req.LeaseID});
  }
  if (const std::string batchID = trimmed(req.BatchID); !batchID.empty()) {
    if (!svc.agents->ReleaseLeaseByBatch(batchID, a.ID)) return failV1(w, 404, kNotHeld);
    return okV1(w, ReleasedReply{.BatchID = req.BatchID});
  }
  failV1(w, 400, "缺少 lease_id 或 batch_id");
}

void cAgentV1::Ticket(const Request& r, Response& w, const AgentCaller& a) const {
  std::string batchID = trimmedQuery(r, "batch");
  // "batch_id" is read only when "batch" is absent or blank.
  if (batchID.empty()) batchID = trimmedQuery(r, "batch_id");
  if (batchID.empty()) return failV1(w, 400, "缺少 batch");
  auto batch = findBatchV1(svc, w, batchID);
  if (!batch) return;
  auto doc = grantedDoc(svc, w, a, batch->DocID, GrantRefusal::Plain);
  if (!doc) return;
  const std::string leaseID = trimmedQuery(r, "lease_id");
  if (leaseID.empty()) return failV1Code(w, 409, kNoLease, "领工单前先 POST /claim");
  // This extends the lease before the opinions are looked up, so a ticket refused further down has
  // still renewed it.
  auto lease = leaseOnBatch(svc, w, a, leaseID, batch->ID);
  if (!lease) return;

  auto info = svc.review->HandoffInfo(*doc, batch->ID);
  if (!info) return failV1ReviewErr(w, info.error());
  if (info->Opinions.empty()) {
    return failV1(w, 409, "该批次没有可交给智能体的批注（可能已被否决、尚未完成或批次已关闭）");
  }
  // A missing profile is no refusal here; the default block limit applies instead.
  const auto profile = agentProfile(svc, a);
  int64_t limit = profile ? agent::MaxBlocks(*profile) : agent::kDefaultMaxBlocks;
  // The query can only lower the limit. With a profile limit of 20, limit=5 gives 5, while 50, 0
  // or -1 leave 20.
  if (const int64_t asked = atoiQuery(r, "limit"); asked > 0 && asked <= limit) limit = asked;
  // Counted before the list is cut, so the agent can tell that more remain: 30 opinions at a limit
  // of 20 report 20 delivered of 30.
  const size_t total = info->Opinions.size();
  // Taking the smaller number means resize only ever shortens the list.
  const size_t delivered = std::min(total, static_cast<size_t>(limit));
  info->Opinions.resize(delivered);

  okV1(w, TicketReply{.BaseChecksum = std::move(info->Checksum),
                      .BaseVersion = info->BaseVersion,
                      .BatchID = std::move(info->BatchID),
                      .CreatedAt = info->CreatedAt,
                      .Delivered = static_cast<int64_t>(delivered),
                      .DocID = std::move(info->DocID),
                      .DocName = std::move(info->DocName),
                      .FileCount = info->FileCount,
                      .LeaseExpiresAt = lease->ExpiresAt,
                      .LeaseID = lease->ID,
                      .LineCount = info->LineCount,
                      .Opinions = std::move(info->Opinions),
                      .TargetKind = std::move(info->TargetKind),
                      .TotalOpinions = static_cast<int64_t>(total)});
}

void cAgentV1::Source(const Request& r, Response& w, const AgentCaller& a) const {
  const std::string path = trimmedQuery(r, "path");
  if (path.empty()) return failV1(w, 400, "缺少 path");
  auto doc = grantedDoc(svc, w, a, path, GrantRefusal::Plain);
  if (!doc) return;
  const int64_t version = atoiQuery(r, "version");
  if (version < 0) return failV1(w, 400, "version 不能为负数");
  auto src = svc.review->Source(*doc, version);
  if (!src) return failV1ReviewErr(w, src.error());
  // Done once the text has been read but before the size check, so a reply of 413 has renewed the
  // lease too.
  touchOptionalLease(svc, r, a);
  if (const auto profile = agentProfile(svc, a)) {
    // A cap of 0 or less means no limit, and so does a missing profile. The size is in bytes and
    // the cap itself is allowed: at 1000, 1000 bytes pass and 1001 are refused.
    const int64_t cap = profile->Capability.MaxDocBytes;
    if (cap > 0 && src->Content.size() > static_cast<size_t>(cap)) {
      return failV1(w, 413, "正文超过该档案的单篇上限（max_doc_bytes）");
    }
  }
  okV1(w, Json(*src));
}

void cAgentV1::Opinions(const Request& r, Response& w, const AgentCaller& a) const {
  const std::string path = trimmedQuery(r, "path");
  if (path.empty()) return failV1(w, 400, "缺少 path");
  if (!agentProfile(svc, a)) return failV1(w, 401, kNoProfileMessage);
  auto doc = grantedDoc(svc, w, a, path, GrantRefusal::MachineCode);
  if (!doc) return;
  auto view = svc.review->GetView(*doc);
  if (!view) return failV1ReviewErr(w, view.error());
  // Reached only after the view was read, so a refused or failed request does not touch the agent.
  svc.agents->Touch(a.ID, 0, 0, 0);
  // The reply holds a pointer to this list instead of a copy, so view must stay alive until okV1
  // returns.
  const auto& opinions = view->Records->Opinions;
  okV1(w,
       OpinionsReply{
           .Count = static_cast<int64_t>(opinions.size()), .DocID = path, .Opinions = {&opinions}});
}

}  // namespace qo::controller
