// The discovery record's JSON form, shared by the writer (this package's
// runtime) and the reader (the console program).
#include "agentruntime/agentruntime.h"

namespace qo::agentruntime {

void to_json(base::Json& j, const Info& v) {
  j = base::Json::object();
  j["pid"] = v.PID;
  j["port"] = v.Port;
  j["root_token"] = v.RootToken;
  j["app"] = v.App;
  j["app_version"] = v.AppVersion;
  j["agent_api"] = v.AgentAPI;
  j["started_at"] = v.StartedAt;
  j["heartbeat_at"] = v.HeartbeatAt;
  j["home"] = v.Home;
}

void from_json(const base::Json& j, Info& v) {
  base::RequireObject(j, "agent.json");
  base::ReadField(j, "pid", v.PID);
  base::ReadField(j, "port", v.Port);
  base::ReadField(j, "root_token", v.RootToken);
  base::ReadField(j, "app", v.App);
  base::ReadField(j, "app_version", v.AppVersion);
  base::ReadField(j, "agent_api", v.AgentAPI);
  base::ReadField(j, "started_at", v.StartedAt);
  base::ReadField(j, "heartbeat_at", v.HeartbeatAt);
  base::ReadField(j, "home", v.Home);
}

}  // namespace qo::agentruntime
