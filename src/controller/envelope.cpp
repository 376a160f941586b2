// The reply envelope and its byte form. The page and the agent tools compare
// replies byte for byte with what earlier releases sent, so the encoder is our
// own rather than the JSON library's dump: HTML-sensitive characters and the
// two JavaScript line separators are escaped, every broken UTF-8 byte becomes
// the escape \ufffd, and numbers are written in their shortest form. The
// writer takes values token by token (a base::JsonSink), so a record with a
// Write of its own goes into the reply without a JSON tree in between.
#include <array>
#include <charconv>
#include <cmath>

#include "controller/agent_v1.h"
#include "controller/internal.h"

namespace qo::controller {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, char32_t r) {
  const char e[6] = {
      '\\', 'u', kHex[(r >> 12) & 0xF], kHex[(r >> 8) & 0xF], kHex[(r >> 4) & 0xF], kHex[r & 0xF]};
  out.append(e, sizeof e);
}

// What an ASCII byte becomes: 0 written as it is, 'u' a \u escape, else the
// letter of its two-character escape.
constexpr std::array<char, 128> kASCII = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['<'] = t['>'] = t['&'] = 'u';
  return t;
}();

// Appends s as a JSON string. Runs of bytes that need no escape are copied
// whole, so a long text costs one pass and a few copies.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  while (p < end) {
    const unsigned char c = *p;
    // A well-formed character of three bytes outside U+2000..U+2FFF (which
    // holds U+2028 and U+2029) and the leads of overlong forms and
    // surrogates: most of a CJK text, passed over without its decoding.
    if (c >= 0xE3 && c <= 0xEF && c != 0xED && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      p += 3;
      continue;
    }
    if (c < 0x80) {
      const char e = kASCII[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      if (e == 'u') {
        appendEscape(out, c);
      } else {
        out += '\\';
        out += e;
      }
      run = ++p;
      continue;
    }
    const size_t width = base::RuneWidth(p, end);
    if (width == 0) {
      flush();
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript.
    if (width == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      appendEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
      run = p += 3;
      continue;
    }
    p += width;
  }
  flush();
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

template <typename Int>
void appendInt(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

// ---------------------------------------------------------------- the writer

void ReplyWriter::beginValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void ReplyWriter::BeginObject() {
  beginValue();
  out_ += '{';
  first_.push_back(true);
}

void ReplyWriter::Key(std::string_view key) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  appendString(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void ReplyWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void ReplyWriter::BeginArray() {
  beginValue();
  out_ += '[';
  first_.push_back(true);
}

void ReplyWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void ReplyWriter::String(std::string_view v) {
  beginValue();
  appendString(out_, v);
}

void ReplyWriter::Int(int64_t v) {
  beginValue();
  appendInt(out_, v);
}

void ReplyWriter::Uint(uint64_t v) {
  beginValue();
  appendInt(out_, v);
}

void ReplyWriter::Double(double v) {
  beginValue();
  if (!appendFloat(out_, v)) ok_ = false;
}

void ReplyWriter::Bool(bool v) {
  beginValue();
  out_ += v ? "true" : "false";
}

void ReplyWriter::Null() {
  beginValue();
  out_ += "null";
}

// ---------------------------------------------------------------- replies

std::optional<std::string> encodeJSON(const Json& v) {
  std::string out;
  ReplyWriter rw(out);
  rw.Value(v);
  if (!rw.ok()) return std::nullopt;
  return out;
}

void writeJSON(Response& w, const Json& v) {
  setHeader(w, "Content-Type", std::string(kJSONContentType));
  auto text = encodeJSON(v);
  if (!text) return;
  text->push_back('\n');
  w.body = std::move(*text);
}

void okWith(Response& w, const std::function<void(base::JsonSink&)>& data, size_t sizeHint) {
  setHeader(w, "Content-Type", std::string(kJSONContentType));
  std::string out;
  out.reserve(sizeHint + 64);
  out += "{\"code\":0,\"data\":";
  ReplyWriter rw(out);
  data(rw);
  if (!rw.ok()) return;
  out += ",\"msg\":\"ok\"}\n";
  w.body = std::move(out);
}

void ok(Response& w, const Json& payload) {
  okWith(w, [&](base::JsonSink& s) { s.Value(payload); });
}

void fail(Response& w, int64_t code, std::string_view msg) {
  setHeader(w, "Content-Type", std::string(kJSONContentType));
  std::string out = "{\"code\":";
  appendInt(out, code);
  out += ",\"msg\":";
  appendString(out, msg);
  out += "}\n";
  w.body = std::move(out);
}

void statusProbe(Response& w) {
  setHeader(w, "Cache-Control", "no-store");
  setHeader(w, "Content-Type", std::string(kJSONContentType));
  w.status = 200;
  w.body = "{\"code\":0,\"msg\":\"ok\"}\n";
}

namespace {

// The agent API's routes: every reply of theirs is in that API's envelope.
bool agentV1Path(std::string_view path) { return path.starts_with("/api/agent/v1/"); }

}  // namespace

void Refused(const Request& r, Response& w, int code, std::string_view reason, bool routed) {
  if (agentV1Path(r.path)) return failV1(w, code, reason);
  // The page's own API has its envelope for the refusals it meets (a foreign
  // page anywhere, a body too large on a route); the rest are the server's
  // plain text.
  if (code == 403 || (code == 413 && routed)) return fail(w, code, reason);
  setHeader(w, "Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(reason) + "\n";
}

Handler WithAgentV1NotFound(Handler fallback) {
  return [fallback = std::move(fallback)](const Request& r, Response& w) {
    if (agentV1Path(r.path)) return failV1(w, 404, "404 page not found");
    fallback(r, w);
  };
}

void cHealth::Index(const Request&, Response& w) const { statusProbe(w); }

}  // namespace qo::controller
