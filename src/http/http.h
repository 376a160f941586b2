// The generic HTTP layer over cpp-httplib: Serve (127.0.0.1 only, a thread per
// connection, a same-origin guard, a graceful shutdown), the route type, the
// static file handler over a set of embedded files, and the request scope
// that hands each request's stop signal to its handler. It knows nothing of
// the program's API: its replies and routes come from its callers.
//
// Every unit that includes this header must be compiled with the cpp-httplib
// pkg-config flags; linking qo_http carries them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "embed/embed.h"

namespace qo::http {

using base::Error;
using base::Result;
using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

// Replaces every value of a reply header (httplib's set_header adds one more).
void setHeader(Response& w, const std::string& key, const std::string& value);

// ---------------------------------------------------------------- request scope

// The stop signal of the request that runs on this thread: requested when the
// server drops the connection at the end of a shutdown. Handlers that wait for
// a long time watch it; outside a request it never fires.
std::stop_token requestStopToken();

// Installs a request's stop signal for the current thread (Serve does it).
class RequestScope {
 public:
  explicit RequestScope(std::stop_token token);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::stop_token prev_;
};

// ---------------------------------------------------------------- static files

// The static file handler over a set of files (the page's "web" folder).
// Any method is served like GET; HEAD gets no body.
Handler StaticFiles(embed::FileSet root);

// ---------------------------------------------------------------- serving

// ---------------------------------------------------------------- listening sockets

// A TCP socket bound and listening, owned until it is handed to Serve: a
// caller that chooses the port keeps it, so no other process can take the
// port between the choice and the serving.
class Listener {
 public:
  Listener() = default;
  // Binds host:port (port 0: the system picks one) with SO_REUSEADDR only,
  // and listens.
  static Result<Listener> Bind(const std::string& host, int port);
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool valid() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Gives the socket up; the caller closes it from now on.
  int Release();

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

struct Route {
  std::string method;  // "GET" also answers HEAD
  std::string path;    // exact
  Handler handler;
};

inline constexpr std::chrono::milliseconds kShutdownGrace{3000};
// The request line and headers must arrive within this time of the
// connection opening or of a later request's first byte. Bodies and idle
// keep-alive connections have no limit: long polls hold a request open.
inline constexpr std::chrono::milliseconds kReadHeaderTimeout{10000};

// Writes the reply to a request that the same-origin guard refused; reason
// is the guard's own text.
using Refusal = std::function<void(Response& w, std::string_view reason)>;

struct ServeOptions {
  int port = 0;  // 0: the operating system chooses
  // A socket already listening on 127.0.0.1 (Listener::Release) to serve on
  // instead of binding port; Serve owns it from the call on.
  int listenFd = -1;
  std::vector<Route> routes;
  Handler fallback;  // every request that matches no route
  Refusal refuse;    // none: status 403 with the reason as plain text
  // Called once the listener is bound, with the port it got.
  std::function<void(int port)> onListen;
  // Run once serving has stopped accepting, while open requests may still be
  // finishing; the caller's exit steps.
  std::function<void()> onStopped;
  std::chrono::milliseconds grace = kShutdownGrace;
  std::chrono::milliseconds headerTimeout = kReadHeaderTimeout;
};

// Listens on 127.0.0.1 and serves until stop is requested: then accepts no
// more connections, gives open requests the grace period and drops the rest.
// Every connection runs on a thread of its own. Requests whose Origin or Host
// is not this server's own are refused. Returns the listen error, or none
// after a shutdown. onStopped runs on every way out after binding.
Result<void> Serve(std::stop_token stop, ServeOptions opts);

}  // namespace qo::http
