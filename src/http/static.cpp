// The static file handler over the embedded page. The embedded files carry no
// modification time, so nothing is sent that a cache could validate against.
#include <fmt/format.h>

#include <optional>

#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {

// The gaps are tab, line feed, form feed, carriage return and escape (0x1B), which occur in text.
// Bytes from 0x80 up pass too, so UTF-8 text does not count as binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// The first match wins: HTML, XML, the fixed prefixes, WebP, then a scan for binary bytes. Only
// the HTML and XML checks skip leading blanks; the prefixes must stand at byte 0. Empty data falls
// through to plain text.
std::string sniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  std::string_view text = data;
  while (!text.empty() && (text[0] == '\t' || text[0] == '\n' || text[0] == '\x0c' ||
                           text[0] == '\r' || text[0] == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view sig : kHTML) {
    // The size must be strictly greater because the byte after the tag is read too. That byte
    // keeps "<B" from matching "<BODY" and "<A" from matching "<ARTICLE".
    if (text.size() > sig.size() && EqualsFold(text.substr(0, sig.size()), sig) &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  // The prefixes that start with a zero byte need an explicit length: built from a bare literal,
  // the view would end at that zero, and an empty prefix matches every file. "asm" is a separate
  // literal because its "a" would otherwise be read as part of the hex escape.
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00"
                        "asm",
                        4),
       "application/wasm"},
  };
  for (const auto& m : kMagic) {
    if (data.starts_with(m.prefix)) return m.type;
  }
  // Bytes 4 to 7 hold a size that differs per file, so they are skipped; 14 is the end of the
  // second comparison, 8 + 6.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The extension decides, whatever its case; the content is sniffed only when the extension has no
// known type.
std::string contentTypeOf(std::string_view name, std::string_view data) {
  const std::string ext = base::ToLower(base::Ext(name));
  if (auto type = base::ContentTypeByExt(ext); !type.empty()) return std::string(type);
  return sniffContentType(data);
}

