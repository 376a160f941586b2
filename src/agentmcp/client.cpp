// One call to the agent REST API and the text its reply becomes.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "agentmcp/internal.h"
#include "base/text.h"
#include "base/url.h"

namespace qo::agentmcp {

namespace {

// Makes one HTTP call to the agent API and turns whatever comes back into the text a tool returns.
// Client::Call builds the request, stores transport failures in the Reply instead of throwing
// them, and reads the body's envelope by one of two paths. scanEnvelope checks the body with
// Relayout and lays out "data" in the same pass; when it refuses, decodeEnvelope parses the body
// in full. Reply's scanned_ records which path was taken, and Data() and Text() must consult it
// before using the offsets or the laid-out text. The duration, URL and query helpers serve the
// request and its error messages.
std::string fraction(uint64_t v, uint64_t unit) {
  std::string out = std::to_string(v / unit);
  uint64_t rest = v % unit;
  if (rest == 0) return out;
  // Adding unit puts a 1 in front that keeps the leading zeros, and substr(1) drops it again; this
  // needs unit to be a power of ten. For v = 1050000 and unit = 1000000, rest is 50000, the sum
  // prints as "1050000", digits become "050000", and trimming gives "1.05".
  std::string digits = std::to_string(unit + rest).substr(1);  // zero-padded
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// The tolerant path: a body that is not a JSON object, or whose "code" or "msg" cannot be read,
// gives an empty envelope, which makes Reply::Text() fall back to the raw body.
Envelope decodeEnvelope(std::string_view body) {
  auto j = base::ParseJSONValue(body);
  if (!j || !j->is_object()) return {};
  Envelope env;
  try {
    base::ReadField(*j, "code", env.Code);
    base::ReadField(*j, "msg", env.Msg);
  } catch (const std::exception&) {
    return {};  // not an envelope: the agent sees the raw text
  }
  if (auto it = j->find("data"); it != j->end()) env.Data = *it;
  return env;
}

// A validating pass over JSON text that can write a value again laid out as
// the indented replies are (two spaces a level), keeping its strings,
// numbers and key order as they came, with "<", ">", "&", U+2028 and U+2029
// inside strings escaped. The reply's payload goes into the tool text this
// way, without being made into a value and written out again.
class Relayout {
 public:
  // Holds only a view, so the text must outlive the object.
  explicit Relayout(std::string_view s) : s_(s) {}

  // Checks the value at pos (after white space) and moves past it; writes it
  // to out at the given level when out is given.
  bool value(size_t& pos, std::string* out, int level) {
    // The caller's pos moves only on success. On failure, out may already hold part of the value
    // and must not be used.
    i_ = pos;
    out_ = out;
    if (!val(level)) return false;
    pos = i_;
    return true;
  }
  void skipSpace(size_t& pos) const {
    while (pos < s_.size() && isSpace(s_[pos])) ++pos;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void ws() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  void indent(int level) {
    if (out_ != nullptr) out_->append(static_cast<size_t>(level) * 2, ' ');
  }
  void put(char c) {
    if (out_ != nullptr) *out_ += c;
  }

  // Dispatches on the first byte after white space. Anything that opens no other kind of value
  // goes to num(), which refuses it unless it is a number, so stray text fails there.
  bool val(int level) {
    ws();
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return container(level, '}', true);
      case '[':
        return container(level, ']', false);
      case '"':
        return str();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      default:
        return num();
    }
  }

  // Enters on the opening bracket and leaves just past the closing one. Members go one to a line
  // at level + 1 and the closing bracket returns to level, so [1,2] at level 0 becomes "[", "
  // 1,", "  2", "]" on four lines.
  bool container(int level, char close, bool object) {
    ++i_;
    ws();
    // An empty container stays on one line as {} or []. It can only be accepted here, before the
    // loop, which expects a member on each turn.
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      put(object ? '{' : '[');
      put(close);
      return true;
    }
    put(object ? '{' : '[');
    for (bool first = true;; first = false) {
      if (!first) put(',');
      put('\n');
      indent(level + 1);
      ws();
      if (object) {
        // Keys pass through str() too, so they are checked and escaped like string values.
        if (i_ >= s_.size() || s_[i_] != '"' || !str()) return false;
        ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        if (out_ != nullptr) out_->append(": ");
      }
      if (!val(level + 1)) return false;
      ws();
      if (i_ >= s_.size()) return false;
      // A comma commits to another member: in [1,] the next val() meets "]" and fails, so a
      // trailing comma is refused.
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != close) return false;
      ++i_;
      put('\n');
      indent(level);
      put(close);
      return true;
    }
  }

