// The reply envelope and its byte form. The page and the agent tools compare
// replies byte for byte with what earlier releases sent, so the encoder is our
// own rather than the JSON library's dump: HTML-sensitive characters and the
// two JavaScript line separators are escaped, every broken UTF-8 byte becomes
// the escape \ufffd, and numbers are written in their shortest form. The
// writer takes values token by token (a base::JsonSink), so a record with a
// Write of its own goes into the reply without a JSON tree in between.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Appends the escaped form of s, of any bytes. Runs of bytes that need no
// escape are copied whole.
void appendAnyBytes(std::string& out, std::string_view s) {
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
}

// ------------------------------------------------ well-formed texts, by blocks
//
// A well-formed text (the usual case, and every file opened for editing) has
// no broken byte to replace, so only its escaped ASCII and E2, the lead of
// U+2028 and U+2029, need a look. It is taken 16 bytes at a time: a block
// without any of them is copied as one, and the others are copied in spans of
// at most 16 bytes written whole (into room the output has) between escapes.

constexpr size_t kBlock = 16;
// The most one block writes: sixteen \u00XX escapes, and the 16 bytes that
// copying a span (or 8 an escape) writes past its end.
constexpr size_t kBlockMost = kBlock * 6 + kBlock;

// Bit i is set when byte i of the 16 at b needs a look.
[[gnu::always_inline]] inline uint32_t attention(const unsigned char* b) {
#ifdef __SSE2__
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  auto is = [&](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  // '<' and '>' differ only in bit 1, '"' and '&' only in bit 2.
  const __m128i angle = is(_mm_or_si128(v, _mm_set1_epi8(0x02)), '>');
  const __m128i quoteAmp = is(_mm_or_si128(v, _mm_set1_epi8(0x04)), '&');
  const __m128i m = _mm_or_si128(
      _mm_or_si128(control, angle),
      _mm_or_si128(_mm_or_si128(quoteAmp, is(v, '\\')), is(v, static_cast<char>(0xE2))));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
#else
  uint32_t m = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    if ((b[i] < 0x80 && kASCII[b[i]] != 0) || b[i] == 0xE2) m |= 1u << i;
  }
  return m;
#endif
}

// The escape of each ASCII byte that has one, written whole (8 bytes) and
// then counted by its length: no branch on which kind of escape it is.
struct Escape {
  char bytes[8];
  uint8_t len;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const char e = kASCII[c];
    if (e == 0) continue;
    Escape& x = t[c];
    x.bytes[0] = '\\';
    x.bytes[1] = e;
    x.len = 2;
    if (e == 'u') {
      x.bytes[2] = x.bytes[3] = '0';
      x.bytes[4] = kHex[c >> 4];
      x.bytes[5] = kHex[c & 0xF];
      x.len = 6;
    }
  }
  return t;
}();

// Writes bytes [from, valid) of the block at b, escaped, to dst and returns
// the end of what it wrote. 32 bytes from b are readable and dst has
// kBlockMost bytes of room. next is where the following block starts: past 0
// when a line separator began near the end of this one.
[[gnu::always_inline]] inline char* escapeBlock(char* dst, const unsigned char* b, size_t from,
                                                size_t valid, size_t& next) {
  uint32_t m = attention(b) & ((1u << valid) - 1) & ~((1u << from) - 1);
  size_t pos = from;  // the first byte not yet written
  auto span = [&](size_t to) {
    std::memcpy(dst, b + pos, kBlock);
    dst += to - pos;
  };
  for (; m != 0; m &= m - 1) {
    const size_t i = static_cast<size_t>(__builtin_ctz(m));
    const unsigned char c = b[i];
    if (c == 0xE2) [[unlikely]] {
      // U+2028 and U+2029 end a line in JavaScript; the rest stay as they are.
      if (b[i + 1] != 0x80 || (b[i + 2] != 0xA8 && b[i + 2] != 0xA9)) continue;
      span(i);
      const char e[8] = {'\\', 'u', '2', '0', '2', b[i + 2] == 0xA8 ? '8' : '9'};
      std::memcpy(dst, e, sizeof e);
      dst += 6;
      pos = i + 3;
      continue;
    }
    span(i);
    const Escape& e = kEscapes[c];
    std::memcpy(dst, e.bytes, sizeof e.bytes);
    dst += e.len;
    pos = i + 1;
  }
  if (pos < valid) {
    span(valid);
    pos = valid;
  }
  next = pos - valid;
  return dst;
}

// Appends the escaped form of s, which is well-formed UTF-8.
void appendValid(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // The blocks with 32 bytes of s from their start are read in place, the
  // rest (16 to 31 bytes, or all of a shorter text) from a copy padded with
  // NUL bytes.
  const size_t inPlace = n >= 2 * kBlock ? ((n - 2 * kBlock) / kBlock + 1) * kBlock : 0;
  alignas(16) unsigned char tail[4 * kBlock] = {};
  std::memcpy(tail, p + inPlace, n - inPlace);
  size_t at = 0, next = 0;
  for (bool first = true; at < n; first = false) {
    // Room for the rest and an eighth more; a text with more escapes than
    // that is given room for the worst of the rest.
    const size_t have = out.size();
    const size_t left = n - at;
    const size_t room = (first ? left + left / 8 : left * 6) + kBlockMost;
    out.resize_and_overwrite(have + room, [&](char* buf, size_t) {
      char* dst = buf + have;
      char* const last = buf + have + room - kBlockMost;  // where the last block may start
      for (; at < n && dst <= last; at += kBlock) {
        const size_t from = next;
        if (at < inPlace) {
          dst = escapeBlock(dst, p + at, from, kBlock, next);
        } else {
          dst = escapeBlock(dst, tail + (at - inPlace), from, std::min(kBlock, n - at), next);
        }
      }
      return static_cast<size_t>(dst - buf);
    });
  }
}

// Appends s as a JSON string.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  if (base::ValidUTF8(s)) {
    appendValid(out, s);
  } else {
    appendAnyBytes(out, s);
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

void ok(Response& w) {
  okWith(w, [](base::JsonSink& s) { s.Null(); });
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
  // page anywhere, a body too large or too late on a route); the rest are
  // the server's plain text.
  if (code == 403 || ((code == 413 || code == 408) && routed)) return fail(w, code, reason);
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
