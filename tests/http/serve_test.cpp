#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "controller/internal.h"
#include "http/conn.h"
#include "testing/clock.h"
#include "testing/gate.h"
#include "testing/live_server.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"

extern "C" char** environ;

namespace qo::http {
namespace {

using base::Json;
using testing::Gate;
using testing::LiveServer;
using testing::LogCapture;
using testing::RawConn;
using testing::Req;

ServeOptions testRoutes(std::shared_ptr<Gate> gate) {
  using namespace controller;
  ServeOptions o;
  o.routes = {
      {"GET", "/api/health", [](const Request& r, Response& w) { cHealth{}.Index(r, w); }},
      {"POST", "/api/echo",
       [](const Request& r, Response& w) {
         ok(w, Table{{"body", readBody(r)},
                     {"has_path", queryValue(r, "path").has_value()},
                     {"x", queryString(r, "x")}});
       }},
      {"POST", "/api/human", HumanOnly([](const Request&, Response& w) { ok(w, "reached"); })},
      {"GET", "/api/throw",
       [](const Request&, Response&) -> void { throw std::runtime_error("handler fault"); }},
      {"GET", "/api/slow",
       [gate](const Request&, Response& w) {
         gate->Pass(false);
         ok(w, "slow");
       }},
      {"GET", "/api/poll",
       [gate](const Request&, Response& w) {
         gate->Pass(true);
         ok(w, "poll");
       }},
      {"GET", "/api/agent/v1/echo", [](const Request&, Response& w) { ok(w, "v1"); }},
      {"GET", "/api/watched",
       [gate](const Request&, Response& w) {
         ClientWatch watch;
         gate->Pass(true);
         ok(w, Table{{"active", watch.active()}, {"stopped", requestStopToken().stop_requested()}});
       }},
  };
  o.fallback = [](const Request&, Response& w) {
    w.status = 404;
    w.body = "fallback\n";
  };
  o.refuse = controller::Refused;
  return o;
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override { srv = std::make_unique<LiveServer>(testRoutes(gate)); }
  std::string host() const { return srv->Host(); }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<LiveServer> srv;
};

TEST_F(Http, HealthReplyIsExactAndHeadHasTheSameHeaders) {
  RawConn c(srv->port());
  c.Send(Req("GET", "/api/health", host()));
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  EXPECT_EQ(get->header("cache-control"), "no-store");
  EXPECT_EQ(get->header("content-type"), "application/json; charset=utf-8");

  // Same connection: a HEAD reply must leave no body bytes behind.
  c.Send(Req("HEAD", "/api/health", host()));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("cache-control"), "no-store");
  EXPECT_EQ(head->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(head->header("content-length"), get->header("content-length"));

  c.Send(Req("GET", "/api/health", host()));
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, get->body);
}

TEST_F(Http, OtherMethodsAndPathsGoToTheFallback) {
  struct Case {
    const char* method;
    const char* target;
  };
  for (const Case& k :
       {Case{"POST", "/api/health"}, Case{"PUT", "/api/health"}, Case{"DELETE", "/api/echo"},
        Case{"OPTIONS", "/api/health"}, Case{"GET", "/api/echo"}, Case{"GET", "/api/health/"},
        Case{"GET", "/API/health"}}) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    RawConn c(srv->port());
    c.Send(Req(k.method, k.target, host()));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "fallback\n");
  }
}

TEST_F(Http, RequestWithoutBodyOrLengthIsAnsweredAtOnce) {
  // Without the fix the server waits for the client to close its side; the
  // client's 5 s receive limit then fails the read instead of hanging.
  RawConn c(srv->port(), std::chrono::seconds(5));
  c.Send("POST /api/echo HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r) << "no reply to a POST without Content-Length";
  EXPECT_EQ(Json::parse(r->body)["data"]["body"], "");
  // The connection stays usable.
  c.Send(Req("POST", "/api/echo", host(), "", "{}"));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(next->body)["data"]["body"], "{}");
}

TEST_F(Http, FormBodyNeverBecomesAQueryParameter) {
  RawConn c(srv->port());
  c.Send(Req("POST", "/api/echo?x=1", host(), "Content-Type: application/x-www-form-urlencoded\r\n",
             "path=/etc/passwd&x=2"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  const Json data = Json::parse(r->body)["data"];
  EXPECT_EQ(data["has_path"], false);
  EXPECT_EQ(data["x"], "1");
  EXPECT_EQ(data["body"], "path=/etc/passwd&x=2");
}

TEST_F(Http, BodyOfAGetDoesNotBecomeTheNextRequest) {
  RawConn c(srv->port());
  const std::string smuggled = Req("GET", "/api/slow", host());
  c.Send(Req("GET", "/api/health", host(), fmt::format("Content-Length: {}\r\n", smuggled.size())) +
         smuggled);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->closed);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(gate->Entered(), 0) << "the body was taken for a request";
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
  RawConn c(srv->port());
  c.Send(Req("POST", "/api/echo", host(), "", "one") + Req("POST", "/api/echo", host(), "", "two"));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Json::parse(a->body)["data"]["body"], "one");
  EXPECT_EQ(Json::parse(b->body)["data"]["body"], "two");
}

