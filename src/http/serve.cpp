// The HTTP layer over cpp-httplib: httplib parses requests and writes
// replies; we accept and run the connections (package-internal conn.h: idle
// ones wait in one epoll set, requests get threads of their own, the time
// limits run on an injectable clock), take request bodies under a limit,
// dispatch the routes, keep the same-origin guard and shut down gracefully.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The framing of the request that this thread is running, for the dispatch
// that httplib calls without it.
thread_local const Framing* currentFraming = nullptr;

// The request head that this thread is reading, for the error reply that
// httplib writes when the head cannot be read.
struct HeadState {
  const ConnStream* strm = nullptr;
  const Conn* conn = nullptr;
  bool read = false;  // the head was read whole: its errors are not ours
};
thread_local const HeadState* currentHead = nullptr;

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

  void Dispatch(const Request& r, Response& w) const {
    if (currentFraming != nullptr && currentFraming->status != 0) {
      return Refuse(r, w, currentFraming->status, currentFraming->message);
    }
    if (!hostAllowed(r)) return refuse(r, w, 403, kForeignHost, route(r) != nullptr);
    if (!originAllowed(r)) return refuse(r, w, 403, kForeignOrigin, route(r) != nullptr);
    if (const Handler* h = route(r)) return (*h)(r, w);
    if (fallback) return fallback(r, w);
    notFound(w);
  }

  // httplib's reply to a request whose head it could not read: when it was
  // cut off here, over the size limit or out of time, the refusal says so.
  bool RefuseHead(const Request& r, Response& w) const {
    const HeadState* h = currentHead;
    if (h == nullptr || h->read) return false;
    if (h->strm->HeadOverflowed()) {
      Refuse(r, w, 431, "请求头过大（上限 " + headLimitText(maxHeader) + "）");
    } else if (h->conn->headLate) {
      Refuse(r, w, 408, fmt::format("请求头未在 {} 秒内收齐", headerTimeout.count() / 1000));
    } else {
      return false;
    }
    setHeader(w, "Connection", "close");
    return true;
  }
};

// ClientWatch's hold on the connection of the request a worker runs.
class HubWatcher : public ConnWatcher {
 public:
  HubWatcher(Hub& hub, Conn& c) : hub_(hub), c_(c) {}
  bool Watch() override { return hub_.Watch(c_); }
  void Unwatch() override { hub_.Unwatch(c_); }

 private:
  Hub& hub_;
  Conn& c_;
};

class ConnServer : public httplib::Server {
 public:
  explicit ConnServer(ServerState& st) : st_(st) {}

  // httplib listens with a backlog of 5; a burst of connections (a page
  // opening several at once, 40 long polls) would wait for SYN retries.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  // Serves on a socket that is already listening; its port, or -1.
  int Adopt(int fd) {
    const int port = boundPort(fd);
    if (port <= 0) return -1;
    svr_sock_ = fd;
    return port;
  }

  int ListeningSocket() const { return svr_sock_; }

