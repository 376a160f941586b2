// One call to the agent REST API and the text its reply becomes.
#include <fmt/format.h>

#include "agentmcp/internal.h"

namespace qo::agentmcp {

namespace {

std::string fraction(uint64_t v, uint64_t unit) {
  std::string out = std::to_string(v / unit);
  uint64_t rest = v % unit;
  if (rest == 0) return out;
  std::string digits = std::to_string(unit + rest).substr(1);  // zero-padded
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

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

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  uint64_t h = secs / 3600;
  uint64_t m = secs / 60 % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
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
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += queryEscape(name) + "=" + queryEscape(v);
    }
  }
  return out;
}

Reply Client::Call(std::stop_token stop, std::string_view method, std::string_view path,
                   const Query& query, std::chrono::milliseconds timeout,
                   const std::optional<Json>& body) const {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultTimeout;
  Reply r;
  std::string root = BaseURL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  HTTPRequest req;
  req.method = std::string(method);
  req.url = root + std::string(path);
  if (!query.empty()) req.url += "?" + encodeQuery(query);
  req.timeout = timeout;
  if (body) {
    req.body = compactJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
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
  r.Env = decodeEnvelope(r.Raw);
  return r;
}

std::string Reply::Text() const {
  if (Err) {
    return mustJSON(Json{{"ok", false}, {"error", "transport_error"}, {"msg", Err->message()}});
  }
  if (!Env.Msg.empty() || Env.Data || Env.Code != 0) {
    Json o{{"ok", Status >= 200 && Status <= 299},
           {"http", Status},
           {"code", Env.Code},
           {"msg", Env.Msg}};
    if (Env.Data) o["data"] = *Env.Data;
    return mustJSON(o);
  }
  std::string_view raw = base::TrimSpace(Raw);
  if (!raw.empty()) return std::string(raw);
  return fmt::format(R"({{"ok":{},"http":{}}})", OK() ? "true" : "false", Status);
}

}  // namespace qo::agentmcp
