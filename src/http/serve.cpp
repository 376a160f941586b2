// The HTTP layer: we accept and run the connections (package-internal
// conn.h: idle ones wait in epoll sets, one a core, the thread woken for a
// request serves it, the time limits run on an injectable clock), read the
// request heads and take their bodies under limits, dispatch the routes,
// write the replies, keep the same-origin guard and shut down gracefully.
// cpp-httplib lends only its request and reply types, which the handlers take.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "http/conn.h"
#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kForeignHost = "拒绝访问：请求的主机名不是本机服务地址";
constexpr std::string_view kForeignOrigin = "拒绝访问：请求来源不是本机页面";

// Thousands of keep-alive connections need as many descriptors: the soft
// limit goes up to the hard one, once per process.
void raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

std::string headLimitText(size_t limit) {
  if (limit >= 1024 && limit % 1024 == 0) return fmt::format("{} KiB", limit / 1024);
  return fmt::format("{} 字节", limit);
}

void plainText(Response& w, int status, std::string_view text) {
  w.status = status;
  setHeader(w, "Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(text) + "\n";
}

// ---------------------------------------------------------------- dispatch

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ServerState {
  Hub* hub = nullptr;
  std::unordered_map<std::string, Handler> routes;  // "GET /api/health"
  Handler fallback;
  Refusal refuse;
  size_t maxBody = kDefaultMaxBody;
  size_t maxHeader = kMaxHeaderBytes;
  std::chrono::milliseconds headerTimeout = kReadHeaderTimeout;
  std::chrono::seconds idleTimeout{5};
  std::atomic<int> port{0};

  // A browser page of another site must not drive the API, and a rebound
  // DNS name must not read it: only this server's own names are served.
  bool hostAllowed(const Request& r) const {
    const std::string host = lowerASCII(r.get_header_value("Host"));
    const std::string suffix = fmt::format(":{}", port.load());
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }
  bool originAllowed(const Request& r) const {
    if (!r.has_header("Origin")) return true;
    const std::string origin = lowerASCII(r.get_header_value("Origin"));
    const std::string suffix = fmt::format(":{}", port.load());
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }

  const Handler* route(const Request& r) const {
    std::string key = r.method == "HEAD" ? std::string("GET") : r.method;
    key += ' ';
    key += r.path;
    auto it = routes.find(key);
    return it == routes.end() ? nullptr : &it->second;
  }

  // A refusal before the handler, in the reply shape of the API it names.
  void Refuse(const Request& r, Response& w, int code, std::string_view reason) const {
    refuse(r, w, code, reason, route(r) != nullptr);
    w.status = code;
  }

  void Dispatch(const Framing& framing, const Request& r, Response& w) const {
    if (framing.status != 0) return Refuse(r, w, framing.status, framing.message);
    if (!hostAllowed(r)) return refuse(r, w, 403, kForeignHost, route(r) != nullptr);
    if (!originAllowed(r)) return refuse(r, w, 403, kForeignOrigin, route(r) != nullptr);
    if (const Handler* h = route(r)) return (*h)(r, w);
    if (fallback) return fallback(r, w);
    notFound(w);
  }

  // Runs the request's handler; one that throws is answered with 500.
  void Handle(const Framing& framing, const Request& r, Response& w) const {
    try {
      Dispatch(framing, r, w);
    } catch (const std::exception& e) {
      fault(r, w, e.what());
    } catch (...) {
      fault(r, w, "unknown");
    }
    if (w.status == -1) w.status = 200;
  }

  static void fault(const Request& r, Response& w, std::string_view what) {
    base::Logf("[server] 请求处理异常 {} {}: {}", r.method, r.path, what);
    w.headers.clear();
    w.body.clear();
    plainText(w, 500, "Internal Server Error");
  }
};

// ClientWatch's hold on the connection of the request a thread runs.
class HubWatcher : public ConnWatcher {
 public:
  HubWatcher(Hub& hub, Conn& c) : hub_(hub), c_(c) {}
  bool Watch() override { return hub_.Watch(c_); }
  void Unwatch() override { hub_.Unwatch(c_); }

 private:
  Hub& hub_;
  Conn& c_;
};

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Writes the reply: its head and body in one call when the body is at hand,
// else the head, then what the content provider gives. HEAD gets the head
// alone. False when the connection failed.
bool writeReply(ConnStream& strm, const Request& r, Response& w, bool close, int idleSeconds) {
  thread_local std::string head;
  head.clear();
  head += "HTTP/1.1 ";
  appendNumber(head, static_cast<uint64_t>(w.status));
  head += ' ';
  head += reasonOf(w.status);
  head += "\r\n";
  bool typed = false;
  for (const auto& [k, v] : w.headers) {
    if (equalsFold(k, "Content-Length") || equalsFold(k, "Connection") ||
        equalsFold(k, "Keep-Alive") || equalsFold(k, "Transfer-Encoding")) {
      continue;
    }
    typed = typed || equalsFold(k, "Content-Type");
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  const bool provided = static_cast<bool>(w.content_provider_);
  const bool chunked = provided && (w.is_chunked_content_provider_ || w.content_length_ == 0);
  const size_t length = provided ? w.content_length_ : w.body.size();
  if (!typed && (length > 0 || provided)) head += "Content-Type: text/plain\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: ";
    appendNumber(head, length);
    head += "\r\n";
  }
  if (close) {
    head += "Connection: close\r\n";
  } else {
    head += "Keep-Alive: timeout=";
    appendNumber(head, static_cast<uint64_t>(idleSeconds));
    head += ", max=1048576\r\n";
  }
  head += "\r\n";
  const bool bodyToo = r.method != "HEAD";
  if (!provided) {
    iovec iov[2] = {{head.data(), head.size()}, {w.body.data(), w.body.size()}};
    return strm.WriteAll(iov, bodyToo && !w.body.empty() ? 2 : 1);
  }
  if (!strm.WriteAll(head)) return false;
  if (!bodyToo) return true;
  bool ok = true;
  bool done = false;
  size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    if (!ok) return false;
    if (chunked) {
      if (n == 0) return true;
      std::string size = fmt::format("{:x}\r\n", n);
      char crlf[] = "\r\n";
      iovec iov[3] = {{size.data(), size.size()}, {const_cast<char*>(d), n}, {crlf, 2}};
      ok = strm.WriteAll(iov, 3);
    } else {
      iovec iov{const_cast<char*>(d), n};
      ok = strm.WriteAll(&iov, 1);
    }
    offset += n;
    return ok;
  };
  sink.is_writable = [&] { return ok; };
  sink.done = [&] { done = true; };
  while (ok && !done && (chunked || offset < length)) {
    const size_t before = offset;
    if (!w.content_provider_(offset, chunked ? 0 : length - offset, sink)) ok = false;
    if (!done && offset == before && !chunked) ok = false;  // a provider that gives nothing
  }
  if (ok && chunked) ok = strm.WriteAll("0\r\n\r\n");
  w.content_provider_success_ = ok;
  return ok;
}

