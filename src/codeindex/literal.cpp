// String literal decoding with the language's rules (import paths).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "codeindex/syntax.h"

namespace qo::codeindex::syntax {
namespace {

// Decodes a Go string literal, quotes included, into the bytes it stands for. UnquoteString tells
// raw from interpreted literals by the first quote, copies plain bytes and translates escapes one
// at a time, with HexVal reading the digits of the hexadecimal forms. Malformed input returns
// false, and out may then hold the part decoded so far.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UnquoteString(std::string_view lit, std::string* out) {
  out->clear();
  if (lit.size() < 2) return false;
  char q = lit.front();
  if (lit.back() != q) return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    // Go drops carriage returns from raw strings, so a file with CRLF line ends gives the same
    // value as one with LF.
    for (char c : body)
      if (c != '\r') out->push_back(c);
    return true;
  }
  if (q != '"') return false;
  for (size_t i = 0; i < body.size();) {
    char c = body[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return false;
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out->push_back('\a');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'v':
        out->push_back('\v');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'x': {
        // i already stands past the x, so both digits must fit between it and the end of body.
        if (i + 2 > body.size()) return false;
        int h = HexVal(body[i]), l = HexVal(body[i + 1]);
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<char>(h * 16 + l));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n > body.size()) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = HexVal(body[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        // Surrogate halves and values above 0x10FFFF are not valid code points, and Go rejects
        // them in literals.
        if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
        base::AppendRune(*out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        // What is left must be a three-digit octal escape whose first digit is e: \101 gives (1 *
        // 8 + 0) * 8 + 1 = 65, while \400 gives 256 and is refused. An escaped single quote also
        // ends here and is refused.
        if (e < '0' || e > '7' || i + 2 > body.size()) return false;
        int v = e - '0';
        for (size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        out->push_back(static_cast<char>(v));
        i += 2;
        break;
      }
    }
  }
  return true;
}

}  // namespace qo::codeindex::syntax