  // Runs requests on c until it is parked, drained or closed; on a worker.
  void Run(const std::shared_ptr<Conn>& c) {
    Hub& hub = *st_.hub;
    RequestScope scope(c->stop.get_token());
    HubWatcher watcher(hub, *c);
    WatcherScope watching(&watcher);
    ConnStream strm(c->sock);
    for (;;) {
      Framing framing;
      bool prepared = false;
      bool closed = false;
      HeadState head{.strm = &strm, .conn = c.get()};
      currentFraming = &framing;
      currentHead = &head;
      strm.LimitHead(st_.maxHeader);
      const bool ret = process_request(strm, hub.Stopping(), closed, [&](Request& r) {
        strm.EndHead();
        head.read = true;
        hub.HeadersRead(*c);
        prepared = true;
        framing = TakeBody(strm, r, st_.maxBody);
      });
      currentFraming = nullptr;
      currentHead = nullptr;
      if (strm.HeadOverflowed()) {
        // A request line alone past the limit: httplib gave up without a
        // reply. What the client goes on sending is dropped up to a bound,
        // so that it reads the refusal rather than a reset.
        if (!ret) {
          const std::string text = "请求头过大（上限 " + headLimitText(st_.maxHeader) + "）\n";
          const std::string reply = fmt::format(
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
              text.size(), text);
          strm.write(reply.data(), reply.size());
        }
        hub.Drain(c, st_.maxHeader);
        return hub.Close(c);
      }
      // A stopped request (its client gone, or dropped) leaves the
      // connection no use: its stop signal cannot be taken back.
      const bool usable = ret && !strm.Failed() && !framing.broken && !c->stop.stop_requested();
      if (usable && prepared && !closed && !framing.close && !hub.Stopping()) {
        if (strm.HasBuffered()) {
          hub.NextRequest(*c);
          continue;
        }
        return hub.Park(c);
      }
      // httplib answered before the request reached us (a bad request line,
      // a malformed range): what follows the headers was never read either.
      if (usable && (framing.unread || !prepared)) hub.Drain(c);
      return hub.Close(c);
    }
  }

 private:
  ServerState& st_;
};

// Hands each accepted connection to the hub, on this thread, until the
// listening socket is shut down. Our own loop rather than httplib's, whose
// accept leaves the connection inheritable: the desktop window's web engine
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
                          : Refusal([](const Request&, Response& w, int code,
                                       std::string_view why,
                                       bool) { plainText(w, code, why); });
  st.maxBody = opts.maxBody;
  st.maxHeader = opts.maxHeader;
  st.headerTimeout = opts.headerTimeout;

  Workers workers;
  ConnServer svr(st);
  Hub hub(
      opts.clock != nullptr ? *opts.clock : base::SystemClock(),
      HubLimits{.header = opts.headerTimeout, .idle = opts.idleTimeout, .linger = kLingerTime},
      [&](std::shared_ptr<Conn> c) { workers.Submit([&svr, c = std::move(c)] { svr.Run(c); }); });
  st.hub = &hub;

  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
  // process bind the same port.
  svr.set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_tcp_nodelay(true);
  // The header's "Keep-Alive: timeout=N" is the hub's idle limit.
  svr.set_keep_alive_timeout(opts.idleTimeout.count());
  svr.set_keep_alive_max_count(1u << 20);
  // Every request is dispatched before httplib's own routing, which would
  // read the body again; TakeBody has read it.
  svr.set_pre_routing_handler([&st](const Request& r, Response& w) {
    st.Dispatch(r, w);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [&st](const Request& r, Response& w) {
        return st.RefuseHead(r, w) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
      }));
  svr.set_exception_handler([](const Request& r, Response& w, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Logf("[server] 请求处理异常 {} {}: {}", r.method, r.path, what);
    w.headers.clear();
    plainText(w, 500, "Internal Server Error");
  });

  errno = 0;
  int port = opts.port;
  if (opts.listenFd >= 0) {
    port = svr.Adopt(opts.listenFd);
    if (port <= 0) {
      const int e = errno;
      ::close(opts.listenFd);
      errno = e;
    }
  } else if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    const int e = errno;
    auto err = Error::New(fmt::format("listen tcp 127.0.0.1:{}: {}", opts.port,
                                      e != 0 ? std::strerror(e) : "bind failed"));
    if (opts.onStopped) opts.onStopped();
    return base::Fail(std::move(err));
  }
  svr.WidenBacklog();
  st.port = port;
  if (opts.onListen) opts.onListen(port);

  const int listenFd = svr.ListeningSocket();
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
  // No connection goes to a worker any more; the dropped requests end at
  // once, their reads and writes failing.
  hub.StopThreads();
  workers.Join();
  if (err) return base::Fail(*err);
  return {};
}

}  // namespace qo::http
