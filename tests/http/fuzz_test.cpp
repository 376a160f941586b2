// Hostile and mangled requests against a real server: whatever arrives, the
// server answers with a well-formed refusal or closes, never crashes nor
// hangs, and goes on serving good requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "controller/internal.h"
#include "testing/live_server.h"
#include "testing/raw_http.h"

namespace qo::http {
namespace {

using testing::LiveServer;
using testing::RawConn;
using testing::Req;

ServeOptions fuzzRoutes() {
  using namespace controller;
  ServeOptions o;
  o.routes = {
      {"GET", "/api/health", [](const Request& r, Response& w) { cHealth{}.Index(r, w); }},
      {"POST", "/api/echo",
       [](const Request& r, Response& w) {
         ok(w, Table{{"body", readBody(r)}, {"x", queryString(r, "x")}});
       }},
  };
  o.fallback = StaticFiles(embed::FileSet{});
  o.refuse = controller::Refused;
  o.maxBody = 4096;
  return o;
}

// What one connection got for the bytes sent on it: the status of each
// reply that arrived whole, and whether the server ended the connection
// (rather than the wait for it running out).
struct Outcome {
  std::vector<int> statuses;
  bool malformed = false;  // bytes that are no HTTP reply
  bool ended = false;
};

// Sends bytes, shuts the sending side and reads until the server closes.
Outcome exchange(int port, std::string_view bytes) {
  Outcome out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // A server that refuses early may close while this is still sending.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) break;  // the server hangs on to it
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.ended = true;  // closed, or reset after its reply
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Each reply: a status line, headers, and a body of Content-Length bytes
  // (the routes here send no other framing).
  std::string_view rest = got;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos || !rest.starts_with("HTTP/1.1 ") || rest.size() < 12) {
      out.malformed = true;
      break;
    }
    const std::string_view head = rest.substr(0, end + 2);
    const std::string code(head.substr(9, 3));
    if (code.find_first_not_of("0123456789") != std::string::npos) {
      out.malformed = true;
      break;
    }
    out.statuses.push_back(std::stoi(code));
    size_t length = 0;
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      const size_t eol = head.find("\r\n", at);
      const std::string_view line = head.substr(at, eol - at);
      std::string name(line.substr(0, line.find(':')));
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length") {
        length = std::strtoul(std::string(line.substr(line.find(':') + 1)).c_str(), nullptr, 10);
      }
      at = eol + 2;
    }
    const bool head100 = out.statuses.back() == 100;
    rest.remove_prefix(end + 4);
    // A HEAD reply announces a body it does not send.
    if (head100 || rest.empty() || rest.starts_with("HTTP/1.1 ")) continue;
    if (rest.size() < length) {
      out.malformed = true;
      break;
    }
    rest.remove_prefix(length);
  }
  return out;
}

class Fuzz : public ::testing::Test {
 protected:
  void SetUp() override { srv = std::make_unique<LiveServer>(fuzzRoutes()); }
  std::string host() const { return srv->Host(); }

  // A good request on a fresh connection is answered exactly.
  void expectServing() const {
    RawConn c(srv->port());
    c.Send(Req("GET", "/api/health", srv->Host()));
    auto r = c.Read();
    ASSERT_TRUE(r) << "the server no longer answers";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  }

  std::unique_ptr<LiveServer> srv;
};

