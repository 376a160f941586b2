/*
 * Handles text as UTF-8 without ever failing on bad input. DecodeRune is the base: the trimming,
 * counting, cutting and lower-casing loops step through the text by the width it reports, and an
 * invalid byte is a step of one. AppendRune goes the other way, and ToLower uses both. TrimSpace
 * and TruncateRunes return views into the caller's text, which must outlive them, while ToLower,
 * Split and Join build new strings.
 */
#include "base/text.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

namespace qo::base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// i must be below s.size(), because RuneWidth reads the first byte unchecked. RuneWidth has
// already verified the sequence, so the cases only gather payload bits: C3 A9 gives 3 << 6 | 0x29,
// which is U+00E9. The width is at least 1 even for a bad byte, so a loop that adds it always
// advances.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = RuneWidth(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size());
  *width = n == 0 ? 1 : n;
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default:
      return 0xFFFD;
  }
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them keeps what is appended
  // well-formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  // From the front to the first rune that is no space, then from the back to
  // the last: a long text costs its two ends, not a decode of every rune.
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    if (!IsSpace(DecodeRune(s, start, &w))) break;
    start += w;
  }
  // All white space: the back scan below needs at least one rune that is no space.
  if (start == s.size()) return s.substr(0, 0);
  size_t end = s.size();
  while (end > start) {
    // The rune that ends at end starts at its lead byte: no rune takes a lead
    // byte inside it, so decoding forwards puts a boundary there too. Bytes
    // that do not make one rune up to end end in an invalid byte, no space.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    size_t w;
    const char32_t r = DecodeRune(s, lead, &w);
    // For "a" followed by E3 80 80 (U+3000), end is 4 and lead walks back to 1; the width 3
    // reaches end exactly, so end becomes 1. A decode that stops short of end means the last byte
    // is invalid, which is no space.
    if (lead + w != end || !IsSpace(r)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return s.substr(0, i);
}

namespace {
locale_t utf8Locale() {
  // Made once, on first use, and kept for the life of the program; the process's own locale is
  // neither read nor changed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = utf8Locale();
  // Without that locale only ASCII letters are lowered.
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // A real U+FFFD in the text is three bytes wide, so width 1 marks an invalid byte.
    if (r == 0xFFFD && w == 1) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      AppendRune(out, ToLowerRune(r));
    }
    i += w;
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position without moving start, so it means one piece
  // per code point instead; an empty s then gives no pieces.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // The rest is a piece even when empty: "a,,b" gives "a", "", "b", "a," gives "a", "", and an
    // empty s gives one empty piece.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap around for an s shorter than p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace qo::base
