// The HTTP layer: we accept and run the connections (package-internal
// conn.h: they wait in epoll sets, one a core, and the thread woken for one
// does what is ready on it; the time limits run on an injectable clock),
// read the requests as their bytes come (reader.h), dispatch the routes,
// write the replies as the sockets take them, keep the same-origin guard,
// resume suspended requests and shut down gracefully.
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
#include "http/reader.h"
#include "http/reply.h"

namespace qo::http {

namespace {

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

void plainText(Response& w, int status, std::string_view text) {
  w.status = status;
  setHeader(w, "Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(text) + "\n";
}

// ---------------------------------------------------------------- dispatch

struct ServerState {
  Hub* hub = nullptr;
  std::unordered_map<std::string, Handler> routes;  // "GET /api/health"
  Handler fallback;
  Refusal refuse;
  size_t maxBody = kDefaultMaxBody;
  size_t maxHeader = kMaxHeaderBytes;
  std::chrono::milliseconds headerTimeout = kReadHeaderTimeout;
  std::chrono::milliseconds bodyTimeout = kReadBodyTimeout;
  size_t minBodyRate = kMinBodyRate;
  std::chrono::seconds idleTimeout{75};
  std::atomic<int> port{0};

  // A browser page of another site must not drive the API, and a rebound
  // DNS name must not read it: only this server's own names are served.
  bool hostAllowed(const Request& r) const {
    const std::string host = r.get_header_value("Host");
    const std::string suffix = fmt::format(":{}", port.load());
    return EqualsFold(host, "127.0.0.1" + suffix) || EqualsFold(host, "localhost" + suffix);
  }
  bool originAllowed(const Request& r) const {
    if (!r.has_header("Origin")) return true;
    const std::string origin = r.get_header_value("Origin");
    const std::string suffix = fmt::format(":{}", port.load());
    return EqualsFold(origin, "http://127.0.0.1" + suffix) ||
           EqualsFold(origin, "http://localhost" + suffix);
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

  // Runs the request's handler, or what resumes it; one that throws is
  // answered with 500.
  void Handle(const Framing& framing, const Request& r, Response& w,
              const std::function<void(const Request&, Response&)>& resume = {}) const {
    try {
      if (resume) {
        resume(r, w);
      } else {
        Dispatch(framing, r, w);
      }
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

int64_t seconds(std::chrono::milliseconds d) { return d.count() / 1000; }

// Whether the request asks for its connection to end after the reply, by
// its Connection tokens (a comma-separated list, any case, in one header or
// several): HTTP/1.1 keeps it unless "close" is among them, HTTP/1.0 only
// with "keep-alive".
bool wantsClose(const Request& r) {
  bool close = false;
  bool keep = false;
  auto [from, to] = r.headers.equal_range("Connection");
  for (auto it = from; it != to; ++it) {
    close = close || HasConnectionToken(it->second, "close");
    keep = keep || HasConnectionToken(it->second, "keep-alive");
  }
  if (close) return true;
  return r.version == "HTTP/1.0" && !keep;
}

// Whether a handler's reply says the connection ends after it.
bool replyCloses(const Response& w) {
  auto [from, to] = w.headers.equal_range("Connection");
  for (auto it = from; it != to; ++it) {
    if (HasConnectionToken(it->second, "close")) return true;
  }
  return false;
}

// The watch and suspension hooks of the request a thread runs.
class HubWatcher : public ConnWatcher {
 public:
  HubWatcher(Hub& hub, Conn& c) : hub_(hub), c_(c) {}
  bool Watch() override { return hub_.Watch(c_); }
  void Unwatch() override { hub_.Unwatch(c_); }
  bool Suspend(Resumption& next) override {
    if (!allowSuspend_) return false;
    suspended_ = std::move(next);
    return true;
  }
  void allowSuspend(bool on) { allowSuspend_ = on; }
  std::optional<Resumption> takeSuspended() {
    auto out = std::move(suspended_);
    suspended_.reset();
    return out;
  }

 private:
  Hub& hub_;
  Conn& c_;
  bool allowSuspend_ = false;
  std::optional<Resumption> suspended_;
};

// One thread's turn on a connection: it does what can be done now (take
// the bytes that came, run a whole request's handler, hand the reply to the
// socket), as many requests as the bytes at hand hold, and lets the
// connection wait in its set again for whatever is not there yet.
class Turn {
 public:
  Turn(const ServerState& st, const std::shared_ptr<Conn>& c)
      : st_(st), hub_(*st.hub), c_(c), watcher_(hub_, *c) {}

  void Run(Ready why) {
    RequestScope scope(c_->stop.get_token());
    WatcherScope watching(&watcher_);
    if (!c_->x) c_->x = std::make_unique<Exchange>(st_.maxHeader, st_.maxBody);
    Step step = why == Ready::kWrite    ? Step::kWrite
                : why == Ready::kResume ? Step::kResume
                                        : Step::kRead;
    while (step != Step::kDone) {
      switch (step) {
        case Step::kRead:
          step = read();
          break;
        case Step::kHandle:
          step = handle();
          break;
        case Step::kResume:
          step = resume();
          break;
        case Step::kWrite:
          step = write();
          break;
        case Step::kAfter:
          step = after();
          break;
        case Step::kDone:
          break;
      }
    }
  }

 private:
  enum class Step { kRead, kHandle, kResume, kWrite, kAfter, kDone };

  Exchange& x() { return *c_->x; }

  Step close() {
    hub_.Close(c_);
    return Step::kDone;
  }

  // Gives bytes to the request being read, and keeps its times: its head is
  // due from its first byte (the first request's from the opening), its
  // body must keep coming from the end of its head.
  size_t feed(std::string_view bytes) {
    RequestReader& rd = x().reader;
    const bool started = rd.Started();
    const auto stage = rd.stage();
    const uint64_t body = rd.BodyBytes();
    const size_t used = rd.Feed(bytes);
    if (!started && rd.Started()) {
      x().headDue = c_->served ? hub_.after(st_.headerTimeout) : c_->firstHeadDue;
    }
    if (stage == RequestReader::Stage::kHead && rd.stage() != RequestReader::Stage::kHead) {
      x().bodyStart = x().bodyLast = hub_.now();
    } else if (rd.BodyBytes() != body) {
      x().bodyLast = hub_.now();
    }
    return used;
  }

  // The interim reply a client waits for before it sends its body; false
  // when it could not be sent whole.
  bool sendContinue() {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t n =
        ::send(c_->sock, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(kContinue.size());
  }

  // When the request partway in runs out of time, as ticks, and the text
  // of the refusal it then gets.
  int64_t requestDue(std::string* why) const {
    const Exchange& e = *c_->x;
    const RequestReader& rd = e.reader;
    if (rd.stage() == RequestReader::Stage::kHead) {
      if (why) *why = fmt::format("请求头未在 {} 秒内收齐", seconds(st_.headerTimeout));
      return e.headDue;
    }
    const int64_t quiet = e.bodyLast + Hub::ticks(st_.bodyTimeout);
    if (st_.minBodyRate == 0) {
      if (why) *why = fmt::format("请求体 {} 秒内没有新的数据", seconds(st_.bodyTimeout));
      return quiet;
    }
    const int64_t slow = e.bodyStart + Hub::ticks(st_.bodyTimeout) +
                         Hub::ticks(std::chrono::seconds(1)) *
                             static_cast<int64_t>(rd.BodyBytes() / st_.minBodyRate);
    if (why) {
      *why = quiet <= slow ? fmt::format("请求体 {} 秒内没有新的数据", seconds(st_.bodyTimeout))
                           : fmt::format("请求体到达过慢（每秒不足 {}）", KiBText(st_.minBodyRate));
    }
    return std::min(quiet, slow);
  }

  // Takes what is buffered, then what the socket has, until a request is
  // whole, the connection ends, or nothing more is there for now.
  Step read() {
    // Large enough for a burst of pipelined requests or a body's stretch in
    // one call; a thread's own, so that idle connections hold none.
    thread_local char scratch[64 << 10];
    Exchange& e = x();
    RequestReader& rd = e.reader;
    for (;;) {
      if (e.inPos < e.in.size()) {
        e.inPos += feed(std::string_view(e.in).substr(e.inPos));
        if (e.inPos == e.in.size()) {
          std::string().swap(e.in);
          e.inPos = 0;
        }
      }
      if (rd.TakeContinue() && !sendContinue()) return close();
      if (rd.stage() == RequestReader::Stage::kDone) return Step::kHandle;
      const ssize_t n = ::recv(c_->sock, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        const std::string_view got(scratch, static_cast<size_t>(n));
        const size_t used = feed(got);
        // Bytes past a whole request are the next one's.
        if (used < got.size()) e.in.assign(got.substr(used));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The client's end, or a failed connection: a request partway in is
      // cut off and refused, none at all closes it quietly.
      rd.End();
      if (rd.stage() == RequestReader::Stage::kDone) return Step::kHandle;
      return close();
    }
    if (!rd.Started() && rd.stage() == RequestReader::Stage::kHead) {
      // Idle between requests: it waits holding nothing.
      c_->x.reset();
      hub_.AwaitRead(c_, false, 0);
      return Step::kDone;
    }
    std::string why;
    const int64_t due = requestDue(&why);
    if (hub_.now() >= due) {
      // Out of time: the reply says so, in the shape of the API its head names.
      rd.Refuse(408, std::move(why));
      return Step::kHandle;
    }
    hub_.AwaitRead(c_, true, due);
    return Step::kDone;
  }

  Step handle() {
    const RequestReader& rd = x().reader;
    const Framing& f = rd.framing();
    Response w;
    if (f.bare) {
      w.status = f.status;
      return reply(w);
    }
    watcher_.allowSuspend(f.status == 0);
    st_.Handle(f, rd.request(), w);
    watcher_.allowSuspend(false);
    return suspendOr(w);
  }

  Step resume() {
    auto run = x().parked.Take();
    if (!run) return close();
    Response w;
    watcher_.allowSuspend(true);
    st_.Handle(Framing{}, x().reader.request(), w, run);
    watcher_.allowSuspend(false);
    return suspendOr(w);
  }

  Step suspendOr(Response& w) {
    if (auto next = watcher_.takeSuspended()) {
      if (!c_->stop.stop_requested()) {
        hub_.Suspend(c_, std::move(*next));
        return Step::kDone;
      }
      return close();
    }
    return reply(w);
  }

  // Settles whether the connection goes on after w, and writes it.
  Step reply(Response& w) {
    Exchange& e = x();
    const Request& r = e.reader.request();
    const Framing& f = e.reader.framing();
    // A stopped request (its client gone, or dropped) leaves the connection
    // no use: its stop signal cannot be taken back.
    e.closeAfter =
        f.close || wantsClose(r) || hub_.Stopping() || replyCloses(w) || c_->stop.stop_requested();
    const ReplyForm form{.close = e.closeAfter,
                         .keepAliveToo = r.version == "HTTP/1.0",
                         .idleSeconds = static_cast<int>(st_.idleTimeout.count())};
    if (!BuildReply(r, w, form, e.outHead, e.outBody)) return close();
    e.outSent = 0;
    // Kept until the reply has gone: its content provider's releaser learns
    // then whether it went whole.
    if (w.content_provider_resource_releaser_) e.reply.emplace(std::move(w));
    e.writeWaited = false;
    return Step::kWrite;
  }

  // Hands the reply to the socket, as much as it takes now.
  Step write() {
    Exchange& e = x();
    bool wrote = false;
    for (;;) {
      const size_t headLeft = e.outHead.size() - std::min(e.outSent, e.outHead.size());
      const size_t bodyFrom = e.outSent - (e.outHead.size() - headLeft);
      iovec iov[2];
      int n = 0;
      if (headLeft > 0) iov[n++] = {e.outHead.data() + e.outHead.size() - headLeft, headLeft};
      if (bodyFrom < e.outBody.size()) {
        iov[n++] = {e.outBody.data() + bodyFrom, e.outBody.size() - bodyFrom};
      }
      if (n == 0) break;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      const ssize_t k = ::sendmsg(c_->sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        e.outSent += static_cast<size_t>(k);
        wrote = true;
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The send limit counts from the reply's start, then from each
        // piece the client takes.
        const bool fresh = wrote || !e.writeWaited;
        e.writeWaited = true;
        hub_.AwaitWrite(c_, fresh);
        return Step::kDone;
      }
      return close();
    }
    if (e.reply) {
      e.reply->content_provider_success_ = true;
      e.reply.reset();
    }
    std::string().swap(e.outHead);
    std::string().swap(e.outBody);
    c_->served = true;
    return Step::kAfter;
  }

  // The reply has gone: the connection ends, or goes on to its next request.
  Step after() {
    Exchange& e = x();
    const Framing& f = e.reader.framing();
    if (e.closeAfter) {
      if (f.unread && !f.broken && !c_->stop.stop_requested()) {
        // What the client still sends is dropped, so that it reads the
        // reply rather than a reset.
        const size_t most = f.drainMost;
        c_->x.reset();
        hub_.Drain(c_, most);
        return Step::kDone;
      }
      return close();
    }
    e.reader.Next();
    return Step::kRead;
  }

  const ServerState& st_;
  Hub& hub_;
  const std::shared_ptr<Conn>& c_;
  HubWatcher watcher_;
};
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
  st.bodyTimeout = opts.bodyTimeout;
  st.minBodyRate = opts.minBodyRate;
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

  const base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
  Hub hub(
      clock,
      HubLimits{.header = opts.headerTimeout,
                .send = opts.sendTimeout,
                .idle = std::chrono::duration_cast<std::chrono::milliseconds>(opts.idleTimeout),
                .linger = kLingerTime},
      [&st](const std::shared_ptr<Conn>& c, Ready why) { Turn(st, c).Run(why); }, opts.counts);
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
    const auto deadline = clock.Monotonic() + opts.grace;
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
