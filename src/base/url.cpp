/*
 * Percent-encodes and decodes URL text and parses decimal integers. Escape and Unescape take the
 * same Encoding: it decides which bytes stay bare and whether a space travels as "+", so both
 * directions must be given the same one. They work byte by byte, so a multi-byte character becomes
 * several escapes and decoded text need not be valid UTF-8. Unescape and ParseInt report bad input
 * through their Result.
 */
#include "base/url.h"

#include <fmt/format.h>

#include <limits>

namespace qo::base {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool keeps(unsigned char c, Encoding e) {
  if (unreserved(c)) return true;
  switch (e) {
    case Encoding::kQueryComponent:
      return false;
    case Encoding::kPath:
      return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    case Encoding::kFilePath:
      return c == '/';
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Escape(std::string_view s, Encoding e) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 0x7F; the bytes C3 A9 become
  // "%C3%A9".
  for (unsigned char c : s) {
    if (keeps(c, e)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && e == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Encoding e, BadEscape bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && e == Encoding::kQueryComponent) {
      out += ' ';
    } else if (c == '%') {
      // A digit past the end counts as bad, so "%" and "%4" at the end of s are bad escapes.
      const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (bad == BadEscape::kKeep) {
          // Only the "%" is copied; the characters after it are read afresh, so "%%41" becomes
          // "%A".
          out += c;
          continue;
        }
        return Fail(
            Error::WithDetail(ErrInvalidEscape, s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  auto fail = [&](const ErrorDef& def) {
    return Fail(Error(def, fmt::format("parse integer \"{}\": {}", s, def.message)));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(ErrSyntax);
  // Accumulates as a negative number, so that the minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(ErrSyntax);
    const int d = c - '0';
    // The scan goes on after an overflow so that a later non-digit still reports ErrSyntax rather
    // than ErrRange.
    if (overflow) continue;
    // Tests whether n * 10 - d would pass kMin before computing it, as signed overflow is
    // undefined. Division rounds toward zero: with n at -922337203685477580, a last digit 8 gives
    // exactly kMin and 9 is refused.
    if (n < (kMin + d) / 10) {
      overflow = true;
    } else {
      n = n * 10 - d;
    }
  }
  // kMin has no positive counterpart, so 9223372036854775808 fits only with a minus sign.
  if (overflow || (!neg && n == kMin)) return fail(ErrRange);
  return neg ? n : -n;
}

}  // namespace qo::base
