/*
 * Checks what the HTTP client sends and how it turns a reply, a time-out or a refused connection
 * into the text a tool shows. Most tests put a Client in front of a StandIn that records requests
 * and gives a set answer, then look at the Reply's status, error, fault and text. Two need finer
 * control of the connection and use raw sockets: one holds back the reply while a manual clock
 * moves, the other counts connections and requests to prove reuse. In both, a second thread runs
 * beside the test, so the order of waiting, closing and joining matters.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "agentmcp/internal.h"
#include "agentmcp/standin.h"
#include "base/text.h"
#include "testing/clock.h"

namespace qo::agentmcp {
namespace {

using std::chrono::milliseconds;
using test::Answer;
using test::StandIn;

TEST(FormatDurationTest, GoCompactForm) {
  using namespace std::chrono;
  // Zero units are kept between larger and smaller ones: 7201 s gives 2h0m1s. Below a second the
  // unit changes instead, so 300 ms does not read 0.3s.
  for (auto [d, want] : std::vector<std::pair<nanoseconds, std::string>>{
           {seconds(30), "30s"},
           {seconds(60), "1m0s"},
           {seconds(75), "1m15s"},
           {seconds(915), "15m15s"},
           {hours(2) + seconds(1), "2h0m1s"},
           {milliseconds(300), "300ms"},
           {milliseconds(1500), "1.5s"},
           {nanoseconds(0), "0s"},
       }) {
    EXPECT_EQ(FormatDuration(d), want);
  }
}

TEST(ClientTest, UrlHeadersAndBody) {
  StandIn api;
  // The root ends in two slashes and the token is padded, so the checks on path and Authorization
  // below prove that both are tidied.
  Client c{api.root() + "//", "  tok-1 ", nullptr};
  Reply r = c.Call({}, "GET", "/me", {}, milliseconds(0), std::nullopt);
  ASSERT_TRUE(r.OK()) << r.Text();
  // Query and body keys are given out of order, to show that the body's are sorted when written.
  r = c.Call({}, "POST", "/claim", {{"b", {"x y", "&"}}, {"a", {"1"}}}, milliseconds(0),
             Json{{"z", "<b>"}, {"a", 1}});
  ASSERT_TRUE(r.OK()) << r.Text();
  auto got = api.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/api/agent/v1/me");  // one slash however the root ends
  EXPECT_TRUE(got[0].query.empty());
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  // A call without a body must not announce a content type.
  EXPECT_FALSE(got[0].headers.count("Content-Type"));
  EXPECT_FALSE(got[0].headers.count("X-Quillorbit-Token"));
  EXPECT_EQ(got[1].path, "/api/agent/v1/claim");
  // A multimap keeps equal keys in the order they were inserted, so this also checks that "x y"
  // comes before "&" under b.
  EXPECT_EQ(got[1].query,
            (std::multimap<std::string, std::string>{{"a", "1"}, {"b", "x y"}, {"b", "&"}}));
  EXPECT_EQ(got[1].header("Content-Type"), "application/json");
  // Compact, keys sorted, HTML-sensitive characters escaped.
  EXPECT_EQ(got[1].body, R"({"a":1,"z":"\u003cb\u003e"})");

  // A token of blanks counts as none: the header is left out rather than sent as an empty Bearer.
  Client anonymous{api.root(), "  ", nullptr};
  anonymous.Call({}, "GET", "/ping", {}, milliseconds(0), std::nullopt);
  EXPECT_FALSE(api.requests().back().headers.count("Authorization"));
}

TEST(ClientTest, QueryEncodingIsGoForm) {
  // The keys come out sorted, a space becomes +, a slash %2F, and 文 its three UTF-8 bytes E6 96
  // 87, while the dot stays as it is.
  EXPECT_EQ(encodeQuery({{"path", {"/a b/文.md"}}, {"limit", {"2"}}}),
            "limit=2&path=%2Fa+b%2F%E6%96%87.md");
  EXPECT_EQ(encodeQuery({}), "");
}

struct TextCase {
  std::string name;
  Answer answer;
  std::string want;
  bool ok;
};

class ReplyTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReplyTextTest, EnvelopePlainOrEmpty) {
  StandIn api;
  api.answerAll(GetParam().answer);
  Reply r =
      Client{api.root(), "t", nullptr}.Call({}, "GET", "/x", {}, milliseconds(0), std::nullopt);
  EXPECT_EQ(r.Text(), GetParam().want);
  EXPECT_EQ(r.OK(), GetParam().ok);
}

// An enveloped reply is laid out with sorted keys and gains http and ok. A reply without a body
// gets a compact line instead, with ok taken from the status: 204 gives true, 502 false. Plain
// text passes through trimmed.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTextTest,
    ::testing::Values(
        TextCase{
            "NotFoundEnvelope",
            {404, R"({"code":404,"msg":"提案不存在"})"},
            "{\n  \"code\": 404,\n  \"http\": 404,\n  \"msg\": \"提案不存在\",\n  \"ok\": false\n}",
            false},
        TextCase{
            "MachineCodeData",
            {409, R"({"code":409,"data":{"code":"no_lease","x":"<&>"},"msg":"no_lease：租约"})"},
            "{\n  \"code\": 409,\n  \"data\": {\n    \"code\": \"no_lease\",\n    \"x\": "
            "\"\\u003c\\u0026\\u003e\"\n  },\n  \"http\": 409,\n  \"msg\": \"no_lease：租约\",\n"
            "  \"ok\": false\n}",
            false},
        TextCase{
            "PlainTextIsTrimmed", {200, "  hello there \n", "text/plain"}, "hello there", true},
        TextCase{"EmptyNoContent", {204, ""}, R"({"ok":true,"http":204})", true},
        TextCase{"ServerErrorWithoutBody", {502, ""}, R"({"ok":false,"http":502})", false}),
    [](const auto& info) { return info.param.name; });

TEST(ClientTest, TimeoutAndConnectionTextsDiffer) {
  StandIn api;
  // The server takes the request but holds its answer, so the 300 ms limit is what ends the call.
  api.answerAll({.stall = true});
  Reply slow = Client{api.root(), "", nullptr}.Call({}, "GET", "/proposal/wait", {},
                                                    milliseconds(300), std::nullopt);
  ASSERT_TRUE(slow.Err);
  // No status line arrived, so the status stays 0, and fault tells a time-out from a failed
  // connection.
  EXPECT_EQ(slow.Status, 0);
  EXPECT_EQ(slow.fault, Fault::kTimeout);
  EXPECT_EQ(slow.Err->message(), "请求超时（300ms）：GET /proposal/wait");
  EXPECT_EQ(slow.Text(), mustJSON(Json{{"error", "transport_error"},
                                       {"msg", "请求超时（300ms）：GET /proposal/wait"},
                                       {"ok", false}}));
  api.release();

  const std::string dead = "http://127.0.0.1:" + std::to_string(test::deadPort()) + "/api/agent/v1";
  Reply refused =
      Client{dead, "", nullptr}.Call({}, "POST", "/propose", {}, milliseconds(0), Json::object());
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(refused.fault, Fault::kConnect);
  const std::string& msg = refused.Err->message();
  // Only the two ends of the message are compared, because the middle carries the cause of the
  // failure, whose wording can vary. rfind from position 0 is a prefix test.
  EXPECT_EQ(msg.rfind("连接不上 quillorbit（POST /propose）：", 0), 0u) << msg;
  EXPECT_TRUE(base::HasSuffix(msg, "。请确认桌面程序正在运行，且发现文件里的端口未被防火墙拦截"));
}

TEST(ClientTest, BodyPastTheCapIsAnError) {
  StandIn api;
  // Ten bytes too many: Raw is cut to kMaxBody and the 200 is kept, yet Err is set, so OK() is
  // false despite the good status.
  api.answerAll({200, std::string(kMaxBody + 10, 'x'), "text/plain"});
  Reply r =
      Client{api.root(), "", nullptr}.Call({}, "GET", "/source", {}, milliseconds(0), std::nullopt);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Raw.size(), kMaxBody);
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.OK());
  EXPECT_NE(r.Text().find("transport_error"), std::string::npos);
  EXPECT_NE(r.Text().find("已截断"), std::string::npos);

  // A body of exactly kMaxBody bytes is whole. The client therefore has to tell a full buffer from
  // a cut one, and may not treat reaching the cap as an error.
  api.answerAll({200, std::string(kMaxBody, 'x'), "text/plain"});
  Reply whole =
      Client{api.root(), "", nullptr}.Call({}, "GET", "/source", {}, milliseconds(0), std::nullopt);
  EXPECT_TRUE(whole.OK());
  EXPECT_EQ(whole.Raw.size(), kMaxBody);
}

// The deadline of an exchange runs on the client's clock: once the request
// has arrived, moving that clock past the time-out ends the wait for the
// reply, with no real time passing.
TEST(ClientTest, TheDeadlineRunsOnTheClientsClock) {
  int port = 0;
  // The call fills in port, which the URL below needs.
  const int listener = test::loopbackSocket(port, true);
  ASSERT_GE(listener, 0);
  auto clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  auto http = NewHTTPClient(clock);
  HTTPRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/agent/v1/proposal/wait";
  req.timeout = std::chrono::minutes(10);
  std::promise<HTTPResponse> replied;
  auto reply = replied.get_future();
  // Do blocks, so it runs on its own thread. A jthread joins when destroyed, and closeConn and
  // closeListener, declared later, are destroyed before it: the connection is shut first, Do
  // returns, and the join cannot hang on an early exit from the test.
  std::jthread caller([&] { replied.set_value(http->Do(req, {})); });
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Whatever happens below, the caller's wait ends with the connection.
  struct Closer {
    int fd;
    ~Closer() {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  } closeConn{conn}, closeListener{listener};
  ASSERT_GE(conn, 0);
  std::string head;
  ASSERT_TRUE(test::readHead(conn, head));  // the request is out: its deadline is set
  // Moves exactly as far as the time-out, so reaching the deadline must already count as passing
  // it.
  clock.Advance(std::chrono::minutes(10));
  // These 20 seconds are real time and only bound a failing run; a passing one is woken by the
  // clock's move.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the wait for the reply did not end on the client's clock";
  const HTTPResponse res = reply.get();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.fault, Fault::kTimeout);
  EXPECT_EQ(res.error, "GET " + req.url + ": timed out");
  // The request had gone out in full before the time-out, and it was sent once, with no second
  // try.
  EXPECT_EQ(res.sent, 1);
}

// A server on a raw socket that keeps the first connection for two
// exchanges, then closes it; every later connection answers one exchange
// and is closed.
class KeepingServer {
 public:
  KeepingServer() : fd_(test::loopbackSocket(port_, true)) {
    // Started in the body, once each member that serve() uses has been built.
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above makes the blocked accept4 fail, which ends serve(). The descriptor is
    // closed after the join, so the thread cannot use a number that has been given to another
    // file.
    thread_.join();
    ::close(fd_);
  }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  // May be called once per server, since a promise hands out its future a single time and throws
  // on a second request.
  std::future<void> firstClosed() { return closed_.get_future(); }
  // The counters are atomic because the test reads them while the server's thread counts.
  int accepted() const { return accepted_; }
  int requests() const { return requests_; }

 private:
  // Answers one request on c; false when the client went.
  bool answer(int c) {
    std::string in;
    char buf[4096];
    if (!test::readHead(c, in)) return false;
    if (in.find("POST") == 0) {
      // The head ends with a blank line of four bytes and the body has two, so reading goes on
      // until both are in. Part of the body may have come along with the head.
      while (in.size() < in.find("\r\n\r\n") + 4 + 2) {  // the body "{}"
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return false;
        in.append(buf, size_t(n));
      }
    }
    // Counts a request once it has been read whole, across connections, so the number in the reply
    // tells which exchange it was.
    ++requests_;
    std::string body =
        R"({"code":0,"data":{"n":)" + std::to_string(requests_.load()) + "},\"msg\":\"ok\"}";
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    return ::write(c, out.data(), out.size()) == ssize_t(out.size());
  }
  void serve() {
    for (int i = 0;; ++i) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      if (i == 0) {
        // The second exchange is tried only when the first was answered; a client that leaves
        // early ends the connection.
        answer(c) && answer(c);
        ::close(c);
        // Set after the close, so whoever waits on firstClosed() knows that the connection is
        // gone. It happens for the first connection only, as setting a promise twice throws.
        closed_.set_value();
        continue;
      }
      answer(c);
      ::close(c);
    }
  }
  int port_ = 0;  // set by the socket's making: declared first
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::promise<void> closed_;
  std::thread thread_;
};

// Calls share one kept connection; one the server has closed since is
// replaced, and the request on it (a POST here) is sent once.
TEST(ClientTest, KeptConnectionIsReusedAndReplacedOnceClosed) {
  KeepingServer srv;
  // Taken before any call, so the wait below has a future whenever the server closes.
  auto closed = srv.firstClosed();
  auto http = DefaultHTTPClient();
  Client c{srv.root(), "t", http};
  Reply one = c.Call({}, "GET", "/me", {}, milliseconds(0), std::nullopt);
  Reply two = c.Call({}, "GET", "/me", {}, milliseconds(0), std::nullopt);
  EXPECT_TRUE(one.OK()) << one.Text();
  EXPECT_TRUE(two.OK()) << two.Text();
  EXPECT_EQ(srv.accepted(), 1);
  // Without this wait the POST could go out while the server is still closing, and the outcome
  // would depend on timing.
  closed.wait();
  Reply three = c.Call({}, "POST", "/claim", {}, milliseconds(0), Json::object());
  EXPECT_TRUE(three.OK()) << three.Text();
  // The n of 3 shows that the POST was the third request counted, although it came over the second
  // connection.
  EXPECT_EQ(three.Text(),
            "{\n  \"code\": 0,\n  \"data\": {\n    \"n\": 3\n  },\n  \"http\": 200,\n  \"msg\": "
            "\"ok\",\n  \"ok\": true\n}");
  EXPECT_EQ(srv.accepted(), 2);
  EXPECT_EQ(srv.requests(), 3);
}

// The tool text keeps the payload's key order, numbers and strings as they
// came, laid out as the rest of the text, with the HTML-sensitive
// characters escaped; a body the fast reading cannot take goes through the
// full decoder and reads the same.
TEST(ClientTest, PayloadKeepsItsOrderAndLayout) {
  StandIn api;
  api.answerAll(
      {200,
       R"( {"msg":"ok" , "data":{"z":[1,2.50,{"a":"x<y\u00e9\n"}],"b":{},"c":[] ,"d":true,"e":null},"code":0} )"});
  Reply r =
      Client{api.root(), "", nullptr}.Call({}, "GET", "/x", {}, milliseconds(0), std::nullopt);
  EXPECT_EQ(
      r.Text(),
      "{\n  \"code\": 0,\n  \"data\": {\n    \"z\": [\n      1,\n      2.50,\n      {\n"
      "        \"a\": \"x\\u003cy\\u00e9\\n\"\n      }\n    ],\n    \"b\": {},\n    \"c\": [],\n"
      "    \"d\": true,\n    \"e\": null\n  },\n  \"http\": 200,\n  \"msg\": \"ok\",\n  \"ok\": "
      "true\n}");
  // Data() is compared as parsed JSON, so layout plays no part here.
  EXPECT_EQ(*r.Data(),
            *base::ParseJSONValue(
                R"({"z":[1,2.50,{"a":"x<y\u00e9\n"}],"b":{},"c":[],"d":true,"e":null})"));
  // Not JSON after all (a cut body): the raw text, trimmed.
  api.answerAll({200, R"( {"code":0,"data":{"a":1} )"});
  Reply cut =
      Client{api.root(), "", nullptr}.Call({}, "GET", "/x", {}, milliseconds(0), std::nullopt);
  EXPECT_EQ(cut.Text(), R"({"code":0,"data":{"a":1})");
}

TEST(ClientTest, BadRootIsRefusedBeforeSending) {
  // The root has no scheme, so the call fails while the request is being built and nothing has to
  // listen on that port.
  Reply r = Client{"127.0.0.1:1/api", "", nullptr}.Call({}, "GET", "/me", {}, milliseconds(0),
                                                        std::nullopt);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message().rfind("构造请求失败: ", 0), 0u);
}

}  // namespace
}  // namespace qo::agentmcp