// The result is a view into the request's target and must not outlive it. A target ending in a
// bare '?' gives the same empty view as one without a query.
std::string_view rawQueryOf(const Request& r) {
  std::string_view t = r.target;
  const size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

void notFound(Response& w) {
  w.status = 404;
  setHeader(w, "Content-Type", "text/plain; charset=utf-8");
  setHeader(w, "X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
}

// Takes the path unescaped and escapes it here, while the query is appended just as the client
// sent it, so that it is not escaped twice.
void redirectTo(const Request& r, Response& w, std::string_view path) {
  std::string location = base::Escape(path, base::Encoding::kPath);
  if (auto q = rawQueryOf(r); !q.empty()) {
    location += '?';
    location += q;
  }
  w.status = 301;
  setHeader(w, "Location", location);
  w.body.clear();
}

namespace {

// Each input character is replaced once, so the '&' of an entity written here is not escaped
// again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void dirList(const embed::FileSet& root, std::string_view dir, Response& w) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  // The links are relative to the listing's own URL, which therefore has to end in a slash;
  // StaticFiles redirects to that form before it gets here.
  for (const std::string& name : root.Entries(dir)) {
    std::string href = base::Escape(name, base::Encoding::kPath);
    // A first segment with a colon would read as a scheme.
    const size_t slash = name.find('/');
    // Without a slash in the name, npos makes substr take the whole name.
    if (name.substr(0, slash).find(':') != std::string::npos) href = "./" + href;
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, htmlEscape(name));
  }
  body += "</pre>\n";
  w.status = 200;
  setHeader(w, "Content-Type", "text/html; charset=utf-8");
  w.body = std::move(body);
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The last position is inclusive: start 0 and length 100 in a file of 500 give "bytes 0-99/500".
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeFault { kNone, kInvalid, kNoOverlap };

std::optional<int64_t> parseNonNegative(std::string_view s) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  // Longer input is refused, even if it is only padded with zeros.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Appends the ranges in header order. With size 1000, "bytes=0-99,-50" yields start 0, length 100
// and start 950, length 50. After kInvalid, out may still hold the ranges read before the bad one.
RangeFault parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeFault::kInvalid;
  bool noOverlap = false;
  for (const std::string& part : base::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = TrimBlanks(part);
    if (ra.empty()) continue;
    const size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeFault::kInvalid;
    std::string_view start = TrimBlanks(ra.substr(0, dash));
    std::string_view end = TrimBlanks(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      auto n = parseNonNegative(end);
      if (!n) return RangeFault::kInvalid;
      // A suffix longer than the file means the whole file: "-500" of 100 bytes gives start 0,
      // length 100.
      const int64_t suffix = std::min(*n, size);
      r.start = size - suffix;
      r.length = size - r.start;
    } else {
      auto from = parseNonNegative(start);
      if (!from) return RangeFault::kInvalid;
      // A range starting past the end is skipped rather than refused, since others in the list may
      // still be satisfiable.
      if (*from >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *from;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        auto to = parseNonNegative(end);
        if (!to || r.start > *to) return RangeFault::kInvalid;
        // The end is inclusive and cut to the last byte: "90-200" of 100 bytes gives 99 - 90 + 1 =
        // 10.
        r.length = std::min(*to, size - 1) - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeFault::kNoOverlap;
  return RangeFault::kNone;
}

void rangeError(Response& w, std::string_view msg) {
  w.status = 416;
  setHeader(w, "Content-Type", "text/plain; charset=utf-8");
  setHeader(w, "X-Content-Type-Options", "nosniff");
  w.body = std::string(msg) + "\n";
}

void serveContent(const Request& r, Response& w, std::string_view name, std::string_view data) {
  const std::string ctype = contentTypeOf(name, data);
  const auto size = static_cast<int64_t>(data.size());
  std::vector<ByteRange> ranges;
  // Without a validator no If-Range can hold, so it turns the range off.
  const std::string rangeHeader = r.has_header("If-Range") ? "" : r.get_header_value("Range");
  if (!rangeHeader.empty()) {
    switch (parseRange(rangeHeader, size, ranges)) {
      case RangeFault::kNone:
        break;
      case RangeFault::kNoOverlap:
        // In an empty file no start position can overlap, so the range is dropped and the reply is
        // a normal 200 with an empty body.
        if (size == 0) {
          ranges.clear();
          break;
        }
        // The 416 reply tells the client the real size, so that it can ask again with a range that
        // fits.
        setHeader(w, "Content-Range", fmt::format("bytes */{}", size));
        return rangeError(w, "invalid range: failed to overlap");
      case RangeFault::kInvalid:
        return rangeError(w, "invalid range");
    }
  }
  int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Overlapping or repeated ranges could make the reply larger than the file: "0-99,0-99" of 100
  // bytes sums to 200. The whole file is sent instead.
  if (sum > size) ranges.clear();

  setHeader(w, "Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& ra = ranges.front();
    w.status = 206;
    setHeader(w, "Content-Type", ctype);
    setHeader(w, "Content-Range", ra.contentRange(size));
    w.body.assign(data.substr(ra.start, ra.length));
    return;
  }
  // Without a random boundary the parts cannot be framed; the whole file goes.
  auto rnd = ranges.size() > 1 ? base::RandomHex(30) : Result<std::string>("");
  if (ranges.size() > 1 && rnd) {
    const std::string& boundary = *rnd;
    std::string body;
    bool first = true;
    for (const auto& ra : ranges) {
      // The line break before a boundary belongs to the delimiter, not to the part's data, so the
      // first part goes without one.
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary;
      body += "\r\nContent-Range: " + ra.contentRange(size);
      if (!ctype.empty()) body += "\r\nContent-Type: " + ctype;
      body += "\r\n\r\n";
      body.append(data.substr(ra.start, ra.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    w.status = 206;
    setHeader(w, "Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.body = std::move(body);
    return;
  }
  // Reached without a usable range, after the ranges were dropped, or when no boundary could be
  // made.
  w.status = 200;
  setHeader(w, "Content-Type", ctype);
  w.body.assign(data);
}

}  // namespace

Handler StaticFiles(embed::FileSet root) {
  return [root = std::move(root)](const Request& r, Response& w) {
    std::string upath = r.path;
    if (!upath.starts_with('/')) upath.insert(upath.begin(), '/');
    constexpr std::string_view kIndex = "/index.html";
    if (upath.ends_with(kIndex)) {
      // Keeps the slash: "/docs/index.html" has 16 characters, and 16 - 11 + 1 = 6 leaves
      // "/docs/". This runs before the lookup, so an index page is served only under its folder's
      // URL.
      return redirectTo(r, w, upath.substr(0, upath.size() - kIndex.size() + 1));
    }
    // The cleaned path has lost its trailing slash, so the checks below ask upath for it. The
    // set's names have no leading slash, and the root is the empty name.
    const std::string clean = base::CleanPath(upath);
    const std::string name = clean == "/" ? "" : clean.substr(1);

    if (const std::string_view* data = root.File(name)) {
      if (upath.ends_with('/')) return redirectTo(r, w, clean);
      return serveContent(r, w, name, *data);
    }
    if (!root.IsDir(name)) return notFound(w);
    // Without the final slash, a browser would resolve the page's relative links against the
    // parent folder.
    if (!upath.ends_with('/')) return redirectTo(r, w, clean + "/");
    const std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (const std::string_view* data = root.File(index)) return serveContent(r, w, index, *data);
    dirList(root, name, w);
  };
}

}  // namespace qo::http
