// The per-request stop signal, the client watch, the suspension and the
// header helper.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {
thread_local std::stop_token currentStop;
thread_local ConnWatcher* currentWatcher = nullptr;
// The next wait of a request suspended outside a server, while it waits.
thread_local std::optional<Resumption>* waitingHere = nullptr;
}  // namespace

std::stop_token requestStopToken() { return currentStop; }

RequestScope::RequestScope(std::stop_token token) : prev_(std::move(currentStop)) {
  currentStop = std::move(token);
}

RequestScope::~RequestScope() { currentStop = std::move(prev_); }

WatcherScope::WatcherScope(ConnWatcher* w) : prev_(currentWatcher) { currentWatcher = w; }

WatcherScope::~WatcherScope() { currentWatcher = prev_; }

ClientWatch::ClientWatch() {
  if (currentWatcher != nullptr) active_ = currentWatcher->Watch();
}

ClientWatch::~ClientWatch() {
  if (active_ && currentWatcher != nullptr) currentWatcher->Unwatch();
}

void Suspend(const Request& r, Response& w, Resumption next) {
  if (currentWatcher != nullptr && currentWatcher->Suspend(next)) return;
  // No server to hand the request to: it waits here, until its wake
  // signal, its deadline or its own stop. A resume that suspends again is
  // taken by the loop below, not waited for deeper down the stack.
  if (waitingHere != nullptr) {
    *waitingHere = std::move(next);
    return;
  }
  std::optional<Resumption> pending = std::move(next);
  waitingHere = &pending;
  const std::stop_token gone = currentStop;
  while (pending) {
    Resumption now = std::move(*pending);
    pending.reset();
    std::stop_source over;
    std::stop_callback onWake(now.wake, [&] { over.request_stop(); });
    std::stop_callback onGone(gone, [&] { over.request_stop(); });
    if (now.clock != nullptr) {
      now.clock->SleepUntil(now.deadline, over.get_token());
    } else {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, over.get_token(), [] { return false; });
    }
    if (gone.stop_requested()) break;
    w = Response();
    now.resume(r, w);
  }
  waitingHere = nullptr;
}

void setHeader(Response& w, const std::string& key, const std::string& value) {
  w.headers.erase(key);
  w.headers.emplace(key, value);
}

}  // namespace qo::http
