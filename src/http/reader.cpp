// Requests read from bytes as they come: the head gathered until its empty
// line, then the body as its headers frame it (a length or chunks), under
// the head and body limits. A body over the limit is refused before it is
// read to the end, and a chunked one as soon as its chunks pass the limit.
#include "http/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/files.h"
#include "http/internal.h"

namespace qo::http {

namespace {

constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerLines = 64;
constexpr std::string_view kBadChunks = "请求体的分块编码无效";

bool expectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// Grows the body for n more bytes, as far as most: small bodies double,
// past 1 MiB the room for most is taken at once. Only the pages written
// become resident, and no doubling ever holds the old and the new copy of a
// large body side by side; a client that announces a large body and sends
// little holds little.
void reserveFor(std::string& body, size_t n, size_t most) {
  constexpr size_t kSmall = size_t{1} << 20;
  const size_t need = body.size() + n;
  if (need <= body.capacity()) return;
  if (need <= kSmall) {
    body.reserve(std::min(std::max(need, body.capacity() * 2), std::max(need, most)));
    return;
  }
  body.reserve(std::max(need, most));
  base::PreferHugePages(body.data(), body.capacity());
}

// The request's one length: every Content-Length value must be the same
// decimal number. None when the request has none; -1 when it is not valid.
std::optional<int64_t> contentLength(const Request& r) {
  auto [from, to] = r.headers.equal_range("Content-Length");
  if (from == to) return std::nullopt;
  std::optional<uint64_t> len;
  for (auto it = from; it != to; ++it) {
    const std::string_view v = TrimBlanks(it->second);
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

}  // namespace

std::string KiBText(size_t n) {
  if (n >= 1024 && n % 1024 == 0) return fmt::format("{} KiB", n / 1024);
  return fmt::format("{} 字节", n);
}

std::string LimitText(size_t limit) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (limit >= kMiB && limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  return fmt::format("{} 字节", limit);
}

bool HasConnectionToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view piece = TrimBlanks(value.substr(0, comma));
    if (EqualsFold(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

size_t RequestReader::Feed(std::string_view bytes) {
  size_t used = 0;
  if (stage_ == Stage::kHead) used = feedHead(bytes);
  if (stage_ == Stage::kBody && used < bytes.size()) used += feedBody(bytes.substr(used));
  return used;
}

size_t RequestReader::feedHead(std::string_view bytes) {
  size_t used = 0;
  // Empty lines before the request line: a line feed left over from the
  // previous request's body, a client that ends each request with one more.
  while (head_.empty() && bytes.size() - used >= 2 && bytes[used] == '\r' &&
         bytes[used + 1] == '\n' && skipped_ + 2 <= maxHeader_) {
    used += 2;
    skipped_ += 2;
  }
  const size_t room = maxHeader_ - std::min(maxHeader_, skipped_ + head_.size());
  const size_t take = std::min(room, bytes.size() - used);
  head_.append(bytes.substr(used, take));
  used += take;
  if (!head_.empty() && head_ != "\r") started_ = true;
  constexpr size_t kNone = std::string::npos;
  for (;;) {
    if (lineEnd_ == 0) {
      const size_t nl = head_.find('\n', scanned_);
      if (nl == kNone) {
        scanned_ = head_.size();
        break;
      }
      if (nl == 1 && head_[0] == '\r') {
        // An empty line whose CR came in the piece before.
        head_.erase(0, 2);
        skipped_ += 2;
        scanned_ = 0;
        started_ = !head_.empty() && head_ != "\r";
        continue;
      }
      lineEnd_ = nl + 1;
      if (nl == 0 || head_[nl - 1] != '\r') {
        // No request line: what it is followed by is not read.
        const size_t after = head_.size() - lineEnd_;
        head_.resize(lineEnd_);
        headDone();
        return used - after;
      }
      scanned_ = nl;
    }
    const size_t end = head_.find("\n\r\n", scanned_);
    if (end != kNone) {
      const size_t after = head_.size() - (end + 3);
      head_.resize(end + 3);
      headDone();
      return used - after;
    }
    scanned_ = std::max(scanned_, head_.size() >= 2 ? head_.size() - 2 : 0);
    break;
  }
  if (skipped_ + head_.size() >= maxHeader_) {
    // Cut off at the limit: the refusal is in the shape of the API its
    // request line names, and what follows is dropped up to a bound.
    ParseHead(head_, r_, true);
    refuse(431, "请求头过大（上限 " + KiBText(maxHeader_) + "）");
    f_.drainMost = maxHeader_;
  }
  return used;
}

void RequestReader::headDone() {
  int bad = ParseHead(head_, r_);
  std::string().swap(head_);
  if (bad == 0 && r_.has_header("Range") && !RangeWellFormed(r_.get_header_value("Range"))) {
    bad = 416;
  }
  // A request that cannot be served: what follows its head is not read.
  if (bad != 0) return refuse(bad, "", true);
  const bool chunked = r_.has_header("Transfer-Encoding");
  const std::optional<int64_t> length = contentLength(r_);
  if (!expectsBody(r_.method)) {
    // The body of other methods is not read, and its bytes would be taken
    // for the next request: the connection ends after this reply.
    if (chunked || (length && *length != 0)) f_.close = f_.unread = true;
    return done();
  }
  if (chunked && !EqualsFold(TrimBlanks(r_.get_header_value("Transfer-Encoding")), "chunked")) {
    return refuse(501, "不支持的传输编码");
  }
  if (!chunked && length && *length < 0) return refuse(400, "Content-Length 无效");
  if (!chunked && length && static_cast<uint64_t>(*length) > maxBody_) {
    return refuse(413, "请求体过大（上限 " + LimitText(maxBody_) + "）");
  }
  const bool hasBody = chunked || (length && *length > 0);
  if (!hasBody) return done();
  wantsContinue_ = EqualsFold(TrimBlanks(r_.get_header_value("Expect")), "100-continue");
  stage_ = Stage::kBody;
  if (chunked) {
    part_ = Part::kChunkSize;
    // A length beside the chunks is a request framed two ways: it is not
    // kept alive.
    lengthToo_ = length.has_value();
  } else {
    part_ = Part::kLength;
    left_ = static_cast<uint64_t>(*length);
  }
}

bool RequestReader::takeLine(std::string_view& bytes, size_t& used, bool& tooLong) {
  const std::string_view rest = bytes.substr(used);
  const size_t nl = rest.find('\n');
  const size_t seg = nl == std::string_view::npos ? rest.size() : nl;
  if (line_.size() + seg > kMaxChunkLine) {
    tooLong = true;
    used = bytes.size();
    return true;
  }
  line_.append(rest.substr(0, seg));
  if (nl == std::string_view::npos) {
    used = bytes.size();
    return false;
  }
  used += seg + 1;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

size_t RequestReader::feedBody(std::string_view bytes) {
  size_t used = 0;
  std::string& body = r_.body;
  while (used < bytes.size() && stage_ == Stage::kBody) {
    switch (part_) {
      case Part::kLength:
      case Part::kChunkData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - used));
        reserveFor(body, take, part_ == Part::kLength ? body.size() + left_ : maxBody_);
        body.append(bytes.substr(used, take));
        used += take;
        left_ -= take;
        bodyBytes_ += take;
        if (left_ == 0) {
          if (part_ == Part::kLength) {
            done();
            return used;
          }
          part_ = Part::kChunkEnd;
        }
        break;
      }
      case Part::kChunkSize: {
        bool tooLong = false;
        if (!takeLine(bytes, used, tooLong)) break;
        std::string_view sizeText = std::string_view(line_).substr(0, line_.find(';'));
        sizeText = TrimBlanks(sizeText);
        uint64_t size = 0;
        const auto [end, ec] =
            std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
        if (tooLong || sizeText.empty() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range) ||
            end != sizeText.data() + sizeText.size()) {
          refuse(400, std::string(kBadChunks));
          return used;
        }
        line_.clear();
        if (ec == std::errc::result_out_of_range || size > maxBody_ - body.size()) {
          refuse(413, "请求体过大（上限 " + LimitText(maxBody_) + "）");
          return used;
        }
        if (size == 0) {
          part_ = Part::kTrailer;
        } else {
          left_ = size;
          part_ = Part::kChunkData;
        }
        break;
      }
      case Part::kChunkEnd: {
        bool tooLong = false;
        if (!takeLine(bytes, used, tooLong)) break;
        if (tooLong || !line_.empty()) {
          refuse(400, std::string(kBadChunks));
          return used;
        }
        part_ = Part::kChunkSize;
        break;
      }
      case Part::kTrailer: {
        // Trailer fields are read and dropped.
        bool tooLong = false;
        if (!takeLine(bytes, used, tooLong)) break;
        if (tooLong || trailers_ >= kMaxTrailerLines) {
          refuse(400, std::string(kBadChunks));
          return used;
        }
        if (line_.empty()) {
          if (lengthToo_) f_.close = true;
          done();
          return used;
        }
        line_.clear();
        ++trailers_;
        break;
      }
    }
  }
  return used;
}

void RequestReader::refuse(int status, std::string message, bool bare) {
  f_.status = status;
  f_.message = std::move(message);
  f_.bare = bare;
  f_.close = true;
  f_.unread = true;
  // The handler never runs; the body taken so far is of no use.
  std::string().swap(r_.body);
  done();
}

void RequestReader::done() {
  stage_ = Stage::kDone;
  wantsContinue_ = false;
  std::string().swap(line_);
}

void RequestReader::End() {
  if (stage_ == Stage::kDone || (stage_ == Stage::kHead && !started_)) return;
  if (stage_ == Stage::kHead) {
    refuse(400, "", true);
  } else {
    // The handler never sees a body cut short.
    refuse(400, "请求体不完整");
  }
  f_.unread = false;
  f_.broken = true;
}

void RequestReader::Refuse(int status, std::string message) {
  if (stage_ == Stage::kDone) return;
  if (stage_ == Stage::kHead) ParseHead(head_, r_, true);
  refuse(status, std::move(message));
}

bool RequestReader::TakeContinue() {
  const bool go = wantsContinue_;
  wantsContinue_ = false;
  return go;
}

void RequestReader::Next() {
  stage_ = Stage::kHead;
  started_ = false;
  wantsContinue_ = false;
  std::string().swap(head_);
  skipped_ = scanned_ = lineEnd_ = 0;
  part_ = Part::kLength;
  left_ = 0;
  lengthToo_ = false;
  std::string().swap(line_);
  trailers_ = 0;
  bodyBytes_ = 0;
  r_ = Request();
  f_ = Framing();
}

}  // namespace qo::http
