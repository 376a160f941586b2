// The MCP server on the standard streams: a stream of JSON-RPC objects in,
// one compact reply a line out, requests answered strictly in turn.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "agentmcp/internal.h"
#include "decode/decode.h"

namespace qo::agentmcp {

namespace {

constexpr size_t kReadChunk = 1 << 20;
constexpr std::string_view kFallbackProtocol = "2024-11-05";
constexpr std::string_view kSupportedProtocols[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kInvalidRequest = -32600;

struct rpcError {
  int code = 0;
  std::string message;
};

struct rpcRequest {
  std::string method;
  std::optional<Json> id;      // none: a notification
  std::optional<Json> params;  // none: absent
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool sameKey(std::string_view key, std::string_view want) {
  return key == want || base::ToLower(key) == want;
}

// Reads the input as a stream of JSON values, waiting on the input and the
// stop signal together.
class Reader {
 public:
  Reader(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Reader() {
    if (wake_ >= 0) ::close(wake_);
  }

  // The next value's text; none at the end of input (or on stop) before a
  // value starts.
  Result<std::optional<std::string>> Next() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    for (;;) {
      while (pos_ < buf_.size() && isJSONSpace(buf_[pos_])) ++pos_;
      if (pos_ < buf_.size()) break;
      buf_.clear();
      pos_ = 0;
      auto more = fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return std::optional<std::string>();
    }
    char first = buf_[pos_];
    if (first != '{' && first != '[') {
      return base::Fail(
          Error::New(std::strchr("\"-0123456789tfn", first) != nullptr
                         ? "json: cannot unmarshal a value that is not an object into rpcRequest"
                         : fmt::format("invalid character {} looking for beginning of value",
                                       base::QuoteJSON(std::string(1, first)))));
    }
    // Scan to the end of the object or array: brackets outside strings.
    size_t i = pos_;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (;;) {
      for (; i < buf_.size(); ++i) {
        char c = buf_[i];
        if (inString) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            inString = false;
          }
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            std::string value = buf_.substr(pos_, i + 1 - pos_);
            pos_ = i + 1;
            return std::optional<std::string>(std::move(value));
          }
        }
      }
      auto more = fill();
      if (!more) return base::Fail(more.error());
      if (!*more) return base::Fail(Error::New("unexpected EOF"));
    }
  }

  // Lets a blocked read see the stop at once.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  // Appends what the input has; false at its end or on stop.
  Result<bool> fill() {
    for (;;) {
      if (stop_.stop_requested()) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("poll stdin", errno));
      }
      if (fds[1].revents != 0 && stop_.stop_requested()) return false;
      if (fds[0].revents == 0) continue;
      char chunk[64 * 1024];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::SysError("read stdin", errno));
      }
      if (got == 0) return false;
      if (buf_.capacity() < kReadChunk) buf_.reserve(kReadChunk);
      buf_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  int fd_;
  int wake_ = -1;
  std::stop_token stop_;
  std::string buf_;
  size_t pos_ = 0;
};

// An object's members by name, exact or in any letter case (as Go decodes).
Result<rpcRequest> decodeRequest(const Json& j) {
  rpcRequest req;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    if (sameKey(key, "jsonrpc") || sameKey(key, "method")) {
      if (it->is_null()) continue;
      if (!it->is_string()) {
        return base::Fail(Error::New(fmt::format(
            "json: cannot unmarshal {} into Go struct field rpcRequest.{} of type string",
            std::string(it->type_name()), key)));
      }
      if (sameKey(key, "method")) req.method = it->get<std::string>();
    } else if (sameKey(key, "id")) {
      req.id = *it;
    } else if (sameKey(key, "params")) {
      req.params = *it;
    }
  }
  return req;
}

struct callParams {
  std::string Name;
  Json Arguments;
  static auto Fields() {
    return std::tuple{decode::field("name", &callParams::Name),
                      decode::field("arguments", &callParams::Arguments)};
  }
};

class Server {
 public:
  Server(Options opt, std::string home)
      : log_(opt.Log), session_(std::move(opt), std::move(home)) {}

  // The reply to one request, or none for a notification.
  std::optional<Json> handle(std::stop_token stop, const rpcRequest& req) {
    if (!req.id) return std::nullopt;
    Json resp{{"jsonrpc", "2.0"}, {"id", *req.id}};
    std::variant<Json, rpcError> out;
    try {
      out = dispatch(stop, req);
    } catch (const std::exception& e) {
      logLine(fmt::format("[quillorbit-mcp] 处理 {} 时 panic: {}", req.method, e.what()));
      out = rpcError{kInternalError, fmt::format("内部错误: {}", e.what())};
    }
    if (auto* err = std::get_if<rpcError>(&out)) {
      resp["error"] = Json{{"code", err->code}, {"message", err->message}};
    } else {
      resp["result"] = std::get<Json>(out);
    }
    return resp;
  }

