// The agent management API of the reviewer's agent settings: agents, their
// grants, credentials, parallel mode and leases. Human envelope; the route
// table keeps agents out of it (HumanOnly), since through it an agent could
// grant itself documents or read another agent's credential.
#include "agent/agent.h"
#include "controller/internal.h"

namespace qo::controller {

namespace {

struct agentCreateReq {
  std::string Name;
  std::string Kind;
  static auto Fields() {
    return std::tuple{field("name", &agentCreateReq::Name), field("kind", &agentCreateReq::Kind)};
  }
};

struct agentRenameReq {
  std::string ID;
  std::string Name;
  static auto Fields() {
    return std::tuple{field("id", &agentRenameReq::ID), field("name", &agentRenameReq::Name)};
  }
};

struct agentEnableReq {
  std::string ID;
  bool Enabled = false;
  static auto Fields() {
    return std::tuple{field("id", &agentEnableReq::ID), field("enabled", &agentEnableReq::Enabled)};
  }
};

// Also the request of a rotation.
struct agentDeleteReq {
  std::string ID;
  static auto Fields() { return std::tuple{field("id", &agentDeleteReq::ID)}; }
};

struct agentGrantReq {
  std::string Path;
  std::string AgentID;
  bool Allow = false;
  static auto Fields() {
    return std::tuple{field("path", &agentGrantReq::Path),
                      field("agent_id", &agentGrantReq::AgentID),
                      field("allow", &agentGrantReq::Allow)};
  }
};

struct agentParallelReq {
  std::string ID;
  bool Parallel = false;
  static auto Fields() {
    return std::tuple{field("id", &agentParallelReq::ID),
                      field("parallel", &agentParallelReq::Parallel)};
  }
};

struct agentLeaseReleaseReq {
  std::string LeaseID;
  static auto Fields() { return std::tuple{field("lease_id", &agentLeaseReleaseReq::LeaseID)}; }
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
  ok(w, Table{{"id", req.ID}, {"name", req.Name}});
}

void cAgent::Enable(const Request& r, Response& w) const {
  agentEnableReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->SetEnabled(req.ID, req.Enabled); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, Table{{"enabled", req.Enabled}, {"id", req.ID}});
}

void cAgent::Delete(const Request& r, Response& w) const {
  agentDeleteReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->Delete(req.ID); !done) return failAgentErr(w, done.error());
  ok(w, Table{{"deleted", true}, {"id", req.ID}});
}

void cAgent::Grant(const Request& r, Response& w) const {
  agentGrantReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  if (auto done = svc.agents->SetGrant(req.Path, req.AgentID, req.Allow); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, Table{{"agent_id", req.AgentID}, {"allow", req.Allow}, {"path", req.Path}});
}

void cAgent::Token(const Request& r, Response& w) const {
  const std::string id = trimmedQuery(r, "id");
  if (id.empty()) return fail(w, 400, "缺少 id");
  auto token = svc.agents->Token(id);
  if (!token) return failAgentErr(w, token.error());
  ok(w, Table{{"id", id}, {"token", *token}, {"token_file", tokenFileOf(svc, id)}});
}

void cAgent::Rotate(const Request& r, Response& w) const {
  agentDeleteReq req;
  if (!decodeRequest(r, w, req)) return;
  auto token = svc.agents->RotateToken(req.ID);
  if (!token) return failAgentErr(w, token.error());
  ok(w, Table{{"id", req.ID},
              {"rotated", true},
              {"token", *token},
              {"token_file", tokenFileOf(svc, req.ID)}});
}

void cAgent::Parallel(const Request& r, Response& w) const {
  agentParallelReq req;
  if (!decodeRequest(r, w, req)) return;
  if (auto done = svc.agents->SetParallel(req.ID, req.Parallel); !done) {
    return failAgentErr(w, done.error());
  }
  ok(w, Table{{"id", req.ID}, {"parallel", req.Parallel}});
}

void cAgent::Leases(const Request&, Response& w) const {
  ok(w, Table{{"leases", Json(svc.agents->Leases())}});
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
  ok(w, Table{{"lease_id", id}, {"released", true}});
}

}  // namespace qo::controller
