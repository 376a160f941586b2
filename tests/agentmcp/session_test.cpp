#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agentmcp/internal.h"
#include "agentmcp/standin.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"

namespace qo::agentmcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::Answer;
using test::StandIn;
using testing::EnvGuard;
using testing::FaultEnv;
using testing::FsOp;
using testing::TempDir;

// The real client, with every request's deadline and outcome noted.
class Recording : public HTTPClient {
 public:
  // The request is noted once the real send has returned, failed sends included, so sent() counts
  // attempts even when no server received them. The lock is not held during the send, so a slow
  // request does not block sent().
  HTTPResponse Do(const HTTPRequest& req, std::stop_token stop) override {
    HTTPResponse res = DefaultHTTPClient()->Do(req, stop);
    std::lock_guard lock(mu_);
    sent_.push_back(req);
    return res;
  }
  // Returns a copy made under the lock, so a caller can index it while further requests are being
  // noted.
  std::vector<HTTPRequest> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<HTTPRequest> sent_;
};

class SessionTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so the folder exists and the server already has its
  // port when the discovery file is written.
  SessionTest() { test::writeDiscovery(home, api.port()); }

  // An empty baseURL means the session finds the server through the discovery file. All sessions
  // made here share one recorder, so a test with several calls must compare counts before and
  // after. Faults set on env after this call still reach the session.
  Session session(std::string baseURL = "") {
    return Session(Options{.Home = home.root(), .BaseURL = baseURL, .HTTP = http, .env = env},
                   home.root());
  }
  // The parsed arguments are dereferenced unchecked, so args must be valid JSON.
  ToolReply call(Session& s, std::string_view tool, std::string_view args) {
    return s.Call({}, tool, *base::ParseJSONValue(args));
  }

  // The token is fixed and the two variables below are held unset, so that settings of the machine
  // running the tests cannot choose another credential.
  EnvGuard token{"QUILLORBIT_TOKEN", "tok-42"};
  EnvGuard file{"QUILLORBIT_TOKEN_FILE", std::nullopt};
  EnvGuard agent{"QUILLORBIT_AGENT", std::nullopt};
  TempDir home;
  StandIn api;
  std::shared_ptr<Recording> http = std::make_shared<Recording>();
  FaultEnv env;  // the real disk until a test fails a call
};

// One tool call and the single request it must produce. The query and the body are compared whole,
// so an argument that should have been dropped fails the case as surely as a missing one.
struct RequestCase {
  std::string name;
  std::string tool;
  std::string args;
  std::string method;
  std::string path;  // below the API root
  std::multimap<std::string, std::string> query;
  std::string body;  // "" when none is sent
  // Seconds. A waiting call gets its wait plus 15, so that the server can answer first: the
  // default 50 gives 65, the clamped 900 gives 915 and 0 gives 15.
  int deadline = 30;
};

class ToolRequestTest : public SessionTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ToolRequestTest, SendsOneRequest) {
  const RequestCase& c = GetParam();
  Session s = session();
  ToolReply r = call(s, c.tool, c.args);
  EXPECT_FALSE(r.isError) << r.text;
  // The server's view; the recorder below gives the client's. Both must show one request, which
  // rules out a retry that never arrived.
  auto got = api.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, c.method);
  EXPECT_EQ(got[0].path, "/api/agent/v1" + c.path);
  EXPECT_EQ(got[0].query, c.query);
  // Compared as text, which fixes the sorted keys and the escaping of "<" as well as the values.
  EXPECT_EQ(got[0].body, c.body);
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-42");
  ASSERT_EQ(http->sent().size(), 1u);
  EXPECT_EQ(http->sent()[0].timeout, seconds(c.deadline));
}