  // One member of a batch, or a lone request; none when nothing is answered.
  std::optional<Json> handleValue(std::stop_token stop, const Json& v, bool inBatch,
                                  std::optional<Error>& fatal) {
    if (!v.is_object()) {
      return invalidRequest("批量请求的成员必须是 JSON 对象");
    }
    auto req = decodeRequest(v);
    if (!req) {
      if (!inBatch) {
        fatal = req.error();
        return std::nullopt;
      }
      return invalidRequest(req.error().message());
    }
    if (base::IsBlank(req->method)) return std::nullopt;
    return handle(stop, *req);
  }

  static Json invalidRequest(std::string_view msg) {
    return Json{
        {"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", kInvalidRequest}, {"message", fmt::format("无效的请求：{}", msg)}}}};
  }

 private:
  std::variant<Json, rpcError> dispatch(std::stop_token stop, const rpcRequest& req) {
    const std::string& m = req.method;
    if (m == "ping") return Json::object();
    if (m == "initialize") return initialize(req);
    if (m == "tools/list") {
      Json tools = Json::array();
      for (const auto& t : Tools()) tools.push_back(ToolJSON(t));
      return Json{{"tools", tools}};
    }
    if (m == "tools/call") return callTool(stop, req);
    return rpcError{kMethodNotFound, "未实现的方法: " + m};
  }

  Json initialize(const rpcRequest& req) {
    std::string asked;
    if (req.params && req.params->is_object()) {
      auto it = req.params->find("protocolVersion");
      if (it != req.params->end() && it->is_string()) {
        asked = std::string(base::TrimSpace(it->get<std::string>()));
      }
    }
    std::string chosen(kFallbackProtocol);
    for (auto v : kSupportedProtocols) {
      if (asked == v) chosen = asked;
    }
    return sortKeys(Json{
        {"protocolVersion", chosen},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", "quillorbit"}, {"version", session_.version()}}},
        {"instructions", serverInstructions()},
    });
  }

  std::variant<Json, rpcError> callTool(std::stop_token stop, const rpcRequest& req) {
    auto params = decode::decodeBody<callParams>(req.params ? req.params->dump() : "");
    if (!params)
      return rpcError{kInvalidParams, "tools/call 参数解析失败: " + params.error().message()};
    if (!params->Arguments.is_null() && !params->Arguments.is_object()) {
      return rpcError{kInvalidParams,
                      fmt::format("tools/call 参数解析失败: json: cannot unmarshal {} into field "
                                  "arguments of type object",
                                  std::string(params->Arguments.type_name()))};
    }
    if (base::IsBlank(params->Name)) return rpcError{kInvalidParams, "tools/call 缺少 name"};
    ToolReply r = session_.Call(stop, params->Name, params->Arguments);
    Json result{{"content", Json::array({Json{{"text", r.text}, {"type", "text"}}})}};
    if (r.isError) result["isError"] = true;
    return result;
  }

  void logLine(const std::string& line) {
    if (log_) log_(line);
  }

  std::function<void(std::string_view)> log_;
  Session session_;
};

Result<void> writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Error::New(fmt::format("写 stdout 失败（宿主可能已关闭）: {}",
                                               base::SysError("write", errno).message())));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> Serve(std::stop_token stop, int inFd, int outFd, Options opt) {
  auto home = ResolveHome(opt.Home);
  if (!home) return base::Fail(home.error());
  Server server(std::move(opt), *home);
  Reader reader(inFd, stop);
  std::stop_callback wake(stop, [&] { reader.Wake(); });
  auto readFailed = [](const Error& e) {
    return base::Fail(Error::Wrap(e, "读取 stdin 的 JSON-RPC 消息失败: " + e.message()));
  };
  while (!stop.stop_requested()) {
    auto text = reader.Next();
    if (!text) return readFailed(text.error());
    if (!*text) return {};
    auto value = decode::detail::parseBody(**text);
    if (!value) return readFailed(value.error());
    std::optional<Error> fatal;
    std::optional<Json> reply;
    if (value->is_array()) {
      // A batch is answered with the array of its members' replies.
      if (value->empty()) {
        reply = Server::invalidRequest("批量请求为空");
      } else {
        Json replies = Json::array();
        for (const auto& member : *value) {
          if (auto r = server.handleValue(stop, member, true, fatal)) replies.push_back(*r);
        }
        if (!replies.empty()) reply = replies;
      }
    } else {
      reply = server.handleValue(stop, *value, false, fatal);
      if (fatal) return readFailed(*fatal);
    }
    if (reply) {
      if (auto w = writeLine(outFd, dumpEscaped(*reply, -1)); !w) return w;
    }
  }
  return {};
}

std::string PrintTools(const std::string& home) {
  Json tools = Json::array();
  for (const auto& t : Tools()) tools.push_back(ToolJSON(t));
  return dumpEscaped(Json{{"home", home}, {"tools", tools}}, 2) + "\n";
}

}  // namespace qo::agentmcp
