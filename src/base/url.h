// Percent-encoding of URL parts and the parsing of decimal integers, as Go's
// net/url and strconv do them: every URL and query text the programs build or
// read is encoded and decoded here, so that all of them agree on the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qo::base {

// Which bytes an encoding leaves as they are. The unreserved ones (A-Z a-z
// 0-9 - _ . ~) stay in every form; every other byte becomes "%XX" with
// upper-case hex digits.
enum class Encoding {
  // One name or value of a query: nothing else stays, a blank becomes "+"
  // (Go's url.QueryEscape).
  kQueryComponent,
  // A whole URL path: "/" and the sub-delimiters a path may carry
  // ($ & + , / : ; = @) stay too (Go's URL.EscapedPath).
  kPath,
  // The path of a file URI: only "/" stays too, so the URI holds no quote,
  // comma or other delimiter that a list around it could mistake.
  kFilePath,
};

inline constexpr ErrorDef ErrInvalidEscape{"invalid URL escape"};

// What Unescape does with a "%" without two hex digits after it.
enum class BadEscape {
  kFail,  // an error (ErrInvalidEscape)
  kKeep,  // the "%" stays itself, and the bytes after it are read on
};

std::string Escape(std::string_view s, Encoding e);
// The inverse of Escape: "%XX" with either case of hex digits becomes its
// byte, and in a query component "+" a blank. A "%" without two hex digits
// after it is an error (ErrInvalidEscape), or kept as it is.
Result<std::string> Unescape(std::string_view s, Encoding e, BadEscape bad = BadEscape::kFail);

inline std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
inline Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}

inline constexpr ErrorDef ErrSyntax{"invalid syntax"};
inline constexpr ErrorDef ErrRange{"value out of range"};

// A decimal int64 as Go's strconv.ParseInt(s, 10, 64) reads it: an optional
// "+" or "-", then one digit or more, nothing else (no blanks). ErrSyntax for
// anything else; ErrRange for a number beyond int64, when the caller's use
// may still want its sign (s starts with "-").
Result<int64_t> ParseInt(std::string_view s);

}  // namespace qo::base
