// Lines off the standard input, and what each line is.
#include "agentmcp/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agentmcp/internal.h"
#include "base/text.h"
#include "decode/decode.h"

namespace qo::agentmcp {

namespace {

// What one read may bring.
constexpr size_t kReadChunk = size_t{1} << 20;
// A buffer grown this large for one long line is given back once the line
// is done, so a long-lived bridge does not keep it.
constexpr size_t kKeepAtMost = size_t{8} << 20;

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

LineReader::LineReader(ByteSource source, size_t maxLine)
    : source_(std::move(source)), maxLine_(std::max<size_t>(maxLine, 1)) {}

void LineReader::compact() {
  if (pos_ == 0) return;
  const size_t rest = buf_.size() - pos_;
  if (buf_.capacity() > kKeepAtMost && rest < buf_.capacity() / 8) {
    std::string fresh;
    fresh.reserve(std::max(rest * 2, kReadChunk * 2));
    fresh.append(buf_, pos_, rest);
    buf_.swap(fresh);
  } else {
    buf_.erase(0, pos_);
  }
  scan_ -= pos_;
  pos_ = 0;
}

base::Result<size_t> LineReader::fill() {
  compact();
  const size_t have = buf_.size();
  if (buf_.capacity() - have < kReadChunk) {
    // Doubling, but never past what the longest line and one read need.
    const size_t most = std::max(maxLine_ + 1, have) + kReadChunk;
    buf_.reserve(std::min(std::max(buf_.capacity() * 2, have + kReadChunk), most));
  }
  for (;;) {
    ssize_t got = 0;
    // The room is there already: the string keeps its storage. (The size
    // the callback is handed may be larger than asked; only have and
    // kReadChunk are used.)
    buf_.resize_and_overwrite(have + kReadChunk, [&](char* p, size_t) {
      got = source_(p + have, kReadChunk);
      return have + static_cast<size_t>(std::clamp<ssize_t>(got, 0, kReadChunk));
    });
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::SysError("read stdin", errno));
  }
}

base::Result<std::optional<InputLine>> LineReader::Next() {
  // A line longer than the limit: its head stays at the front of the
  // buffer, the rest is counted and dropped as it comes.
  bool skipping = false;
  size_t head = 0;
  uint64_t dropped = 0;
  auto overlong = [&](size_t end) {
    return std::optional<InputLine>(
        InputLine{std::string_view(buf_.data(), head), dropped + end, true});
  };
  for (;;) {
    if (scan_ < buf_.size()) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
      if (nl != nullptr) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        const size_t start = pos_;
        pos_ = scan_ = end + 1;
        if (skipping) return overlong(end);
        const size_t len = end - start;
        if (len > maxLine_) {
          return std::optional<InputLine>(InputLine{
              std::string_view(buf_.data() + start, std::min({len, kLineHeadKept, maxLine_})), len,
              true});
        }
        std::string_view line(buf_.data() + start, len);
        if (base::IsBlank(line)) continue;
        return std::optional<InputLine>(InputLine{line, len, false});
      }
      scan_ = buf_.size();
    }
    if (skipping) {
      dropped += buf_.size() - head;
      buf_.resize(head);
      scan_ = head;
    } else if (buf_.size() - pos_ > maxLine_) {
      compact();
      skipping = true;
      head = std::min(kLineHeadKept, maxLine_);
      dropped = buf_.size() - head;
      buf_.resize(head);
      scan_ = head;
    }
    if (eof_) {
      if (skipping) {
        pos_ = scan_ = buf_.size();
        return overlong(buf_.size());
      }
      if (pos_ >= buf_.size()) return std::optional<InputLine>();
      std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
      pos_ = scan_ = buf_.size();
      if (base::IsBlank(line)) continue;
      return std::optional<InputLine>(InputLine{line, line.size(), false});
    }
    auto got = fill();
    if (!got) return base::Fail(got.error());
    if (*got == 0) eof_ = true;
  }
}

namespace {

// Moves over JSON text without building values, for the id of a message
// that is not parsed. Nothing is validated beyond what finding the end of
// a value needs.
struct Skimmer {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  void space() {
    while (i < s.size() && jsonSpace(s[i])) ++i;
  }
  // Past a string that starts at i; false when it is cut off.
  bool string() {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  }
  // Past one value that starts at i; false when it is cut off.
  bool value() {
    if (done()) return false;
    if (s[i] == '"') return string();
    if (s[i] != '{' && s[i] != '[') {
      const size_t from = i;
      while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
      return i > from && !done();
    }
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }
};

bool isIDKey(std::string_view raw) { return raw == "id" || base::ToLower(raw) == "id"; }

// The position of the first byte that is not part of valid UTF-8.
size_t firstInvalidByte(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t w = base::RuneWidth(p + i, end);
    if (w == 0) return i;
    i += w;
  }
  return s.size();
}

// A decoder's description, cut so that a long line does not fill the log.
std::string shortDetail(std::string_view text) {
  constexpr size_t kMost = 300;
  if (base::RuneCount(text) <= kMost) return std::string(text);
  return std::string(base::TruncateRunes(text, kMost)) + "…";
}

}  // namespace

std::optional<Json> LeadingID(std::string_view text) {
  Skimmer k{text};
  k.space();
  if (k.done() || text[k.i] != '{') return std::nullopt;
  ++k.i;
  std::optional<Json> found;
  for (;;) {
    k.space();
    if (k.done() || text[k.i] != '"') return found;
    const size_t keyAt = k.i;
    if (!k.string()) return found;
    const std::string_view key = text.substr(keyAt + 1, k.i - keyAt - 2);
    k.space();
    if (k.done() || text[k.i] != ':') return found;
    ++k.i;
    k.space();
    const size_t valueAt = k.i;
    if (!k.value()) return found;
    if (isIDKey(key)) {
      const std::string_view raw = text.substr(valueAt, k.i - valueAt);
      found.reset();
      if (validUTF8(raw)) {
        if (auto v = decode::detail::parseStrict(raw)) found = std::move(*v);
      }
    }
    k.space();
    if (k.done() || text[k.i] != ',') return found;
    ++k.i;
  }
}

base::Result<std::variant<Json, Refusal>> ParseLine(const InputLine& line) {
  using Out = std::variant<Json, Refusal>;
  auto refuse = [&](int code, std::string message) {
    return Out(Refusal{LeadingID(line.text).value_or(nullptr), code, std::move(message)});
  };
  if (line.tooLong) {
    return refuse(kInvalidRequest,
                  fmt::format("消息过长（{} 字节），超出单条消息 {} MiB 的上限，未转发", line.size,
                              kMaxLine >> 20));
  }
  if (!validUTF8(line.text)) {
    return refuse(kParseError, fmt::format("解析错误：消息第 {} 字节起不是合法的 UTF-8，未转发",
                                           firstInvalidByte(line.text) + 1));
  }
  auto value = decode::detail::parseStrict(line.text);
  if (value) return Out(std::move(*value));
  const std::string& why = value.error().message();
  // A \u escape of half a surrogate pair stands for no character: the text
  // is not Unicode, as with a stray byte.
  if (why.find("surrogate") != std::string::npos) {
    return refuse(kParseError,
                  "解析错误：消息含有不成对的 UTF-16 代理项转义，不是合法的 Unicode "
                  "文本，未转发");
  }
  return base::Fail(Error::New(shortDetail(why)));
}

}  // namespace qo::agentmcp
