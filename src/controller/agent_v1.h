// The helpers every handler of the agent REST API answers and checks with:
// its reply envelope (the HTTP status equals "code", never cached), the
// machine codes an agent reacts to, the review-error table, and the checks
// of a grant, a batch and a lease. The handlers of this file's neighbours
// include it beside controller/internal.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "controller/internal.h"
#include "controller/replies.h"
#include "model/model.h"

namespace qo::controller {

// ---------------------------------------------------------------- envelope

// Machine codes: "data" {"code": <code>} and a "msg" that begins with the
// code and "：".
inline constexpr std::string_view kNoLease = "no_lease";
inline constexpr std::string_view kBatchClosed = "batch_closed";
inline constexpr std::string_view kBatchLeased = "batch_leased";
inline constexpr std::string_view kAgentDisabled = "agent_disabled";
inline constexpr std::string_view kDocNotGranted = "doc_not_granted";

inline constexpr std::string_view kNotGrantedMessage = "该文档未授权给此智能体";
inline constexpr std::string_view kNoProfileMessage = "凭据对应的档案不存在";

// {"code":0,"data":payload,"msg":"ok"} at status 200, "Cache-Control: no-store".
void okV1(Response& w, const Json& payload);
// {"code":status,"msg":msg} (with "data" when given) at that HTTP status,
// "Cache-Control: no-store".
void failV1(Response& w, int status, std::string_view msg,
            const std::optional<Json>& data = std::nullopt);
// A refusal with a machine code: "data" {"code":code} plus extra's keys, and
// "msg" the code, "：" and text.
void failV1Code(Response& w, int status, std::string_view code, std::string_view text,
                const Table& extra = {});
// A review store's error as the agent API reports it: a refused submission
// with its rejections (409 when a quote did not match, else 400), the review
// and target values by their codes, anything else 500.
void failV1ReviewErr(Response& w, const Error& err);

// Decodes the request's body into out; on failure answers 400 with
// "请求体解析失败: " and the fault, and returns false.
template <typename T>
bool decodeV1(const Request& r, Response& w, T& out) {
  // Read in place: a whole new text can be tens of megabytes.
  auto v = decodeBody<T>(std::string_view(r.body));
  if (!v) {
    failV1(w, 400, "请求体解析失败: " + v.error().message());
    return false;
  }
  out = std::move(*v);
  return true;
}

// ---------------------------------------------------------------- the caller

// The agent's profile as the registry has it now (the guard's copy may be
// out of date by the time a handler looks): ErrAgentNotFound once deleted.
base::Result<model::AgentProfile> agentProfile(const Services& svc, const AgentCaller& a);

// ---------------------------------------------------------------- checks

// Each works on the services given, as the handler that calls it does.

// How a refused grant is answered: plain 403, or 403 with "doc_not_granted".
enum class GrantRefusal { Plain, MachineCode };

// The document's path in the cleaned form its grant was checked against,
// which is the one to hand to the review store (never the path as sent).
// Not granted: answers 403 and returns none.
std::optional<std::string> grantedDoc(const Services& svc, Response& w, const AgentCaller& a,
                                      std::string_view path, GrantRefusal how);

// The batch of that id, open or closed, wherever it lives; the review
// store's error is answered (400 for a malformed id, 404 for an unknown one).
std::optional<model::Batch> findBatchV1(const Services& svc, Response& w, std::string_view batchID);

// Extends the agent's lease (leaseID, trimmed and not empty) and checks that
// it is on batchID: otherwise answers 409 "no_lease" and returns none. A
// lease of the agent on another batch has been extended all the same.
std::optional<model::Lease> leaseOnBatch(const Services& svc, Response& w, const AgentCaller& a,
                                         std::string_view leaseID, std::string_view batchID);

// Extends the lease named by the query "lease_id", if any; whether that
// works is not the request's business.
void touchOptionalLease(const Services& svc, const Request& r, const AgentCaller& a);

// ---------------------------------------------------------------- proposals

// The proposal as its agent reads it: its fields, every block of every round,
// and the counts over them (agent_wait.cpp).
ProposalView proposalPayload(const model::Proposal& p);
// The reply of a long poll: status "decided", "timeout" or "withdrawn", with
// the counts and results of the proposal's current round; waited_sec are the
// whole seconds since startedAt on the services' clock (its monotonic reading).
WaitReply waitPayload(const Services& svc, std::string_view status, int64_t sinceRound,
                      base::Clock::mono_point startedAt, const model::Proposal& p);

}  // namespace qo::controller
