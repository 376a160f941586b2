// The reply envelope and its byte form. The page and the agent tools compare
// replies byte for byte with what earlier releases sent, so the encoder is our
// own rather than the JSON library's dump: HTML-sensitive characters and the
// two JavaScript line separators are escaped, every broken UTF-8 byte becomes
// the escape \ufffd, and numbers are written in their shortest form.
#include <charconv>
#include <cmath>

#include "controller/internal.h"

namespace qo::controller {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, char32_t r) {
  out += "\\u";
  out += kHex[(r >> 12) & 0xF];
  out += kHex[(r >> 8) & 0xF];
  out += kHex[(r >> 4) & 0xF];
  out += kHex[r & 0xF];
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t width = 1;
    const char32_t r = base::DecodeRune(s, i, &width);
    if (r == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      appendEscape(out, r);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

// Shortest round-trip digits; plain notation from 1e-6 up to below 1e21,
// exponent notation outside with the exponent's leading zero dropped.
bool appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return true;
}

bool appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += fmt::format("{}", v.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += fmt::format("{}", v.get<uint64_t>());
      return true;
    case Json::value_t::number_float:
      return appendFloat(out, v.get<double>());
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        if (!appendValue(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> encodeJSON(const Json& v) {
  std::string out;
  if (!appendValue(out, v)) return std::nullopt;
  return out;
}

void writeJSON(Response& w, const Json& v) {
  setHeader(w, "Content-Type", std::string(kJSONContentType));
  auto text = encodeJSON(v);
  if (!text) return;
  text->push_back('\n');
  w.body = std::move(*text);
}

void ok(Response& w, const Json& payload) {
  Json env = Json::object();
  env["code"] = 0;
  env["data"] = payload;
  env["msg"] = "ok";
  writeJSON(w, env);
}

void fail(Response& w, int64_t code, std::string_view msg) {
  Json env = Json::object();
  env["code"] = code;
  env["msg"] = std::string(msg);
  writeJSON(w, env);
}

void statusProbe(Response& w) {
  setHeader(w, "Cache-Control", "no-store");
  setHeader(w, "Content-Type", std::string(kJSONContentType));
  w.status = 200;
  w.body = "{\"code\":0,\"msg\":\"ok\"}\n";
}

void Refused(Response& w, int code, std::string_view reason) { fail(w, code, reason); }

void cHealth::Index(const Request&, Response& w) const { statusProbe(w); }

}  // namespace qo::controller
