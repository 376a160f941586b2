// The agent REST API against the real route table on 127.0.0.1: the
// credential reader and guard, the envelope, grants and leases, and the
// read routes, with agents set up through the management API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agentruntime/agentruntime.h"
#include "controller/agents.h"
#include "review/review.h"
#include "server/server.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"

namespace qo::controller {
namespace {

using base::Json;
using qo::testing::readAll;
using qo::testing::writeRaw;
using testing::AgentCred;
using testing::BatchDoc;
using testing::Bearer;
using testing::CreateAgent;
using testing::ExpectV1;
using testing::GrantDoc;
using testing::LiveAPI;
using testing::MakeBatch;
using testing::Q;
using testing::Reply;

// Runs the agent API's guard, grants, leases and read routes end to end. Each test gets its own
// server and a clock that moves only when told, sets up agents and batches through helpers, then
// sends requests with an agent's token and compares status, message and data. Control passes from
// the credential check to the parameters, the batch, the grant and the lease, and the tests pin
// which refusal wins when several apply. Expiry times are exact sums on this start time, so a test
// has to advance the clock before it can tell an extended lease from an untouched one.
constexpr int64_t kStart = 1700000000;
const std::string kMissing = "缺少凭据：Authorization: Bearer <agent...ken>";
const std::string kUnknown = "凭据无效或已轮换";
// Goes with status 403, as do the disabled and not-granted texts: the caller was recognised but
// may not proceed. The missing and unknown texts go with 401.
const std::string kRoot = "根凭据只能用于探活，不能提交提案或读取工单；请使用档案凭据";
const std::string kDisabled = "该智能体档案已停用";
// Batch lists, sources and tickets answer with this text alone. Opinions and claims put
// "doc_not_granted：" before it and add the same code as data.
const std::string kNotGranted = "该文档未授权给此智能体";

// GoogleTest builds a new fixture for each test, so agents, grants, leases and clock moves never
// carry over from one test to the next.
class AgentV1 : public ::testing::Test {
 protected:
  AgentV1() : clock(qo::testing::ManualClockAt(kStart)), api(Config{.Clock = clock}) {}

  // Reads the token out of the credential at call time, so a test that replaces a.token after a
  // rotation sends the new one from then on.
  Reply get(const std::string& target, const AgentCred& a) {
    return api.Get(target, Bearer(a.token));
  }
  Reply post(const std::string& path, const Json& body, const AgentCred& a) {
    return api.Post(path, body, Bearer(a.token));
  }
  // Hands back the reply unchecked, because many callers expect a refusal. With the default ttl a
  // claim at kStart ends at kStart + 600.
  Reply claim(const AgentCred& a, const std::string& batch, int64_t ttl = 600) {
    return post("/api/agent/v1/claim", {{"batch_id", batch}, {"ttl_sec", ttl}}, a);
  }
  // The live lease of that id as the reviewer's lease list shows it.
  Json leaseRecord(const std::string& id) {
    // Goes through the management route without an agent token, so looking at a lease does not
    // pass the agent guard whose effects the tests measure.
    const Reply r = api.Get("/api/agent/leases");
    for (const auto& l : r.data()["leases"]) {
      if (l.value("id", "") == id) return l;
    }
    // Null means that no live lease has this id. Tests use it to tell a released lease from one
    // that survived a foreign release.
    return nullptr;
  }
  // The routes behind the agent credential guard, from the route table itself.
  static std::vector<http::Route> guardedRoutes() {
    std::vector<http::Route> out;
    // Empty services are enough here because only the method and path of each route are used.
    // Taking the list from the table means a route added under this prefix is covered without
    // touching the tests.
    for (auto& route : server::RouteTable(std::make_shared<Services>())) {
      // Ping is left out because it answers without a credential, so the refusals expected of the
      // other routes would not hold for it.
      if (route.path.starts_with("/api/agent/v1/") && route.path != "/api/agent/v1/ping") {
        out.push_back(std::move(route));
      }
    }
    return out;
  }