// Numbers are cut toward zero, so 5.9 is sent as 5 and 2.7 as 2; a number given as text counts as
// absent. Blank optional strings and a zero limit, version or since_round are left out. qo_propose
// copies rather than trims: batch_id keeps its spaces and proposal_id stays a number, while the
// blank note, doc_id, agent and agent_name are not sent.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolRequestTest,
    ::testing::Values(
        RequestCase{"Me", "qo_me", "{}", "GET", "/me", {}, ""},
        RequestCase{"BatchesFiltered",
                    "qo_batches",
                    R"({"path":" /d/a.md "})",
                    "GET",
                    "/batches",
                    {{"path", "/d/a.md"}},
                    ""},
        RequestCase{
            "BatchesBlankPath", "qo_batches", R"({"path":"  "})", "GET", "/batches", {}, ""},
        RequestCase{"ClaimWithoutBatchStillSends",
                    "qo_claim",
                    "{}",
                    "POST",
                    "/claim",
                    {},
                    R"({"batch_id":""})"},
        RequestCase{"ClaimTtlUnclamped",
                    "qo_claim",
                    R"({"batch_id":" batch_1 ","ttl_sec":5.9})",
                    "POST",
                    "/claim",
                    {},
                    R"({"batch_id":"batch_1","ttl_sec":5})"},
        RequestCase{"ClaimTtlAsTextIsAbsent",
                    "qo_claim",
                    R"({"batch_id":"b","ttl_sec":"90"})",
                    "POST",
                    "/claim",
                    {},
                    R"({"batch_id":"b"})"},
        RequestCase{"ReleaseByBatch",
                    "qo_release",
                    R"({"batch_id":" b ","lease_id":" "})",
                    "POST",
                    "/release",
                    {},
                    R"({"batch_id":"b"})"},
        RequestCase{"TicketLimitZeroNotSent",
                    "qo_get_ticket",
                    R"({"batch":"b","lease_id":"l","limit":0})",
                    "GET",
                    "/ticket",
                    {{"batch", "b"}, {"lease_id", "l"}},
                    ""},
        RequestCase{"TicketLimitTruncated",
                    "qo_get_ticket",
                    R"({"batch":"b","lease_id":"l","limit":2.7})",
                    "GET",
                    "/ticket",
                    {{"batch", "b"}, {"lease_id", "l"}, {"limit", "2"}},
                    ""},
        RequestCase{"SourceVersion",
                    "qo_get_source",
                    R"({"path":"/d/a b.md","version":3})",
                    "GET",
                    "/source",
                    {{"path", "/d/a b.md"}, {"version", "3"}},
                    ""},
        RequestCase{"SourceVersionZero",
                    "qo_get_source",
                    R"({"path":"/d","version":0})",
                    "GET",
                    "/source",
                    {{"path", "/d"}},
                    ""},
        RequestCase{
            "ProposeCopiesByRule",
            "qo_propose",
            R"({"batch_id":" batch_1 ","doc_id":"/d","agent":"x","agent_name":"y",)"
            R"("note":"  ","proposal_id":7,"lease_id":"L","changes":[{"line":1,"quote":"<"}]})",
            "POST",
            "/propose",
            {},
            R"({"batch_id":" batch_1 ","changes":[{"line":1,"quote":"\u003c"}],)"
            R"("lease_id":"L","proposal_id":7})"},
        RequestCase{"ProposeNullChangesSent",
                    "qo_propose",
                    R"({"batch_id":"b","changes":null})",
                    "POST",
                    "/propose",
                    {},
                    R"({"batch_id":"b","changes":null})"},
        RequestCase{"RevisionWithEmptyContent",
                    "qo_submit_revision",
                    R"({"path":"/d","summary":"s","content":"","base_checksum":" "})",
                    "POST",
                    "/revision",
                    {},
                    R"({"content":"","path":"/d","summary":"s"})"},
        RequestCase{"RevisionWithChanges",
                    "qo_submit_revision",
                    R"({"path":"/d","summary":"s","changes":[],"proposal_id":"p1"})",
                    "POST",
                    "/revision",
                    {},
                    R"({"changes":[],"path":"/d","proposal_id":"p1","summary":"s"})"},
        RequestCase{"RevisionStatus",
                    "qo_revision_status",
                    R"({"path":"/d","revision_id":" r "})",
                    "GET",
                    "/revision",
                    {{"path", "/d"}, {"revision_id", "r"}},
                    ""},
        RequestCase{"Result",
                    "qo_submit_result",
                    R"({"path":" /d ","items":[{"opinion_id":"o","status":"fixed"}]})",
                    "POST",
                    "/result",
                    {},
                    R"({"items":[{"opinion_id":"o","status":"fixed"}],"path":"/d"})"},
        RequestCase{"Opinions",
                    "qo_opinions",
                    R"({"path":"/d"})",
                    "GET",
                    "/opinions",
                    {{"path", "/d"}},
                    ""},
        RequestCase{"ProposalStatusBothIds",
                    "qo_proposal_status",
                    R"({"proposal_id":"p","batch_id":"b"})",
                    "GET",
                    "/proposal",
                    {{"batch_id", "b"}, {"proposal_id", "p"}},
                    ""},
        RequestCase{"WaitDefault",
                    "qo_wait",
                    R"({"proposal_id":"p"})",
                    "GET",
                    "/proposal/wait",
                    {{"proposal_id", "p"}, {"timeout", "50"}},
                    "",
                    65},
        RequestCase{"WaitClampedHigh",
                    "qo_wait",
                    R"({"proposal_id":"p","timeout":5000,"since_round":2})",
                    "GET",
                    "/proposal/wait",
                    {{"proposal_id", "p"}, {"since_round", "2"}, {"timeout", "900"}},
                    "",
                    915},
        RequestCase{"WaitClampedLow",
                    "qo_wait",
                    R"({"proposal_id":"p","timeout":-5,"since_round":0})",
                    "GET",
                    "/proposal/wait",
                    {{"proposal_id", "p"}, {"timeout", "0"}},
                    "",
                    15},
        RequestCase{"WaitTimeoutAsTextIsAbsent",
                    "qo_wait",
                    R"({"proposal_id":"p","timeout":"30"})",
                    "GET",
                    "/proposal/wait",
                    {{"proposal_id", "p"}, {"timeout", "50"}},
                    "",
                    65},
        RequestCase{"Withdraw",
                    "qo_withdraw",
                    R"({"proposal_id":" p "})",
                    "POST",
                    "/withdraw",
                    {},
                    R"({"proposal_id":"p"})"}),
    [](const auto& info) { return info.param.name; });

