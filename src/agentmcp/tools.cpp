// The tools: each turns its arguments into one REST call, after the local
// checks that answer without a request.
#include <fmt/format.h>

#include <unordered_map>

#include "agentmcp/internal.h"
#include "base/text.h"

namespace qo::agentmcp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using Handler = ToolReply (*)(Session&, std::stop_token, const Json&);

constexpr milliseconds kDefault{0};  // Client::Call's 30 s
constexpr seconds kPingTimeout{10};
constexpr seconds kWaitSlack{15};
constexpr int64_t kWaitDefault = 60;
constexpr int64_t kWaitMax = 900;

ToolReply missing(std::string_view msg) { return toolError("missing_argument", msg); }

ToolReply outOfRange(std::string_view name) {
  return toolError("invalid_argument", fmt::format("{} 不是可用的整数（超出范围）", name));
}

bool hasValue(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

// Strings only when not blank, and then untrimmed; other values as given.
void copyArgs(const Json& args, Json& body, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) continue;
    if (it->is_string() && base::IsBlank(it->get_ref<const std::string&>())) continue;
    body[std::string(key)] = *it;
  }
}

void putQuery(Query& q, std::string_view name, const std::string& value) {
  if (!value.empty()) q[std::string(name)] = {value};
}

ToolReply ping(Session& s, std::stop_token stop, const Json&) {
  auto info = ReadDiscovery(s.home());
  if (!info) return toolError("discovery_failed", info.error().message());
  Json out{{"ok", true},
           {"home", s.home()},
           {"port", info->Port},
           {"app_version", info->AppVersion},
           {"agent_api", info->AgentAPI},
           {"pid", info->PID},
           {"heartbeat_at", info->HeartbeatAt},
           {"stale", Stale(s.clock().UnixSeconds(), *info)}};
  Client c{BaseURLFromInfo(*info), "", s.options().HTTP};
  Reply r = c.Call(stop, "GET", "/ping", {}, kPingTimeout, std::nullopt);
  if (r.Err) {
    out["ok"] = false;
    out["error"] = r.Err->message();
  } else {
    out["ping"] = envMap(r);
  }
  // Resolved afresh and never cached here: the tool shows which source wins now.
  if (auto cred = ResolveToken(s.options().TokenFile, s.home())) {
    out["token"] = Json{{"ok", true}, {"source", cred->Source}};
  } else {
    out["token"] = Json{{"ok", false}, {"msg", cred.error().message()}};
  }
  return {mustJSON(out), !r.OK()};
}

ToolReply me(Session& s, std::stop_token stop, const Json&) {
  return s.call(stop, "GET", "/me", {}, kDefault, std::nullopt);
}

ToolReply batches(Session& s, std::stop_token stop, const Json& args) {
  Query q;
  putQuery(q, "path", argString(args, "path"));
  return s.call(stop, "GET", "/batches", q, kDefault, std::nullopt);
}

ToolReply claim(Session& s, std::stop_token stop, const Json& args) {
  Json body{{"batch_id", argString(args, "batch_id")}};
  ArgInt ttl = argInt(args, "ttl_sec");
  if (ttl.state == ArgIntState::kOutOfRange) return outOfRange("ttl_sec");
  if (ttl.present()) body["ttl_sec"] = ttl.value;
  return s.call(stop, "POST", "/claim", {}, kDefault, body);
}

ToolReply release(Session& s, std::stop_token stop, const Json& args) {
  Json body = Json::object();
  for (const char* key : {"lease_id", "batch_id"}) {
    if (std::string v = argString(args, key); !v.empty()) body[key] = v;
  }
  if (body.empty()) return missing("需要 lease_id 或 batch_id 之一");
  return s.call(stop, "POST", "/release", {}, kDefault, body);
}

ToolReply ticket(Session& s, std::stop_token stop, const Json& args) {
  std::string batch = argString(args, "batch");
  std::string lease = argString(args, "lease_id");
  if (batch.empty() || lease.empty())
    return missing("需要 batch 与 lease_id；没有租约就先调 qo_claim");
  ArgInt limit = argInt(args, "limit");
  if (limit.state == ArgIntState::kOutOfRange) return outOfRange("limit");
  Query q{{"batch", {batch}}, {"lease_id", {lease}}};
  if (limit.present() && limit.value > 0) q["limit"] = {std::to_string(limit.value)};
  return s.call(stop, "GET", "/ticket", q, kDefault, std::nullopt);
}

ToolReply source(Session& s, std::stop_token stop, const Json& args) {
  std::string path = argString(args, "path");
  if (path.empty()) return missing("需要 path（工单里的 doc_id，原样复制）");
  ArgInt version = argInt(args, "version");
  if (version.state == ArgIntState::kOutOfRange) return outOfRange("version");
  Query q{{"path", {path}}};
  if (version.present() && version.value > 0) q["version"] = {std::to_string(version.value)};
  return s.call(stop, "GET", "/source", q, kDefault, std::nullopt);
}

