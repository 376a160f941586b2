// UTF-8 and string helpers in the manner of Go's strings and unicode/utf8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qo::base {

// Go's unicode.IsSpace set.
bool IsSpace(char32_t r);
// Removes leading and trailing white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }
// Decodes one code point at s[i]; an invalid byte decodes as U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);
// The length of the well-formed UTF-8 character that starts at p (1 to 4), or
// 0 when none starts there, by DecodeRune's rules (no overlong forms, no
// surrogates, nothing above U+10FFFF). For loops over long texts; p < end.
inline size_t RuneWidth(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  const auto left = static_cast<size_t>(end - p);
  auto cont = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
}
bool ValidUTF8(std::string_view s);
// Code points; every invalid byte counts as one (as Go's utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// The first n code points of s, never cutting one in half.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Simple per-code-point lower case.
std::string ToLower(std::string_view s);
char32_t ToLowerRune(char32_t r);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

}  // namespace qo::base