// A client that shuts its side of a keep-alive connection is gone once the
// server has read what it sent before: a request sent just before the shut
// is still answered, then the connection closes, and the server goes on.
TEST_F(Http, ClientThatShutsItsSideIsAnsweredWhatItSentThenClosed) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "a request right before the shut" : "nothing after the first reply");
    RawConn c(srv->port());
    c.Send(Req("GET", "/api/health", host()));
    auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_FALSE(first->closed);
    if (pending) c.Send(Req("POST", "/api/echo", host(), "", "last"));
    c.ShutSending();
    if (pending) {
      auto last = c.Read();
      ASSERT_TRUE(last);
      EXPECT_EQ(Json::parse(last->body)["data"]["body"], "last");
    }
    EXPECT_TRUE(c.ClosedByServer());
  }
  RawConn next(srv->port());
  next.Send(Req("GET", "/api/health", host()));
  auto r = next.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Http, LargeBodyArrivesWholeAndTheConnectionGoesOn) {
  // Megabytes, past the size that is read into huge pages, with no two
  // neighbouring kilobytes alike: a piece read to the wrong place shows.
  std::string body(6 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i / 1000 + i) % 26);
  RawConn c(srv->port());
  c.Send(Req("POST", "/api/echo", host(), "", body) + Req("POST", "/api/echo", host(), "", "next"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(Json::parse(r->body)["data"]["body"] == body);
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(next->body)["data"]["body"], "next");
}

TEST_F(Http, ChunkedBodyIsReassembledAndTheConnectionGoesOn) {
  RawConn c(srv->port());
  // Chunk extensions and trailer fields are allowed and dropped.
  c.Send("POST /api/echo HTTP/1.1\r\nHost: " + host() +
         "\r\nTransfer-Encoding: chunked\r\n\r\n"
         "4\r\n{\"a\"\r\n"
         "A;name=value\r\n:\"0123456\"\r\n"
         "1\r\n}\r\n"
         "0\r\nX-Trailer: yes\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->closed);
  EXPECT_EQ(Json::parse(r->body)["data"]["body"], "{\"a\":\"0123456\"}");
  c.Send(Req("POST", "/api/echo", host(), "", "next"));
  auto next = c.Read();
  ASSERT_TRUE(next) << "the bytes after the last chunk were taken for the body";
  EXPECT_EQ(Json::parse(next->body)["data"]["body"], "next");
}

TEST_F(Http, HandlerThatThrowsAnswers500AndTheConnectionGoesOn) {
  LogCapture log;
  RawConn c(srv->port());
  c.Send(Req("GET", "/api/throw", host()));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_FALSE(r->closed);
  EXPECT_TRUE(log.Contains("[server] 请求处理异常 GET /api/throw: handler fault"));
  c.Send(Req("GET", "/api/health", host()));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{\"code\":0,\"msg\":\"ok\"}\n");
}

TEST_F(Http, HumanOnlyRoutesRefuseEveryAgentCredential) {
  struct Case {
    const char* name;
    const char* headers;
    bool reaches;
  };
  const Case cases[] = {
      {"NoCredential", "", true},
      {"Bearer", "Authorization: Bearer 0123abcd\r\n", false},
      {"BearerAnyCase", "Authorization: bEARER unknown-token\r\n", false},
      {"TokenHeader", "X-Quillorbit-Token: whatever\r\n", false},
      {"OtherScheme", "Authorization: Basic dXNlcjpwdw==\r\n", true},
      {"BlankTokenHeader", "X-Quillorbit-Token:   \r\n", true},
      // A tab does not end the scheme: that is no bearer credential.
      {"BearerThenTab", "Authorization: Bearer\tsecret\r\n", true},
      {"BearerBlankThenTab", "Authorization: Bearer \tsecret\r\n", false},
      // A second header must not hide a credential from the guard.
      {"CredentialInSecondAuthorization",
       "Authorization: Basic dXNlcjpwdw==\r\nAuthorization: Bearer secret\r\n", false},
      {"CredentialInFirstAuthorization",
       "Authorization: Bearer secret\r\nAuthorization: Basic dXNlcjpwdw==\r\n", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(srv->port());
    c.Send(Req("POST", "/api/human", host(), k.headers, "{}"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const Json reply = Json::parse(r->body);
    if (k.reaches) {
      EXPECT_EQ(reply["data"], "reached");
    } else {
      EXPECT_EQ(reply["code"], 403);
      EXPECT_EQ(reply["msg"], "智能体凭据不能调用人工评审接口：接受/否决/放行只能由人操作");
      EXPECT_FALSE(reply.contains("data"));
    }
  }
}

TEST_F(Http, ForeignOriginsAndHostsAreRefused) {
  const std::string port = std::to_string(srv->port());
  struct Case {
    std::string name;
    std::string host;    // empty: no Host line
    std::string origin;  // empty: no Origin line
    bool served;
  };
  const std::vector<Case> cases = {
      {"OwnAddress", "127.0.0.1:" + port, "", true},
      {"Localhost", "localhost:" + port, "", true},
      {"HostLetterCase", "LocalHost:" + port, "", true},
      {"SameOriginPage", "127.0.0.1:" + port, "http://127.0.0.1:" + port, true},
      {"LocalhostPage", "127.0.0.1:" + port, "http://localhost:" + port, true},
      {"ForeignHost", "evil.example:" + port, "", false},
      {"RebindingWithoutPort", "evil.example", "", false},
      {"OtherPort", "127.0.0.1:1", "", false},
      {"NoPort", "127.0.0.1", "", false},
      {"NoHost", "", "", false},
      {"ForeignPage", "127.0.0.1:" + port, "http://evil.example", false},
      {"OtherSchemeOrigin", "127.0.0.1:" + port, "https://127.0.0.1:" + port, false},
      {"OpaqueOrigin", "127.0.0.1:" + port, "null", false},
      {"OtherPortOrigin", "127.0.0.1:" + port, "http://127.0.0.1:1", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* method : {"GET", "POST"}) {
      RawConn c(srv->port());
      const std::string origin = k.origin.empty() ? "" : "Origin: " + k.origin + "\r\n";
      c.Send(Req(method, std::string(method) == "GET" ? "/api/health" : "/api/echo", k.host, origin,
                 std::string(method) == "POST" ? "{}" : ""));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      const Json reply = Json::parse(r->body);
      EXPECT_EQ(reply["code"], k.served ? 0 : 403) << method;
    }
  }
}

TEST_F(Http, HealthAnswersWhileFortySlowRequestsAreInFlight) {
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>(srv->port()));
    slow.back()->Send(Req("GET", "/api/slow", host()));
  }
  ASSERT_TRUE(gate->WaitEntered(40)) << "not every slow request got a thread of its own";
  // With a bounded pool this read would wait behind the held requests until
  // the client's receive limit failed it.
  RawConn probe(srv->port(), std::chrono::seconds(5));
  probe.Send(Req("GET", "/api/health", host()));
  auto r = probe.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  EXPECT_EQ(gate->Finished(), 0);
  gate->Open();
  for (auto& c : slow) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(reply->body)["data"], "slow");
  }
}

