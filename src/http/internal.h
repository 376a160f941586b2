// Helpers shared by the dispatcher and the static file handler; not part of
// the package's interface.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace qo::http {

// The content type of an embedded file: by its extension, else by its first bytes.
std::string contentTypeOf(std::string_view name, std::string_view data);
std::string sniffContentType(std::string_view data);
// A path as it may stand in a Location header or a link.
std::string escapePath(std::string_view p);
// The raw query of the request target, without "?".
std::string_view rawQueryOf(const Request& r);
// 404 "404 page not found".
void notFound(Response& w);
// 301 to path, keeping the request's query.
void redirectTo(const Request& r, Response& w, std::string_view path);
// The local port a bound socket has; 0 when it has none.
int boundPort(int fd);

// What ClientWatch asks of the connection of the request on this thread.
class ConnWatcher {
 public:
  virtual ~ConnWatcher() = default;
  // Starts watching; false when the connection cannot be watched.
  virtual bool Watch() = 0;
  virtual void Unwatch() = 0;
};

// Installs the watcher of the current thread's request for its lifetime.
class WatcherScope {
 public:
  explicit WatcherScope(ConnWatcher* w);
  ~WatcherScope();
  WatcherScope(const WatcherScope&) = delete;
  WatcherScope& operator=(const WatcherScope&) = delete;

 private:
  ConnWatcher* prev_;
};

}  // namespace qo::http

namespace qo::http {

class ConnStream;

// Reads the request line and headers of head (as ConnStream::ReadHead gives
// it) into r: the method, the target, its path with percent escapes decoded,
// the version and the header fields. Lines that do not end in CR LF are
// skipped, as are lines with no colon. Returns 0, or the status of the reply
// that refuses the request: 400 for a request line that is none (an unknown
// method, a version other than HTTP/1.0 and HTTP/1.1, no CR LF) or a header
// line over 8 KiB, 414 for a request line over 8 KiB. partial: head was cut
// off; what can be read of it is taken, and no status is given.
int ParseHead(std::string_view head, Request& r, bool partial = false);
// Whether a Range header is well formed: "bytes=" and ranges, none of them
// backwards. The static handler reads it; another one is refused with 416.
bool RangeWellFormed(std::string_view v);

// How a request was framed, settled before it is routed.
struct Framing {
  int status = 0;       // a reply that takes the handler's place: 400, 413 or 501
  std::string message;  // its text
  bool close = false;   // the connection ends after the reply
  bool unread = false;  // request bytes may still be coming: drain them before closing
  bool broken = false;  // the connection failed while the body was read: no reply
};

// Reads the body of r from s as its headers frame it (a length or chunks)
// into r.body, taking no more than limit bytes: a length above it is refused
// before a byte of the body is read, chunks as soon as their sum passes it.
// Answers "Expect: 100-continue" itself. Methods that take no body keep an
// empty one, and a connection whose request announced one anyway closes.
Framing TakeBody(ConnStream& s, Request& r, size_t limit);

// The text of the body limit: "64 MiB", or bytes when it is no whole MiB.
std::string LimitText(size_t limit);

}  // namespace qo::http
