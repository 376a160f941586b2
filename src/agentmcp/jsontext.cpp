// The JSON texts the program writes: keys sorted, the HTML-sensitive
// characters escaped (as Go's encoder does), never throwing.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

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

namespace {

// A string that is not UTF-8 goes through the encoder, which replaces its
// bad bytes.
void writeString(std::string& out, const std::string& s) {
  if (!appendJSONString(out, s)) out += dumpEscaped(Json(s), -1);
}

// v written compactly into out, keys sorted, strings escaped as dumpEscaped
// writes them; no sorted copy and no second pass over the text, so a request
// body of tens of megabytes is written once.
void writeCompact(std::string& out, const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      writeString(out, *members[i].first);
      out += ':';
      writeCompact(out, *members[i].second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      writeCompact(out, v[i]);
    }
    out += ']';
  } else if (v.is_string()) {
    writeString(out, v.get_ref<const std::string&>());
  } else {
    out += dumpEscaped(v, -1);  // numbers, booleans, null
  }
}

}  // namespace

std::string compactJSON(const Json& v) {
  std::string out;
  writeCompact(out, v);
  return out;
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The common case of CJK text: three bytes, neither overlong nor a surrogate.
    if (c >= 0xE1 && c <= 0xEC && i + 3 <= n && (p[i + 1] & 0xC0) == 0x80 &&
        (p[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

const std::array<uint8_t, 256>& stringBytes() {
  // 1: a byte that needs a look (a quote, a backslash, a control character,
  // "<", ">", "&", or the lead byte of U+2028 and U+2029).
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
    t[0xE2] = 1;
    return t;
  }();
  return table;
}

namespace {

// The length of s escaped, its quotes left out: what a long text is given
// room for at once, so its text is never copied into a larger buffer halfway.
size_t escapedSize(std::string_view s) {
  const auto& look = stringBytes();
  size_t n = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (look[c] == 0) continue;
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        n += 1;
        break;
      case 0xE2:
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          n += 3;
          i += 2;
        }
        break;
      default:  // "<", ">", "&" and the other control characters: \u00XX
        n += 5;
    }
  }
  return n;
}

// Texts longer than this are measured before they are written.
constexpr size_t kMeasureAbove = 64 << 10;

}  // namespace

bool appendJSONString(std::string& out, std::string_view s, bool knownValid) {
  if (!knownValid && !validUTF8(s)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& look = stringBytes();
  // With room for what usually follows (the rest of a body or a reply), so
  // that a few bytes more do not double the buffer either.
  out.reserve(out.size() + 256 +
              (s.size() > kMeasureAbove ? escapedSize(s) : s.size() + s.size() / 4));
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (look[c] == 0) continue;
    std::string_view esc;
    char u[6] = {'\\', 'u', '0', '0', 0, 0};
    size_t skip = 1;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      case 0xE2:
        // U+2028 and U+2029 end a line in JavaScript.
        if (i + 2 < n && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          esc = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          skip = 3;
          break;
        }
        continue;
      default:  // the other control characters
        u[4] = kHex[c >> 4];
        u[5] = kHex[c & 0xF];
        esc = std::string_view(u, 6);
    }
    out.append(s.data() + run, i - run);
    out.append(esc);
    i += skip - 1;
    run = i + 1;
  }
  out.append(s.data() + run, n - run);
  out += '"';
  return true;
}

}  // namespace qo::agentmcp
