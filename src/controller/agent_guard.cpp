// The agent credential guard and the checks the agent REST API's handlers
// share: a document's grant, a batch, a lease.
#include "agent/agent.h"
#include "agentruntime/agentruntime.h"
#include "controller/agent_v1.h"
#include "review/review.h"

namespace qo::controller {

// Wraps a handler so that next runs only for an enabled agent; each refusal writes its reply and
// returns first. The credential gives the ID and the ID gives the profile, so the caller's
// identity never comes from the request's own fields. The returned handler keeps a reference to
// svc, which must outlive it.
Handler RequireAgentToken(const Services& svc, AgentHandler next) {
  return [&svc, next = std::move(next)](const Request& r, Response& w) {
    if (!svc.agents) return failV1(w, 500, "智能体存储未初始化");
    const std::string token = requestToken(r);
    if (token.empty()) return failV1(w, 401, "缺少凭据：Authorization: Bearer <agent...ken>");
    // The root credential proves only which run wrote "agent.json": anyone
    // who can read that file could otherwise act as every agent at once.
    if (agentruntime::RootTokenValid(token)) {
      return failV1(w, 403, "根凭据只能用于探活，不能提交提案或读取工单；请使用档案凭据");
    }
    const auto id = svc.agents->VerifyToken(token);
    if (!id) return failV1(w, 401, "凭据无效或已轮换");
    auto profile = svc.agents->Get(*id);
    // A credential can verify and its profile still be gone, for instance when deleted between the
    // two calls.
    if (!profile) return failV1(w, 401, kNoProfileMessage);
    if (!profile->Enabled) return failV1(w, 403, "该智能体档案已停用");
    next(r, w, AgentCaller{.ID = *id, .Profile = std::move(*profile)});
  };
}

// Reads the registry again instead of using the profile the guard passed on, so a change made
// since then is seen.
base::Result<model::AgentProfile> agentProfile(const Services& svc, const AgentCaller& a) {
  if (a.ID.empty() || !svc.agents) return base::Fail(agent::ErrAgentNotFound);
  return svc.agents->Get(a.ID);
}

// An empty result means the 403 is already written and the caller must just return. On success,
// use the returned path, not the one passed in.
std::optional<std::string> grantedDoc(const Services& svc, Response& w, const AgentCaller& a,
                                      std::string_view path, GrantRefusal how) {
  if (svc.agents->Granted(path, a.ID)) return agent::GrantPath(path);
  if (how == GrantRefusal::MachineCode) {
    failV1Code(w, 403, kDocNotGranted, kNotGrantedMessage);
  } else {
    failV1(w, 403, kNotGrantedMessage);
  }
  return std::nullopt;
}

// As with grantedDoc, an empty result has already been answered.
std::optional<model::Batch> findBatchV1(const Services& svc, Response& w,
                                        std::string_view batchID) {
  auto batch = svc.review->FindBatch(std::string(batchID));
  if (!batch) {
    failV1ReviewErr(w, batch.error());
    return std::nullopt;
  }
  return std::move(*batch);
}

std::optional<model::Lease> leaseOnBatch(const Services& svc, Response& w, const AgentCaller& a,
                                         std::string_view leaseID, std::string_view batchID) {
  auto lease = svc.agents->TouchLease(leaseID, a.ID);
  // A lease on batch "b1" sent with batch "b2" gets the same 409 as one that was not found.
  if (!lease || lease->BatchID != batchID) {
    failV1Code(w, 409, kNoLease, "租约不存在、已过期或不属于该批次");
    return std::nullopt;
  }
  return std::move(*lease);
}

void touchOptionalLease(const Services& svc, const Request& r, const AgentCaller& a) {
  const std::string leaseID = trimmedQuery(r, "lease_id");
  // The outcome is dropped on purpose: a bad lease must not fail a request that does not depend on
  // it.
  if (!leaseID.empty()) (void)svc.agents->TouchLease(leaseID, a.ID);
}

}  // namespace qo::controller
