// Request bodies: a body over the limit is refused before it is read to the
// end, and a chunked one as soon as its chunks pass the limit.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/files.h"
#include "http/conn.h"
#include "http/internal.h"

namespace qo::http {

namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerLines = 64;

enum class Read { kOk, kEnd, kTooLong };

// One line ending in a line feed (a carriage return before it is dropped).
Read readLine(ConnStream& s, std::string& line) {
  line.clear();
  char ch;
  for (;;) {
    if (s.read(&ch, 1) != 1) return Read::kEnd;
    if (ch == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Read::kOk;
    }
    if (line.size() >= kMaxChunkLine) return Read::kTooLong;
    line.push_back(ch);
  }
}

bool readExactly(ConnStream& s, char* out, size_t n) {
  while (n > 0) {
    const ssize_t k = s.read(out, n);
    if (k <= 0) return false;
    out += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
  });
}

bool expectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

Framing refuse(int status, std::string message) {
  Framing f;
  f.status = status;
  f.message = std::move(message);
  f.close = true;
  f.unread = true;
  return f;
}

Framing tooLarge(size_t limit) {
  return refuse(413, "请求体过大（上限 " + LimitText(limit) + "）");
}

// Grows the body for n more bytes. Past 1 MiB the room for the whole limit
// is taken at once: only the pages written become resident, and no doubling
// ever holds the old and the new copy of a large body side by side.
void reserveFor(std::string& body, size_t n, size_t limit) {
  constexpr size_t kSmall = size_t{1} << 20;
  const size_t need = body.size() + n;
  if (need <= body.capacity()) return;
  body.reserve(need <= kSmall ? std::max(need, body.capacity() * 2) : limit);
}

Framing readChunked(ConnStream& s, std::string& body, size_t limit) {
  std::string line;
  for (;;) {
    const Read got = readLine(s, line);
    if (got == Read::kEnd) return Framing{.broken = true};
    std::string_view sizeText = std::string_view(line).substr(0, line.find(';'));
    sizeText = trimBlanks(sizeText);
    size_t size = 0;
    const auto [end, ec] =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (got == Read::kTooLong || sizeText.empty() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        end != sizeText.data() + sizeText.size()) {
      return refuse(400, "请求体的分块编码无效");
    }
    if (ec == std::errc::result_out_of_range || size > limit - body.size()) return tooLarge(limit);
    if (size == 0) break;
    reserveFor(body, size, limit);
    const size_t at = body.size();
    body.resize(at + size);
    if (!readExactly(s, body.data() + at, size)) return Framing{.broken = true};
    const Read crlf = readLine(s, line);
    if (crlf == Read::kEnd) return Framing{.broken = true};
    if (crlf != Read::kOk || !line.empty()) return refuse(400, "请求体的分块编码无效");
  }
  // Trailer fields are read and dropped.
  for (size_t n = 0;; ++n) {
    const Read got = readLine(s, line);
    if (got == Read::kEnd) return Framing{.broken = true};
    if (got == Read::kTooLong || n >= kMaxTrailerLines) return refuse(400, "请求体的分块编码无效");
    if (line.empty()) return {};
  }
}

// The request's one length: every Content-Length value must be the same
// decimal number. None when the request has none; -1 when it is not valid.
std::optional<int64_t> contentLength(const Request& r) {
  auto [from, to] = r.headers.equal_range("Content-Length");
  if (from == to) return std::nullopt;
  std::optional<uint64_t> len;
  for (auto it = from; it != to; ++it) {
    const std::string_view v = trimBlanks(it->second);
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || end != v.data() + v.size()) return -1;
    if (ec == std::errc::result_out_of_range)
      n = UINT64_MAX;
    else if (ec != std::errc())
      return -1;
    if (len && *len != n) return -1;
    len = n;
  }
  return static_cast<int64_t>(std::min<uint64_t>(*len, INT64_MAX));
}

void closeAfterReply(Request& r) {
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
}

}  // namespace

std::string LimitText(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (limit >= kMiB && limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  return fmt::format("{} 字节", limit);
}

Framing TakeBody(ConnStream& s, Request& r, size_t limit) {
  const bool chunked = r.has_header("Transfer-Encoding");
  const std::optional<int64_t> length = contentLength(r);
  Framing f;
  if (!expectsBody(r.method)) {
    // The body of other methods is not read, and its bytes would be taken
    // for the next request: the connection ends after this reply.
    if (chunked || (length && *length != 0)) f = Framing{.close = true, .unread = true};
  } else if (chunked &&
             !equalsFold(trimBlanks(r.get_header_value("Transfer-Encoding")), "chunked")) {
    f = refuse(501, "不支持的传输编码");
  } else if (!chunked && length && *length < 0) {
    f = refuse(400, "Content-Length 无效");
  } else if (!chunked && length && static_cast<uint64_t>(*length) > limit) {
    f = tooLarge(limit);
  } else {
    const bool hasBody = chunked || (length && *length > 0);
    if (hasBody && equalsFold(trimBlanks(r.get_header_value("Expect")), "100-continue")) {
      s.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (chunked) {
      f = readChunked(s, r.body, limit);
      // A length beside the chunks is a request framed two ways: it is not
      // kept alive.
      if (length) f.close = true;
    } else if (hasBody) {
      // Read straight into the body's storage: filling tens of megabytes
      // with zeros first would cost as much as the read. (The size the
      // callback is given may be the grown room, not the length.)
      const auto len = static_cast<size_t>(*length);
      bool whole = false;
      r.body.resize_and_overwrite(len, [&](char* p, size_t) {
        base::PreferHugePages(p, len);
        whole = readExactly(s, p, len);
        return whole ? len : 0;
      });
      if (!whole) f.broken = true;
    }
  }
  if (f.broken) {
    // The handler never sees a body cut short.
    f.status = 400;
    f.message = "请求体不完整";
    f.close = true;
  }
  if (f.close) closeAfterReply(r);
  return f;
}

}  // namespace qo::http