bool wantsClose(const Request& r) {
  const std::string connection = r.get_header_value("Connection");
  if (connection == "close") return true;
  return r.version == "HTTP/1.0" && connection != "Keep-Alive";
}

// Runs requests on c until it is parked, drained or closed; on the thread
// that was woken for it.
void runConn(const ServerState& st, const std::shared_ptr<Conn>& c) {
  Hub& hub = *st.hub;
  RequestScope scope(c->stop.get_token());
  HubWatcher watcher(hub, *c);
  WatcherScope watching(&watcher);
  thread_local std::string buffer;
  ConnStream strm(c->sock, buffer);
  const int idleSeconds = static_cast<int>(st.idleTimeout.count());
  for (;;) {
    Request r;
    Response w;
    std::string_view head;
    const HeadRead got = strm.ReadHead(st.maxHeader, head);
    if (got == HeadRead::kNone) return hub.Close(c);
    if (got == HeadRead::kOverflow || (got == HeadRead::kCut && c->headLate)) {
      // Cut off here, over the size limit or out of time: the refusal says
      // so, in the shape of the API its request line names.
      ParseHead(head, r, true);
      if (got == HeadRead::kOverflow) {
        st.Refuse(r, w, 431, "请求头过大（上限 " + headLimitText(st.maxHeader) + "）");
      } else {
        st.Refuse(r, w, 408,
                  fmt::format("请求头未在 {} 秒内收齐", st.headerTimeout.count() / 1000));
      }
      writeReply(strm, r, w, true, idleSeconds);
      // What the client goes on sending is dropped up to a bound, so that
      // it reads the refusal rather than a reset.
      if (got == HeadRead::kOverflow) hub.Drain(c, st.maxHeader);
      return hub.Close(c);
    }
    int bad = got == HeadRead::kCut ? 400 : ParseHead(head, r);
    if (got == HeadRead::kOk) hub.HeadersRead(*c);
    if (bad == 0 && r.has_header("Range") && !RangeWellFormed(r.get_header_value("Range"))) {
      bad = 416;
    }
    if (bad != 0) {
      // A request that cannot be served: what follows its head is not read.
      w.status = bad;
      const bool ok = writeReply(strm, r, w, true, idleSeconds);
      if (ok && !strm.Failed() && !c->stop.stop_requested()) hub.Drain(c);
      return hub.Close(c);
    }
    const Framing framing = TakeBody(strm, r, st.maxBody);
    st.Handle(framing, r, w);
    const bool close = framing.close || wantsClose(r) || hub.Stopping() ||
                       w.get_header_value("Connection") == "close";
    const bool written = writeReply(strm, r, w, close, idleSeconds);
    // A stopped request (its client gone, or dropped) leaves the
    // connection no use: its stop signal cannot be taken back.
    const bool usable = written && !strm.Failed() && !framing.broken && !c->stop.stop_requested();
    if (usable && !close) {
      if (strm.HasBuffered()) {
        hub.NextRequest(*c);
        continue;
      }
      return hub.Park(c);
    }
    if (usable && framing.unread) hub.Drain(c);
    return hub.Close(c);
  }
}

