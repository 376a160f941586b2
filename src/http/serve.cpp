// The HTTP layer over cpp-httplib: every connection on a thread of its own
// (long polls must never hold up /api/health), our own connection loop so that
// idle connections leave at once when the shutdown begins and busy ones can
// be dropped when the grace period is over, the route dispatch, and the
// same-origin guard.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kForeignHost = "拒绝访问：请求的主机名不是本机服务地址";
constexpr std::string_view kForeignOrigin = "拒绝访问：请求来源不是本机页面";

// ---------------------------------------------------------------- connections

struct Conn {
  int sock = -1;
  std::stop_source stop;
};

// The connection threads of one server and the means to end them.
class Connections {
 public:
  Connections() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Connections() {
    JoinAll();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Runs fn on a new thread; threads that have ended are joined first.
  void Spawn(std::function<void()> fn) {
    std::vector<std::thread> ended;
    std::list<std::thread>::iterator slot;
    {
      std::lock_guard lock(mu_);
      for (auto it : finished_) {
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
      finished_.clear();
      slot = threads_.emplace(threads_.end());
      ++running_;
    }
    for (auto& t : ended) t.join();
    try {
      *slot = std::thread([this, slot, fn]() {
        fn();
        finish(slot);
      });
    } catch (const std::system_error& e) {
      base::Logf("[server] 无法为连接创建线程，就地处理: {}", e.what());
      {
        std::lock_guard lock(mu_);
        threads_.erase(slot);
      }
      fn();
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }
  }

  std::shared_ptr<Conn> Register(int sock) {
    auto c = std::make_shared<Conn>();
    c->sock = sock;
    std::lock_guard lock(mu_);
    live_.insert(c);
    if (dropped_) {
      ::shutdown(sock, SHUT_RDWR);
      c->stop.request_stop();
    }
    return c;
  }

  // Closes the socket under the lock, so that DropAll never touches a
  // descriptor number that has been handed out again.
  void Unregister(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    live_.erase(c);
    ::shutdown(c->sock, SHUT_RDWR);
    ::close(c->sock);
  }

  bool Stopping() const { return stopping_.load(); }
  int WakeFd() const { return wake_[0]; }

  // Idle connections wake up and leave; busy ones finish their request first.
  void BeginStop() {
    stopping_ = true;
    if (wake_[1] >= 0) {
      [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    }
  }

  // Whether every connection thread ended before the deadline.
  bool WaitDone(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }

  // Cuts every remaining connection and tells its handler to give up.
  void DropAll() {
    std::lock_guard lock(mu_);
    dropped_ = true;
    for (const auto& c : live_) {
      ::shutdown(c->sock, SHUT_RDWR);
      c->stop.request_stop();
    }
  }

  void JoinAll() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void finish(std::list<std::thread>::iterator slot) {
    std::lock_guard lock(mu_);
    finished_.push_back(slot);
    --running_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;
  size_t running_ = 0;
  std::set<std::shared_ptr<Conn>> live_;
  std::atomic<bool> stopping_{false};
  bool dropped_ = false;
  int wake_[2] = {-1, -1};
};

// httplib's task queue, handing every accepted connection a thread of its
// own. Its shutdown returns at once: the server waits for the connections
// itself, within the grace period.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(Connections& conns) : conns_(conns) {}
  void enqueue(std::function<void()> fn) override { conns_.Spawn(std::move(fn)); }
  void shutdown() override {}

 private:
  Connections& conns_;
};

// ---------------------------------------------------------------- socket stream

bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

// A buffered stream over one connection. httplib reads request lines a byte
// at a time, and the buffer carries pipelined bytes from one request to the next.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(int sock) : sock_(sock) {}

  bool is_readable() const override {
    return pos_ < len_ || waitFor(sock_, POLLIN, readTimeoutMs());
  }
  bool is_writable() const override { return waitFor(sock_, POLLOUT, -1); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!waitFor(sock_, POLLIN, readTimeoutMs())) {
        failed_ = true;
        return -1;
      }
      if (size >= sizeof buf_) return recvSome(ptr, size);
      const ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t k = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(sock_, POLLOUT, -1)) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

  bool HasBuffered() const { return pos_ < len_; }
  // The request line and headers must be in by the deadline.
  void StartHeader(SteadyClock::time_point deadline) {
    inHeader_ = true;
    headerDeadline_ = deadline;
  }
  void EndHeader() { inHeader_ = false; }
  // A read timed out or failed: httplib may still have answered 400, but
  // the connection cannot go on.
  bool Failed() const { return failed_; }

 private:
  int readTimeoutMs() const {
    if (!inHeader_) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(headerDeadline_ - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  ssize_t recvSome(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) failed_ = true;
    return n;
  }

  int sock_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool inHeader_ = false;
  bool failed_ = false;
  SteadyClock::time_point headerDeadline_{};
};

// ---------------------------------------------------------------- dispatch

bool expectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ServerState {
  Connections conns;
  std::unordered_map<std::string, Handler> routes;  // "GET /api/health"
  Handler fallback;
  Refusal refuse;
  std::chrono::milliseconds headerTimeout{kReadHeaderTimeout};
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

  void Dispatch(const Request& r, Response& w) const {
    if (!hostAllowed(r)) return refuse(w, kForeignHost);
    if (!originAllowed(r)) return refuse(w, kForeignOrigin);
    std::string key = r.method == "HEAD" ? std::string("GET") : r.method;
    key += ' ';
    key += r.path;
    if (auto it = routes.find(key); it != routes.end()) return it->second(r, w);
    if (fallback) return fallback(r, w);
    notFound(w);
  }
};

// Settles what httplib would otherwise get wrong for us before the request is
// routed. Returns true when the connection must close after this reply.
bool prepareRequest(Request& r) {
  // Byte ranges are the static handler's business alone; httplib would cut
  // API replies too.
  r.ranges.clear();
  const bool hasLength = r.has_header("Content-Length");
  const bool hasEncoding = r.has_header("Transfer-Encoding");
  if (expectsBody(r.method)) {
    // Without a length or an encoding a request has no body; httplib would
    // wait for the client to close the connection.
    if (!hasLength && !hasEncoding) r.set_header("Content-Length", "0");
    return false;
  }
  // httplib does not read the body of other methods; its bytes would be taken
  // for the next request, so the connection ends after this reply.
  if ((hasLength && r.get_header_value("Content-Length") != "0") || hasEncoding) {
    r.headers.erase("Connection");
    r.headers.emplace("Connection", "close");
    return true;
  }
  return false;
}

class ConnServer : public httplib::Server {
 public:
  explicit ConnServer(ServerState& st) : st_(st) {}

  // httplib listens with a backlog of 5; a burst of connections (a page
  // opening several at once, 40 long polls) would wait for SYN retries.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  // Serves on a socket that is already listening; its port, or -1.
  int Adopt(int fd) {
    std::string ip;
    int port = -1;
    addressOf(fd, false, ip, port);
    if (port > 0) svr_sock_ = fd;
    return port;
  }

 private:
  // Replaces httplib's own loop: idle waits wake up for the shutdown, and the
  // request's stop signal is installed for the handlers.
  bool process_and_close_socket(socket_t sock) override {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = st_.conns.Register(sock);
    RequestScope scope(conn->stop.get_token());
    ConnStream strm(sock);
    bool ret = false;
    // The first request's headers are due a fixed time after the connection
    // opened; later ones after their first byte, however long the connection
    // was idle before.
    std::optional<SteadyClock::time_point> due = SteadyClock::now() + st_.headerTimeout;
    while (waitNextRequest(strm, due)) {
      strm.StartHeader(due.value_or(SteadyClock::now() + st_.headerTimeout));
      due.reset();
      bool closed = false;
      bool mustClose = false;
      ret = process_request(strm, st_.conns.Stopping(), closed, [&](Request& r) {
        strm.EndHeader();
        mustClose = prepareRequest(r);
      });
      if (!ret || closed || mustClose || strm.Failed()) break;
    }
    st_.conns.Unregister(conn);
    return ret;
  }

  bool waitNextRequest(const ConnStream& strm, std::optional<SteadyClock::time_point> due) const {
    if (st_.conns.Stopping()) return false;
    if (strm.HasBuffered()) return true;
    pollfd p[2] = {{strm.socket(), POLLIN, 0}, {st_.conns.WakeFd(), POLLIN, 0}};
    const nfds_t n = p[1].fd >= 0 ? 2 : 1;
    int r;
    do {
      int timeoutMs = -1;
      if (due) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*due - SteadyClock::now());
        timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      r = ::poll(p, n, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || st_.conns.Stopping()) return false;
    return p[0].revents != 0;
  }

  ServerState& st_;
};

}  // namespace

Result<void> Serve(std::stop_token stop, ServeOptions opts) {
  ServerState st;
  for (auto& r : opts.routes) st.routes.emplace(r.method + " " + r.path, std::move(r.handler));
  st.fallback = std::move(opts.fallback);
  st.refuse = opts.refuse ? std::move(opts.refuse) : Refusal([](Response& w, std::string_view why) {
    w.status = 403;
    setHeader(w, "Content-Type", "text/plain; charset=utf-8");
    w.body = std::string(why) + "\n";
  });
  st.headerTimeout = opts.headerTimeout;

  ConnServer svr(st);
  svr.new_task_queue = [&st]() -> httplib::TaskQueue* { return new ThreadPerConnection(st.conns); };
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
  // process bind the same port.
  svr.set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_tcp_nodelay(true);
  svr.set_read_timeout(0, 0);  // our stream keeps the time limits
  svr.set_write_timeout(0, 0);
  svr.set_keep_alive_max_count(1u << 20);
  Handler dispatch = [&st](const Request& r, Response& w) { st.Dispatch(r, w); };
  // Requests without a body are dispatched before httplib's routing; the
  // others after httplib has read their body.
  svr.set_pre_routing_handler([&st](const Request& r, Response& w) {
    if (expectsBody(r.method)) return httplib::Server::HandlerResponse::Unhandled;
    st.Dispatch(r, w);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = "[\\s\\S]*";
  svr.Post(any, dispatch);
  svr.Put(any, dispatch);
  svr.Patch(any, dispatch);
  svr.Delete(any, dispatch);
  svr.set_exception_handler([](const Request& r, Response& w, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    base::Logf("[server] 请求处理异常 {} {}: {}", r.method, r.path, what);
    w.status = 500;
    setHeader(w, "Content-Type", "text/plain; charset=utf-8");
    w.body = "Internal Server Error\n";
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

  std::mutex mu;
  std::condition_variable_any cv;
  bool serveEnded = false;
  std::jthread watcher([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [&] { return serveEnded; });
    }
    if (stop.stop_requested()) base::Logf("[server] 收到退出信号，关闭服务");
    const auto deadline = SteadyClock::now() + opts.grace;
    // stop() is only safe once the accept loop runs.
    for (;;) {
      if (svr.is_running()) {
        svr.stop();
        break;
      }
      {
        std::lock_guard lock(mu);
        if (serveEnded) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    st.conns.BeginStop();
    if (!st.conns.WaitDone(deadline)) {
      base::Logf("[server] 关闭返回错误: {}", "context deadline exceeded");
      st.conns.DropAll();
    }
  });

  base::Logf("[server] 监听 http://127.0.0.1:{}", port);
  svr.listen_after_bind();
  {
    std::lock_guard lock(mu);
    serveEnded = true;
  }
  cv.notify_all();
  std::optional<Error> err;
  if (!stop.stop_requested()) err = Error::New("http: accept loop ended unexpectedly");
  if (opts.onStopped) opts.onStopped();
  watcher.join();
  st.conns.JoinAll();
  if (err) return base::Fail(*err);
  return {};
}

}  // namespace qo::http