TEST_F(Fuzz, HostileRequestsAreRefusedOrClosed) {
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // the first reply's; 0: the connection closes without one
  };
  const std::vector<Case> cases = {
      {"Nothing", "", 0},
      {"EmptyLinesAlone", "\r\n\r\n", 0},
      {"EmptyLinesBeforeARequest", "\r\n\r\n" + Req("GET", "/api/health", host()), 200},
      {"MethodAlone", "GET\r\n\r\n", 400},
      {"NoLineEnd", "GET /api/health HTTP/1.1", 400},
      {"BareLineFeeds", "GET /api/health HTTP/1.1\n" + h + "\n", 400},
      {"UnknownMethod", "BREW /api/health HTTP/1.1\r\n" + h + "\r\n", 400},
      {"LowerCaseMethod", "get /api/health HTTP/1.1\r\n" + h + "\r\n", 400},
      {"OtherVersion", "GET /api/health HTTP/2.0\r\n" + h + "\r\n", 400},
      {"NoVersion", "GET /api/health\r\n" + h + "\r\n", 400},
      {"FourWords", "GET /api/health HTTP/1.1 more\r\n" + h + "\r\n", 400},
      {"NulInRequestLine", std::string("GET /\0 HTTP/1.1\r\n", 17) + h + "\r\n", 404},
      {"TargetPastItsLimit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + h + "\r\n", 414},
      {"HeaderLinePastItsLimit",
       "GET /api/health HTTP/1.1\r\n" + h + "X-Long: " + std::string(9000, 'a') + "\r\n\r\n", 400},
      {"HeadPastItsLimit",
       "GET /api/health HTTP/1.1\r\n" + h + "X-Long: " + std::string(70'000, 'a') + "\r\n\r\n",
       431},
      {"HeadCutShort", "GET /api/health HTTP/1.1\r\n" + h, 400},
      {"LengthNotANumber", "POST /api/echo HTTP/1.1\r\n" + h + "Content-Length: 1x\r\n\r\nab", 400},
      {"LengthNegative", "POST /api/echo HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"LengthPastAnyNumber",
       "POST /api/echo HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"BodyCutShort", "POST /api/echo HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\nabc", 400},
      {"ChunkSizeNotHex",
       "POST /api/echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"ChunkPastTheLimit",
       "POST /api/echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nfffff\r\n", 413},
      {"ChunksCutShort",
       "POST /api/echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", 400},
      {"ChunkExtensionPastItsLimit",
       "POST /api/echo HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n1;" +
           std::string(5000, 'e') + "\r\n",
       400},
      {"OtherCoding", "POST /api/echo HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"RangeBackwards", "GET /api/health HTTP/1.1\r\n" + h + "Range: bytes=5-1\r\n\r\n", 416},
      {"RangeOfNoUnit", "GET /api/health HTTP/1.1\r\n" + h + "Range: lines=1-2\r\n\r\n", 416},
      {"RangePastAnyNumber",
       "GET /api/health HTTP/1.1\r\n" + h + "Range: bytes=1-99999999999999999999999\r\n\r\n", 416},
      {"NoHost", "GET /api/health HTTP/1.1\r\n\r\n", 200},  // the API's own 403 envelope
      {"BadEscape", "GET /%zz%4 HTTP/1.1\r\n" + h + "\r\n", 404},
      {"EscapedTraversal", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + h + "\r\n", 404},
      {"HeaderWithoutColonIsSkipped", "GET /api/health HTTP/1.1\r\n" + h + "garbage\r\n\r\n", 200},
      {"GarbageAfterAGoodRequest", Req("GET", "/api/health", host()) + "\x01\x02\xff\r\n\r\n", 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome o = exchange(srv->port(), k.bytes);
    EXPECT_TRUE(o.ended) << "the connection was held open";
    EXPECT_FALSE(o.malformed);
    if (k.status == 0) {
      EXPECT_TRUE(o.statuses.empty());
    } else {
      ASSERT_FALSE(o.statuses.empty());
      EXPECT_EQ(o.statuses.front(), k.status);
    }
    expectServing();
  }
}

// Valid requests, mangled at random (a seeded generator: a failure names its
// case and comes back): every reply is a well-formed one that refuses or
// serves the request, no handler fails, and the server goes on.
TEST_F(Fuzz, MangledRequestsNeverBreakTheServer) {
  const std::vector<std::string> seeds = {
      Req("GET", "/api/health", host()),
      Req("HEAD", "/api/health", host()),
      Req("POST", "/api/echo?x=1", host(), "", "{\"a\":1}"),
      Req("POST", "/api/echo", host(), "Transfer-Encoding: chunked\r\n") +
          "3\r\nabc\r\n2;e=1\r\nde\r\n0\r\nT: 1\r\n\r\n",
      Req("GET", "/index.html", host(), "Range: bytes=0-1\r\nExpect: 100-continue\r\n"),
      Req("POST", "/api/echo", host(), "Expect: 100-continue\r\n", "xy") +
          Req("GET", "/api/health", host(), "Connection: close\r\n"),
  };
  // Bytes that matter to the grammar come up more often than others.
  const std::string alphabet =
      std::string("\r\n:; -0123456789abcdefABCDEF%?/\t\x7f\xff") + std::string(1, '\0');
  std::mt19937 rng(20240613);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  constexpr int kCases = 3000;
  for (int i = 0; i < kCases; ++i) {
    std::string req = seeds[pick(seeds.size())];
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits && !req.empty(); ++e) {
      const size_t at = pick(req.size());
      switch (pick(6)) {
        case 0:  // replace a byte
          req[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:  // insert bytes
          req.insert(at, std::string(1 + pick(3), alphabet[pick(alphabet.size())]));
          break;
        case 2:  // drop bytes
          req.erase(at, 1 + pick(8));
          break;
        case 3:  // repeat a stretch
          req.insert(at, req.substr(at, 1 + pick(32)));
          break;
        case 4:  // cut it short
          req.resize(at);
          break;
        default:  // a random byte anywhere
          req[at] = static_cast<char>(pick(256));
          break;
      }
    }
    SCOPED_TRACE("case " + std::to_string(i) + ": " + ::testing::PrintToString(req));
    const Outcome o = exchange(srv->port(), req);
    ASSERT_TRUE(o.ended) << "the connection was held open";
    ASSERT_FALSE(o.malformed);
    for (int status : o.statuses) {
      EXPECT_TRUE((status >= 100 && status < 500) || status == 501) << status;
    }
    if (i % 500 == 499) {
      ASSERT_NO_FATAL_FAILURE(expectServing());
    }
  }
  expectServing();
}

}  // namespace
}  // namespace qo::http
