// What a client that waits, dribbles or stops reading may hold of a real
// server on 127.0.0.1: no thread, and no longer than the limits say. The
// limits run on a clock the test moves; suspended requests resume on their
// signal or their deadline; Connection tokens and empty lines before a
// request are read as HTTP says.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "controller/internal.h"
#include "testing/clock.h"
#include "testing/live_server.h"
#include "testing/raw_http.h"
#include "testing/threads.h"

namespace qo::http {
namespace {

using base::Json;
using testing::LiveServer;
using testing::RawConn;
using testing::Req;

constexpr size_t kBig = size_t{8} << 20;

// A reply body no two neighbouring kilobytes of which are alike.
const std::string& bigBody() {
  static const std::string body = [] {
    std::string b(kBig, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i / 1000 + i) % 26);
    return b;
  }();
  return body;
}

// The suspended requests of the park route: their wake signal, what they
// answer when it comes, and how often one was resumed.
struct Park {
  const base::Clock* clock = nullptr;
  std::stop_source wake;
  std::atomic<int> resumed{0};
};

void parkUntil(const std::shared_ptr<Park>& park, const Request& r, Response& w, int rounds) {
  Suspend(r, w,
          Resumption{.wake = park->wake.get_token(),
                     .clock = park->clock,
                     .deadline = park->clock->Monotonic() + std::chrono::seconds(60),
                     .resume = [park, rounds](const Request& r, Response& w) {
                       ++park->resumed;
                       const bool woken = park->wake.stop_requested();
                       if (!woken && rounds > 1) return parkUntil(park, r, w, rounds - 1);
                       controller::ok(w, woken ? "woken" : "timeout");
                     }});
}

ServeOptions limitRoutes(const base::Clock* clock, const std::shared_ptr<Park>& park) {
  using namespace controller;
  ServeOptions o;
  o.routes = {
      {"GET", "/api/health", [](const Request& r, Response& w) { cHealth{}.Index(r, w); }},
      {"POST", "/api/echo",
       [](const Request& r, Response& w) {
         ok(w, Table{{"size", r.body.size()}});
       }},
      {"POST", "/api/agent/v1/echo",
       [](const Request& r, Response& w) {
         ok(w, Table{{"size", r.body.size()}});
       }},
      {"GET", "/api/big",
       [](const Request&, Response& w) { w.set_content(bigBody(), "application/octet-stream"); }},
      {"GET", "/api/mib",
       [](const Request&, Response& w) {
         w.set_content(bigBody().substr(0, 1 << 20), "application/octet-stream");
       }},
      {"GET", "/api/park",
       [park](const Request& r, Response& w) {
         parkUntil(park, r, w, std::max(1, std::atoi(queryString(r, "rounds").c_str())));
       }},
  };
  o.refuse = controller::Refused;
  o.clock = clock;
  return o;
}

// A connection whose receive buffer is small, so that what the server sends
// waits in the sockets until this side reads it.
class NarrowConn {
 public:
  explicit NarrowConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 16 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NarrowConn() { ::close(fd_); }
  NarrowConn(const NarrowConn&) = delete;
  NarrowConn& operator=(const NarrowConn&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads what has come, waiting up to 10 s for something; 0 at the end,
  // -1 when nothing came.
  ssize_t ReadSome(std::string& into) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return -1;
    char buf[64 << 10];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n < 0 ? 0 : n;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The length of one reply's body in got, from its head; none while the head
// is not whole.
std::optional<size_t> bodyLength(const std::string& got) {
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  const size_t at = got.find("Content-Length: ");
  if (at == std::string::npos || at > end) return std::nullopt;
  return std::stoul(got.substr(at + 16));
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    park->clock = &clock;
    srv = std::make_unique<LiveServer>(limitRoutes(&clock, park));
  }
  std::string host() const { return srv->Host(); }
  size_t open() const { return srv->counts().open.load(); }

  // The clock goes on by step until the server has fewer than n
  // connections: it sees a connection's progress a moment after the test
  // made it, so a step can come too early for it, never too late.
  bool advanceUntilFewer(size_t n, std::chrono::seconds step) {
    for (int i = 0; i < 20; ++i) {
      clock.Advance(step);
      if (srv->WaitFor([&](const ServeCounts& c) { return c.open < n; },
                       std::chrono::milliseconds(100))) {
        return true;
      }
    }
    return false;
  }
  bool advanceUntilReadable(RawConn& c, std::chrono::seconds step) {
    for (int i = 0; i < 40; ++i) {
      clock.Advance(step);
      if (c.ReadableWithin(std::chrono::milliseconds(100))) return true;
    }
    return false;
  }

  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  std::shared_ptr<Park> park = std::make_shared<Park>();
  std::unique_ptr<LiveServer> srv;
};

// Clients that are slow in every way at once: heads and bodies dribbling
// in, replies nobody reads, requests suspended. None of them holds a
// thread, and a fresh request is answered among them.
TEST_F(Limits, HundredsOfWaitingClientsHoldNoThread) {
  {
    RawConn warm(srv->port());
    warm.Send(Req("GET", "/api/health", host()));
    ASSERT_TRUE(warm.Read());
  }
  ASSERT_TRUE(srv->WaitFor([](const ServeCounts& c) { return c.open == 0; }));
  const size_t threads = testing::ThreadCount();
  constexpr size_t kEach = 150;
  constexpr size_t kReaders = 50;  // of a MiB each, more than the sockets hold
  std::vector<std::unique_ptr<RawConn>> heads, bodies, parked;
  std::vector<std::unique_ptr<NarrowConn>> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<NarrowConn>(srv->port()));
    ASSERT_TRUE(readers.back()->connected());
    readers.back()->Send(Req("GET", "/api/mib", host()));
  }
  for (size_t i = 0; i < kEach; ++i) {
    heads.push_back(std::make_unique<RawConn>(srv->port()));
    heads.back()->Send("GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
    bodies.push_back(std::make_unique<RawConn>(srv->port()));
    bodies.back()->Send(Req("POST", "/api/echo", host(), "Content-Length: 1000\r\n") + "{");
    parked.push_back(std::make_unique<RawConn>(srv->port()));
    parked.back()->Send(Req("GET", "/api/park", host()));
  }
  ASSERT_TRUE(srv->WaitFor([&](const ServeCounts& c) { return c.suspended == kEach; }));
  RawConn probe(srv->port());
  probe.Send(Req("GET", "/api/health", host()));
  auto r = probe.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  EXPECT_EQ(open(), 3 * kEach + kReaders + 1);
  // Threads come and go with the load (one held up for a moment gets its
  // set another), but they are not the clients'.
  EXPECT_LT(testing::ThreadCount(), threads + open() / 4) << "waiting clients hold threads";
  park->wake.request_stop();
  for (auto& c : parked) {
    auto woken = c->Read();
    ASSERT_TRUE(woken);
    EXPECT_EQ(Json::parse(woken->body)["data"], "woken");
  }
}

// A body that stops coming is refused in the shape of its route's API once
// nothing has come for the body limit, and its connection closed.
TEST_F(Limits, BodyThatStopsIs408InItsRoutesShape) {
  const std::string msg = "请求体 10 秒内没有新的数据";
  struct Case {
    const char* target;
    std::string contentType;
    std::string body;
  };
  for (const Case& k : {Case{"/api/echo", "application/json; charset=utf-8",
                             fmt::format("{{\"code\":408,\"msg\":\"{}\"}}\n", msg)},
                        Case{"/api/agent/v1/echo", "application/json; charset=utf-8",
                             fmt::format("{{\"code\":408,\"msg\":\"{}\"}}\n", msg)},
                        Case{"/nowhere", "text/plain; charset=utf-8", msg + "\n"}}) {
    SCOPED_TRACE(k.target);
    RawConn c(srv->port());
    // Far more than the rate asks for the time it stands: only the pause
    // counts.
    c.Send(Req("POST", k.target, host(), "Content-Length: 100000\r\n") + std::string(8192, 'x'));
    clock.Advance(std::chrono::seconds(9));
    EXPECT_FALSE(c.ReadableWithin(std::chrono::milliseconds(100))) << "refused before its limit";
    ASSERT_TRUE(advanceUntilReadable(c, std::chrono::seconds(1))) << "a stopped body is waited for";
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(r->header("content-type"), k.contentType);
    EXPECT_EQ(r->body, k.body);
    EXPECT_TRUE(c.ClosedByServer());
  }
}

// A body that never pauses for long but comes slower than the stated rate
// is refused too; one that keeps the rate is taken whole however long it
// takes.
TEST_F(Limits, BodySlowerThanTheRateIs408AndOneAtTheRateIsTaken) {
  RawConn slow(srv->port());
  slow.Send(Req("POST", "/api/agent/v1/echo", host(), "Content-Length: 100000\r\n"));
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    slow.Send(std::string(100, 'x'));
    clock.Advance(std::chrono::seconds(5));
    refused = slow.ReadableWithin(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(refused) << "a body at 20 bytes a second is waited for";
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_EQ(Json::parse(r->body),
            Json({{"code", 408}, {"msg", "请求体到达过慢（每秒不足 1 KiB）"}}));
  EXPECT_TRUE(slow.ClosedByServer());

  RawConn steady(srv->port());
  constexpr size_t kPiece = 2048;
  constexpr int kPieces = 60;
  steady.Send(
      Req("POST", "/api/echo", host(), fmt::format("Content-Length: {}\r\n", kPiece * kPieces)));
  for (int i = 0; i < kPieces; ++i) {
    steady.Send(std::string(kPiece, 'y'));
    ASSERT_TRUE(steady.SentDelivered());
    clock.Advance(std::chrono::seconds(1));
  }
  auto taken = steady.Read();
  ASSERT_TRUE(taken) << "a body at 2 KiB a second was cut off";
  EXPECT_EQ(taken->status, 200);
  EXPECT_EQ(Json::parse(taken->body)["data"]["size"], kPiece * kPieces);
}

// A reply nobody reads is dropped after the send limit; one read slowly
// but steadily goes out whole however long it takes, and the next request
// on its connection is answered: the idle limit counts from when the reply
// has left, not from when it was handed to the socket.
TEST_F(Limits, ReplyNobodyReadsIsDroppedAndASlowReaderIsServed) {
  NarrowConn stopped(srv->port());
  ASSERT_TRUE(stopped.connected());
  stopped.Send(Req("GET", "/api/big", host()));
  ASSERT_TRUE(srv->WaitFor([](const ServeCounts& c) { return c.open == 1; }));
  ASSERT_TRUE(advanceUntilFewer(1, std::chrono::seconds(31)))
      << "a reply nobody reads holds its connection";
  std::string got;
  while (stopped.ReadSome(got) > 0) {
  }
  EXPECT_LT(got.size(), kBig) << "the dropped reply went out whole";

  NarrowConn reader(srv->port());
  ASSERT_TRUE(reader.connected());
  reader.Send(Req("GET", "/api/big", host()));
  std::string reply;
  std::optional<size_t> length;
  int steps = 0;
  while (!length || reply.size() < reply.find("\r\n\r\n") + 4 + *length) {
    ASSERT_GT(reader.ReadSome(reply), 0) << "the reply stopped after " << reply.size() << " bytes";
    length = bodyLength(reply);
    // Ten seconds between reads: a third of the send limit, and the whole
    // read takes many times the idle limit.
    clock.Advance(std::chrono::seconds(10));
    ++steps;
  }
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, kBig);
  EXPECT_TRUE(reply.substr(reply.find("\r\n\r\n") + 4) == bigBody());
  EXPECT_GT(steps * 10, 150) << "the reply was read too quickly to show the limits";
  reader.Send(Req("GET", "/api/health", host()));
  std::string next;
  while (next.find("{\"code\":0,\"msg\":\"ok\"}\n") == std::string::npos) {
    ASSERT_GT(reader.ReadSome(next), 0) << "the next request after a slow read was lost";
  }
  EXPECT_NE(next.find("Keep-Alive: timeout=75,"), std::string::npos) << next;
}

// A request suspended by its handler resumes when its signal comes or its
// deadline passes, and the connection goes on with the request behind it.
TEST_F(Limits, SuspendedRequestsResumeOnTheirSignalOrDeadline) {
  RawConn byDeadline(srv->port());
  byDeadline.Send(Req("GET", "/api/park?rounds=3", host()) + Req("GET", "/api/health", host()));
  ASSERT_TRUE(srv->WaitFor([](const ServeCounts& c) { return c.suspended == 1; }));
  for (uint64_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(srv->WaitFor(
        [&](const ServeCounts& c) { return c.suspensions == round && c.suspended == 1; }));
    EXPECT_FALSE(byDeadline.ReadableWithin(std::chrono::milliseconds(50)));
    clock.Advance(std::chrono::seconds(60));
  }
  auto timedOut = byDeadline.Read();
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(Json::parse(timedOut->body)["data"], "timeout");
  EXPECT_EQ(park->resumed, 3) << "a suspension again after resuming";
  auto behind = byDeadline.Read();
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->body, "{\"code\":0,\"msg\":\"ok\"}\n");

