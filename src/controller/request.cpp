// Reading requests: the body, query parameters and JSON request records.
#include <limits>

#include "controller/internal.h"

namespace qo::controller {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent and plus decoding of one query component; none for a broken escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view rawQuery(const Request& r) {
  std::string_view t = r.target;
  const size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

struct pathRootReq {
  std::string Path;
  std::string Root;
  static auto Fields() {
    return std::tuple{field("path", &pathRootReq::Path), field("root", &pathRootReq::Root)};
  }
};

}  // namespace

std::string readBody(const Request& r) { return r.body; }

std::optional<std::string> queryValue(const Request& r, std::string_view name) {
  std::string_view q = rawQuery(r);
  while (!q.empty()) {
    std::string_view pair;
    const size_t amp = q.find('&');
    if (amp == std::string_view::npos) {
      pair = q;
      q = {};
    } else {
      pair = q.substr(0, amp);
      q = q.substr(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = unescapeQuery(rawKey);
    if (!key || *key != name) continue;
    auto value = unescapeQuery(rawValue);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::string queryString(const Request& r, std::string_view name) {
  return queryValue(r, name).value_or("");
}

int64_t atoiQuery(const Request& r, std::string_view name) {
  const auto v = queryValue(r, name);
  if (!v || v->empty()) return 0;
  std::string_view s = *v;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulate as a negative number so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    if (!overflow) {
      if (n < (kMin + d) / 10) {
        overflow = true;
      } else {
        n = n * 10 - d;
      }
    }
  }
  if (overflow) return neg ? kMin : std::numeric_limits<int64_t>::max();
  if (!neg) return n == kMin ? std::numeric_limits<int64_t>::max() : -n;
  return n;
}

std::string docPath(const Request& r) {
  if (auto q = queryValue(r, "path"); q && !q->empty()) return *q;
  auto b = decodeBody<pathRootReq>(readBody(r));
  if (b && !b->Path.empty()) return b->Path;
  return "";
}

std::string bodyPath(const Request& r) { return docPath(r); }

std::string codePathOf(const Request& r) {
  if (auto q = queryValue(r, "path"); q && !q->empty()) return *q;
  if (auto q = queryValue(r, "root"); q && !q->empty()) return *q;
  auto b = decodeBody<pathRootReq>(readBody(r));
  if (!b) return "";
  return b->Path.empty() ? b->Root : b->Path;
}

}  // namespace qo::controller
