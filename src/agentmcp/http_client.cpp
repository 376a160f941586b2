// The HTTP/1.1 client of the bridge: plain sockets to the desktop program on
// this machine, one kept connection per address reused from call to call, a
// deadline over the whole exchange on the client's clock, held by poll (no
// thread per call), the caller's stop shutting the socket (so the server sees
// the client go), and the body read in large pieces straight into the reply,
// capped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "agentmcp/internal.h"
#include "base/text.h"

namespace qo::agentmcp {

namespace {

using Clock = base::Clock;
using TimePoint = Clock::mono_point;

constexpr size_t kReadPiece = 256 << 10;
// How long a kept connection is trusted when the server names no limit.
constexpr std::chrono::seconds kDefaultKeep{4};
constexpr size_t kMaxIdle = 4;
// A body up to this size goes out in one piece with the head.
constexpr size_t kBodyInHead = 64 << 10;
// poll cannot hear another clock move, so on any clock but the system's it
// looks at the clock again at least this often (real time): a test's clock
// moved past a deadline is seen that soon. On the system clock poll's own
// timeout is the deadline, and a long wait sleeps through.
constexpr int kLookAgainMs = 100;

struct Conn {
  int fd = -1;
  std::string addr;  // host:port as written in the URL
  TimePoint idleSince{};
  TimePoint::duration keepFor = kDefaultKeep;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The part of the exchange that failed, for the messages and the fault.
enum class Step { kNone, kConnect, kWrite, kRead, kTimeout, kCanceled, kBadReply };

struct Exchange {
  Step failed = Step::kNone;
  bool wrote = false;   // the whole request went out
  bool gotAny = false;  // a byte of the reply came
  std::string detail;
};

// The deadline of one exchange, on the client's clock.
struct Deadline {
  const Clock& clock;
  TimePoint at;
  // Milliseconds for the next poll; 0 once the deadline has passed.
  int remaining() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - clock.Monotonic());
    if (left.count() <= 0) return 0;
    const int64_t cap = &clock == &base::SystemClock() ? INT32_MAX : kLookAgainMs;
    return static_cast<int>(std::min<int64_t>(left.count() + 1, cap));
  }
};

// Waits until fd is ready for events, the deadline or the stop (which shuts
// the socket, so poll returns). False with the step that ended it.
bool waitFor(int fd, short events, const Deadline& deadline, const std::stop_token& stop,
             Exchange& ex) {
  for (;;) {
    if (stop.stop_requested()) {
      ex.failed = Step::kCanceled;
      return false;
    }
    int left = deadline.remaining();
    if (left == 0) {
      ex.failed = Step::kTimeout;
      return false;
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ex.failed = Step::kRead;
      ex.detail = std::strerror(errno);
      return false;
    }
    if (n == 0) continue;  // the deadline check above decides
    if (stop.stop_requested()) {
      ex.failed = Step::kCanceled;
      return false;
    }
    return true;
  }
}

// host:port as written ("127.0.0.1:8080", "[::1]:80", "localhost").
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return false;
    host = addr.substr(1, close - 1);
    port = close + 1 < addr.size() && addr[close + 1] == ':' ? addr.substr(close + 2) : "80";
  } else {
    size_t colon = addr.rfind(':');
    host = colon == std::string::npos ? addr : addr.substr(0, colon);
    port = colon == std::string::npos ? "80" : addr.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

int connectTo(const std::string& addr, const Deadline& deadline, const std::stop_token& stop,
              Exchange& ex) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    ex.failed = Step::kConnect;
    ex.detail = "invalid address " + addr;
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    ex.failed = Step::kConnect;
    ex.detail = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, deadline, stop, ex)) {
        closeFd(fd);
        break;  // a deadline or a stop is not cured by the next address
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) break;
    ex.detail = std::strerror(errno);
    closeFd(fd);
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    if (ex.failed == Step::kNone) ex.failed = Step::kConnect;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Whether a kept connection is still open and quiet: the server's close (or
// anything unasked for) shows as readable.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool writeAll(int fd, std::string_view data, const Deadline& deadline, const std::stop_token& stop,
              Exchange& ex) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline, stop, ex)) return false;
      continue;
    }
    ex.failed = stop.stop_requested() ? Step::kCanceled : Step::kWrite;
    ex.detail = std::strerror(errno);
    return false;
  }
  return true;
}

