// The agent management API as the page's agent settings use it, and the
// rule that keeps agents out of it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/agent.h"
#include "controller/agents.h"
#include "server/server.h"
#include "testing/clock.h"

namespace qo::controller {
namespace {

using base::Json;
using qo::testing::readAll;
using qo::testing::writeRaw;
using testing::AgentCred;
using testing::BatchDoc;
using testing::Bearer;
using testing::CreateAgent;
using testing::GrantDoc;
using testing::LiveAPI;
using testing::MakeBatch;
using testing::Q;
using testing::Reply;

// The manual clock starts at this second and moves only when a test advances it, so created_at and
// lease expiry can be compared exactly instead of within a tolerance.
constexpr int64_t kStart = 1700000000;

// GoogleTest builds a new fixture for each test, so the clock and the services are not carried
// from one test to the next. Tests act through HTTP as the page does, then look at the services or
// at the files in the data folder to see what was really stored.
class AgentManage : public ::testing::Test {
 protected:
  // The config copies the shared pointer, so the server and the test hold the same clock and an
  // Advance in a test is seen by the services.
  AgentManage() : clock(qo::testing::ManualClockAt(kStart)), api(Config{.Clock = clock}) {}

  std::string dataFile(const std::string& rel) { return api.dataDir() + "/" + rel; }
  // Builds the services again over the same data folder, as a restart does.
  void reconfigure() { api.Restart(Config{.Clock = clock}); }
  // Management routes report a failure inside the envelope: the HTTP status stays 200 and the code
  // in the body tells what went wrong. The message must match in full, and "data" must be absent,
  // not merely null.
  static void expectFail(const Reply& r, int64_t code, const std::string& msg) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), code) << r.body;
    EXPECT_EQ(r.msg(), msg) << r.body;
    EXPECT_FALSE(r.env.contains("data")) << r.body;
  }

  // Must stay declared before api. Members are initialized in declaration order, and the
  // constructor hands this pointer to the config that api is built from.
  std::shared_ptr<qo::testing::ManualClock> clock;
  LiveAPI api;
};

// Walks one agent through its life and checks each answer against the request, then sends a table
// of refused requests and makes sure that they leave no agent behind.
TEST_F(AgentManage, CreateRenameEnableDeleteEchoTheirRequests) {
  // The blanks around the name are trimmed before it is stored, as the comparison of agent["name"]
  // below shows.
  Reply created = api.Post("/api/agent/create", {{"name", "  写作助手 "}, {"kind", "file"}});
  ASSERT_EQ(created.code(), 0) << created.body;
  const Json agent = created.data()["agent"];
  const std::string id = agent.value("id", "");
  EXPECT_EQ(agent["name"], "写作助手");
  EXPECT_EQ(agent["channel"]["inbox"], "agents/" + id + "/inbox");
  EXPECT_EQ(agent["created_at"], kStart);

  // The echo keeps the blanks, but the change itself works on trimmed values: " " + id still finds
  // the agent, and "new " is stored as "new", which the profile read below confirms.
  EXPECT_EQ(api.Post("/api/agent/rename", {{"id", " " + id}, {"name", "new "}}).data(),
            (Json{{"id", " " + id}, {"name", "new "}}))
      << "values are echoed as sent";
  EXPECT_EQ(api.Post("/api/agent/enable", {{"id", id}, {"enabled", false}}).data(),
            (Json{{"enabled", false}, {"id", id}}));
  // Read from the service rather than the API, because an echo alone would not prove that the
  // rename and the disabling took effect.
  auto p = api.services().agents->Get(id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "new");
  EXPECT_FALSE(p->Enabled);
  EXPECT_EQ(api.Post("/api/agent/delete", {{"id", id}}).data(),
            (Json{{"deleted", true}, {"id", id}}));
  EXPECT_FALSE(api.services().agents->Get(id));

  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int64_t code;
    std::string msg;  // a prefix for parse errors
  };
  // The rows also fix the order of checks. RenameTooLongBeforeLookup sends 41 characters with an
  // unknown id and expects 400, while the same id with a valid name gives 404, so the name is
  // validated before the agent is looked up.
  const std::vector<Case> refusals = {
      {"EmptyName", "/api/agent/create", R"({"name":"","kind":"mcp"})", 400, "智能体参数不合法"},
      {"KindInCapitals", "/api/agent/create", R"({"name":"a","kind":"MCP"})", 400,
       "智能体参数不合法"},
      {"EmptyBody", "/api/agent/create", "", 400, "请求体解析失败: "},
      {"WrongType", "/api/agent/enable", R"({"id":"x","enabled":"yes"})", 400, "请求体解析失败: "},
      {"RenameUnknown", "/api/agent/rename", R"({"id":"agt_00000000","name":"a"})", 404,
       "智能体档案不存在"},
      {"RenameTooLongBeforeLookup", "/api/agent/rename",
       R"({"id":"agt_00000000","name":")" + std::string(41, 'x') + "\"}", 400, "智能体参数不合法"},
      {"EnableUnknown", "/api/agent/enable", R"({"id":"agt_00000000","enabled":true})", 404,
       "智能体档案不存在"},
      {"DeleteUnknown", "/api/agent/delete", R"({"id":"agt_00000000"})", 404, "智能体档案不存在"},
      {"ParallelUnknown", "/api/agent/parallel", R"({"id":"agt_00000000"})", 404,
       "智能体档案不存在"},
      {"RotateUnknown", "/api/agent/rotate", R"({"id":"agt_00000000"})", 404, "智能体档案不存在"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Reply r = api.PostRaw(c.path, c.body);
    EXPECT_EQ(r.code(), c.code) << r.body;
    // Only the start is compared, since a parse error goes on with the parser's own detail. For
    // the other rows the prefix is the whole expected text.
    EXPECT_TRUE(r.msg().starts_with(c.msg)) << r.body;
    EXPECT_FALSE(r.env.contains("data"));
  }
  // The one agent created above was deleted, so anything listed here would come from a create
  // request that should have been refused.
  EXPECT_TRUE(api.services().agents->List().empty());
}