// A call that must be refused before anything is sent, with the exact code and message of the
// refusal.
struct LocalCase {
  std::string name;
  std::string tool;
  std::string args;
  std::string code;
  std::string msg;
};

class LocalCheckTest : public SessionTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalCheckTest, AnsweredWithoutARequest) {
  const LocalCase& c = GetParam();
  Session s = session();
  ToolReply r = call(s, c.tool, c.args);
  EXPECT_TRUE(r.isError);
  // The whole text is compared, so a refusal has these three fields and no http status, since no
  // request was made.
  EXPECT_EQ(r.text, mustJSON(Json{{"error", c.code}, {"msg", c.msg}, {"ok", false}}));
  EXPECT_EQ(api.count(), 0u);
}

// Blank strings and values of the wrong type count as missing, and tool names match by exact case.
// A null changes is missing for qo_submit_revision, though qo_propose sends it on. The huge
// numbers do not fit a signed 64-bit integer: 18446744073709551615 is 2^64 - 1, and -1e19 lies
// below about -9.2e18. They are refused rather than clamped, unlike a timeout of 5000.
INSTANTIATE_TEST_SUITE_P(
    Tools, LocalCheckTest,
    ::testing::Values(
        LocalCase{"UnknownTool", "QO_ME", "{}", "unknown_tool",
                  R"(没有名为 "QO_ME" 的工具；可用工具见 tools/list)"},
        LocalCase{"Release", "qo_release", R"({"lease_id":" "})", "missing_argument",
                  "需要 lease_id 或 batch_id 之一"},
        LocalCase{"Ticket", "qo_get_ticket", R"({"batch":"b"})", "missing_argument",
                  "需要 batch 与 lease_id；没有租约就先调 qo_claim"},
        LocalCase{"Source", "qo_get_source", R"({"path":1})", "missing_argument",
                  "需要 path（工单里的 doc_id，原样复制）"},
        LocalCase{"ProposeBatch", "qo_propose", R"({"changes":[]})", "missing_argument",
                  "需要 batch_id"},
        LocalCase{
            "ProposeChanges", "qo_propose", R"({"batch_id":"b"})", "missing_argument",
            "需要 changes：至少 1 个变更块，每块必须有 opinion_id / line / end_line / quote / "
            "replace / reason"},
        LocalCase{"RevisionPath", "qo_submit_revision", R"({"summary":"s"})", "missing_argument",
                  "需要 path：评审对象路径"},
        LocalCase{"RevisionSummary", "qo_submit_revision", R"({"path":"/d","summary":" "})",
                  "missing_argument", "需要 summary：本轮修订摘要"},
        LocalCase{"RevisionBoth", "qo_submit_revision",
                  R"({"path":"/d","summary":"s","changes":[],"content":"x"})", "invalid_argument",
                  "changes 与 content 只能二选一：补丁块用 changes，整篇新正文用 content"},
        LocalCase{"RevisionNeither", "qo_submit_revision",
                  R"({"path":"/d","summary":"s","changes":null})", "missing_argument",
                  "需要 changes（逐块补丁）或 content（整篇新正文）"},
        LocalCase{"RevisionStatus", "qo_revision_status", R"({"path":"/d"})", "missing_argument",
                  "需要 path 与 revision_id"},
        LocalCase{"ResultItemsNull", "qo_submit_result", R"({"path":"/d","items":null})",
                  "missing_argument", "需要 path 与 items"},
        LocalCase{"Opinions", "qo_opinions", "{}", "missing_argument", "需要 path：已授权文档路径"},
        LocalCase{"ProposalStatus", "qo_proposal_status", "{}", "missing_argument",
                  "需要 proposal_id 或 batch_id 之一"},
        LocalCase{"Wait", "qo_wait", R"({"timeout":5})", "missing_argument", "需要 proposal_id"},
        LocalCase{"WaitHugeTimeout", "qo_wait", R"({"proposal_id":"p","timeout":1e300})",
                  "invalid_argument", "timeout 不是可用的整数（超出范围）"},
        LocalCase{"ClaimHugeTtl", "qo_claim", R"({"batch_id":"b","ttl_sec":-1e19})",
                  "invalid_argument", "ttl_sec 不是可用的整数（超出范围）"},
        LocalCase{"TicketHugeLimit", "qo_get_ticket",
                  R"({"batch":"b","lease_id":"l","limit":18446744073709551615})",
                  "invalid_argument", "limit 不是可用的整数（超出范围）"},
        LocalCase{"Withdraw", "qo_withdraw", "{}", "missing_argument", "需要 proposal_id"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SessionTest, EveryCatalogueToolHasAHandler) {
  Session s = session();
  for (const auto& t : Tools()) {
    // With empty arguments many tools refuse and others send a request; either will do, as long as
    // the name is known.
    EXPECT_EQ(call(s, t.name, "{}").text.find("unknown_tool"), std::string::npos) << t.name;
  }
  // The loop would pass on an empty catalogue, so the count is pinned as well. A new tool has to
  // change it.
  EXPECT_EQ(Tools().size(), 15u);
}

TEST_F(SessionTest, ErrorFlagFollowsTheStatus) {
  // The server's own error code sits inside data and must reach the caller in the text, not just
  // as a flag.
  api.answerAll({409, R"({"code":409,"data":{"code":"batch_leased"},"msg":"batch_leased：x"})"});
  Session s = session();
  ToolReply r = call(s, "qo_claim", R"({"batch_id":"b"})");
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("\"batch_leased\""), std::string::npos);
  // A success without a body: the reply is then made from the status alone.
  api.answerAll({204, ""});
  r = call(s, "qo_me", "{}");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(r.text, R"({"ok":true,"http":204})");
}

TEST_F(SessionTest, NotReadyWithoutDiscoveryOrCredential) {
  // Takes away the fixture's token for the rest of this test, which leaves the agents folder as
  // the only source of a credential.
  EnvGuard noToken("QUILLORBIT_TOKEN", std::nullopt);
  Session s = session();
  ToolReply r = call(s, "qo_me", "{}");
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("\"not_ready\""), std::string::npos);
  EXPECT_NE(r.text.find("没有凭据："), std::string::npos) << r.text;  // no agents folder
  // A credential that appears later is found by the next call.
  home.write("agents/agt_1.token", "fresh\n");
  // The same session is used on purpose: its earlier failure to find a credential must not be
  // remembered. The file ends in a line feed, which must not get into the header.
  r = call(s, "qo_me", "{}");
  EXPECT_FALSE(r.isError) << r.text;
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer fresh");
  EXPECT_EQ(s.tokenSource(), "sole-token:" + home.root() + "/agents/agt_1.token");

  ::unlink((home / "agent.json").c_str());
  // The credential is still there and the record was read by the calls before, yet a discovery
  // file that is gone makes the session not ready again.
  r = call(s, "qo_batches", "{}");
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("\"not_ready\""), std::string::npos);
  EXPECT_NE(r.text.find("读不到发现文件"), std::string::npos);
}

