// The tools: each turns its arguments into one REST call, after the local
// checks that answer without a request.
#include <fmt/format.h>

#include <unordered_map>

#include "agentmcp/args.h"
#include "agentmcp/internal.h"
#include "base/text.h"

namespace qo::agentmcp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using Handler = ToolReply (*)(Session&, std::stop_token, const Json&);

constexpr milliseconds kDefault{0};  // Client::Call's 30 s
constexpr seconds kPingTimeout{10};
// Added to the wait's own seconds for the client's deadline, so the server's answer at the end of
// its wait can still arrive. The default wait of 50 s gives the request 65 s.
constexpr seconds kWaitSlack{15};
// Below the 60 s that hosts commonly give a request: the normal "timeout"
// result comes back before the host gives up on the call.
constexpr int64_t kWaitDefault = 50;

ToolReply missing(std::string_view msg) { return toolError("missing_argument", msg); }

// For a number that was given but does not fit. Callers return this before looking at present(),
// so the argument is reported by its key instead of being dropped without a word.
ToolReply outOfRange(std::string_view name) {
  return toolError("invalid_argument", fmt::format("{} 不是可用的整数（超出范围）", name));
}

// The argument under its own key, when not empty.
void putQuery(Query& q, const Arg<std::string>& a, const std::string& value) {
  // An empty value leaves the key out altogether. proposalStatus relies on this: its query is
  // empty exactly when both ids are.
  if (!value.empty()) q[a.key] = {value};
}

// A tool whose arguments are read as R.
template <typename R, ToolReply (*H)(Session&, std::stop_token, const R&)>
ToolReply withArgs(Session& s, std::stop_token stop, const Json& args) {
  // H is a template parameter and not a captured value, so each instance is a plain function whose
  // address fits Handler and can stand in the table.
  return H(s, std::move(stop), ReadArgs<R>(args));
}

// Builds its own Client from the discovery record instead of going through Session::call. Without
// a record there is no address to ask, and the tool ends with "discovery_failed"; from then on
// failures become part of the view, so the caller still sees port, PID and staleness.
ToolReply ping(Session& s, std::stop_token stop, const Json&) {
  auto info = ReadDiscovery(s.home(), s.options().env);
  if (!info) return toolError("discovery_failed", info.error().message());
  PingView out{.AgentAPI = info->AgentAPI,
               .AppVersion = info->AppVersion,
               .HeartbeatAt = info->HeartbeatAt,
               .Home = s.home(),
               .OK = true,
               .PID = info->PID,
               .Port = info->Port,
               .Stale = Stale(s.clock().UnixSeconds(), *info)};
  Client c{BaseURLFromInfo(*info), "", s.options().HTTP};
  Reply r = c.Call(stop, "GET", "/ping", {}, kPingTimeout, std::nullopt);
  // out.OK turns false just for r.Err. A reply without Err is put into the view whole, whatever
  // r.OK() says of it.
  if (r.Err) {
    out.OK = false;
    out.Error = r.Err->message();
  } else {
    out.Ping = envView(r);
  }
  // Resolved afresh and never cached here: the tool shows which source wins now.
  if (auto cred = ResolveToken(s.options().TokenFile, s.home(), s.options().env)) {
    // The view names where the credential came from, not the credential itself.
    out.Token = {.OK = true, .Source = cred->Source};
  } else {
    out.Token = {.Msg = cred.error().message()};
  }
  // The flag follows the request alone: a credential that cannot be resolved shows in Token but
  // does not make the ping a failure.
  return {mustJSON(Json(out)), !r.OK()};
}

ToolReply me(Session& s, std::stop_token stop, const noArgs&) {
  return s.call(stop, "GET", "/me", {}, kDefault, std::nullopt);
}

ToolReply batches(Session& s, std::stop_token stop, const batchesArgs& a) {
  Query q;
  putQuery(q, a.Path, a.Path.text());
  return s.call(stop, "GET", "/batches", q, kDefault, std::nullopt);
}

ToolReply claim(Session& s, std::stop_token stop, const claimArgs& a) {
  // The batch id is sent even when its text is empty; no local check stands before this request.
  Json body{{a.BatchID.key, a.BatchID.text()}};
  ArgInt ttl = a.TTL.integer();
  if (ttl.state == ArgIntState::kOutOfRange) return outOfRange(a.TTL.key);
  // A ttl of 0 or below is passed on as given, unlike limit in ticket and version in source, which
  // are left out unless above 0.
  if (ttl.present()) body[a.TTL.key] = ttl.value;
  return s.call(stop, "POST", "/claim", {}, kDefault, std::move(body));
}