// Connections are spread over several epoll sets, each served by threads of
// its own: a request that holds its thread, saying so (a watched long poll)
// or only running long (a slow handler), must not stall the other
// connections of its set. More connections than twice the most sets there
// are, so that the held one shares its set; each kind twice, so that the
// threads given back after a hold serve again.
TEST_F(Http, HeldRequestsStallNoOtherConnectionOfTheirSet) {
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 40; ++i) conns.push_back(std::make_unique<RawConn>(srv->port()));
  for (const char* target : {"/api/watched", "/api/slow", "/api/watched", "/api/slow"}) {
    SCOPED_TRACE(target);
    {
      std::lock_guard lock(gate->mu);
      gate->open = false;
      gate->entered = gate->finished = 0;
    }
    conns[0]->Send(Req("GET", target, host()));
    ASSERT_TRUE(gate->WaitEntered(1));
    for (size_t i = 1; i < conns.size(); ++i) {
      conns[i]->Send(Req("GET", "/api/health", host()));
      auto r = conns[i]->Read();
      ASSERT_TRUE(r) << "connection " << i << " waited behind the held request";
      EXPECT_EQ(r->body, "{\"code\":0,\"msg\":\"ok\"}\n");
    }
    EXPECT_EQ(gate->Finished(), 0);
    gate->Open();
    ASSERT_TRUE(conns[0]->Read());
  }
}

// Hundreds of idle clients hang up at once, and two requests come right
// behind their hang-ups: one held by its handler, one that must not wait for
// it. Each hung-up connection counts as closed, or the stop would wait out
// the grace.
TEST(HttpHangUps, RequestsBehindManyHangUpsAreAnsweredAndTheClosesCounted) {
  auto gate = std::make_shared<Gate>();
  ServeOptions o = testRoutes(gate);
  o.grace = std::chrono::seconds(60);
  LiveServer srv(std::move(o));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    idle.back()->Send(Req("GET", "/api/health", srv.Host()));
    ASSERT_TRUE(idle.back()->Read());
  }
  RawConn slow(srv.port());
  RawConn probe(srv.port(), std::chrono::seconds(5));
  idle.clear();
  slow.Send(Req("GET", "/api/slow", srv.Host()));
  probe.Send(Req("GET", "/api/health", srv.Host()));
  ASSERT_TRUE(gate->WaitEntered(1));
  auto r = probe.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  EXPECT_EQ(gate->Finished(), 0);
  gate->Open();
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(Json::parse(s->body)["data"], "slow");
  ASSERT_TRUE(srv.Stop(std::chrono::seconds(10)))
      << "the hung-up connections were never counted as closed";
}