TEST_F(SessionTest, TheDiscoveryFileAndTheCredentialAreReadThroughTheSessionsFileSystem) {
  EnvGuard noToken("QUILLORBIT_TOKEN", std::nullopt);
  home.write("agents/agt_1.token", "fresh\n");
  Session s = session();
  // A file operation to fail, the part of the path it applies to, and what the refusal must say
  // about it.
  struct row {
    FsOp op;
    std::string pathHas;
    std::string want;  // a part of the refusal
  };
  // The three reads a call depends on: the discovery file, the listing of the agents folder and
  // the token file in it. Each fails alone, so each needs its own message with the path concerned.
  const std::vector<row> rows = {
      {FsOp::kOpen, "agent.json", "读不到发现文件 " + home.root() + "/agent.json："},
      {FsOp::kReadDir, "agents", "没有凭据：" + home.root() + "/agents 不可读"},
      {FsOp::kOpen, "agt_1.token", "读不到凭据文件 " + home.root() + "/agents/agt_1.token："},
  };
  for (const auto& r : rows) {
    env.Fail({.op = r.op, .err = EIO, .pathHas = r.pathHas});
    ToolReply got = call(s, "qo_me", "{}");
    EXPECT_TRUE(got.isError) << r.want;
    EXPECT_NE(got.text.find("\"not_ready\""), std::string::npos) << got.text;
    EXPECT_NE(got.text.find(r.want), std::string::npos) << got.text;
    // Without this the fault would still be set for the next row, which could then be refused for
    // the wrong file.
    env.Clear();
  }
  EXPECT_EQ(api.count(), 0u) << "nothing is sent without the record and the credential";
  // The same session recovers once the disk does, so none of the three failures was kept.
  ToolReply ok = call(s, "qo_me", "{}");
  EXPECT_FALSE(ok.isError) << ok.text;
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer fresh");

  // qo_ping reports the same fault under its own code, discovery_failed instead of not_ready, even
  // though the call just before had read the file.
  env.Fail({.op = FsOp::kOpen, .err = EIO, .pathHas = "agent.json"});
  Json ping = *base::ParseJSONValue(call(s, "qo_ping", "{}").text);
  EXPECT_EQ(ping["error"], "discovery_failed");
  EXPECT_NE(ping["msg"].get<std::string>().find("读不到发现文件"), std::string::npos) << ping;
  env.Clear();
}

