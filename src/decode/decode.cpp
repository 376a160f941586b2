// Decoding JSON values into records: the value readers, the parse of a body
// and the wording of their faults.
#include "decode/decode.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace qo::decode {

namespace {

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "value";
  }
}

// The library's lexer takes a string a byte at a time into two growing
// buffers; for a whole new text of tens of megabytes that is most of a
// request's time. Value strings at least this long are decoded by the pass
// below instead.
constexpr size_t kLongString = 4096;

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Offset just past the closing quote of the string whose opening quote is
// at start, as the lexer finds it: the first quote after an even run of
// backslashes. npos when it never closes.
size_t stringEnd(std::string_view body, size_t start) {
  for (size_t i = start + 1;;) {
    const size_t q = body.find('"', i);
    if (q == std::string_view::npos) return q;
    size_t slashes = 0;
    while (q - slashes > start + 1 && body[q - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    i = q + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p, or -1.
int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hexDigit(p[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at p (of n bytes left) that
// starts with a byte of 0x80 or above, or 0: the lexer's own ranges.
size_t utf8Length(const unsigned char* p, size_t n) {
  auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
  const unsigned char c = p[0];
  if (in(c, 0xC2, 0xDF)) return n >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    if (n < 3 || !in(p[2], 0x80, 0xBF)) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return in(p[1], lo, hi) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    if (n < 4 || !in(p[2], 0x80, 0xBF) || !in(p[3], 0x80, 0xBF)) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(p[1], lo, hi) ? 4 : 0;
  }
  return 0;
}

// Whether none of the 8 bytes in w needs a look: no control byte, no byte
// of 0x80 or above, no quote and no backslash.
bool plainWord(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [&](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const bool below = ((w - ones * 0x20) & ~w & highs) != 0;
  return !below && (w & highs) == 0 && !hasZero(w ^ (ones * '"')) && !hasZero(w ^ (ones * '\\'));
}

// Decodes the string token s (its quotes included) into out. False when it
// is anything but a string the library's lexer takes as it is: the library
// then parses the body itself, and words the fault.
bool decodeString(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size() - 2);
  base::PreferHugePages(out.data(), out.capacity());
  const char* p = s.data() + 1;
  const char* end = s.data() + s.size() - 1;  // the closing quote
  while (p < end) {
    const char* run = p;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (!plainWord(w)) break;
      p += 8;
    }
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p;
    }
    out.append(run, p);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p), end - p);
      if (n == 0) return false;
      out.append(p, n);
      p += n;
      continue;
    }
    if (c != '\\' || end - p < 2) return false;
    switch (p[1]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (end - p < 6) return false;
        const int32_t u = hex4(p + 2);
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return false;
          const int32_t low = hex4(p + 8);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          base::AppendRune(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                    (static_cast<uint32_t>(low) - 0xDC00));
          p += 12;
        } else {
          base::AppendRune(out, static_cast<char32_t>(u));
          p += 6;
        }
        continue;
      }
      default:
        return false;
    }
    p += 2;
  }
  return true;
}

// The body's value when it holds long value strings and is well formed:
// each long one is decoded by decodeString, the library parses the rest
// with an empty string in its place, and the text is put back. Nothing
// when there is no long string or anything fails; the library's own parse
// of the whole body decides then, so that its value and its wording of any
// fault stay as they are.
std::optional<Json> parseWithLongStrings(std::string_view body) {
  if (body.size() < kLongString) return std::nullopt;
  std::string rest;  // the body with "" for each long string
  std::vector<std::string> texts;
  std::vector<size_t> ordinals;  // per text: how many value strings come before it
  size_t values = 0;
  size_t copied = 0;
  for (size_t i = body.find('"'); i != std::string_view::npos; i = body.find('"', i)) {
    const size_t end = stringEnd(body, i);
    if (end == std::string_view::npos) return std::nullopt;
    size_t next = end;
    while (next < body.size() && jsonSpace(body[next])) ++next;
    if (next < body.size() && body[next] == ':') {  // a key
      i = end;
      continue;
    }
    if (end - i >= kLongString) {
      std::string text;
      if (!decodeString(body.substr(i, end - i), text)) return std::nullopt;
      if (texts.empty()) rest.reserve(body.size() - (end - i) + 2);
      rest.append(body.substr(copied, i - copied)).append("\"\"");
      copied = end;
      texts.push_back(std::move(text));
      ordinals.push_back(values);
    }
    ++values;
    i = end;
  }
  if (texts.empty()) return std::nullopt;
  rest.append(body.substr(copied));

  size_t seen = 0;  // value strings parsed
  size_t put = 0;   // texts put back
  Json j = Json::parse(
      rest,
      [&](int, Json::parse_event_t event, Json& value) {
        if (event != Json::parse_event_t::value || !value.is_string()) return true;
        if (put < texts.size() && ordinals[put] == seen) value = std::move(texts[put++]);
        ++seen;
        return true;
      },
      /*allow_exceptions=*/false);
  if (j.is_discarded() || put != texts.size()) return std::nullopt;
  return j;
}

}  // namespace

namespace detail {

void wrongType(const Json& j, std::string_view where, std::string_view want) {
  throw DecodeError{fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                jsonTypeName(j), where, want)};
}

bool sameKeyFolded(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

Result<Json> parseBody(std::string_view body) {
  if (base::ValidUTF8(body)) return parseStrict(body);
  std::string clean;
  clean.reserve(body.size() + 16);
  for (size_t i = 0; i < body.size();) {
    size_t w = 1;
    base::AppendRune(clean, base::DecodeRune(body, i, &w));
    i += w;
  }
  return parseStrict(clean);
}

Result<Json> parseStrict(std::string_view body) {
  if (base::IsBlank(body)) return base::Fail(Error::New("unexpected end of JSON input"));
  if (std::optional<Json> fast = parseWithLongStrings(body)) return std::move(*fast);
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Fail(Error::New(std::string(what)));
  }
}

void decodeValue(const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) wrongType(j, where, "bool");
  out = j.get<bool>();
}

void decodeValue(const Json& j, int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      wrongType(j, where, "int64");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!j.is_number_integer()) wrongType(j, where, "int64");
  out = j.get<int64_t>();
}

void decodeValue(const Json& j, int& out, std::string_view where) {
  if (j.is_null()) return;
  int64_t v = 0;
  decodeValue(j, v, where);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    wrongType(j, where, "int");
  }
  out = static_cast<int>(v);
}

void decodeValue(const Json& j, double& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_number()) wrongType(j, where, "float64");
  const double v = j.get<double>();
  if (!std::isfinite(v)) wrongType(j, where, "float64");
  out = v;
}

void decodeValue(const Json& j, Json& out, std::string_view) { out = j; }

}  // namespace detail

}  // namespace qo::decode
