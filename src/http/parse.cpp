// The request line and header fields, read from the bytes of a head, and
// the check of a Range header that the static handler later reads.
#include <array>
#include <charconv>

#include "base/url.h"
#include "http/internal.h"
#include "http/reader.h"

namespace qo::http {

namespace {

// The longest request line, and the longest header line, with its CR LF.
constexpr size_t kMaxLine = 8192;

constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// The request line without its CR LF: three words apart by spaces.
bool parseRequestLine(std::string_view line, Request& r) {
  std::string_view words[3];
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    const size_t from = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (count == 3) return false;
    words[count++] = line.substr(from, i - from);
  }
  if (count != 3) return false;
  bool known = false;
  for (std::string_view m : kMethods) known = known || words[0] == m;
  if (!known || (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0")) return false;
  r.method.assign(words[0]);
  r.target.assign(words[1]);
  r.version.assign(words[2]);
  // Percent escapes decoded; a "+" stays itself, and so does a "%" that
  // starts no escape: such a path is routed as it came, not refused.
  r.path = *base::Unescape(words[1].substr(0, words[1].find('?')), base::Encoding::kPath,
                           base::BadEscape::kKeep);
  return true;
}

}  // namespace

int ParseHead(std::string_view head, Request& r, bool partial) {
  const size_t nl = head.find('\n');
  if (nl == std::string_view::npos || nl == 0 || head[nl - 1] != '\r') return partial ? 0 : 400;
  const std::string_view line = head.substr(0, nl + 1);
  if (line.size() > kMaxLine) return partial ? 0 : 414;
  if (!parseRequestLine(line.substr(0, line.size() - 2), r)) return partial ? 0 : 400;
  size_t pos = line.size();
  while (pos < head.size()) {
    const size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) break;
    std::string_view l = head.substr(pos, end + 1 - pos);
    pos = end + 1;
    if (l.size() < 2 || l[l.size() - 2] != '\r') continue;
    if (l.size() == 2) break;
    if (l.size() > kMaxLine) return partial ? 0 : 400;
    l.remove_suffix(2);
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace(std::string(l.substr(0, colon)),
                      std::string(TrimBlanks(l.substr(colon + 1))));
  }
  return 0;
}

bool RangeWellFormed(std::string_view v) {
  constexpr std::string_view kBytes = "bytes=";
  if (!v.starts_with(kBytes)) return false;
  v.remove_prefix(kBytes.size());
  bool first = true;
  for (;;) {
    const size_t comma = v.find(',');
    std::string_view piece = v.substr(0, comma);
    if (!first) {
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
        piece.remove_prefix(1);
    }
    first = false;
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view from = piece.substr(0, dash);
    const std::string_view to = piece.substr(dash + 1);
    auto digits = [](std::string_view d) {
      return d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(from) || !digits(to)) return false;
    if (!from.empty() && !to.empty()) {
      uint64_t a = 0;
      uint64_t b = 0;
      if (std::from_chars(from.data(), from.data() + from.size(), a).ec != std::errc() ||
          std::from_chars(to.data(), to.data() + to.size(), b).ec != std::errc() || a > b) {
        return false;
      }
    }
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace qo::http