  RawConn bySignal(srv->port());
  bySignal.Send(Req("GET", "/api/park", host()));
  ASSERT_TRUE(srv->WaitFor([](const ServeCounts& c) { return c.suspended == 1; }));
  park->wake.request_stop();
  auto woken = bySignal.Read();
  ASSERT_TRUE(woken);
  EXPECT_EQ(Json::parse(woken->body)["data"], "woken");
  // A signal that has come already resumes the next suspension at once.
  bySignal.Send(Req("GET", "/api/park", host()));
  auto again = bySignal.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(Json::parse(again->body)["data"], "woken");
  EXPECT_EQ(park->resumed, 5);
}

TEST_F(Limits, SuspendedRequestWhoseClientGoesNeverResumes) {
  {
    RawConn c(srv->port());
    c.Send(Req("GET", "/api/park", host()));
    ASSERT_TRUE(srv->WaitFor([](const ServeCounts& c) { return c.suspended == 1; }));
  }
  ASSERT_TRUE(srv->WaitFor([](const ServeCounts& c) { return c.suspended == 0 && c.open == 0; }))
      << "a suspended request outlives its client";
  park->wake.request_stop();
  clock.Advance(std::chrono::minutes(5));
  RawConn probe(srv->port());
  probe.Send(Req("GET", "/api/health", host()));
  ASSERT_TRUE(probe.Read());
  EXPECT_EQ(park->resumed, 0);
}