  bool str() {
    ++i_;  // the opening quote
    put('"');
    // A zero entry lets the byte pass with a single lookup. Bytes with a nonzero entry are
    // examined below.
    const auto& look = stringBytes();
    const size_t n = s_.size();
    // Start of the stretch not yet written. Ordinary bytes and existing escapes are copied
    // together in one append, when a character has to be replaced or the string ends.
    size_t run = i_;
    auto flush = [&](size_t upTo) {
      if (out_ != nullptr) out_->append(s_.data() + run, upTo - run);
    };
    while (i_ < n) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (look[c] == 0) {
        ++i_;
        continue;
      }
      if (c == '"') {
        flush(i_);
        ++i_;
        put('"');
        return true;
      }
      // JSON does not allow raw control characters inside strings.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i_ + 1 >= n) return false;
        switch (s_[i_ + 1]) {
          case 'u':
            // The escape takes six bytes, the last at i_ + 5, so i_ + 6 may equal n but not pass
            // it.
            if (i_ + 6 > n) return false;
            for (size_t k = i_ + 2; k < i_ + 6; ++k) {
              const char h = s_[k];
              if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F')))
                return false;
            }
            i_ += 6;
            break;
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            i_ += 2;
            break;
          default:
            return false;
        }
        continue;
      }
      std::string_view esc;
      size_t width = 1;
      if (c == '<') {
        esc = "\\u003c";
      } else if (c == '>') {
        esc = "\\u003e";
      } else if (c == '&') {
        esc = "\\u0026";
      } else if (i_ + 2 < n && s_[i_ + 1] == '\x80' &&
                 (s_[i_ + 2] == '\xA8' || s_[i_ + 2] == '\xA9')) {  // 0xE2
        esc = s_[i_ + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        width = 3;
      } else {
        ++i_;  // another character led by 0xE2
        continue;
      }
      // Writes the stretch before the character, then its escape in place of the character. For
      // a<b this appends "a", then the escape for "<", and run restarts at "b". The width is 3 for
      // U+2028 and U+2029 because each takes three bytes in UTF-8.
      flush(i_);
      if (out_ != nullptr) out_->append(esc);
      i_ += width;
      run = i_;
    }
    return false;
  }

  bool lit(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    if (out_ != nullptr) out_->append(word);
    i_ += word.size();
    return true;
  }