  std::shared_ptr<qo::testing::ManualClock> clock;
  LiveAPI api;
};

// Authorization decides as soon as it carries a bearer token, even a wrong one. The second header
// is read only when Authorization is absent, has another scheme or has nothing after "Bearer".
TEST_F(AgentV1, RequestTokenReadsEitherHeaderAuthorizationFirst) {
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred b = CreateAgent(api, "beta");
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string wantID;  // empty: refused with wantMsg
    std::string wantMsg;
  };
  // Scheme case and surrounding blanks do not count: "  BEARER    <token>  " and "bEaReR <token>"
  // both resolve to alpha. "Bearer nope" beside a valid second header is still refused, so there
  // is no second try after a failed look-up.
  const std::vector<Case> cases = {
      {"Bearer", {{"Authorization", "Bearer " + a.token}}, a.id, ""},
      {"CapitalsAndBlanks", {{"Authorization", "  BEARER    " + a.token + "  "}}, a.id, ""},
      {"MixedCase", {{"Authorization", "bEaReR " + a.token}}, a.id, ""},
      {"BareBearer", {{"Authorization", "Bearer"}}, "", kMissing},
      {"BareBearerWithBlanks", {{"Authorization", "Bearer    "}}, "", kMissing},
      {"BareBearerFallsToHeader",
       {{"Authorization", "Bearer  "}, {"X-Quillorbit-Token", a.token}},
       a.id,
       ""},
      {"OtherScheme", {{"Authorization", "Basic " + a.token}}, "", kMissing},
      {"OtherSchemeWithHeader",
       {{"Authorization", "Basic x"}, {"X-Quillorbit-Token", " " + a.token + "\t"}},
       a.id,
       ""},
      {"BothHeadersAuthorizationWins",
       {{"Authorization", "Bearer " + b.token}, {"X-Quillorbit-Token", a.token}},
       b.id,
       ""},
      {"BothHeadersBadAuthorizationWins",
       {{"Authorization", "Bearer nope"}, {"X-Quillorbit-Token", a.token}},
       "",
       kUnknown},
      {"None", {}, "", kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply names the agent it was resolved to, which is how the case with two valid tokens
    // shows that beta's was used and not alpha's.
    Reply r = api.Get("/api/agent/v1/me", c.headers);
    if (c.wantID.empty()) {
      ExpectV1(r, 401, c.wantMsg);
      EXPECT_FALSE(r.env.contains("data"));
    } else {
      ExpectV1(r, 200, "");
      EXPECT_EQ(r.data().value("id", ""), c.wantID);
    }
  }
}

// Walks the guard's decisions from the outermost inwards: registry present, token presented, root
// credential, known agent, agent enabled. Each step gives a request that passes the earlier checks
// and fails at the next.
TEST_F(AgentV1, GuardChecksInOrder) {
  const AgentCred a = CreateAgent(api, "alpha");
  auto runtime = agentruntime::Init(api.dataDir(), api.port(),
                                    agentruntime::Options{.env = qo::testing::RealDisk()});
  ASSERT_TRUE(runtime) << runtime.error().message();
  // Has to be read after Init and before Stop, since the root credential is recognised only while
  // the runtime is up. The copy is kept to be presented again after Stop.
  const std::string root = agentruntime::RootToken();

  // Capture starts after the setup, so lines logged while the agent and the runtime were created
  // do not count against the empty-log check at the end.
  qo::testing::LogCapture log;

  // Without a registry nothing else is looked at.
  {
    const Services none;
    bool ran = false;
    // The guard is called directly here because the live server has a registry and could not reach
    // this branch. The token sent is valid, so the 500 cannot come from a bad credential.
    Handler guarded =
        RequireAgentToken(none, [&](const Request&, Response&, const AgentCaller&) { ran = true; });
    Request req;
    req.headers.emplace("Authorization", "Bearer " + a.token);
    Response w;
    guarded(req, w);
    EXPECT_FALSE(ran);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "{\"code\":500,\"msg\":\"智能体存储未初始化\"}\n");
  }