// Outside a server, a handler that suspends waits on its own thread, and
// one that suspends again after resuming does not wait deeper down the
// stack each time.
TEST(SuspendOutsideAServer, WaitsOnTheThreadAndResumesInALoop) {
  auto park = std::make_shared<Park>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  park->clock = &clock;
  Request r;
  Response w;
  // Each sleep of the four, once the one before it has been resumed.
  std::jthread time([&] {
    for (int i = 0; i < 4; ++i) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (park->resumed < i && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      qo::testing::AdvanceWhenAsleep(clock, 1, std::chrono::seconds(60));
    }
  });
  parkUntil(park, r, w, 4);
  EXPECT_EQ(park->resumed, 4);
  EXPECT_EQ(Json::parse(w.body)["data"], "timeout");
}

// Connection tokens are a comma-separated list in any case, over one
// header or several: HTTP/1.1 closes on "close", HTTP/1.0 keeps the
// connection only on "keep-alive" and says so.
TEST_F(Limits, ConnectionTokensDecideWhetherTheConnectionGoesOn) {
  struct Case {
    const char* version;
    const char* headers;
    bool kept;
  };
  for (const Case& k : {
           Case{"HTTP/1.1", "", true},
           Case{"HTTP/1.1", "Connection: Close\r\n", false},
           Case{"HTTP/1.1", "Connection: keep-alive, close\r\n", false},
           Case{"HTTP/1.1", "Connection: foo\r\nConnection: CLOSE\r\n", false},
           Case{"HTTP/1.1", "Connection: upgrade, keep-alive\r\n", true},
           Case{"HTTP/1.1", "Connection: closed\r\n", true},
           Case{"HTTP/1.0", "", false},
           Case{"HTTP/1.0", "Connection: keep-alive\r\n", true},
           Case{"HTTP/1.0", "Connection: TE, Keep-Alive\r\n", true},
           Case{"HTTP/1.0", "Connection: keep-alive, close\r\n", false},
       }) {
    SCOPED_TRACE(std::string(k.version) + " " + k.headers);
    RawConn c(srv->port());
    const std::string request =
        fmt::format("GET /api/health {}\r\nHost: {}\r\n{}\r\n", k.version, host(), k.headers);
    c.Send(request);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->closed, !k.kept) << "the reply says what the server does";
    if (!k.kept) {
      EXPECT_TRUE(c.ClosedByServer());
      continue;
    }
    if (std::string_view(k.version) == "HTTP/1.0") {
      EXPECT_EQ(r->header("connection"), "keep-alive");
    }
    c.Send(request);
    auto next = c.Read();
    ASSERT_TRUE(next) << "a kept connection was closed";
    EXPECT_EQ(next->status, 200);
  }
}

// Empty lines before a request line are skipped, at the start of a
// connection and between requests (a client that ends a body with one more
// line); only their number is bounded, by the head limit.
TEST_F(Limits, EmptyLinesBeforeARequestAreSkipped) {
  RawConn c(srv->port());
  c.Send("\r\n\r\n" + Req("GET", "/api/health", host()));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  c.Send(Req("POST", "/api/echo", host(), "", "{}") + "\r\n" + Req("GET", "/api/health", host()));
  auto echoed = c.Read();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(Json::parse(echoed->body)["data"]["size"], 2);
  auto second = c.Read();
  ASSERT_TRUE(second) << "the request after an empty line was lost";
  EXPECT_EQ(second->status, 200);
  EXPECT_FALSE(second->closed);

  RawConn flood(srv->port());
  std::string lines;
  while (lines.size() <= kMaxHeaderBytes) lines += "\r\n";
  flood.Send(lines);
  auto r = flood.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(flood.ClosedByServer());
}

}  // namespace
}  // namespace qo::http