TEST_F(Http, WatchedRequestStopsWhenItsClientGoes) {
  {
    RawConn c(srv->port());
    c.Send(Req("GET", "/api/watched", host()));
    ASSERT_TRUE(gate->WaitEntered(1));
  }
  // The gate never opens: only the client's going ends the handler.
  std::unique_lock lock(gate->mu);
  EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->finished == 1; }))
      << "the handler did not learn that its client went away";
}

TEST_F(Http, WatchedRequestOutlivesPipelinedBytesAndTheConnectionGoesOn) {
  RawConn c(srv->port());
  // The second request arrives while the first is held: it is no sign of a
  // gone client, and it is answered after the first.
  c.Send(Req("GET", "/api/watched", host()) + Req("GET", "/api/health", host()));
  ASSERT_TRUE(gate->WaitEntered(1));
  gate->Open();
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(first->body)["data"], (Json{{"active", true}, {"stopped", false}}));
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  // Unwatched and parked again between requests: a third one is served.
  c.Send(Req("GET", "/api/watched", host()));
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(Json::parse(third->body)["data"]["active"], true);
}

TEST(ClientWatch, OutsideARequestItWatchesNothing) {
  ClientWatch watch;
  EXPECT_FALSE(watch.active());
}

// ---------------------------------------------------------------- body limit

class HttpBodyLimit : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 1024;
  void SetUp() override {
    ServeOptions o = testRoutes(std::make_shared<Gate>());
    o.maxBody = kLimit;
    srv = std::make_unique<LiveServer>(std::move(o));
  }
  std::string head(std::string_view target, std::string_view framing) const {
    return fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, srv->Host(), framing);
  }
  std::unique_ptr<LiveServer> srv;
};

TEST_F(HttpBodyLimit, BodiesOverTheLimitAre413AndTheConnectionCloses) {
  const std::string msg = "请求体过大（上限 1024 字节）";
  struct Case {
    const char* name;
    const char* target;
    bool chunked;
    bool routed;
  };
  for (const Case& k : {Case{"LengthToARoute", "/api/echo", false, true},
                        Case{"LengthToNoRoute", "/nowhere", false, false},
                        Case{"ChunksToARoute", "/api/echo", true, true},
                        Case{"ChunksToNoRoute", "/nowhere", true, false}}) {
    SCOPED_TRACE(k.name);
    RawConn c(srv->port());
    uint64_t sent = 0;
    if (k.chunked) {
      sent = c.SendBodyUntilReply(head(k.target, "Transfer-Encoding: chunked\r\n"), 1 << 30, true);
    } else {
      // Only the head is sent: the refusal must not wait for the body.
      c.Send(head(k.target, "Content-Length: 1073741824\r\n"));
    }
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(r->closed);
    if (k.routed) {
      EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(Json::parse(r->body), Json({{"code", 413}, {"msg", msg}}));
    } else {
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->body, msg + "\n");
    }
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_LT(sent, uint64_t{1} << 30) << "the whole body was read before the refusal";
  }
}

TEST_F(HttpBodyLimit, FramingIsCheckedBeforeTheHandler) {
  struct Case {
    const char* name;
    std::string framing;
    std::string body;
    int status;
    std::string reply;  // the echoed body, or the whole refusal
  };
  const std::string full(kLimit, 'b');
  const std::string half(kLimit / 2, 'b');
  const std::vector<Case> cases = {
      {"LengthAtTheLimit", fmt::format("Content-Length: {}\r\n", kLimit), full, 200, full},
      {"ChunksAtTheLimit", "Transfer-Encoding: chunked\r\n",
       fmt::format("200\r\n{0}\r\n200\r\n{0}\r\n0\r\n\r\n", half), 200, full},
      {"ChunkSizeNotHex", "Transfer-Encoding: chunked\r\n", "zz\r\nab\r\n0\r\n\r\n", 400,
       "请求体的分块编码无效\n"},
      {"ChunkLongerThanItsSize", "Transfer-Encoding: chunked\r\n", "2\r\nabcd\r\n0\r\n\r\n", 400,
       "请求体的分块编码无效\n"},
      {"ChunkSizePastAnyNumber", "Transfer-Encoding: chunked\r\n", "ffffffffffffffffffff\r\n", 413,
       "{\"code\":413,\"msg\":\"请求体过大（上限 1024 字节）\"}\n"},
      {"OtherTransferCoding", "Transfer-Encoding: gzip\r\n", "", 501, "不支持的传输编码\n"},
      {"LengthNotANumber", "Content-Length: 12abc\r\n", "", 400, "Content-Length 无效\n"},
      {"TwoDifferentLengths", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab", 400,
       "Content-Length 无效\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(srv->port());
    c.Send(head("/api/echo", k.framing) + k.body);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status != 200) {
      EXPECT_EQ(r->body, k.reply);
      EXPECT_TRUE(r->closed);
      continue;
    }
    EXPECT_EQ(Json::parse(r->body)["data"]["body"], k.reply);
    EXPECT_FALSE(r->closed);
  }
}