// Four agents differ in one respect each: "file" meets every condition, "off" is disabled, "mcp"
// has another kind and "stranger" has no grant. This way each condition for a handoff is tested by
// an agent that fails only that one.
TEST_F(AgentManage, ListShowsGrantsAndWhoCanTakeAHandoff) {
  const std::string doc = api.files().write("doc.md", "# d\n");
  const AgentCred file = CreateAgent(api, "file", "file");
  const AgentCred off = CreateAgent(api, "off", "file");
  const AgentCred mcp = CreateAgent(api, "mcp", "mcp");
  const AgentCred stranger = CreateAgent(api, "stranger", "file");
  for (const auto* a : {&file, &off, &mcp}) GrantDoc(api, doc, a->id);
  // Disabled after the grant was given. The grant survives, so "off" is still reported as granted
  // below but is not available.
  ASSERT_EQ(api.Post("/api/agent/enable", {{"id", off.id}, {"enabled", false}}).code(), 0);

  // Without a path there is no document to judge by: "granted" is false for all four, though three
  // hold a grant, and nobody is available.
  Reply all = api.Get("/api/agent/list");
  ASSERT_EQ(all.code(), 0) << all.body;
  ASSERT_EQ(all.data()["agents"].size(), 4u);
  for (const auto& v : all.data()["agents"]) EXPECT_EQ(v["granted"], false);
  EXPECT_EQ(all.data()["available"], Json::array());
  EXPECT_EQ(all.data()["config"], dataFile("agents.json"));
  EXPECT_FALSE(all.data().contains("warn"));
  // A view is the profile's own keys, then "granted".
  Json first = all.data()["agents"][0];
  // back() reads the last member, so this check depends on the order of the keys in the view, not
  // just on the flag being there.
  EXPECT_EQ(first.back(), false);
  first.erase("granted");
  EXPECT_EQ(first, Json(*api.services().agents->Get(file.id)));

  // The document is asked for as "./doc.md", while the grant was given under the path that write()
  // returned. Both spellings must lead to the same grant.
  Reply forDoc = api.Get("/api/agent/list?path=" + Q(api.files().path("./doc.md")));
  std::map<std::string, bool> granted;
  // Keyed by name, so the comparison does not depend on the order in which the agents are listed.
  for (const auto& v : forDoc.data()["agents"]) granted[v["name"]] = v["granted"];
  EXPECT_EQ(granted, (std::map<std::string, bool>{
                         {"file", true}, {"off", true}, {"mcp", true}, {"stranger", false}}));
  ASSERT_EQ(forDoc.data()["available"].size(), 1u);
  EXPECT_EQ(forDoc.data()["available"][0]["id"], file.id);
}

TEST_F(AgentManage, AnUnparsableRegistryIsSetAsideAndShownAsAWarning) {
  writeRaw(dataFile("agents.json"), "{not json");
  // The broken file is picked up when the services are built again, so the restart has to follow
  // the write.
  reconfigure();
  Reply r = api.Get("/api/agent/list");
  ASSERT_EQ(r.code(), 0) << r.body;
  // A broken registry does not fail the request: the list still answers with code 0, an empty
  // array and the warning, whose tail is the parser's detail and is not compared.
  EXPECT_TRUE(r.data().value("warn", "").starts_with("agents.json 解析失败: ")) << r.body;
  EXPECT_EQ(r.data()["agents"], Json::array());
}

