// Reading requests: the body, query parameters and JSON request records.
#include <limits>

#include "base/url.h"
#include "controller/internal.h"

namespace qo::controller {

namespace {

// The result is a view into the request's target, so it must not outlive the request. For "/a?x=1"
// it is "x=1".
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
    return std::tuple{PathField<pathRootReq>(), field("root", &pathRootReq::Root)};
  }
};

}  // namespace

std::string readBody(const Request& r) { return r.body; }

// The first pair with this name that decodes is the answer. An absent name gives nullopt, while
// "path=" and a bare "path" both give an empty string.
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
    // A pair holding a semicolon is dropped whole, as Go's query parser does: "a=1;b=2&c=3" yields
    // only c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = base::QueryUnescape(rawKey);
    if (!key || *key != name) continue;
    auto value = base::QueryUnescape(rawValue);
    // A value with a broken escape is passed over, so a later pair of the same name can still
    // answer.
    if (!value) continue;
    return *value;
  }
  return std::nullopt;
}

std::string queryString(const Request& r, std::string_view name) {
  return queryValue(r, name).value_or("");
}

int64_t atoiQuery(const Request& r, std::string_view name) {
  const auto v = queryValue(r, name);
  if (!v) return 0;
  // Go's strconv.Atoi as the handlers used it: 0 for what is no number, the
  // nearest bound for one beyond int64.
  const auto n = base::ParseInt(*v);
  if (n) return *n;
  if (!base::Is(n.error(), base::ErrRange)) return 0;
  // A range error needs digits, so the text has a first character, and its sign picks the bound.
  return (*v)[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// An empty query value falls through to the body. A body that does not decode gives "", which
// callers see as a missing path.
std::string docPath(const Request& r) {
  if (auto q = queryValue(r, "path"); q && !q->empty()) return *q;
  auto b = decodeBody<pathRootReq>(readBody(r));
  if (b && !b->Path.empty()) return b->Path;
  return "";
}

std::string bodyPath(const Request& r) { return docPath(r); }

// The order is query path, query root, body path, body root; the first that is not empty wins.
std::string codePathOf(const Request& r) {
  if (auto q = queryValue(r, "path"); q && !q->empty()) return *q;
  if (auto q = queryValue(r, "root"); q && !q->empty()) return *q;
  auto b = decodeBody<pathRootReq>(readBody(r));
  if (!b) return "";
  return b->Path.empty() ? b->Root : b->Path;
}

}  // namespace qo::controller