// The cached record is taken again only while the file looks as it did when
// it was read; a file whose state cannot be looked at is read afresh.
TEST_F(SessionTest, ADiscoveryFileThatCannotBeLookedAtIsReadAgain) {
  // Written well before the first read: no coarse file time hides a change.
  const timespec old[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home / "agent.json").c_str(), old, 0), 0);
  Session s = session();
  // Counts opens of the discovery file, which tells a fresh read from a use of the cached record;
  // the replies look the same in both cases.
  auto reads = [&] { return env.Count(FsOp::kOpen, "agent.json"); };
  ASSERT_FALSE(call(s, "qo_me", "{}").isError);
  ASSERT_EQ(reads(), 1u);
  ASSERT_FALSE(call(s, "qo_me", "{}").isError);
  EXPECT_EQ(reads(), 1u) << "an unchanged file is not read again";
  // Every call has to look at the file to know that it is unchanged. This is a lower bound, so
  // more than one look per call is allowed.
  EXPECT_GE(env.Count(FsOp::kStat, "agent.json"), 2u);

  // With the state unknown, each of the next two calls opens the file again, taking the count from
  // 1 to 2 and then 3, and both still succeed.
  env.Fail({.op = FsOp::kStat, .err = EIO, .pathHas = "agent.json"});
  EXPECT_FALSE(call(s, "qo_me", "{}").isError);
  EXPECT_EQ(reads(), 2u);
  EXPECT_FALSE(call(s, "qo_me", "{}").isError);
  EXPECT_EQ(reads(), 3u);
  EXPECT_EQ(api.count(), 4u);
}

// The first server keeps running, so a session that held on to the old port would still get a good
// reply. Only the two counts show that the second call went to the new one.
TEST_F(SessionTest, RestartedDesktopProgramIsFoundAtOnce) {
  Session s = session();
  EXPECT_FALSE(call(s, "qo_me", "{}").isError);
  StandIn second;
  test::writeDiscovery(home, second.port());
  EXPECT_FALSE(call(s, "qo_me", "{}").isError);
  EXPECT_EQ(api.count(), 1u);
  EXPECT_EQ(second.count(), 1u);
}