  ExpectV1(api.Get("/api/agent/v1/me"), 401, kMissing);
  ExpectV1(api.Get("/api/agent/v1/me", Bearer(root)), 403, kRoot);
  // The root credential is recognised from the second header too, and after trimming, so it gets
  // 403 there as well and not the 401 of an unknown token.
  ExpectV1(api.Get("/api/agent/v1/me", {{"X-Quillorbit-Token", " " + root + "\t"}}), 403, kRoot);
  // Has the length of a real token, so it is refused for not matching an agent and not for its
  // shape.
  ExpectV1(api.Get("/api/agent/v1/me", Bearer(std::string(64, 'f'))), 401, kUnknown);
  ASSERT_EQ(api.Post("/api/agent/enable", {{"id", a.id}, {"enabled", false}}).code(), 0);
  ExpectV1(get("/api/agent/v1/me", a), 403, kDisabled);
  ASSERT_EQ(api.Post("/api/agent/enable", {{"id", a.id}, {"enabled", true}}).code(), 0);
  // The same token works again after the agent is switched back on: disabling leaves the
  // credential in place, unlike rotation.
  Reply me = get("/api/agent/v1/me", a);
  ExpectV1(me, 200, "");
  EXPECT_EQ(me.data().value("name", ""), "alpha");

  // Once no discovery record runs, the same string is just unknown.
  (*runtime)->Stop();
  ExpectV1(api.Get("/api/agent/v1/me", Bearer(root)), 401, kUnknown);

  // Refusals log nothing, least of all what was presented.
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  // EXPECT_THAT does not stop the test, so when lines were logged this loop still runs and tells
  // whether one of them holds a credential.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find(root), std::string::npos) << line;
    EXPECT_EQ(line.find(a.token), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(64, 'f')), std::string::npos) << line;
  }
  EXPECT_EQ(log.Count("凭据"), 0u);
}

// Crosses the guarded routes with four kinds of caller, so a route registered without the guard
// fails here by its method and path.
TEST_F(AgentV1, EveryGuardedRouteRefusesTheRootCredentialAndStrangers) {
  const BatchDoc b = MakeBatch(api, "doc.md", 1);
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred off = CreateAgent(api, "off");
  GrantDoc(api, b.doc, a.id);
  GrantDoc(api, b.doc, off.id);
  ASSERT_EQ(api.Post("/api/agent/enable", {{"id", off.id}, {"enabled", false}}).code(), 0);
  auto runtime = agentruntime::Init(api.dataDir(), api.port(),
                                    agentruntime::Options{.env = qo::testing::RealDisk()});
  ASSERT_TRUE(runtime) << runtime.error().message();
  const std::string root = agentruntime::RootToken();

  const auto routes = guardedRoutes();
  // A floor against an empty list: if the prefix filter matched nothing, the loop below would pass
  // without sending a request.
  ASSERT_GE(routes.size(), 7u);
  // Query and body name a real batch and document. A route that let a caller through would have
  // something to act on, and a claim that slipped past would show in the lease list checked
  // afterwards.
  const std::string query = "?path=" + Q(b.doc) + "&batch=" + b.batch;
  const Json body = {{"batch_id", b.batch}, {"path", b.doc}};
  const std::vector<std::pair<httplib::Headers, std::pair<int, std::string>>> callers = {
      {Bearer(root), {403, kRoot}},
      {{}, {401, kMissing}},
      {Bearer(a.token + "0"), {401, kUnknown}},
      // Granted and holding a valid credential, but switched off.
      {Bearer(off.token), {403, kDisabled}},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    for (const auto& [headers, want] : callers) {
      // Everything that is not GET is sent as POST, so a guarded route with a third method would
      // need its own branch here.
      Reply r = route.method == "GET" ? api.Get(route.path + query, headers)
                                      : api.Post(route.path + query, body, headers);
      ExpectV1(r, want.first, want.second);
      EXPECT_FALSE(r.env.contains("data")) << r.body;
    }
  }
  EXPECT_TRUE(api.Get("/api/agent/leases").data()["leases"].empty()) << "nothing was claimed";

  Reply ping = api.Get("/api/agent/v1/ping");
  ExpectV1(ping, 200, "");
  // Ping reports the port only while the runtime is up; after Stop the same request gives 0.
  EXPECT_EQ(ping.data()["port"], api.port());
  EXPECT_EQ(ping.data()["app"], "quillorbit");
  EXPECT_EQ(ping.data()["agent_api"], "/api/agent/v1");
  EXPECT_EQ(ping.data()["server_time"], kStart);
  // Pins the number of advertised capabilities, so adding or dropping one means changing this
  // count.
  EXPECT_EQ(ping.data()["capabilities"].size(), 14u);
  (*runtime)->Stop();
  EXPECT_EQ(api.Get("/api/agent/v1/ping").data()["port"], 0) << "no discovery record runs";
}

