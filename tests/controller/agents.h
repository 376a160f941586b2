// Agents as a new user sets them up through the management API, and the
// review state they work on: a document with a batch of resolved opinions.
#pragma once

#include <string>
#include <vector>

#include "controller/api.h"

namespace qo::controller::testing {

struct AgentCred {
  std::string id;
  std::string name;
  std::string token;
};

// {"Authorization": "Bearer <token>"}.
httplib::Headers Bearer(const std::string& token);

// Creates an agent through "/api/agent/create" and reads its credential
// through "/api/agent/token".
AgentCred CreateAgent(LiveAPI& api, const std::string& name, const std::string& kind = "mcp");
// Grants (or revokes) a document through "/api/agent/grant".
void GrantDoc(LiveAPI& api, const std::string& path, const std::string& agentID, bool allow = true);

// A Markdown document of `lines` lines ("line 1", ...) committed as version 1,
// with one resolved opinion on each of its first `opinions` lines, frozen into
// a batch by the reviewer's export.
struct BatchDoc {
  std::string doc;
  std::string batch;
  std::vector<std::string> opinions;
};
BatchDoc MakeBatch(LiveAPI& api, const std::string& name, int opinions, int lines = 0);

// A reply of the agent REST API: the HTTP status equals "code", never cached, JSON.
void ExpectV1(const Reply& r, int status, const std::string& msg);

}  // namespace qo::controller::testing