TEST_F(HttpBodyLimit, ExpectContinueIsAnsweredOnlyForABodyThatFits) {
  RawConn fits(srv->port());
  fits.Send(head("/api/echo", "Content-Length: 2\r\nExpect: 100-continue\r\n"));
  auto go = fits.Read();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 100);
  fits.Send("{}");
  auto r = fits.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body)["data"]["body"], "{}");

  RawConn tooLarge(srv->port());
  tooLarge.Send(head("/api/echo", "Content-Length: 4096\r\nExpect: 100-continue\r\n"));
  auto refused = tooLarge.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413) << "a 100 Continue would invite the body";
}

// ---------------------------------------------------------------- header limit

// A GET head of exactly n bytes: the request line, Host, filler lines of a
// few KiB (httplib takes no single line beyond 8 KiB) and the empty line.
std::string headOf(std::string_view target, const std::string& host, size_t n) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target, host);
  size_t room = n - head.size() - 2;
  for (int i = 0; room > 0; ++i) {
    const size_t len = room > 4100 ? 4000 : room;
    const std::string name = fmt::format("X-Fill-{}: ", i);
    head += name + std::string(len - name.size() - 2, 'a') + "\r\n";
    room -= len;
  }
  head += "\r\n";
  EXPECT_EQ(head.size(), n);
  return head;
}

TEST_F(Http, HeadsUpToTheLimitAreServedAndOneByteMoreIs431) {
  const std::string msg = "请求头过大（上限 64 KiB）";
  {
    RawConn c(srv->port());
    c.Send(headOf("/api/health", host(), kMaxHeaderBytes));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->closed);
    c.Send(Req("GET", "/api/health", host()));
    ASSERT_TRUE(c.Read()) << "the limit is not counted afresh for the next request";
  }
  struct Case {
    const char* target;
    std::string contentType;
    std::string body;
  };
  for (const Case& k : {Case{"/api/agent/v1/echo", "application/json; charset=utf-8",
                             fmt::format("{{\"code\":431,\"msg\":\"{}\"}}\n", msg)},
                        Case{"/api/health", "text/plain; charset=utf-8", msg + "\n"},
                        Case{"/nowhere", "text/plain; charset=utf-8", msg + "\n"}}) {
    SCOPED_TRACE(k.target);
    RawConn c(srv->port());
    c.Send(headOf(k.target, host(), kMaxHeaderBytes + 1));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(r->header("content-type"), k.contentType);
    EXPECT_EQ(r->body, k.body);
    EXPECT_TRUE(c.ClosedByServer());
  }
}

TEST_F(Http, HeaderFloodsAreCutOffAt431) {
  constexpr uint64_t kFlood = uint64_t{1} << 30;
  std::string shortLines;
  while (shortLines.size() < (64 << 10)) shortLines += "X-Flood: 1\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string piece;
    bool v1;
  };
  const std::string host = this->host();
  const std::vector<Case> cases = {
      {"ShortLinesToTheAgentApi", "GET /api/agent/v1/echo HTTP/1.1\r\nHost: " + host + "\r\n",
       shortLines, true},
      {"ShortLinesToNoRoute", "GET /nowhere HTTP/1.1\r\nHost: " + host + "\r\n", shortLines, false},
      {"OneEndlessLine", "GET /api/agent/v1/echo HTTP/1.1\r\nX-Long: ", std::string(64 << 10, 'x'),
       true},
      {"EndlessRequestLine", "GET /", std::string(64 << 10, 'a'), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConn c(srv->port());
    const uint64_t sent = c.SendRepeatedUntilReply(k.head, k.piece, kFlood);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(r->closed);
    if (k.v1) {
      EXPECT_EQ(r->header("cache-control"), "no-store");
    }
    const std::string msg = "请求头过大（上限 64 KiB）";
    EXPECT_EQ(r->body, k.v1 ? fmt::format("{{\"code\":431,\"msg\":\"{}\"}}\n", msg) : msg + "\n");
    EXPECT_TRUE(c.ClosedByServer());
    // What the sockets' buffers hold at most, far from the whole flood.
    EXPECT_LT(sent, uint64_t{64} << 20) << "the flood was read on";
    RecordProperty(k.name, std::to_string(sent));
  }
}

// ---------------------------------------------------------------- time limits