TEST_F(AgentManage, GrantsNeedAPathAndAnAgent) {
  const AgentCred a = CreateAgent(api, "a");
  const std::string doc = api.files().write("doc.md", "# d\n");
  // An empty path counts as missing, whereas the blank one in the next call gets past that check
  // and is refused as an invalid parameter, with a different text.
  expectFail(api.Post("/api/agent/grant", {{"path", ""}, {"agent_id", a.id}, {"allow", true}}), 400,
             "缺少 path");
  expectFail(api.Post("/api/agent/grant", {{"path", "  "}, {"agent_id", a.id}, {"allow", true}}),
             400, "智能体参数不合法");
  expectFail(
      api.Post("/api/agent/grant", {{"path", doc}, {"agent_id", "agt_00000000"}, {"allow", true}}),
      404, "智能体档案不存在");
  // The trailing slash comes back in the echo but is dropped from the stored grant, so Grants()
  // holds the plain document path.
  Reply r =
      api.Post("/api/agent/grant", {{"path", doc + "/"}, {"agent_id", a.id}, {"allow", true}});
  EXPECT_EQ(r.data(), (Json{{"agent_id", a.id}, {"allow", true}, {"path", doc + "/"}}));
  EXPECT_EQ(api.services().agents->Grants(a.id), std::vector<std::string>{doc});
}

TEST_F(AgentManage, TokenAndRotateShowTheCredentialAndItsFile) {
  const AgentCred a = CreateAgent(api, "a");
  const std::string file = dataFile("agents/" + a.id + ".token");
  // Here the id in the answer is the trimmed one, unlike rename, which returns the id as it was
  // sent.
  Reply t = api.Get("/api/agent/token?id=" + Q(" " + a.id + " "));
  EXPECT_EQ(t.data(), (Json{{"id", a.id}, {"token", a.token}, {"token_file", file}}));
  // The file holds the token and a newline, so a reader has to strip the line end before using it.
  EXPECT_EQ(readAll(file), a.token + "\n");
  expectFail(api.Get("/api/agent/token?id=" + Q("   ")), 400, "缺少 id");
  expectFail(api.Get("/api/agent/token?id=agt_00000000"), 404, "智能体档案不存在");

  Reply rotated = api.Post("/api/agent/rotate", {{"id", a.id}});
  ASSERT_EQ(rotated.code(), 0) << rotated.body;
  const std::string fresh = rotated.data().value("token", "");
  EXPECT_NE(fresh, a.token);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(rotated.data()["rotated"], true);
  EXPECT_EQ(rotated.data()["token_file"], file);
  // Rotation has to replace the file as well as the answer; an agent that reads its token from the
  // file would otherwise be left with the old one.
  EXPECT_EQ(readAll(file), fresh + "\n");
  EXPECT_EQ(api.Get("/api/agent/token?id=" + a.id).data()["token"], fresh);

  // A credential file outside the data folder is no credential at all.
  writeRaw(dataFile("agents.json"), R"({"agents": [{"id": "agt_00000001", "name": "x",
    "kind": "mcp", "enabled": true, "token_file": "../outside.token"}]})");
  reconfigure();
  // The profile itself loads, so the answer is 500 for an unusable credential and not the 404 that
  // an unknown id gets.
  expectFail(api.Get("/api/agent/token?id=agt_00000001"), 500, "凭据文件不可用: 智能体凭据不可用");
}

// Leases are claimed with an agent's credential and ended without one, since the release route
// belongs to the page.
TEST_F(AgentManage, TheReviewerCanEndAnyLease) {
  const BatchDoc b = MakeBatch(api, "doc.md", 1);
  const AgentCred a = CreateAgent(api, "a");
  GrantDoc(api, b.doc, a.id);
  Reply claimed =
      api.Post("/api/agent/v1/claim", {{"batch_id", b.batch}, {"ttl_sec", 60}}, Bearer(a.token));
  ASSERT_EQ(claimed.code(), 0) << claimed.body;
  const std::string lease = claimed.data().value("lease_id", "");

  Reply leases = api.Get("/api/agent/leases");
  ASSERT_EQ(leases.data()["leases"].size(), 1u);
  EXPECT_EQ(leases.data()["leases"][0], Json(api.services().agents->Leases()[0]));
  // The switch is set on the agent, yet the lease claimed before it shows the new value too, as
  // the next read of the leases checks.
  EXPECT_EQ(api.Post("/api/agent/parallel", {{"id", a.id}, {"parallel", true}}).data(),
            (Json{{"id", a.id}, {"parallel", true}}));
  EXPECT_EQ(api.Get("/api/agent/leases").data()["leases"][0]["parallel"], true);

  expectFail(api.Post("/api/agent/lease/release", {{"lease_id", " "}}), 400, "缺少 lease_id");
  expectFail(api.Post("/api/agent/lease/release", {{"lease_id", "lease_0000000000000000"}}), 404,
             "租约不存在或已过期");
  // The lease id is trimmed before the lookup, and the answer carries the trimmed form.
  EXPECT_EQ(api.Post("/api/agent/lease/release", {{"lease_id", " " + lease}}).data(),
            (Json{{"lease_id", lease}, {"released", true}}));
  EXPECT_EQ(api.Get("/api/agent/leases").data()["leases"], Json::array());

  // A lease that has just run out is no longer there to release.
  const std::string again =
      api.Post("/api/agent/v1/claim", {{"batch_id", b.batch}, {"ttl_sec", 60}}, Bearer(a.token))
          .data()
          .value("lease_id", "");
  // Exactly the 60 seconds of the ttl: the lease is already gone at the instant of its expiry, not
  // one second later.
  clock->Advance(std::chrono::seconds(60));
  expectFail(api.Post("/api/agent/lease/release", {{"lease_id", again}}), 404,
             "租约不存在或已过期");
}