TEST_F(AgentV1, CredentialsThatAreNearlyRightAreUnknown) {
  const AgentCred a = CreateAgent(api, "alpha");
  ASSERT_EQ(a.token.size(), 64u);
  std::string offByOne = a.token;
  // The replacement always differs from the original: a final '0' becomes '1' and any other
  // character becomes '0'.
  offByOne.back() = offByOne.back() == '0' ? '1' : '0';
  // Covers a wrong last character at full length, 63 characters, 65 characters, a missing first
  // character and a path-like string built from the id. A prefix or suffix comparison would let
  // one of them in.
  for (const std::string& t :
       {offByOne, a.token.substr(0, 63), a.token + "0", a.token.substr(1), "agents/" + a.id}) {
    SCOPED_TRACE(t);
    ExpectV1(api.Get("/api/agent/v1/me", Bearer(t)), 401, kUnknown);
  }
  // The real token still works after five refusals, so failed attempts do not lock the agent out.
  ExpectV1(get("/api/agent/v1/me", a), 200, "");
}

TEST_F(AgentV1, RotateDisableAndDeleteTakeEffectOnTheNextRequest) {
  AgentCred a = CreateAgent(api, "alpha");
  const AgentCred other = CreateAgent(api, "other");
  ExpectV1(get("/api/agent/v1/me", a), 200, "");

  Reply rotated = api.Post("/api/agent/rotate", {{"id", a.id}});
  ASSERT_EQ(rotated.code(), 0) << rotated.body;
  // Stores the new token in the credential and keeps the old one in a single step, so later calls
  // through get() use the new one while the old one is presented by hand.
  const std::string old = std::exchange(a.token, rotated.data().value("token", ""));
  ASSERT_NE(old, a.token);
  ExpectV1(api.Get("/api/agent/v1/me", Bearer(old)), 401, kUnknown);
  ExpectV1(get("/api/agent/v1/me", a), 200, "");

  ASSERT_EQ(api.Post("/api/agent/enable", {{"id", a.id}, {"enabled", false}}).code(), 0);
  ExpectV1(get("/api/agent/v1/batches", a), 403, kDisabled);
  ASSERT_EQ(api.Post("/api/agent/enable", {{"id", a.id}, {"enabled", true}}).code(), 0);
  ExpectV1(get("/api/agent/v1/batches", a), 200, "");

  ASSERT_EQ(api.Post("/api/agent/delete", {{"id", a.id}}).code(), 0);
  // A deleted agent answers 401 as unknown, not 403 as disabled: nothing is left that the token
  // could match.
  ExpectV1(get("/api/agent/v1/me", a), 401, kUnknown);
  ExpectV1(get("/api/agent/v1/me", other), 200, "");  // only that agent is gone
}

