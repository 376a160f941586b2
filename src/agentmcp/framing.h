// The framing of the standard input: one JSON-RPC message a line, read off a
// byte source in whatever pieces it gives, and each line turned into a value
// to answer, or a refusal of that one message.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace qo::agentmcp {

using base::Json;

// The longest line taken whole: the desktop program's own limit on a
// request body, which no tool call could get past anyway.
inline constexpr size_t kMaxLine = size_t{64} << 20;
// How much of a longer line is kept, to find the id it is answered with.
inline constexpr size_t kLineHeadKept = 64 << 10;

// read(2)'s contract: the number of bytes put at p (1..n), 0 at the end of
// the input, -1 with errno set on a failure (EINTR is asked again).
using ByteSource = std::function<ssize_t(char* p, size_t n)>;

struct InputLine {
  // The line without its line feed; for a line too long, its first
  // kLineHeadKept bytes. Valid until the next call of Next.
  std::string_view text;
  uint64_t size = 0;  // the whole line's length in bytes
  bool tooLong = false;
};

// Splits the input into lines. Time and memory are linear in the input: a
// line is searched for its end once, the buffer grows by doubling, and what
// was handed out is dropped before the next read.
class LineReader {
 public:
  explicit LineReader(ByteSource source, size_t maxLine = kMaxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line that is not blank; none at the end of the input. A last
  // line without a line feed counts as a line.
  base::Result<std::optional<InputLine>> Next();

 private:
  base::Result<size_t> fill();
  void compact();

  ByteSource source_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;   // start of the line not yet handed out
  size_t scan_ = 0;  // where the search for its line feed goes on
  bool eof_ = false;
};

// A message that is answered with an error and never handed on.
struct Refusal {
  Json id;  // null when the line shows none
  int code = 0;
  std::string message;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;

// What one line is: a JSON value, or a refusal (a line too long, bytes that
// are not UTF-8, escapes that are no Unicode text). Any other line that is
// not one JSON value is an error: the input can no longer be trusted.
base::Result<std::variant<Json, Refusal>> ParseLine(const InputLine& line);

// The "id" member of the object that text begins with (its name in any
// letter case, the last one when several), read without parsing the rest; a
// text cut short still gives an id that lies before the cut. None when no
// id can be read.
std::optional<Json> LeadingID(std::string_view text);

}  // namespace qo::agentmcp