// Hands each accepted connection to the hub, on this thread, until the
// listening socket is shut down. Every connection is close-on-exec: the desktop window's web engine
// starts its helper programs with every descriptor that is not close-on-exec,
// and a connection one of them holds stays open after the hub closed it, the
// client's next request on it never read nor refused.
void acceptConnections(int fd, Hub& hub) {
  for (;;) {
    const int sock = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock >= 0) {
      int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      hub.Open(sock);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors: the connection waits in the backlog until one closes.
    if (errno == EMFILE || errno == ENFILE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return;  // shut down (EINVAL), or the socket failed
  }
}

}  // namespace

Result<void> Serve(std::stop_token stop, ServeOptions opts) {
  raiseOpenFileLimit();
  ServerState st;
  for (auto& r : opts.routes) st.routes.emplace(r.method + " " + r.path, std::move(r.handler));
  st.fallback = std::move(opts.fallback);
  st.refuse = opts.refuse ? std::move(opts.refuse)
                          : Refusal([](const Request&, Response& w, int code, std::string_view why,
                                       bool) { plainText(w, code, why); });
  st.maxBody = opts.maxBody;
  st.maxHeader = opts.maxHeader;
  st.headerTimeout = opts.headerTimeout;
  st.idleTimeout = opts.idleTimeout;

  int listenFd = -1;
  int port = 0;
  if (opts.listenFd >= 0) {
    errno = 0;
    port = boundPort(opts.listenFd);
    if (port <= 0) {
      const int e = errno;
      ::close(opts.listenFd);
      auto err = Error::New(fmt::format("listen tcp 127.0.0.1:{}: {}", opts.port,
                                        e != 0 ? std::strerror(e) : "bind failed"));
      if (opts.onStopped) opts.onStopped();
      return base::Fail(std::move(err));
    }
    // A burst of connections (a page opening several at once, 40 long
    // polls) must not wait for SYN retries.
    ::listen(opts.listenFd, SOMAXCONN);
    listenFd = opts.listenFd;
  } else {
    auto l = Listener::Bind("127.0.0.1", opts.port);
    if (!l) {
      if (opts.onStopped) opts.onStopped();
      return base::Fail(l.error());
    }
    port = l->port();
    listenFd = l->Release();
  }

  Hub hub(opts.clock != nullptr ? *opts.clock : base::SystemClock(),
          HubLimits{.header = opts.headerTimeout,
                    .idle = std::chrono::duration_cast<std::chrono::milliseconds>(opts.idleTimeout),
                    .linger = kLingerTime},
          [&st](const std::shared_ptr<Conn>& c) { runConn(st, c); });
  st.hub = &hub;
  st.port = port;
  if (opts.onListen) opts.onListen(port);

  std::mutex mu;
  std::condition_variable_any cv;
  bool serveEnded = false;  // the accept loop ended, its socket closed
  std::jthread watcher([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return serveEnded; });
      if (stop.stop_requested()) base::Logf("[server] 收到退出信号，关闭服务");
      // Ends the accept loop, at once or as soon as it starts.
      if (!serveEnded) ::shutdown(listenFd, SHUT_RDWR);
    }
    const auto deadline = SteadyClock::now() + opts.grace;
    hub.BeginStop();
    if (!hub.WaitClosed(deadline)) {
      base::Logf("[server] 关闭返回错误: {}", "context deadline exceeded");
      hub.DropAll();
    }
  });

  base::Logf("[server] 监听 http://127.0.0.1:{}", port);
  acceptConnections(listenFd, hub);
  {
    std::lock_guard lock(mu);
    serveEnded = true;
    ::close(listenFd);
  }
  cv.notify_all();
  std::optional<Error> err;
  if (!stop.stop_requested()) err = Error::New("http: accept loop ended unexpectedly");
  if (opts.onStopped) opts.onStopped();
  watcher.join();
  // No connection is run any more; the dropped requests end at once, their
  // reads and writes failing.
  hub.StopThreads();
  if (err) return base::Fail(*err);
  return {};
}

}  // namespace qo::http