TEST_F(AgentV1, GrantsAreCheckedOnTheCleanedPathThatReachesTheStore) {
  const std::string doc = api.files().write("docs/a.md", "# public\n");
  // Same file name but different content, so a reply that read the wrong file is caught by its
  // text and not only by its path.
  api.files().write("other/a.md", "# secret\n");
  api.files().mkdir("other/sub");
  api.files().symlink(api.files().path("other/sub"), "docs/link");
  const AgentCred a = CreateAgent(api, "alpha");
  // The grant itself is written with a "./" element and still matches the plain path, so grants
  // are cleaned when stored or compared, just as requests are.
  GrantDoc(api, api.files().path("docs/./a.md"), a.id);

  const std::string dir = api.files().root();
  struct Spelling {
    const char* name;
    std::string path;
    bool granted;
  };
  const std::vector<Spelling> spellings = {
      {"Exact", doc, true},
      {"Blanks", "  " + doc + "\n", true},
      {"DotElement", dir + "/./docs/a.md", true},
      {"DoubledSlash", dir + "//docs//a.md", true},
      {"DotDot", dir + "/other/../docs/a.md", true},
      // Cleaned lexically this is docs/a.md, the granted file; the system
      // would follow the link first and read other/a.md.
      {"DotDotAfterLink", dir + "/docs/link/../a.md", true},
      {"OtherCase", dir + "/docs/A.md", false},
      {"OtherFile", dir + "/other/a.md", false},
      {"Folder", dir + "/docs", false},
      {"Relative", "docs/a.md", false},
  };
  for (const auto& s : spellings) {
    SCOPED_TRACE(s.name);
    Reply r = get("/api/agent/v1/source?path=" + Q(s.path), a);
    if (s.granted) {
      ExpectV1(r, 200, "");
      // Checking the cleaned path but opening the raw one would return "# secret\n" for
      // DotDotAfterLink. The content check is what ties the grant and the read to the same path.
      EXPECT_EQ(r.data().value("content", ""), "# public\n");
      EXPECT_EQ(r.data().value("doc_id", ""), doc);
    } else {
      // An existing file, a folder and a relative path get the same 403, so the refusal does not
      // tell the agent which of them it hit.
      ExpectV1(r, 403, kNotGranted);
      EXPECT_FALSE(r.env.contains("data"));
    }
  }

  ExpectV1(get("/api/agent/v1/source?path=" + Q(doc) + "&version=-1", a), 400,
           "version 不能为负数");
  ExpectV1(get("/api/agent/v1/source", a), 400, "缺少 path");

  // A revoked grant is refused at once, written in another spelling.
  GrantDoc(api, dir + "/docs//a.md", a.id, false);
  ExpectV1(get("/api/agent/v1/source?path=" + Q(doc), a), 403, kNotGranted);
}

// Listing routes answer 200 with an empty array, while routes that name a document or batch answer
// 403. The second agent holds the grant and sees the batch, which shows that the emptiness comes
// from the missing grant.
TEST_F(AgentV1, AnAgentWithoutGrantsSeesNothing) {
  const BatchDoc b = MakeBatch(api, "doc.md", 1);
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred granted = CreateAgent(api, "granted");
  GrantDoc(api, b.doc, granted.id);

  Reply batches = get("/api/agent/v1/batches", a);
  ExpectV1(batches, 200, "");
  EXPECT_EQ(batches.data()["batches"], Json::array());
  EXPECT_EQ(get("/api/agent/v1/me", a).data()["grants"], Json::array());
  EXPECT_EQ(get("/api/agent/v1/batches", granted).data()["batches"].size(), 1u);

  const Json notGranted = {{"code", "doc_not_granted"}};
  const std::string coded = "doc_not_granted：" + kNotGranted;
  ExpectV1(get("/api/agent/v1/batches?path=" + Q(b.doc), a), 403, kNotGranted);
  ExpectV1(get("/api/agent/v1/source?path=" + Q(b.doc), a), 403, kNotGranted);
  // The lease id is made up, yet the answer is about the grant: the grant is checked before the
  // lease.
  ExpectV1(get("/api/agent/v1/ticket?batch=" + b.batch + "&lease_id=x", a), 403, kNotGranted);
  Reply opinions = get("/api/agent/v1/opinions?path=" + Q(b.doc), a);
  ExpectV1(opinions, 403, coded);
  EXPECT_EQ(opinions.data(), notGranted);
  Reply claimed = claim(a, b.batch);
  ExpectV1(claimed, 403, coded);
  EXPECT_EQ(claimed.data(), notGranted);
  EXPECT_TRUE(api.Get("/api/agent/leases").data()["leases"].empty());
}