ToolReply propose(Session& s, std::stop_token stop, const Json& args) {
  if (argString(args, "batch_id").empty()) return missing("需要 batch_id");
  if (!args.contains("changes")) {
    return missing(
        "需要 changes：至少 1 个变更块，每块必须有 opinion_id / line / end_line / quote / replace "
        "/ "
        "reason");
  }
  Json body = Json::object();
  copyArgs(args, body, {"batch_id", "proposal_id", "lease_id", "base_checksum", "note"});
  body["changes"] = args.at("changes");  // as given, null included
  return s.call(stop, "POST", "/propose", {}, kDefault, body);
}

ToolReply submitRevision(Session& s, std::stop_token stop, const Json& args) {
  Json body = Json::object();
  copyArgs(args, body, {"path", "summary", "base_checksum", "proposal_id"});
  if (argString(args, "path").empty()) return missing("需要 path：评审对象路径");
  if (argString(args, "summary").empty()) return missing("需要 summary：本轮修订摘要");
  bool changes = hasValue(args, "changes");
  bool content = hasValue(args, "content");
  if (changes && content) {
    return toolError("invalid_argument",
                     "changes 与 content 只能二选一：补丁块用 changes，整篇新正文用 content");
  }
  if (!changes && !content) return missing("需要 changes（逐块补丁）或 content（整篇新正文）");
  const char* key = changes ? "changes" : "content";
  body[key] = args.at(key);
  return s.call(stop, "POST", "/revision", {}, kDefault, body);
}

ToolReply revisionStatus(Session& s, std::stop_token stop, const Json& args) {
  std::string path = argString(args, "path");
  std::string id = argString(args, "revision_id");
  if (path.empty() || id.empty()) return missing("需要 path 与 revision_id");
  return s.call(stop, "GET", "/revision", {{"path", {path}}, {"revision_id", {id}}}, kDefault,
                std::nullopt);
}

ToolReply submitResult(Session& s, std::stop_token stop, const Json& args) {
  std::string path = argString(args, "path");
  if (path.empty() || !hasValue(args, "items")) return missing("需要 path 与 items");
  Json body{{"path", path}, {"items", args.at("items")}};
  return s.call(stop, "POST", "/result", {}, kDefault, body);
}

ToolReply opinions(Session& s, std::stop_token stop, const Json& args) {
  std::string path = argString(args, "path");
  if (path.empty()) return missing("需要 path：已授权文档路径");
  return s.call(stop, "GET", "/opinions", {{"path", {path}}}, kDefault, std::nullopt);
}

ToolReply proposalStatus(Session& s, std::stop_token stop, const Json& args) {
  Query q;
  putQuery(q, "proposal_id", argString(args, "proposal_id"));
  putQuery(q, "batch_id", argString(args, "batch_id"));
  if (q.empty()) return missing("需要 proposal_id 或 batch_id 之一");
  return s.call(stop, "GET", "/proposal", q, kDefault, std::nullopt);
}

ToolReply wait(Session& s, std::stop_token stop, const Json& args) {
  std::string id = argString(args, "proposal_id");
  if (id.empty()) return missing("需要 proposal_id");
  ArgInt timeout = argInt(args, "timeout");
  ArgInt since = argInt(args, "since_round");
  if (timeout.state == ArgIntState::kOutOfRange) return outOfRange("timeout");
  if (since.state == ArgIntState::kOutOfRange) return outOfRange("since_round");
  int64_t secs = timeout.present() ? std::clamp<int64_t>(timeout.value, 0, kWaitMax) : kWaitDefault;
  Query q{{"proposal_id", {id}}, {"timeout", {std::to_string(secs)}}};
  if (since.present() && since.value > 0) q["since_round"] = {std::to_string(since.value)};
  return s.call(stop, "GET", "/proposal/wait", q, seconds(secs) + kWaitSlack, std::nullopt);
}

ToolReply withdraw(Session& s, std::stop_token stop, const Json& args) {
  std::string id = argString(args, "proposal_id");
  if (id.empty()) return missing("需要 proposal_id");
  return s.call(stop, "POST", "/withdraw", {}, kDefault, Json{{"proposal_id", id}});
}

const std::unordered_map<std::string, Handler>& handlers() {
  static const std::unordered_map<std::string, Handler> table{
      {"qo_ping", ping},
      {"qo_me", me},
      {"qo_batches", batches},
      {"qo_claim", claim},
      {"qo_release", release},
      {"qo_get_ticket", ticket},
      {"qo_get_source", source},
      {"qo_propose", propose},
      {"qo_submit_revision", submitRevision},
      {"qo_revision_status", revisionStatus},
      {"qo_submit_result", submitResult},
      {"qo_opinions", opinions},
      {"qo_proposal_status", proposalStatus},
      {"qo_wait", wait},
      {"qo_withdraw", withdraw},
  };
  return table;
}

}  // namespace

ToolReply Session::Call(std::stop_token stop, std::string_view name, const Json& args) {
  auto it = handlers().find(std::string(name));
  if (it == handlers().end()) {
    return toolError("unknown_tool", fmt::format("没有名为 {} 的工具；可用工具见 tools/list",
                                                 base::QuoteJSON(name)));
  }
  static const Json empty = Json::object();
  return it->second(*this, stop, args.is_object() ? args : empty);
}

}  // namespace qo::agentmcp
