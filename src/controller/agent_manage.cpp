// The agent management API of the reviewer's agent settings: agents, their
// grants, credentials, parallel mode and leases. Human envelope; the route
// table keeps agents out of it (HumanOnly), since through it an agent could
// grant itself documents or read another agent's credential.
#include "agent/agent.h"
#include "base/record_json.h"
#include "controller/internal.h"
#include "controller/replies.h"
#include "model/model.h"

namespace qo::controller {

namespace {

struct agentCreateReq {
  std::string Name;
  std::string Kind;
  static auto Fields() {
    return std::tuple{NameField<agentCreateReq>(), field("kind", &agentCreateReq::Kind)};
  }
};

// The requests that change one setting of an agent are answered with
// themselves: their keys are in the reply's ascending order.
struct agentRenameReq {
  std::string ID;
  std::string Name;
  static auto Fields() {
    return std::tuple{IDField<agentRenameReq>(), NameField<agentRenameReq>()};
  }
};

struct agentEnableReq {
  std::string ID;
  bool Enabled = false;
  static auto Fields() {
    return std::tuple{field("enabled", &agentEnableReq::Enabled), IDField<agentEnableReq>()};
  }
};

// Also the request of a rotation.
struct agentDeleteReq {
  std::string ID;
  static auto Fields() { return std::tuple{IDField<agentDeleteReq>()}; }
};

struct agentGrantReq {
  std::string Path;
  std::string AgentID;
  bool Allow = false;
  static auto Fields() {
    return std::tuple{AgentIDField<agentGrantReq>(), field("allow", &agentGrantReq::Allow),
                      PathField<agentGrantReq>()};
  }
};

struct agentParallelReq {
  std::string ID;
  bool Parallel = false;
  static auto Fields() {
    return std::tuple{IDField<agentParallelReq>(), field("parallel", &agentParallelReq::Parallel)};
  }
};

QO_JSON_WRITTEN_RECORD(agentRenameReq);
QO_JSON_WRITTEN_RECORD_DEFINE(agentRenameReq)
QO_JSON_WRITTEN_RECORD(agentEnableReq);
QO_JSON_WRITTEN_RECORD_DEFINE(agentEnableReq)
QO_JSON_WRITTEN_RECORD(agentGrantReq);
QO_JSON_WRITTEN_RECORD_DEFINE(agentGrantReq)
QO_JSON_WRITTEN_RECORD(agentParallelReq);
QO_JSON_WRITTEN_RECORD_DEFINE(agentParallelReq)

struct agentLeaseReleaseReq {
  std::string LeaseID;
  static auto Fields() { return std::tuple{LeaseIDField<agentLeaseReleaseReq>()}; }
};

// One entry of the list: the profile's keys, then whether the document of
// the request is granted to it.
Json agentView(const model::AgentProfile& p, bool granted) {
  Json v = p;
  v["granted"] = granted;
  return v;
}

// The credential file's full path, or "" when it has none.
std::string tokenFileOf(const Services& svc, const std::string& id) {
  return svc.agents->TokenFile(id).value_or("");
}

}  // namespace

void cAgent::List(const Request& r, Response& w) const {
  const std::string path = queryString(r, "path");
  Json agents = Json::array();
  Json available = Json::array();
  for (const auto& p : svc.agents->List()) {
    const bool granted = !path.empty() && svc.agents->Granted(path, p.ID);
    Json view = agentView(p, granted);
    // Who can be handed a batch of this document: the file channel only.
    if (granted && p.Enabled && p.Kind == agent::kKindFile) available.push_back(view);
    agents.push_back(std::move(view));
  }
  Table out{{"agents", agents}, {"available", available}, {"config", svc.agents->Path()}};
  if (const auto warn = svc.agents->Warn()) out["warn"] = warn->message();
  ok(w, out);
}

void cAgent::Create(const Request& r, Response& w) const {
  agentCreateReq req;
  if (!decodeRequest(r, w, req)) return;
  auto p = svc.agents->Create(req.Name, req.Kind);
  if (!p) return failAgentErr(w, p.error());
  ok(w, Table{{"agent", Json(*p)}});
}

void cAgent::Rename(const Request& r, Response& w) const {
  agentRenameReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->Rename(req.ID, req.Name); !done) return failAgentErr(w, done.error());
  ok(w, req);
}

void cAgent::Enable(const Request& r, Response& w) const {
  agentEnableReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->SetEnabled(req.ID, req.Enabled); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, req);
}

void cAgent::Delete(const Request& r, Response& w) const {
  agentDeleteReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->Delete(req.ID); !done) return failAgentErr(w, done.error());
  ok(w, DeletedReply{.ID = req.ID});
}

void cAgent::Grant(const Request& r, Response& w) const {
  agentGrantReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  if (auto done = svc.agents->SetGrant(req.Path, req.AgentID, req.Allow); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, req);
}

void cAgent::Token(const Request& r, Response& w) const {
  const std::string id = trimmedQuery(r, "id");
  if (id.empty()) return fail(w, 400, "缺少 id");
  auto token = svc.agents->Token(id);
  if (!token) return failAgentErr(w, token.error());
  ok(w, TokenReply{.ID = id, .Token = *token, .TokenFile = tokenFileOf(svc, id)});
}

void cAgent::Rotate(const Request& r, Response& w) const {
  agentDeleteReq req;
  if (!decodeRequest(r, w, req)) return;
  auto token = svc.agents->RotateToken(req.ID);
  if (!token) return failAgentErr(w, token.error());
  ok(w, TokenReply{
            .ID = req.ID, .Rotated = true, .Token = *token, .TokenFile = tokenFileOf(svc, req.ID)});
}

void cAgent::Parallel(const Request& r, Response& w) const {
  agentParallelReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->SetParallel(req.ID, req.Parallel); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, req);
}

void cAgent::Leases(const Request&, Response& w) const {
  // The registry's own record of its leases.
  ok(w, model::LeaseFile{svc.agents->Leases()});
}

void cAgent::ReleaseLease(const Request& r, Response& w) const {
  agentLeaseReleaseReq req;
  if (!decodeRequest(r, w, req)) return;
  const std::string id(base::TrimSpace(req.LeaseID));
  if (id.empty()) return fail(w, 400, "缺少 lease_id");
  std::optional<model::Lease> found;
  for (auto& l : svc.agents->Leases()) {
    if (l.ID == id) {
      found = std::move(l);
      break;
    }
  }
  if (!found) return fail(w, 404, "租约不存在或已过期");
  // In its holder's name: the reviewer may end any agent's lease.
  if (auto done = svc.agents->ReleaseLease(id, found->AgentID); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, ReleasedReply{.LeaseID = id});
}

}  // namespace qo::controller