// Follows one batch through claim, conflict, foreign use, extension, release and a claim by the
// second agent. The steps share the lease, so their order matters.
TEST_F(AgentV1, LeasesKeepOneAgentPerBatch) {
  const BatchDoc b = MakeBatch(api, "doc.md", 2);
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred other = CreateAgent(api, "beta");
  GrantDoc(api, b.doc, a.id);
  GrantDoc(api, b.doc, other.id);

  Reply first = claim(a, b.batch, 600);
  ExpectV1(first, 200, "");
  const std::string lease = first.data().value("lease_id", "");
  EXPECT_EQ(first.data()["agent_id"], a.id);
  EXPECT_EQ(first.data()["batch_id"], b.batch);
  EXPECT_EQ(first.data()["ttl_sec"], 600);
  EXPECT_EQ(first.data()["expires_at"], kStart + 600);
  EXPECT_EQ(first.data()["parallel"], false);

  Reply taken = claim(other, b.batch);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.data(), (Json{{"code", "batch_leased"},
                                {"expires_at", kStart + 600},
                                {"holder", "alpha"},
                                {"holder_id", a.id}}));
  // Only the start is compared because the message goes on with the end of the lease; the exact
  // time is checked in the data above.
  EXPECT_TRUE(taken.msg().starts_with("batch_leased：批次已被「alpha」占用，租约到 "))
      << taken.msg();

  // The lease state depends on who asks: the same claim reads "held_by_other" for beta and
  // "held_by_me" for alpha.
  Reply rows = get("/api/agent/v1/batches", other);
  ASSERT_EQ(rows.data()["batches"].size(), 1u);
  const Json row = rows.data()["batches"][0];
  EXPECT_EQ(row["lease"], "held_by_other");
  EXPECT_EQ(row["lease_holder"], "alpha");
  EXPECT_EQ(row["lease_expires_at"], kStart + 600);
  EXPECT_EQ(row["opinion_count"], 2);
  EXPECT_EQ(row["doc_name"], "doc.md");
  EXPECT_EQ(get("/api/agent/v1/batches", a).data()["batches"][0]["lease"], "held_by_me");

  // The other agent cannot use, extend or end A's lease.
  clock->Advance(std::chrono::seconds(100));
  Reply foreign = get("/api/agent/v1/ticket?batch=" + b.batch + "&lease_id=" + lease, other);
  ExpectV1(foreign, 409, "no_lease：租约不存在、已过期或不属于该批次");
  EXPECT_EQ(foreign.data(), (Json{{"code", "no_lease"}}));
  EXPECT_EQ(leaseRecord(lease)["expires_at"], kStart + 600) << "A's lease was not extended";
  ExpectV1(post("/api/agent/v1/release", {{"lease_id", lease}}, other), 404,
           "租约不存在或不属于当前档案");
  // Releasing by batch looks only at the caller's own leases, so naming a batch that someone else
  // holds ends nothing and gives the same 404.
  ExpectV1(post("/api/agent/v1/release", {{"batch_id", b.batch}}, other), 404,
           "租约不存在或不属于当前档案");
  EXPECT_FALSE(leaseRecord(lease).is_null());

  // A's own ticket extends it from now.
  Reply ticket = get("/api/agent/v1/ticket?batch_id=" + b.batch + "&lease_id=" + lease, a);
  ExpectV1(ticket, 200, "");
  // 100 seconds passed and the ttl is 600, so the end is kStart + 700. The ttl is counted from now
  // and not added to the old end, which would give kStart + 1200.
  EXPECT_EQ(ticket.data()["lease_expires_at"], kStart + 700);
  EXPECT_EQ(leaseRecord(lease)["expires_at"], kStart + 700);

  // A release with a body that is not JSON goes by the query.
  Reply released = api.PostRaw("/api/agent/v1/release?lease_id=" + lease, "not json", "text/plain",
                               Bearer(a.token));
  ExpectV1(released, 200, "");
  EXPECT_EQ(released.data(), (Json{{"lease_id", lease}, {"released", true}}));
  EXPECT_EQ(get("/api/agent/v1/batches", other).data()["batches"][0]["lease"], "free");
  ExpectV1(claim(other, b.batch), 200, "");
  ExpectV1(post("/api/agent/v1/release", {{"batch_id", b.batch}}, other), 200, "");
  ExpectV1(post("/api/agent/v1/release", Json::object(), other), 400, "缺少 lease_id 或 batch_id");
}

TEST_F(AgentV1, ClaimChecksItsRequestThenTheBatch) {
  const BatchDoc b = MakeBatch(api, "doc.md", 1);
  // No grant is given to this agent. If the grant were checked first, the closed batch below would
  // answer 403 and not 409.
  const AgentCred a = CreateAgent(api, "alpha");
  Reply bad = api.PostRaw("/api/agent/v1/claim", "{", "application/json", Bearer(a.token));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.msg().starts_with("请求体解析失败: ")) << bad.body;
  // Blanks count as missing. Then "nope" fails on its form with 400, and an id of the right form
  // that matches no batch gives 404.
  ExpectV1(claim(a, "  "), 400, "缺少 batch_id");
  ExpectV1(claim(a, "nope"), 400, "参数不合法");
  ExpectV1(claim(a, "batch_0123456789abcdef"), 404, "记录不存在");

  // A closed batch answers so before its grant is looked at.
  ASSERT_EQ(api.Post("/api/review/batch/close", {{"path", b.doc}, {"batch_id", b.batch}}).code(),
            0);
  Reply closed = claim(a, b.batch);
  ExpectV1(closed, 409, "batch_closed：批次已关闭");
  EXPECT_EQ(closed.data(), (Json{{"code", "batch_closed"}}));
}