// The server's time limits run on a clock the test moves. The server sees a
// connection's opening or a request's last byte a moment after the test sent
// it, so a step can come too early for that connection, never too late:
// the clock goes on by step until the server closes c. (The real time this
// may take stays below the server's real limits.)
bool advanceUntilClosed(qo::testing::ManualClock& clock, RawConn& c, std::chrono::seconds step) {
  for (int i = 0; i < 20; ++i) {
    clock.Advance(step);
    if (c.ClosedWithin(std::chrono::milliseconds(100))) return true;
  }
  return false;
}

bool advanceUntilReadable(qo::testing::ManualClock& clock, RawConn& c, std::chrono::seconds step) {
  for (int i = 0; i < 20; ++i) {
    clock.Advance(step);
    if (c.ReadableWithin(std::chrono::milliseconds(100))) return true;
  }
  return false;
}

class HttpTimeLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeOptions o = testRoutes(gate);
    o.clock = &clock;
    srv = std::make_unique<LiveServer>(std::move(o));
  }
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::unique_ptr<LiveServer> srv;
};

TEST_F(HttpTimeLimits, HeadersAreDueTenSecondsAfterTheConnectionOpens) {
  RawConn partial(srv->port());
  const std::string first = "GET /api/health HTTP/1.1\r\nHost: " + srv->Host() + "\r\n";
  partial.Send(first);
  clock.Advance(std::chrono::seconds(9));
  partial.Send("\r\n");
  auto r = partial.Read();
  ASSERT_TRUE(r) << "headers completed within the limit were cut off";
  EXPECT_EQ(r->status, 200);

  RawConn silent(srv->port());
  RawConn unfinished(srv->port());
  unfinished.Send(first);
  RawConn unfinishedAgent(srv->port());
  unfinishedAgent.Send("GET /api/agent/v1/echo HTTP/1.1\r\nHost: " + srv->Host() + "\r\n");
  EXPECT_TRUE(advanceUntilClosed(clock, silent, std::chrono::seconds(10)))
      << "a connection that sends nothing is held open";
  // Unfinished headers are refused in the shape of the API they named.
  for (RawConn* c : {&unfinished, &unfinishedAgent}) {
    ASSERT_TRUE(advanceUntilReadable(clock, *c, std::chrono::seconds(10)))
        << "unfinished headers are waited for without limit";
    auto late = c->Read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 408);
    EXPECT_TRUE(late->closed);
    EXPECT_TRUE(c->ClosedByServer());
    if (c == &unfinishedAgent) {
      EXPECT_EQ(late->header("cache-control"), "no-store");
    }
    EXPECT_EQ(Json::parse(late->body), Json({{"code", 408}, {"msg", "请求头未在 10 秒内收齐"}}));
  }
}

TEST_F(HttpTimeLimits, IdleKeepAliveConnectionsCloseAfterTheStatedTime) {
  RawConn c(srv->port());
  c.Send(Req("GET", "/api/health", srv->Host()));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("keep-alive").substr(0, 11), "timeout=75,");
  clock.Advance(std::chrono::seconds(74));
  c.Send(Req("GET", "/api/health", srv->Host()));
  ASSERT_TRUE(c.Read()) << "closed before the stated idle time";
  EXPECT_TRUE(advanceUntilClosed(clock, c, std::chrono::seconds(75)))
      << "an idle keep-alive connection is kept for ever";
}

// A page load that starts just as its reused keep-alive connections reach
// the idle limit: each next request must be answered, or the connection
// closed so that the client opens a new one; never left unread.
TEST_F(HttpTimeLimits, RequestArrivingAtTheIdleLimitIsAnsweredOrClosed) {
  constexpr int kConns = 16;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < kConns; ++i) {
      auto& c = conns.emplace_back(std::make_unique<RawConn>(srv->port(), std::chrono::seconds(3)));
      c->Send(Req("GET", "/api/health", srv->Host()));
      ASSERT_TRUE(c->Read()) << "round " << round;
    }
    std::jthread idle([&] { clock.Advance(kIdleTimeout); });
    for (auto& c : conns) c->Send(Req("GET", "/api/health", srv->Host()));
    idle.join();
    for (auto& c : conns) {
      if (c->Read()) continue;
      ASSERT_TRUE(c->ClosedWithin(std::chrono::milliseconds(1)))
          << "round " << round << ": a request is left unread on an open connection";
    }
  }
}