ToolReply release(Session& s, std::stop_token stop, const releaseArgs& a) {
  Json body = Json::object();
  for (const Arg<std::string>* id : {&a.LeaseID, &a.BatchID}) {
    // One id is enough and both are sent when both are given. Empty ones are skipped, so an empty
    // body below means that neither came.
    if (std::string v = id->text(); !v.empty()) body[id->key] = v;
  }
  if (body.empty()) return missing("需要 lease_id 或 batch_id 之一");
  return s.call(stop, "POST", "/release", {}, kDefault, std::move(body));
}

ToolReply ticket(Session& s, std::stop_token stop, const ticketArgs& a) {
  std::string batch = a.Batch.text();
  std::string lease = a.LeaseID.text();
  if (batch.empty() || lease.empty())
    return missing("需要 batch 与 lease_id；没有租约就先调 qo_claim");
  ArgInt limit = a.Limit.integer();
  if (limit.state == ArgIntState::kOutOfRange) return outOfRange(a.Limit.key);
  Query q{{a.Batch.key, {batch}}, {a.LeaseID.key, {lease}}};
  // Zero and negative limits count as not given: 5 is sent as "5", 0 or -1 leaves the key out.
  if (limit.present() && limit.value > 0) q[a.Limit.key] = {std::to_string(limit.value)};
  return s.call(stop, "GET", "/ticket", q, kDefault, std::nullopt);
}

ToolReply source(Session& s, std::stop_token stop, const sourceArgs& a) {
  std::string path = a.Path.text();
  if (path.empty()) return missing("需要 path（工单里的 doc_id，原样复制）");
  ArgInt version = a.Version.integer();
  if (version.state == ArgIntState::kOutOfRange) return outOfRange(a.Version.key);
  Query q{{a.Path.key, {path}}};
  if (version.present() && version.value > 0) q[a.Version.key] = {std::to_string(version.value)};
  return s.call(stop, "GET", "/source", q, kDefault, std::nullopt);
}

ToolReply propose(Session& s, std::stop_token stop, const proposeArgs& a) {
  if (a.BatchID.text().empty()) return missing("需要 batch_id");
  // Tests just that the argument is there. The blocks themselves are not looked at here, so a
  // malformed block goes out with the request.
  if (!a.Changes.present()) {
    return missing(
        "需要 changes：至少 1 个变更块，每块必须有 opinion_id / line / end_line / quote / replace "
        "/ "
        "reason");
  }
  Json body = Json::object();
  for (const Arg<std::string>* v :
       {&a.BatchID, &a.ProposalID, &a.LeaseID, &a.BaseChecksum, &a.Note})
    v->copyTo(body);
  body[a.Changes.key] = a.Changes.take();  // as given, null included
  return s.call(stop, "POST", "/propose", {}, kDefault, std::move(body));
}

// Needs path, summary and exactly one of changes and content. The body is begun before the checks;
// a check that fails drops it and no request is made.
ToolReply submitRevision(Session& s, std::stop_token stop, const revisionArgs& a) {
  Json body = Json::object();
  for (const Arg<std::string>* v : {&a.Path, &a.Summary, &a.BaseChecksum, &a.ProposalID})
    v->copyTo(body);
  if (a.Path.text().empty()) return missing("需要 path：评审对象路径");
  if (a.Summary.text().empty()) return missing("需要 summary：本轮修订摘要");
  const bool changes = a.Changes.given();
  const bool content = a.Content.given();
  // Both at once is refused, not settled by precedence, since a patch and a whole new text
  // contradict each other.
  if (changes && content) {
    return toolError("invalid_argument",
                     "changes 与 content 只能二选一：补丁块用 changes，整篇新正文用 content");
  }
  if (!changes && !content) return missing("需要 changes（逐块补丁）或 content（整篇新正文）");
  // The two checks above leave exactly one of them given, so the else branch can take content
  // without a test.
  if (changes) {
    body[a.Changes.key] = a.Changes.take();
  } else {
    body[a.Content.key] = a.Content.take();
  }
  return s.call(stop, "POST", "/revision", {}, kDefault, std::move(body));
}

ToolReply revisionStatus(Session& s, std::stop_token stop, const revisionStatusArgs& a) {
  std::string path = a.Path.text();
  std::string id = a.RevisionID.text();
  if (path.empty() || id.empty()) return missing("需要 path 与 revision_id");
  return s.call(stop, "GET", "/revision", {{a.Path.key, {path}}, {a.RevisionID.key, {id}}},
                kDefault, std::nullopt);
}

