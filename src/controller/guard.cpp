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

// The credential of one "Authorization" value: what follows "Bearer " in
// any case, trimmed; "" for any other scheme.
std::string bearerOf(std::string_view header) {
  const std::string_view auth = base::TrimSpace(header);
  if (!hasBearerPrefix(auth)) return "";
  return std::string(base::TrimSpace(auth.substr(7)));
}

// Whether any of the request's credential headers holds one: a second
// "Authorization" or token header must not hide a credential from the guard.
bool carriesCredential(const Request& r) {
  auto [authFrom, authTo] = r.headers.equal_range("Authorization");
  for (auto it = authFrom; it != authTo; ++it) {
    if (!bearerOf(it->second).empty()) return true;
  }
  auto [tokenFrom, tokenTo] = r.headers.equal_range("X-Quillorbit-Token");
  for (auto it = tokenFrom; it != tokenTo; ++it) {
    if (!base::TrimSpace(it->second).empty()) return true;
  }
  return false;
}

}  // namespace

std::string requestToken(const Request& r) {
  std::string bearer = bearerOf(r.get_header_value("Authorization"));
  if (!bearer.empty()) return bearer;
  return std::string(base::TrimSpace(r.get_header_value("X-Quillorbit-Token")));
}

Handler HumanOnly(Handler next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    if (carriesCredential(r)) return fail(w, 403, kHumanOnlyMessage);
    next(r, w);
  };
}

}  // namespace qo::controller