TEST_F(AgentV1, TicketNeedsTheLeaseOnItsBatchAndCutsToTheLimit) {
  // 25 opinions are more than the 20 a ticket hands over by default, so both the cut and the
  // untouched total can be seen.
  const BatchDoc big = MakeBatch(api, "big.md", 25);
  const BatchDoc small = MakeBatch(api, "small.md", 1);
  const BatchDoc none = MakeBatch(api, "none.md", 0);
  const AgentCred a = CreateAgent(api, "alpha");
  for (const auto* d : {&big, &small, &none}) GrantDoc(api, d->doc, a.id);
  const std::string bigLease = claim(a, big.batch).data().value("lease_id", "");
  const std::string smallLease = claim(a, small.batch, 60).data().value("lease_id", "");
  ASSERT_FALSE(bigLease.empty());

  const std::string base = "/api/agent/v1/ticket?batch=" + big.batch;
  ExpectV1(get("/api/agent/v1/ticket", a), 400, "缺少 batch");
  Reply noLease = get(base, a);
  ExpectV1(noLease, 409, "no_lease：领工单前先 POST /claim");
  EXPECT_EQ(noLease.data(), (Json{{"code", "no_lease"}}));

  // Another batch's lease does not open this one, but it was extended.
  clock->Advance(std::chrono::seconds(30));
  ExpectV1(get(base + "&lease_id=" + smallLease, a), 409,
           "no_lease：租约不存在、已过期或不属于该批次");
  // Claimed for 60 seconds and named at second 30, so it now ends at kStart + 90, although the
  // ticket request itself was refused.
  EXPECT_EQ(leaseRecord(smallLease)["expires_at"], kStart + 30 + 60);

  struct Limit {
    const char* query;
    size_t delivered;
  };
  // A limit can only lower the count: 5 gives 5 and 50 stays at 20. Zero and negative values act
  // as if no limit was given.
  for (const Limit& l : {Limit{"", 20}, Limit{"&limit=5", 5}, Limit{"&limit=50", 20},
                         Limit{"&limit=0", 20}, Limit{"&limit=-3", 20}}) {
    SCOPED_TRACE(l.query);
    Reply t = get(base + "&lease_id=" + bigLease + l.query, a);
    ExpectV1(t, 200, "");
    EXPECT_EQ(t.data()["opinions"].size(), l.delivered);
    EXPECT_EQ(t.data()["delivered"], l.delivered);
    EXPECT_EQ(t.data()["total_opinions"], 25);
  }
  Reply t = get(base + "&lease_id=" + bigLease, a);
  EXPECT_EQ(t.data()["doc_id"], big.doc);
  EXPECT_EQ(t.data()["doc_name"], "big.md");
  EXPECT_EQ(t.data()["base_version"], 1);
  EXPECT_EQ(t.data()["line_count"], 26);
  EXPECT_TRUE(t.data().value("base_checksum", "").starts_with("sha256:"));
  EXPECT_EQ(t.data()["opinions"][0]["id"], big.opinions[0]);
  EXPECT_EQ(t.data()["lease_id"], bigLease);

  // Nothing to hand over is not a lease problem: no machine code.
  const std::string noneLease = claim(a, none.batch).data().value("lease_id", "");
  Reply empty = get("/api/agent/v1/ticket?batch=" + none.batch + "&lease_id=" + noneLease, a);
  ExpectV1(empty, 409, "该批次没有可交给智能体的批注（可能已被否决、尚未完成或批次已关闭）");
  EXPECT_FALSE(empty.env.contains("data"));
}

