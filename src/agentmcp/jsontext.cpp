// The JSON texts the program writes: keys sorted, the HTML-sensitive
// characters escaped (as Go's encoder does), never throwing.
#include <fmt/format.h>

#include "agentmcp/internal.h"

namespace qo::agentmcp {

namespace {

std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line in JavaScript; written as escapes.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Json sortKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sortKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sortKeys(v.at(k));
  return out;
}

std::string dumpEscaped(const Json& v, int indent) {
  return escapeHTML(v.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string mustJSON(const Json& v) {
  try {
    return dumpEscaped(sortKeys(v), 2);
  } catch (const std::exception& e) {
    return R"({"ok":false,"error":"marshal_failed","msg":)" + base::QuoteJSON(e.what()) + "}";
  }
}

std::string compactJSON(const Json& v) { return dumpEscaped(sortKeys(v), -1); }

}  // namespace qo::agentmcp
