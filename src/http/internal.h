// Helpers shared by the reader, the dispatcher and the static file handler;
// not part of the package's interface.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace qo::http {

// The content type of an embedded file: by its extension, else by its first bytes.
std::string contentTypeOf(std::string_view name, std::string_view data);
std::string sniffContentType(std::string_view data);
// v without the spaces and tabs at either end (not the other white space: a
// header value keeps them).
std::string_view TrimBlanks(std::string_view v);
// ASCII letters compared without regard to case; every other byte as itself.
bool EqualsFold(std::string_view a, std::string_view b);
// The raw query of the request target, without "?".
std::string_view rawQueryOf(const Request& r);
// 404 "404 page not found".
void notFound(Response& w);
// 301 to path, keeping the request's query.
void redirectTo(const Request& r, Response& w, std::string_view path);
// The local port a bound socket has; 0 when it has none.
int boundPort(int fd);

// What ClientWatch and Suspend ask of the connection of the request on this
// thread.
class ConnWatcher {
 public:
  virtual ~ConnWatcher() = default;
  // Starts watching; false when the connection cannot be watched.
  virtual bool Watch() = 0;
  virtual void Unwatch() = 0;
  // Takes the request over once its handler returns, to resume it later;
  // false when it cannot (the request then waits on its thread).
  virtual bool Suspend(Resumption& next) = 0;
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