// Reads what the socket has into buf (appending up to want bytes); false at
// the end of the stream or on a failure (ex says which).
bool readSome(int fd, std::string& buf, size_t want, const Deadline& deadline,
              const std::stop_token& stop, Exchange& ex) {
  for (;;) {
    ssize_t n = 0;
    // The size the callback is handed may be the grown room rather than the
    // size asked for: the read goes where the text ends now.
    const size_t have = buf.size();
    buf.resize_and_overwrite(have + want, [&](char* p, size_t) {
      n = ::recv(fd, p + have, want, 0);
      return have + static_cast<size_t>(std::clamp<ssize_t>(n, 0, want));
    });
    if (n > 0) {
      ex.gotAny = true;
      return true;
    }
    if (n == 0) {
      ex.failed = stop.stop_requested() ? Step::kCanceled : Step::kRead;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(fd, POLLIN, deadline, stop, ex)) return false;
      continue;
    }
    ex.failed = stop.stop_requested() ? Step::kCanceled : Step::kRead;
    ex.detail = std::strerror(errno);
    return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool hasToken(std::string_view value, std::string_view token) {
  for (const auto& part : base::Split(value, ",")) {
    if (iequals(base::TrimSpace(part), token)) return true;
  }
  return false;
}

struct Head {
  int status = 0;
  bool http11 = false;
  std::optional<size_t> length;
  bool chunked = false;
  bool close = false;
  std::optional<int64_t> keepSeconds;
};

// Parses the status line and the headers of head (without the blank line).
bool parseHead(std::string_view head, Head& h) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  if (!line.starts_with("HTTP/1.") || line.size() < 12) return false;
  h.http11 = line[7] == '1';
  h.close = !h.http11;
  if (std::from_chars(line.data() + 9, line.data() + 12, h.status).ec != std::errc()) return false;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, colon));
    std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc())
        return false;
      h.length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      h.chunked = hasToken(value, "chunked");
    } else if (iequals(name, "Connection")) {
      if (hasToken(value, "close")) h.close = true;
      if (hasToken(value, "keep-alive")) h.close = false;
    } else if (iequals(name, "Keep-Alive")) {
      for (const auto& piece : base::Split(value, ",")) {
        std::string_view part = base::TrimSpace(piece);
        if (part.starts_with("timeout=")) {
          int64_t s = 0;
          auto v = part.substr(8);
          if (std::from_chars(v.data(), v.data() + v.size(), s).ec == std::errc())
            h.keepSeconds = s;
        }
      }
    }
  }
  return true;
}

class PooledClient : public HTTPClient {
 public:
  explicit PooledClient(const Clock& clock) : clock_(clock) {}
  ~PooledClient() override {
    for (auto& c : idle_) closeFd(c.fd);
  }

  HTTPResponse Do(const HTTPRequest& req, std::stop_token stop) override {
    HTTPResponse out;
    auto url = splitURL(req.url);
    if (!url || url->scheme != "http") {
      out.fault = Fault::kConnect;
      out.error = fmt::format("{} {}: unsupported URL", req.method, req.url);
      return out;
    }
    if (stop.stop_requested()) {
      out.fault = Fault::kCanceled;
      out.error = fmt::format("{} {}: canceled", req.method, req.url);
      return out;
    }
    const Deadline deadline{clock_, clock_.Monotonic() + req.timeout};
    // A large body goes out after the head from where it is, not copied.
    const bool apart = req.body.size() > kBodyInHead;
    const std::string wire = requestText(req, *url, !apart);
    const std::string_view body = apart ? std::string_view(req.body) : std::string_view();

    // A kept connection the server closed in the meantime is replaced once.
    // A request that did not go out whole is sent again; one that did may
    // have been taken by the server, and goes again only when it changes
    // nothing (GET) and the caller allows it.
    int sent = 0;
    for (int attempt = 0;; ++attempt) {
      Conn conn = take(url->host);
      const bool reused = conn.fd >= 0;
      Exchange ex;
      if (!reused) conn.fd = connectTo(url->host, deadline, stop, ex);
      if (conn.fd >= 0) {
        conn.addr = url->host;
        const int fd = conn.fd;
        std::stop_callback onStop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
        out = HTTPResponse{};
        bool keep = exchange(fd, wire, body, req, deadline, stop, ex, out, conn);
        if (ex.wrote) ++sent;
        if (keep && ex.failed == Step::kNone) {
          give(std::move(conn));
        } else {
          closeFd(conn.fd);
        }
      }
      out.sent = sent;
      if (ex.failed == Step::kNone) return out;
      const bool unanswered = reused && !ex.gotAny &&
                              (ex.failed == Step::kWrite ||
                               (ex.failed == Step::kRead && req.method == "GET" && req.mayResend));
      if (unanswered && attempt == 0) continue;
      return failure(req, ex, out);
    }
  }

