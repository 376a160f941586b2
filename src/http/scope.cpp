// The per-request stop signal, the client watch and the header helper.
#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {
thread_local std::stop_token currentStop;
thread_local ConnWatcher* currentWatcher = nullptr;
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

void setHeader(Response& w, const std::string& key, const std::string& value) {
  w.headers.erase(key);
  w.headers.emplace(key, value);
}

}  // namespace qo::http