// A limit counts the time that passes on the clock it is given: a step of
// that clock's wall reading, back or forward, neither closes a connection
// early nor stops it from closing later, and time passing closes what is past
// its limit.
TEST_F(HttpTimeLimits, ClockStepsBackAndForthMoveNoLimitEarly) {
  RawConn c(srv->port());
  c.Send(Req("GET", "/api/health", srv->Host()));
  ASSERT_TRUE(c.Read());
  clock.Set(clock.Now() - std::chrono::hours(1));
  EXPECT_FALSE(c.ClosedWithin(std::chrono::milliseconds(100)))
      << "a step back closed an idle connection";
  // A second of the idle limit passes after a step forward of hours.
  clock.Step(std::chrono::hours(2));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(c.ClosedWithin(std::chrono::milliseconds(100)))
      << "a step forward closed an idle connection";
  c.Send(Req("GET", "/api/health", srv->Host()));
  ASSERT_TRUE(c.Read()) << "a step of the wall clock ended the connection";
  // Parked again, its idle limit counts from this time: time passing closes it.
  EXPECT_TRUE(advanceUntilClosed(clock, c, std::chrono::hours(1)))
      << "an idle connection outlived its limit";

  RawConn partial(srv->port());
  partial.Send("GET /api/health HTTP/1.1\r\nHost: " + srv->Host() + "\r\n");
  clock.Set(clock.Now() - std::chrono::hours(1));
  EXPECT_FALSE(partial.ReadableWithin(std::chrono::milliseconds(100)));
  EXPECT_TRUE(advanceUntilReadable(clock, partial, std::chrono::hours(1)))
      << "headers cut off by a step back are waited for without limit";
  auto late = partial.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);
}