 private:
  static std::string requestText(const HTTPRequest& req, const URLParts& url, bool withBody) {
    std::string s;
    s.reserve(256 + (withBody ? req.body.size() : 0));
    s += req.method;
    s += ' ';
    s += url.target;
    s += " HTTP/1.1\r\nHost: ";
    s += url.host;
    s += "\r\n";
    for (const auto& [k, v] : req.headers) {
      s += k;
      s += ": ";
      s += v;
      s += "\r\n";
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
      s += "Content-Length: ";
      s += std::to_string(req.body.size());
      s += "\r\n";
    }
    s += "\r\n";
    if (withBody) s += req.body;
    return s;
  }

  // One request and its reply on fd. True when the connection may be kept.
  static bool exchange(int fd, const std::string& wire, std::string_view body,
                       const HTTPRequest& req, const Deadline& deadline,
                       const std::stop_token& stop, Exchange& ex, HTTPResponse& out, Conn& conn) {
    if (!writeAll(fd, wire, deadline, stop, ex)) return false;
    if (!body.empty() && !writeAll(fd, body, deadline, stop, ex)) return false;
    ex.wrote = true;
    std::string buf;
    Head h;
    size_t bodyAt = 0;
    for (;;) {  // the head, skipping interim (1xx) replies
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(fd, buf, kReadPiece, deadline, stop, ex)) return false;
      }
      h = Head{};
      if (!parseHead(std::string_view(buf).substr(0, end), h)) {
        ex.failed = Step::kBadReply;
        ex.detail = "malformed HTTP reply";
        return false;
      }
      if (h.status >= 100 && h.status < 200) {
        buf.erase(0, end + 4);
        continue;
      }
      bodyAt = end + 4;
      break;
    }
    out.status = h.status;
    if (h.keepSeconds) {
      conn.keepFor = std::chrono::seconds(std::max<int64_t>(*h.keepSeconds - 1, 0));
    }
    const bool noBody = req.method == "HEAD" || h.status == 204 || h.status == 304;
    if (noBody) return !h.close;
    if (h.chunked) return readChunked(fd, buf, bodyAt, req, deadline, stop, ex, out) && !h.close;
    if (h.length) {
      const size_t want = *h.length;
      const size_t keep = std::min(want, req.maxBody);
      std::string& body = out.body;
      body.reserve(keep);
      body.append(buf, bodyAt, std::min(buf.size() - bodyAt, keep));
      size_t got = buf.size() - bodyAt;
      buf.clear();
      buf.shrink_to_fit();
      while (got < want) {
        if (body.size() >= keep) {
          out.truncated = true;
          return false;  // the rest is not read: the connection goes
        }
        const size_t before = body.size();
        if (!readSome(fd, body, std::min(kReadPiece, keep - before), deadline, stop, ex)) {
          return false;
        }
        got += body.size() - before;
      }
      if (want > req.maxBody) {
        out.truncated = true;
        return false;
      }
      return !h.close;
    }
    // Neither length nor chunks: the body runs to the end of the stream.
    out.body.assign(buf, bodyAt);
    for (;;) {
      if (out.body.size() > req.maxBody) {
        out.body.resize(req.maxBody);
        out.truncated = true;
        return false;
      }
      if (!readSome(fd, out.body, kReadPiece, deadline, stop, ex)) {
        if (ex.failed == Step::kRead && ex.detail.empty()) ex.failed = Step::kNone;  // the end
        return false;
      }
    }
  }

  static bool readChunked(int fd, std::string& buf, size_t at, const HTTPRequest& req,
                          const Deadline& deadline, const std::stop_token& stop, Exchange& ex,
                          HTTPResponse& out) {
    auto need = [&](size_t n) {
      while (buf.size() < at + n) {
        if (!readSome(fd, buf, kReadPiece, deadline, stop, ex)) return false;
      }
      return true;
    };
    auto line = [&](std::string_view& text) {
      size_t eol;
      while ((eol = buf.find("\r\n", at)) == std::string::npos) {
        if (!readSome(fd, buf, kReadPiece, deadline, stop, ex)) return false;
      }
      text = std::string_view(buf).substr(at, eol - at);
      at = eol + 2;
      return true;
    };
    for (;;) {
      std::string_view sizeLine;
      if (!line(sizeLine)) return false;
      size_t n = 0;
      auto hex = sizeLine.substr(0, sizeLine.find(';'));
      hex = base::TrimSpace(hex);
      if (std::from_chars(hex.data(), hex.data() + hex.size(), n, 16).ec != std::errc()) {
        ex.failed = Step::kBadReply;
        ex.detail = "malformed chunk";
        return false;
      }
      if (n == 0) {
        for (;;) {  // trailers up to the blank line
          std::string_view trailer;
          if (!line(trailer)) return false;
          if (trailer.empty()) return true;
        }
      }
      if (!need(n + 2)) return false;
      const size_t room = req.maxBody - out.body.size();
      out.body.append(buf, at, std::min(n, room));
      if (n > room) {
        out.truncated = true;
        return false;
      }
      at += n + 2;
      if (at > kReadPiece) {
        buf.erase(0, at);
        at = 0;
      }
    }
  }

  static HTTPResponse failure(const HTTPRequest& req, const Exchange& ex, HTTPResponse out) {
    if (out.truncated) return out;  // the cap: the caller reports it
    std::string what;
    switch (ex.failed) {
      case Step::kConnect:
        out.fault = Fault::kConnect;
        what = "connection refused or unreachable";
        break;
      case Step::kTimeout:
        out.fault = Fault::kTimeout;
        what = ex.gotAny ? "timed out reading the reply" : "timed out";
        break;
      case Step::kCanceled:
        out.fault = Fault::kCanceled;
        what = "canceled";
        break;
      case Step::kWrite:
        out.fault = Fault::kLost;
        what = "connection closed while the request was sent";
        break;
      default:
        out.fault = Fault::kLost;
        what = ex.failed == Step::kBadReply ? ex.detail
                                            : "connection closed before the reply was read";
        break;
    }
    if (!ex.detail.empty() && ex.failed != Step::kBadReply) what += " (" + ex.detail + ")";
    out.error = fmt::format("{} {}: {}", req.method, req.url, what);
    // A status counts only with the whole reply; a cut one keeps it with the
    // bytes read, so the caller can say the reading failed.
    if (out.fault != Fault::kLost) out.status = 0;
    return out;
  }

  Conn take(const std::string& addr) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Monotonic();
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].addr != addr) continue;
      Conn c = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      if (now - c.idleSince < c.keepFor && stillOpen(c.fd)) return c;
      closeFd(c.fd);
    }
    return Conn{};
  }

  void give(Conn c) {
    c.idleSince = clock_.Monotonic();
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdle) {
      closeFd(idle_.front().fd);
      idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(c));
  }

  const Clock& clock_;
  std::mutex mu_;
  std::vector<Conn> idle_;
};

}  // namespace

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  static const std::shared_ptr<HTTPClient> client =
      std::make_shared<PooledClient>(base::SystemClock());
  return client;
}

std::shared_ptr<HTTPClient> NewHTTPClient(const base::Clock& clock) {
  return std::make_shared<PooledClient>(clock);
}

}  // namespace qo::agentmcp
