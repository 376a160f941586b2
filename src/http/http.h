// The generic HTTP layer: Serve (127.0.0.1 only, a thread per request whose
// handler runs, a limit on every read and write, a body limit, a same-origin
// guard, a graceful shutdown), the request and reply types the handlers take,
// the route type, the static file handler over a set of embedded files, the
// request scope that hands each request's stop signal to its handler, and the
// suspension that lets a handler wait without its thread. It knows nothing
// of the program's API: its replies and routes come from its callers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "embed/embed.h"

namespace qo::http {

using base::Error;
using base::Result;

// ---------------------------------------------------------------- requests and replies

// Orders header names without regard to ASCII case: a name finds each of
// its spellings, and a reply writes its headers in this order.
struct FoldLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Header fields, any number of values to a name, each name's values in the
// order they were added.
using Headers = std::multimap<std::string, std::string, FoldLess>;

// The header fields of a request or a reply.
struct HeaderFields {
  Headers headers;

  bool has_header(std::string_view key) const;
  // The id-th value of key, read up to a NUL byte in it; "" when there is none.
  std::string get_header_value(std::string_view key, size_t id = 0) const;
  size_t get_header_value_count(std::string_view key) const;
  // Adds a value to key (setHeader replaces them); a key or value with CR or
  // LF is not added.
  void set_header(std::string_view key, std::string_view value);
};

// A request as the server read it, or as a test builds it.
struct Request : HeaderFields {
  std::string method;
  std::string target;   // as it came: the path and the query
  std::string path;     // the target's path, its percent escapes decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::string body;
};

// What a content provider writes a reply's bytes to.
struct DataSink {
  std::function<bool(const char* data, size_t n)> write;
  std::function<bool()> is_writable;
  std::function<void()> done;  // no more bytes: for a provider of no stated length
};
// Writes the reply's bytes from offset on, as many as it likes of length;
// false: the reply fails, and nothing of it is sent.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
// Runs when the reply is done with: success tells whether it went whole.
using ContentProviderResourceReleaser = std::function<void(bool success)>;

// The reply a handler writes. Moved, never copied: its body may be large,
// and its content provider's releaser runs once.
struct Response : HeaderFields {
  int status = -1;  // none set: 200
  std::string body;

  Response() = default;
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Runs the content provider's releaser, if it has one.
  ~Response();

  // The body, and the content type in place of any other.
  void set_content(std::string s, std::string_view contentType);
  // A body of length bytes that provider gives when the reply is written (0:
  // as many as it gives until it calls done), with contentType added to the
  // headers; releaser runs once the reply has gone or failed.
  void set_content_provider(size_t length, std::string_view contentType, ContentProvider provider,
                            ContentProviderResourceReleaser releaser = nullptr);

