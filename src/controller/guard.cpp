// The credential reader and the human-only guard.
#include "controller/internal.h"

namespace qo::controller {

namespace {

bool hasBearerPrefix(std::string_view s) {
  constexpr std::string_view kPrefix = "bearer ";
  if (s.size() <= kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string requestToken(const Request& r) {
  const std::string auth(base::TrimSpace(r.get_header_value("Authorization")));
  if (hasBearerPrefix(auth)) {
    return std::string(base::TrimSpace(std::string_view(auth).substr(7)));
  }
  return std::string(base::TrimSpace(r.get_header_value("X-Quillorbit-Token")));
}

Handler HumanOnly(Handler next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    if (!requestToken(r).empty()) return fail(w, 403, kHumanOnlyMessage);
    next(r, w);
  };
}

}  // namespace qo::controller