ToolReply submitResult(Session& s, std::stop_token stop, const resultArgs& a) {
  std::string path = a.Path.text();
  if (path.empty() || !a.Items.given()) return missing("需要 path 与 items");
  // Dereferencing Items.value relies on the given() check just above; keep that check first.
  Json body{{a.Path.key, path}, {a.Items.key, *a.Items.value}};
  return s.call(stop, "POST", "/result", {}, kDefault, std::move(body));
}

ToolReply opinions(Session& s, std::stop_token stop, const opinionsArgs& a) {
  std::string path = a.Path.text();
  if (path.empty()) return missing("需要 path：已授权文档路径");
  return s.call(stop, "GET", "/opinions", {{a.Path.key, {path}}}, kDefault, std::nullopt);
}

// Either id will do, and both are sent when both are given.
ToolReply proposalStatus(Session& s, std::stop_token stop, const proposalStatusArgs& a) {
  Query q;
  putQuery(q, a.ProposalID, a.ProposalID.text());
  putQuery(q, a.BatchID, a.BatchID.text());
  if (q.empty()) return missing("需要 proposal_id 或 batch_id 之一");
  return s.call(stop, "GET", "/proposal", q, kDefault, std::nullopt);
}

ToolReply wait(Session& s, std::stop_token stop, const waitArgs& a) {
  std::string id = a.ProposalID.text();
  if (id.empty()) return missing("需要 proposal_id");
  ArgInt timeout = a.Timeout.integer();
  ArgInt since = a.SinceRound.integer();
  if (timeout.state == ArgIntState::kOutOfRange) return outOfRange(a.Timeout.key);
  if (since.state == ArgIntState::kOutOfRange) return outOfRange(a.SinceRound.key);
  // A given timeout is clamped, not refused: -5 becomes 0 and anything above kWaitMax becomes
  // kWaitMax. Just a number that is out of range as an integer has failed before this.
  int64_t secs = timeout.present() ? std::clamp<int64_t>(timeout.value, 0, kWaitMax) : kWaitDefault;
  // The timeout is sent even when the caller gave none, so the server waits for the same secs from
  // which the client's deadline is reckoned below.
  Query q{{a.ProposalID.key, {id}}, {a.Timeout.key, {std::to_string(secs)}}};
  // A round of 0 or below is left out, as if not given.
  if (since.present() && since.value > 0) q[a.SinceRound.key] = {std::to_string(since.value)};
  return s.call(stop, "GET", "/proposal/wait", q, seconds(secs) + kWaitSlack, std::nullopt);
}

ToolReply withdraw(Session& s, std::stop_token stop, const withdrawArgs& a) {
  std::string id = a.ProposalID.text();
  if (id.empty()) return missing("需要 proposal_id");
  return s.call(stop, "POST", "/withdraw", {}, kDefault, Json{{a.ProposalID.key, id}});
}

// Tool name to handler, built once on the first call and constant afterwards, so concurrent calls
// may read it without a lock. A tool that is not entered here is answered with "unknown_tool".
// ping stands without withArgs because it already has the Handler signature and ignores its
// arguments.
const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table{
      {"qo_ping", ping},
      {"qo_me", withArgs<noArgs, me>},
      {"qo_batches", withArgs<batchesArgs, batches>},
      {"qo_claim", withArgs<claimArgs, claim>},
      {"qo_release", withArgs<releaseArgs, release>},
      {"qo_get_ticket", withArgs<ticketArgs, ticket>},
      {"qo_get_source", withArgs<sourceArgs, source>},
      {"qo_propose", withArgs<proposeArgs, propose>},
      {"qo_submit_revision", withArgs<revisionArgs, submitRevision>},
      {"qo_revision_status", withArgs<revisionStatusArgs, revisionStatus>},
      {"qo_submit_result", withArgs<resultArgs, submitResult>},
      {"qo_opinions", withArgs<opinionsArgs, opinions>},
      {"qo_proposal_status", withArgs<proposalStatusArgs, proposalStatus>},
      {"qo_wait", withArgs<waitArgs, wait>},
      {"qo_withdraw", withArgs<withdrawArgs, withdraw>},
  };
  return table;
}

}  // namespace

ToolReply Session::Call(std::stop_token stop, std::string_view name, Json args) {
  auto it = handlers().find(std::string(name));
  if (it == handlers().end()) {
    // The name comes from the caller, so it is quoted as JSON before it goes into the message.
    return toolError("unknown_tool", fmt::format("没有名为 {} 的工具；可用工具见 tools/list",
                                                 base::QuoteJSON(name)));
  }
  // Null, an array or a bare value is treated as no arguments. Each tool then answers in its own
  // way: qo_withdraw called with null reports the missing proposal_id, while qo_me simply runs.
  if (!args.is_object()) args = Json::object();
  return it->second(*this, stop, args);
}

}  // namespace qo::agentmcp