  // The content provider's, for the server.
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  ContentProviderResourceReleaser content_provider_resource_releaser_;
  bool content_provider_success_ = false;
};

using Handler = std::function<void(const Request&, Response&)>;

// Replaces every value of a reply header (set_header adds one more).
void setHeader(Response& w, const std::string& key, const std::string& value);

// ---------------------------------------------------------------- request scope

// The stop signal of the request that runs on this thread: requested when the
// server drops the connection at the end of a shutdown, and while a
// ClientWatch lives, when the client goes away. Handlers that wait for a long
// time watch it; outside a request it never fires.
std::stop_token requestStopToken();

// While it lives, the connection of the request that runs on this thread is
// watched for its client going away (closing or resetting the connection):
// the request's stop signal is then requested at once, and the connection
// ends after the reply. For handlers that hold a request open: a thread-per-
// request server otherwise learns of a gone client only when it writes.
// Outside a request served by Serve it does nothing.
class ClientWatch {
 public:
  ClientWatch();
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  // Whether the connection is being watched.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// What a handler that waits for long gives its thread back for (Suspend):
// the signal that ends the wait, a time on a clock that ends it at the
// latest, and what then runs in the handler's place.
struct Resumption {
  std::stop_token wake;  // requested: the wait is over
  // With clock: the wait is over once its monotonic reading has reached
  // deadline. None: only wake (or the client going away) ends it.
  const base::Clock* clock = nullptr;
  base::Clock::mono_point deadline{};
  // Runs on one of the server's threads with the request and a fresh reply,
  // as the handler would: writes the reply, or suspends again.
  std::function<void(const Request&, Response&)> resume;
};

// Called by a handler that would otherwise hold its thread waiting (a long
// poll): the handler returns right after, and what it wrote to w is not
// sent. The server keeps the connection without a thread, watched for its
// client going away (the request then ends with no reply, and resume never
// runs), and runs next.resume as soon as next.wake is requested or the
// deadline comes, on whichever of its threads is free; thousands of such
// waits cost no thread. Outside a request served by Serve it waits on this
// thread and runs resume before it returns.
void Suspend(const Request& r, Response& w, Resumption next);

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
// connection opening or of a later request's first byte; else 408.
inline constexpr std::chrono::milliseconds kReadHeaderTimeout{10000};
// A request body must keep coming: never this long without a byte, and
// past its first such stretch, on average at least kMinBodyRate bytes a
// second; else 408 and the connection closed.
inline constexpr std::chrono::milliseconds kReadBodyTimeout{10000};
inline constexpr size_t kMinBodyRate = 1024;
// A reply that the client takes nothing of for this long is dropped, its
// connection closed. A slow reader that goes on taking bytes is served to
// the end. Handlers have no limit: long polls hold a request open.
inline constexpr std::chrono::milliseconds kSendTimeout{30000};
// A keep-alive connection with no request in progress is closed after this
// time, counted from when the last reply has left the server; the replies
// say so ("Keep-Alive: timeout=75"). Long enough for clients that keep a
// connection between calls and never open a new one by themselves.
inline constexpr std::chrono::milliseconds kIdleTimeout{75000};
// Before a connection with unread request bytes is closed, what the client
// still sends is read and dropped for at most this time, so that the close
// does not reset the connection before the client has read the reply.
inline constexpr std::chrono::milliseconds kLingerTime{2000};
// The largest request body taken by default.
inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;
// The largest request line and headers taken together, their closing empty
// line included: a request past it is refused with 431 and its connection
// closed, with no more than this much of it kept.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

// Writes the reply to a request refused before its handler runs, in the
// reply shape of the API that r names: code 403 when the same-origin guard
// refused it, 400 or 501 for a body framing it cannot take, 413 for a body
// over the limit, 431 for headers over the limit and 408 for headers that
// did not arrive in time (the server sets the status to code afterwards);
// reason is the server's own text; routed tells whether r names a route.
// 408 is also given to a body that stopped coming.
using Refusal = std::function<void(const Request& r, Response& w, int code, std::string_view reason,
                                   bool routed)>;

// What a server holds while it runs, as it changes.
struct ServeCounts {
  std::atomic<size_t> open{0};           // connections
  std::atomic<size_t> suspended{0};      // requests waiting without a thread (Suspend)
  std::atomic<uint64_t> suspensions{0};  // the times a request was suspended, so far
};

struct ServeOptions {
  int port = 0;  // 0: the operating system chooses
  // A socket already listening on 127.0.0.1 (Listener::Release) to serve on
  // instead of binding port; Serve owns it from the call on.
  int listenFd = -1;
  std::vector<Route> routes;
  Handler fallback;  // every request that matches no route
  Refusal refuse;    // none: the status with the reason as plain text
  // Called once the listener is bound, with the port it got.
  std::function<void(int port)> onListen;
  // Run once serving has stopped accepting, while open requests may still be
  // finishing; the caller's exit steps.
  std::function<void()> onStopped;
  std::chrono::milliseconds grace = kShutdownGrace;
  std::chrono::milliseconds headerTimeout = kReadHeaderTimeout;
  std::chrono::milliseconds bodyTimeout = kReadBodyTimeout;
  size_t minBodyRate = kMinBodyRate;  // bytes a second
  std::chrono::milliseconds sendTimeout = kSendTimeout;
  std::chrono::seconds idleTimeout = std::chrono::duration_cast<std::chrono::seconds>(kIdleTimeout);
  // Every request body, framed by a length or in chunks, is refused with
  // 413 and the connection closed as soon as it is known to pass this size;
  // nothing beyond it is kept.
  size_t maxBody = kDefaultMaxBody;
  size_t maxHeader = kMaxHeaderBytes;
  // The clock of the header, body, send, idle and linger limits, which run
  // on its monotonic reading, so that a step of the wall clock moves no
  // limit; none: the system's.
  const base::Clock* clock = nullptr;
  // Kept up to date while serving, for the caller to read; none: not kept.
  ServeCounts* counts = nullptr;
};

// Listens on 127.0.0.1 and serves until stop is requested: then accepts no
// more connections, closes the idle ones, gives open requests the grace
// period and drops the rest. Requests are read and replies written as the
// sockets allow, by whichever thread is free: a connection holds a thread
// only while its handler runs. More threads are started while every one is
// held by a long handler. Requests whose Origin or Host is not this server's
// own are refused. Returns the listen error, or none after a shutdown. onStopped runs on every way
// out after binding.
Result<void> Serve(std::stop_token stop, ServeOptions opts);

}  // namespace qo::http
