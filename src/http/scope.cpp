// The per-request stop signal and the header helper.
#include "http/http.h"

namespace qo::http {

namespace {
thread_local std::stop_token currentStop;
}  // namespace

std::stop_token requestStopToken() { return currentStop; }

RequestScope::RequestScope(std::stop_token token) : prev_(std::move(currentStop)) {
  currentStop = std::move(token);
}

RequestScope::~RequestScope() { currentStop = std::move(prev_); }

void setHeader(Response& w, const std::string& key, const std::string& value) {
  w.headers.erase(key);
  w.headers.emplace(key, value);
}

}  // namespace qo::http