TEST_F(SessionTest, LeftoverDiscoveryIsTriedTwice) {
  test::writeDiscovery(home, test::deadPort());
  Session s = session();
  for (const char* tool : {"qo_me", "qo_withdraw"}) {  // a GET, and a POST that never connected
    // The recorder keeps the sends of the earlier rounds, so only the difference belongs to this
    // tool.
    size_t before = http->sent().size();
    ToolReply r = call(s, tool, R"({"proposal_id":"p"})");
    EXPECT_TRUE(r.isError);
    EXPECT_NE(r.text.find("\"transport_error\""), std::string::npos);
    EXPECT_NE(r.text.find("连接不上 quillorbit"), std::string::npos);
    // Sending the POST again cannot record it twice here, because the connection was refused and
    // the first one never reached a server.
    EXPECT_EQ(http->sent().size() - before, 2u) << tool;
  }
  // With a base-url option there is no second try.
  Session direct =
      session("http://127.0.0.1:" + std::to_string(test::deadPort()) + "/api/agent/v1");
  size_t before = http->sent().size();
  // An address given by option has no discovery file to read again, so the first failure is final.
  EXPECT_TRUE(call(direct, "qo_me", "{}").isError);
  EXPECT_EQ(http->sent().size() - before, 1u);
}

// A server on a raw socket that answers the first request and keeps its
// connection; every later request is read whole and its connection closed
// without a reply.
class LosingServer {
 public:
  // Opening the socket fills in port_, and the thread starts in the body, when every member it
  // uses is built.
  LosingServer() : fd_(test::loopbackSocket(port_, true)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 fail, which ends serve(). The descriptor is closed only
  // after the join, so the thread never uses a closed or reused number.
  ~LosingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/agent/v1"; }
  int requests() const { return requests_; }

 private:
  // Serves one connection at a time, and several requests on it as long as they are answered.
  // Leaving the inner loop, for a lost request, a client that hung up or a failed write, closes
  // the connection and waits for the next.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      for (std::string in; test::readHead(c, in); in.clear()) {
        // The count goes up before the decision, so a request that is dropped is counted too.
        if (++requests_ > 1) break;
        const std::string body = R"({"code":0,"data":{},"msg":"ok"})";
        const std::string out =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::write(c, out.data(), out.size()) != ssize_t(out.size())) break;
      }
      ::close(c);
    }
  }
  int port_ = 0;  // set by the socket's making: declared first
  int fd_ = -1;
  // Written by the server's thread and read by the test's, hence atomic.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// After the kept connection closed, a GET whose reply was lost reaches the
// server at most twice, once with a base-url option: the HTTP client's own
// send on a fresh connection is the one retry.
TEST(SessionRetryTest, ALostGetIsSentAtMostTwice) {
  EnvGuard token{"QUILLORBIT_TOKEN", "tok-42"};
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "base-url" : "discovery");
    LosingServer srv;
    TempDir home;
    test::writeDiscovery(home, srv.port());
    Session s(
        Options{
            .Home = home.root(), .BaseURL = direct ? srv.root() : "", .env = base::DefaultEnv()},
        home.root());
    ToolReply kept = s.Call({}, "qo_me", Json::object());
    // This first call must succeed: it uses up the server's one answer and leaves the connection
    // open for the next.
    EXPECT_FALSE(kept.isError) << kept.text;
    ToolReply lost = s.Call({}, "qo_me", Json::object());
    EXPECT_TRUE(lost.isError);
    EXPECT_NE(lost.text.find("\"transport_error\""), std::string::npos) << lost.text;
    // The answered call counts 1. The lost GET adds 2 when the server was found by discovery, 3 in
    // all, and 1 with a base URL, 2 in all.
    EXPECT_EQ(srv.requests(), 1 + (direct ? 1 : 2));
  }
}