  bool num() {
    const size_t start = i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading zero ends the integer part. For 01 this accepts the 0 and stops at the 1, which
    // the caller then refuses because it expects a comma, a closing bracket or the end.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    // The number is copied as spelled, so 1.0 or an integer too large for a native type reaches
    // the output unchanged.
    if (out_ != nullptr) out_->append(s_.substr(start, i_ - start));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  // Null means check only; value() sets it for each pass.
  std::string* out_ = nullptr;
};

// The envelope read straight off the body: a JSON object whose "code" (an
// integer), "msg" (a string) and "data" (anything but null) each come at
// most once. Anything else is left to the full decoder.
bool scanEnvelope(std::string_view body, Envelope& env, size_t& dataAt, size_t& dataLen,
                  std::string& dataText) {
  // Relayout looks at JSON structure and does not validate UTF-8, so that is settled for the whole
  // body first.
  if (!validUTF8(body)) return false;
  Relayout r(body);
  size_t pos = 0;
  r.skipSpace(pos);
  if (pos >= body.size() || body[pos] != '{') return false;
  ++pos;
  bool code = false, msg = false, data = false;
  r.skipSpace(pos);
  if (pos < body.size() && body[pos] == '}') {
    ++pos;
  } else {
    for (;;) {
      r.skipSpace(pos);
      const size_t keyAt = pos;
      if (pos >= body.size() || body[pos] != '"' || !r.value(pos, nullptr, 0)) return false;
      // pos is now past the closing quote, so the two quotes are taken off the length. In
      // {"code":0} keyAt is 1 and pos is 7, which leaves 7 - 1 - 2 = 4 bytes: code.
      const std::string_view key = body.substr(keyAt + 1, pos - keyAt - 2);
      // An escaped key could spell "code", "msg" or "data" in a form the plain comparisons below
      // would miss, so it goes to the full decoder.
      if (key.find('\\') != std::string_view::npos) return false;
      r.skipSpace(pos);
      if (pos >= body.size() || body[pos] != ':') return false;
      ++pos;
      r.skipSpace(pos);
      // White space has been skipped, so raw begins at the value's first byte. The tests on
      // raw.front() and on "null" depend on that.
      const size_t at = pos;
      // "data" is laid out for the tool text in the same pass.
      const bool isData = key == "data";
      if (isData) {
        dataText.clear();
        dataText.reserve(body.size() + body.size() / 4 + 64);
      }
      // Level 1, because the payload sits one level deep in the object Text() writes; its members
      // are therefore indented four spaces.
      if (!r.value(pos, isData ? &dataText : nullptr, 1)) return false;
      const std::string_view raw = body.substr(at, pos - at);
      if (key == "code") {
        if (code) return false;
        code = true;
        auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), env.Code);
        // The whole value must be consumed: 1.5 stops at the point and a quoted number fails at
        // once. Those, and integers out of range, are left to the full decoder.
        if (ec != std::errc() || end != raw.data() + raw.size()) return false;
      } else if (key == "msg") {
        if (msg || raw.front() != '"') return false;
        msg = true;
        // Without a backslash the bytes between the quotes are already the message. Otherwise the
        // JSON parser resolves the escapes.
        if (raw.find('\\') == std::string_view::npos) {
          env.Msg.assign(raw.substr(1, raw.size() - 2));
        } else {
          auto j = base::ParseJSONValue(raw);
          if (!j || !j->is_string()) return false;
          env.Msg = j->get<std::string>();
        }
      } else if (key == "data") {
        if (data || raw == "null") return false;
        data = true;
        dataAt = at;
        dataLen = raw.size();
      }
      r.skipSpace(pos);
      if (pos >= body.size()) return false;
      if (body[pos] == ',') {
        ++pos;
        continue;
      }
      if (body[pos] != '}') return false;
      ++pos;
      break;
    }
  }
  r.skipSpace(pos);
  // Anything but white space after the closing brace refuses the body.
  return pos == body.size();
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after it, in unsigned arithmetic.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t h = secs / 3600;
  uint64_t m = secs / 60 % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, even as zero: 3600 s gives "1h0m0s". For 90.5 s, h is
  // 0, m is 1 and the remainder is 30.5, giving "1m30.5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + fraction(u % 60000000000, 1000000000) + "s";
}

std::optional<URLParts> splitURL(std::string_view url) {
  url = base::TrimSpace(url);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  URLParts p;
  p.scheme = base::ToLower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  p.host = std::string(rest.substr(0, slash));
  if (p.host.empty()) return std::nullopt;
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (p.target.front() != '/') p.target = "/" + p.target;
  return p;
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {  // std::map: names ascending
    // A name with several values is repeated: a with 1 and 2, then b with 3, gives a=1&a=2&b=3.
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += base::QueryEscape(name) + "=" + base::QueryEscape(v);
    }
  }
  return out;
}