TEST_F(AgentV1, TheProfileCapsTheTicketAndTheText) {
  const BatchDoc b = MakeBatch(api, "doc.md", 5);
  const AgentCred a = CreateAgent(api, "alpha");
  GrantDoc(api, b.doc, a.id);
  // A reviewer who edits the agent's limits in "agents.json", then restarts.
  Json registry = Json::parse(readAll(api.dataDir() + "/agents.json"));
  registry["agents"][0]["capability"]["max_blocks"] = 3;
  registry["agents"][0]["capability"]["max_doc_bytes"] = 10;
  writeRaw(api.dataDir() + "/agents.json", registry.dump());
  // The edit counts only once the registry is loaded again. The same clock is passed in, so time
  // continues across the restart.
  api.Restart(Config{.Clock = clock});

  const std::string lease = claim(a, b.batch, 60).data().value("lease_id", "");
  ASSERT_FALSE(lease.empty());
  const std::string ticket = "/api/agent/v1/ticket?batch=" + b.batch + "&lease_id=" + lease;
  // The smaller of limit and max_blocks wins: with a cap of 3, no limit gives 3, 5 gives 3 and 2
  // gives 2. The total still reports all 5.
  for (const auto& [limit, delivered] :
       std::vector<std::pair<std::string, size_t>>{{"", 3}, {"&limit=5", 3}, {"&limit=2", 2}}) {
    SCOPED_TRACE(limit);
    Reply t = get(ticket + limit, a);
    ExpectV1(t, 200, "");
    EXPECT_EQ(t.data()["opinions"].size(), delivered);
    EXPECT_EQ(t.data()["total_opinions"], 5);
  }

  // The text is over the profile's limit; the lease named is extended all the same.
  clock->Advance(std::chrono::seconds(20));
  Reply src = get("/api/agent/v1/source?path=" + Q(b.doc) + "&lease_id=" + lease, a);
  ExpectV1(src, 413, "正文超过该档案的单篇上限（max_doc_bytes）");
  EXPECT_FALSE(src.env.contains("data"));
  // The tickets above were taken at kStart and left the end at kStart + 60, so kStart + 80 can
  // only come from the refused source request.
  EXPECT_EQ(leaseRecord(lease)["expires_at"], kStart + 20 + 60);
}

TEST_F(AgentV1, MeAndOpinionsReadTheAgentAndItsDocument) {
  const BatchDoc b = MakeBatch(api, "doc.md", 2);
  const AgentCred a = CreateAgent(api, "alpha");
  GrantDoc(api, b.doc, a.id);
  ASSERT_EQ(api.Post("/api/agent/parallel", {{"id", a.id}, {"parallel", true}}).code(), 0);

  Reply me = get("/api/agent/v1/me", a);
  ExpectV1(me, 200, "");
  // Compares the whole object, so a field added, dropped or renamed fails here. The token itself
  // is not part of the reply, only the name of its file.
  EXPECT_EQ(me.data(), (Json{{"capability",
                              {{"max_blocks", 20},
                               {"multi_round", true},
                               {"read_scope", "doc"},
                               {"max_doc_bytes", 2097152}}},
                             {"enabled", true},
                             {"grants", {b.doc}},
                             {"id", a.id},
                             {"kind", "mcp"},
                             {"lease", {{"parallel", true}}},
                             {"model", ""},
                             {"name", "alpha"},
                             {"token_file", "agents/" + a.id + ".token"}}));

  ExpectV1(get("/api/agent/v1/opinions", a), 400, "缺少 path");
  // Separates this request from the earlier one at kStart, so the stamp checked at the end must
  // come from reading the opinions.
  clock->Advance(std::chrono::seconds(5));
  Reply ops = get("/api/agent/v1/opinions?path=" + Q(" " + b.doc + " "), a);
  ExpectV1(ops, 200, "");
  EXPECT_EQ(ops.data()["doc_id"], b.doc);
  EXPECT_EQ(ops.data()["count"], 2);
  std::vector<std::string> ids;
  for (const auto& o : ops.data()["opinions"]) ids.push_back(o.value("id", ""));
  // Both lists are sorted because this test makes no claim about the order; a missing or doubled
  // opinion still fails.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = b.opinions;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // Read from the registry inside the server, since the reply to "me" compared above carries no
  // such time.
  auto profile = api.services().agents->Get(a.id);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Stats.LastSeenAt, kStart + 5) << "reading opinions stamps the agent";
}

}  // namespace
}  // namespace qo::controller