// A reply that may have been lost after the request arrived: a POST is not
// sent again (it could be recorded twice), a GET is.
TEST_F(SessionTest, TimedOutPostIsNotSentAgain) {
  // The server takes requests and never replies, so the client cannot tell whether one was acted
  // on.
  api.answerAll({.stall = true});
  // A short deadline through the real client: wrap it to cut the timeout.
  class Short : public HTTPClient {
   public:
    // The request comes in as const, so the deadline is cut on a copy. Without the cut each
    // attempt would wait out the tool's full 30 seconds.
    HTTPResponse Do(const HTTPRequest& req, std::stop_token stop) override {
      HTTPRequest r = req;
      r.timeout = milliseconds(200);
      return DefaultHTTPClient()->Do(r, stop);
    }
  };
  Session s(
      Options{.Home = home.root(), .HTTP = std::make_shared<Short>(), .env = base::DefaultEnv()},
      home.root());
  ToolReply post =
      s.Call({}, "qo_propose", *base::ParseJSONValue(R"({"batch_id":"b","changes":[]})"));
  EXPECT_TRUE(post.isError);
  EXPECT_NE(post.text.find("请求超时"), std::string::npos) << post.text;
  EXPECT_EQ(api.count(), 1u);
  ToolReply get = s.Call({}, "qo_me", Json::object());
  EXPECT_TRUE(get.isError);
  // One POST and two tries of the GET make three.
  EXPECT_EQ(api.count(), 3u);
}

TEST_F(SessionTest, BaseUrlOptionSkipsDiscovery) {
  ::unlink((home / "agent.json").c_str());
  // The slash at the end must not show up doubled in the path, and with the discovery file deleted
  // any attempt to read it would fail the call.
  Session s = session(api.root() + "/");
  EXPECT_FALSE(call(s, "qo_me", "{}").isError);
  EXPECT_EQ(api.requests().back().path, "/api/agent/v1/me");
}

TEST_F(SessionTest, PingReportsDiscoveryPingAndCredentialSource) {
  api.answerAll({200, R"({"code":0,"data":{"app":"quillorbit"},"msg":"ok"})"});
  // The session gets a pointer to the clock, so the clock is declared first and outlives it.
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1031);
  Session s(Options{.Home = home.root(), .HTTP = http, .clock = &clock, .env = base::DefaultEnv()},
            home.root());
  ToolReply r = call(s, "qo_ping", "{}");
  EXPECT_FALSE(r.isError) << r.text;
  Json j = *base::ParseJSONValue(r.text);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["port"], api.port());
  EXPECT_EQ(j["pid"], 4242);
  EXPECT_EQ(j["stale"], true);  // the heartbeat at 1000 is 31 s old
  // The server's answer is nested whole under ping, with http and ok added to it as in an ordinary
  // reply.
  EXPECT_EQ(j["ping"], Json({{"code", 0},
                             {"data", {{"app", "quillorbit"}}},
                             {"http", 200},
                             {"msg", "ok"},
                             {"ok", true}}));
  // Only where the credential comes from is reported, never the credential itself.
  EXPECT_EQ(j["token"], Json({{"ok", true}, {"source", "env:QUILLORBIT_TOKEN"}}));
  EXPECT_EQ(r.text.find("tok-42"), std::string::npos);  // the credential never shows
  auto got = api.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/agent/v1/ping");
  // The ping goes out without the credential, so it can tell a running server from a credential
  // problem.
  EXPECT_FALSE(got[0].headers.count("Authorization"));
  // Shorter than the 30 seconds of the ordinary tools.
  EXPECT_EQ(http->sent()[0].timeout, seconds(10));
  EXPECT_EQ(s.tokenSource(), "");  // neither used nor filled

  ::unlink((home / "agent.json").c_str());
  // Without a discovery file there is no port to ping, so the result is an error as a whole
  // instead of a report with a failed part.
  r = call(s, "qo_ping", "{}");
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("\"discovery_failed\""), std::string::npos);
}

// The server and the credential are reported separately: with both missing, each shows its own
// failure. Here error holds the message of the failed connection, where other tools put a short
// code.
TEST_F(SessionTest, PingOfAGoneProgram) {
  test::writeDiscovery(home, test::deadPort());
  EnvGuard noToken("QUILLORBIT_TOKEN", std::nullopt);
  Session s = session();
  ToolReply r = call(s, "qo_ping", "{}");
  EXPECT_TRUE(r.isError);
  Json j = *base::ParseJSONValue(r.text);
  EXPECT_EQ(j["ok"], false);
  EXPECT_NE(j["error"].get<std::string>().find("连接不上 quillorbit（GET /ping）"),
            std::string::npos);
  EXPECT_EQ(j["token"]["ok"], false);
  // Other tools try a dead port twice; a ping reports what it met the first time.
  EXPECT_EQ(http->sent().size(), 1u);  // no second try
}

}  // namespace
}  // namespace qo::agentmcp