Reply Client::Call(std::stop_token stop, std::string_view method, std::string_view path,
                   const Query& query, std::chrono::milliseconds timeout,
                   const std::optional<Json>& body) const {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultTimeout;
  Reply r;
  // Trailing slashes come off the base, so a path that starts with "/" does not produce a double
  // slash.
  std::string root = BaseURL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  HTTPRequest req;
  req.method = std::string(method);
  req.url = root + std::string(path);
  if (!query.empty()) req.url += "?" + encodeQuery(query);
  req.timeout = timeout;
  req.mayResend = MayResend;
  if (body) {
    req.body = compactJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // Checked before anything is sent: an unusable URL returns here without reaching the HTTP
  // client.
  if (!splitURL(req.url)) {
    r.Err =
        Error::New(fmt::format("构造请求失败: parse {}: invalid URL", base::QuoteJSON(req.url)));
    return r;
  }
  req.headers.emplace_back("Accept", "application/json");
  if (std::string token(base::TrimSpace(Token)); !token.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + token);
  }

  std::shared_ptr<HTTPClient> http = HTTP ? HTTP : DefaultHTTPClient();
  HTTPResponse res = http->Do(req, stop);
  r.fault = res.fault;
  r.sent = res.sent;
  // Status 0 means no response arrived. A result that names no fault is recorded as kLost, so this
  // branch never returns a Reply that looks faultless.
  if (res.status == 0) {
    r.fault = res.fault == Fault::kNone ? Fault::kLost : res.fault;
    if (r.fault == Fault::kTimeout) {
      r.Err =
          Error::New(fmt::format("请求超时（{}）：{} {}", FormatDuration(timeout), method, path));
    } else {
      r.Err = Error::New(
          fmt::format("连接不上 quillorbit（{} "
                      "{}）：{}。请确认桌面程序正在运行，且发现文件里的端口未被防火墙拦截",
                      method, path, res.error));
    }
    return r;
  }
  r.Status = res.status;
  r.Raw = std::move(res.body);
  if (res.truncated) {
    // A cut body is no answer: handing it on as a success would hide the loss.
    r.Err = Error::New(fmt::format("读取响应失败: 响应体超过 {} MiB 上限，已截断", kMaxBody >> 20));
  } else if (res.fault != Fault::kNone) {
    r.Err = Error::New(fmt::format("读取响应失败: {}", res.error));
  }
  // Runs even when Err was set above, so the status and any readable envelope stay available to
  // the caller, though Text() reports the error first.
  if (scanEnvelope(r.Raw, r.Env, r.dataAt_, r.dataLen_, r.dataText_)) {
    r.scanned_ = true;
  } else {
    // Replaces whatever the failed scan had put into Env. The offsets and laid-out text may still
    // hold leftovers, which is why their readers test scanned_ first.
    r.Env = decodeEnvelope(r.Raw);
  }
  return r;
}

std::optional<Json> Reply::Data() const {
  // The scan never fills Env.Data, so a scanned reply without "data" returns an empty optional
  // here.
  if (!scanned_ || dataLen_ == 0) return Env.Data;
  // The payload is parsed anew on each call, from its place in Raw. Offsets rather than a view are
  // kept, so they hold as long as Raw's bytes are unchanged, even if the Reply is moved.
  auto j = base::ParseJSONValue(std::string_view(Raw).substr(dataAt_, dataLen_));
  if (!j) return std::nullopt;
  return *j;
}

std::string Reply::Text() const {
  if (Err) {
    return mustJSON(Json(ReplyView{.Error = "transport_error", .Msg = Err->message()}));
  }
  // A scanned envelope with code 0, no message and no data carries nothing to lay out, so a body
  // such as {"code":0} falls through and is returned as it came, trimmed.
  if (scanned_ && (!Env.Msg.empty() || dataLen_ != 0 || Env.Code != 0)) {
    // Laid out as mustJSON lays out the ReplyView below; the payload as it came.
    std::string out;
    out.reserve(dataText_.size() + Env.Msg.size() + 128);
    out += "{\n  \"code\": ";
    out += std::to_string(Env.Code);
    // "data" is left out when there is none. The order code, data, http, msg, ok and the two-space
    // indent must stay in step with what mustJSON writes for ReplyView, or the two paths would
    // give different text.
    if (dataLen_ != 0) {
      out += ",\n  \"data\": ";
      out += dataText_;
    }
    out += ",\n  \"http\": ";
    out += std::to_string(Status);
    out += ",\n  \"msg\": ";
    appendJSONString(out, Env.Msg, true);
    out += ",\n  \"ok\": ";
    out += Status >= 200 && Status <= 299 ? "true" : "false";
    out += "\n}";
    return out;
  }
  if (!scanned_ && (!Env.Msg.empty() || Env.Data || Env.Code != 0)) {
    return mustJSON(Json(ReplyView{.Code = Env.Code,
                                   .Data = Env.Data,
                                   .HTTP = Status,
                                   .Msg = Env.Msg,
                                   .OK = Status >= 200 && Status <= 299}));
  }
  std::string_view raw = base::TrimSpace(Raw);
  if (!raw.empty()) return std::string(raw);
  // With an empty body the tool still gets a JSON object carrying the HTTP status.
  return fmt::format(R"({{"ok":{},"http":{}}})", OK() ? "true" : "false", Status);
}

}  // namespace qo::agentmcp