TEST_F(AgentManage, AgentCredentialsAreRefusedOnEveryManagementRoute) {
  const BatchDoc b = MakeBatch(api, "doc.md", 1);
  const AgentCred self = CreateAgent(api, "self");
  const AgentCred other = CreateAgent(api, "other");
  GrantDoc(api, b.doc, other.id);
  // Gives the other agent a live lease, so that the release route is tried with a lease that
  // exists and a refusal cannot be mistaken for "not found".
  ASSERT_EQ(api.Post("/api/agent/v1/claim", {{"batch_id", b.batch}}, Bearer(other.token)).code(),
            0);
  const std::string lease = api.services().agents->Leases()[0].ID;
  // Snapshots of both files, taken after the setup. Any write by a refused request would show up
  // as a difference at the end.
  const std::string registry = readAll(dataFile("agents.json"));
  const std::string leases = readAll(dataFile("leases.json"));

  // What each route would do for the agent, were it let in.
  const std::map<std::string, Json> bodies = {
      {"/api/agent/create", {{"name", "mine"}, {"kind", "mcp"}}},
      {"/api/agent/rename", {{"id", other.id}, {"name", "x"}}},
      {"/api/agent/enable", {{"id", other.id}, {"enabled", false}}},
      {"/api/agent/delete", {{"id", other.id}}},
      {"/api/agent/grant", {{"path", b.doc}, {"agent_id", self.id}, {"allow", true}}},
      {"/api/agent/rotate", {{"id", other.id}}},
      {"/api/agent/parallel", {{"id", self.id}, {"parallel", true}}},
      {"/api/agent/lease/release", {{"lease_id", lease}}},
  };
  // The whole body is compared, down to the final newline, so a refusal cannot carry data or
  // differ between routes.
  const std::string refused = "{\"code\":403,\"msg\":\"" + std::string(kHumanOnlyMessage) + "\"}\n";
  size_t seen = 0;
  // The routes come from the server's own table, so a management route added later is tested
  // without touching this list. The empty Services is enough here because only the method and path
  // are read.
  for (const auto& route : server::RouteTable(std::make_shared<Services>())) {
    if (!server::IsAgentManagementPath(route.path)) continue;
    ++seen;
    SCOPED_TRACE(route.method + " " + route.path);
    const std::string query = "?id=" + other.id + "&path=" + Q(b.doc);
    // One set carries a valid bearer token, the other a token header with the value "x". Both get
    // the same refusal, so presenting a credential is enough to be kept out, whether or not it
    // names an agent.
    for (const auto& headers :
         {Bearer(self.token), httplib::Headers{{"X-Quillorbit-Token", "x"}}}) {
      // A POST route without an entry in bodies is sent an empty object and must still answer with
      // the refusal, not with a complaint about its parameters.
      auto body = bodies.find(route.path);
      Reply r =
          route.method == "GET"
              ? api.Get(route.path + query, headers)
              : api.Post(route.path, body == bodies.end() ? Json::object() : body->second, headers);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, refused);
    }
  }
  // Keeps the loop from passing by matching nothing, for example if the path test stopped
  // recognizing these routes.
  EXPECT_GE(seen, 11u);
  EXPECT_EQ(readAll(dataFile("agents.json")), registry) << "nothing changed";
  EXPECT_EQ(readAll(dataFile("leases.json")), leases);
  // Without a credential the page reaches the same routes.
  EXPECT_EQ(api.Get("/api/agent/token?id=" + other.id).data()["token"], other.token);
}

}  // namespace
}  // namespace qo::controller