// A program started the way the desktop's web engine starts its helpers:
// it inherits every descriptor of this process that is not close-on-exec.
// It runs until it is destroyed.
class InheritingProgram {
 public:
  InheritingProgram() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, p[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char name[] = "cat";
    char* argv[] = {name, nullptr};
    if (::posix_spawn(&pid_, "/bin/cat", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(p[0]);
    input_ = p[1];
  }
  ~InheritingProgram() {
    if (input_ >= 0) ::close(input_);  // its end of input ends it
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  InheritingProgram(const InheritingProgram&) = delete;
  InheritingProgram& operator=(const InheritingProgram&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

// A connection that a program started meanwhile inherited would stay open
// after the server closed it: the client's next request on it would never
// be read nor refused.
TEST_F(HttpTimeLimits, ConnectionsCloseWhileAProgramStartedMeanwhileRuns) {
  RawConn idle(srv->port());
  RawConn last(srv->port());
  for (RawConn* c : {&idle, &last}) {
    c->Send(Req("GET", "/api/health", srv->Host()));
    ASSERT_TRUE(c->Read());
  }
  InheritingProgram program;
  ASSERT_TRUE(program.running());

  last.Send(Req("GET", "/api/health", srv->Host(), "Connection: close\r\n"));
  auto r = last.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->closed);
  EXPECT_TRUE(last.ClosedWithin(std::chrono::seconds(2)))
      << "a connection closed after its reply is held open by the program";
  EXPECT_TRUE(advanceUntilClosed(clock, idle, std::chrono::seconds(75)))
      << "a connection closed at the idle limit is held open by the program";
}

// A handler has no limit, nor has a body that keeps coming: a long poll
// outlasts an hour, and so does an upload that goes on after its 100
// Continue at a kilobyte or more a second.
TEST_F(HttpTimeLimits, HandlersAndMovingBodiesHaveNoLimit) {
  RawConn poll(srv->port());
  poll.Send(Req("GET", "/api/poll", srv->Host()));
  ASSERT_TRUE(gate->WaitEntered(1));
  for (int i = 0; i < 6; ++i) clock.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(poll.ClosedWithin(std::chrono::milliseconds(100)));

  // The continue reply says the headers are in and the body is awaited.
  RawConn upload(srv->port());
  constexpr int kPieces = 60;
  constexpr size_t kPiece = 2048;
  upload.Send(Req("POST", "/api/echo", srv->Host(),
                  fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", kPiece * kPieces)));
  auto go = upload.Read();
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);
  // Each piece has reached the server before the time moves on: the server
  // sees it a moment later, so a step can come too early, never too late.
  for (int i = 0; i < kPieces; ++i) {
    upload.Send(std::string(kPiece, 'u'));
    ASSERT_TRUE(upload.SentDelivered());
    clock.Advance(std::chrono::seconds(1));
  }
  auto r = upload.Read();
  ASSERT_TRUE(r) << "an upload in progress was cut off";
  EXPECT_EQ(Json::parse(r->body)["data"]["body"], std::string(kPiece * kPieces, 'u'));
  gate->Open();
  auto polled = poll.Read();
  ASSERT_TRUE(polled) << "a long poll was cut off";
  EXPECT_EQ(Json::parse(polled->body)["data"], "poll");
}

// ---------------------------------------------------------------- shutdown

TEST(HttpShutdown, OpenRequestFinishesWhileExitStepsRunFirst) {
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  std::promise<void> stopped;
  auto stoppedFuture = stopped.get_future();
  int finishedAtExit = -1;
  ServeOptions o = testRoutes(gate);
  o.onStopped = [&] {
    finishedAtExit = gate->Finished();
    stopped.set_value();
  };
  LiveServer srv(std::move(o));
  RawConn c(srv.port());
  c.Send(Req("GET", "/api/slow", srv.Host()));
  ASSERT_TRUE(gate->WaitEntered(1));

  srv.RequestStop();
  ASSERT_EQ(stoppedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(finishedAtExit, 0) << "the exit steps run as soon as accepting stops";
  EXPECT_THROW(RawConn(srv.port()), std::runtime_error) << "no new connections";

  gate->Open();
  auto r = c.Read();
  ASSERT_TRUE(r) << "an open request may finish within the grace period";
  EXPECT_EQ(Json::parse(r->body)["data"], "slow");
  ASSERT_TRUE(srv.Wait(std::chrono::seconds(10)));
  EXPECT_TRUE(srv.result().has_value());
  EXPECT_TRUE(log.Contains("[server] 收到退出信号，关闭服务"));
  EXPECT_FALSE(log.Contains("[server] 关闭返回错误"));
}

TEST(HttpShutdown, RequestStillOpenAfterTheGraceIsDropped) {
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  ServeOptions o = testRoutes(gate);
  o.grace = std::chrono::milliseconds(200);
  LiveServer srv(std::move(o));
  RawConn c(srv.port());
  c.Send(Req("GET", "/api/poll", srv.Host()));
  ASSERT_TRUE(gate->WaitEntered(1));
  // A body that stops arriving halfway: bodies have no read limit of their own.
  RawConn upload(srv.port());
  upload.Send(Req("POST", "/api/echo", srv.Host(), "", "{}"));
  ASSERT_TRUE(upload.Read());  // the connection is being served
  upload.Send(Req("POST", "/api/echo", srv.Host(), "Content-Length: 100\r\n") + "only part");
  RawConn chunks(srv.port());
  chunks.Send(Req("POST", "/api/echo", srv.Host(), "Transfer-Encoding: chunked\r\n") +
              "4\r\nsome\r\n");

  // The handler waits for a gate that never opens; only the drop ends it.
  ASSERT_TRUE(srv.Stop(std::chrono::seconds(10))) << "Serve did not return after the grace";
  EXPECT_TRUE(srv.result().has_value());
  EXPECT_FALSE(c.Read()) << "the dropped request gets no reply";
  EXPECT_FALSE(upload.Read());
  EXPECT_FALSE(chunks.Read());
  EXPECT_TRUE(log.Contains("[server] 关闭返回错误: "));
}

// The grace runs on the server's clock: a request still open when the clock
// has moved past it is dropped, with no real time passing.
TEST(HttpShutdown, TheGraceRunsOnTheServersClock) {
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  auto clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  ServeOptions o = testRoutes(gate);
  o.clock = &clock;
  o.grace = std::chrono::minutes(10);
  LiveServer srv(std::move(o));
  // However the test ends, the held request then ends and the server with it.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{*gate};
  RawConn c(srv.port());
  c.Send(Req("GET", "/api/poll", srv.Host()));
  ASSERT_TRUE(gate->WaitEntered(1));

  // The time keeper sleeps on the clock, and then the stop's wait beside it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  srv.RequestStop();
  ASSERT_TRUE(clock.WaitForSleepers(2)) << "the stop does not wait on the server's clock";
  EXPECT_FALSE(srv.Wait(std::chrono::milliseconds(0))) << "the stop ended before the grace";
  clock.Advance(std::chrono::minutes(10));
  ASSERT_TRUE(srv.Wait(std::chrono::seconds(10))) << "the grace ran out on the clock, not the stop";
  EXPECT_FALSE(c.Read()) << "the dropped request gets no reply";
  EXPECT_TRUE(log.Contains("[server] 关闭返回错误: "));
}

TEST(HttpShutdown, IdleKeepAliveConnectionsDoNotHoldTheShutdown) {
  LogCapture log;
  ServeOptions o = testRoutes(std::make_shared<Gate>());
  o.grace = std::chrono::seconds(60);
  LiveServer srv(std::move(o));
  RawConn idle(srv.port());
  idle.Send(Req("GET", "/api/health", srv.Host()));
  ASSERT_TRUE(idle.Read());
  RawConn silent(srv.port());  // connected, never sent a byte

  ASSERT_TRUE(srv.Stop(std::chrono::seconds(10)))
      << "idle connections kept the server waiting for the grace period";
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_FALSE(log.Contains("[server] 关闭返回错误"));
}

TEST(HttpShutdown, BusyPortFailsAndStillRunsTheExitSteps) {
  // The other listener allows port sharing; SO_REUSEPORT on our side would
  // let both bind, SO_REUSEADDR alone must not.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  int exitSteps = 0;
  bool listened = false;
  ServeOptions o = testRoutes(std::make_shared<Gate>());
  o.port = port;
  o.onStopped = [&] { ++exitSteps; };
  std::stop_source stop;
  o.onListen = [&](int) {
    listened = true;
    stop.request_stop();  // a wrongly shared port must fail the test, not hang it
  };
  auto res = Serve(stop.get_token(), std::move(o));
  ::close(other);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << res.error().message();
  EXPECT_EQ(exitSteps, 1);
  EXPECT_FALSE(listened);
}

}  // namespace
}  // namespace qo::http
