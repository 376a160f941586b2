// The MCP server on the standard streams: a stream of JSON-RPC objects in,
// one compact reply a line out, requests answered strictly in turn.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "agentmcp/internal.h"
#include "base/text.h"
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

bool sameKey(std::string_view key, std::string_view want) {
  return key == want || base::ToLower(key) == want;
}

// Reads the input as lines: the stdio framing of MCP puts one message on a
// line and none holds a line feed, so a message ends at its line feed and a
// line that is not one whole value is malformed at once. The input and the
// stop signal are waited on together.
class Reader {
 public:
  Reader(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Reader() {
    if (wake_ >= 0) ::close(wake_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next line that is not blank, without its line feed; none at the end
  // of input (or on stop). A last line without a line feed counts as a line.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      const char* nl = nullptr;
      if (scan_ < buf_.size()) {
        nl = static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_));
      }
      if (nl == nullptr) {
        scan_ = buf_.size();
        if (!eof_) {
          auto more = fill();
          if (!more) return base::Fail(more.error());
          if (*more) continue;
          eof_ = true;
        }
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = scan_ = buf_.size();
        if (base::IsBlank(line)) continue;
        return std::optional<std::string>(std::move(line));
      }
      const size_t end = static_cast<size_t>(nl - buf_.data());
      std::string_view line(buf_.data() + pos_, end - pos_);
      pos_ = scan_ = end + 1;
      if (base::IsBlank(line)) continue;
      return std::optional<std::string>(std::string(line));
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
    // What was handed out already is dropped before the buffer grows.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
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
      ssize_t got = 0;
      buf_.resize_and_overwrite(buf_.size() + kReadChunk, [&](char* p, size_t n) {
        got = ::read(fd_, p + n - kReadChunk, kReadChunk);
        return n - kReadChunk + static_cast<size_t>(std::max<ssize_t>(got, 0));
      });
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::SysError("read stdin", errno));
      }
      return got > 0;
    }
  }

  int fd_;
  int wake_ = -1;
  std::stop_token stop_;
  std::string buf_;
  size_t pos_ = 0;   // start of the line not yet handed out
  size_t scan_ = 0;  // where the search for its line feed goes on
  bool eof_ = false;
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
  static constexpr auto Fields() {
    using R = callParams;
    return std::tuple{decode::field("name", &R::Name), decode::field("arguments", &R::Arguments)};
  }
};

// The params as decodeBody reads their text, taken from the value already
// parsed (a revision's whole text is not written out and read again).
Result<callParams> decodeParams(const std::optional<Json>& params) {
  if (!params) return decode::decodeBody<callParams>("");
  callParams out;
  try {
    decode::detail::decodeValue(*params, out, "request");
  } catch (const decode::detail::DecodeError& e) {
    return base::Fail(Error::New(e.text));
  }
  return out;
}

class Server {
 public:
  Server(Options opt, std::string home)
      : log_(opt.Log), session_(std::move(opt), std::move(home)) {}

  // What a request is answered with: a result, an error or a tool's reply,
  // made into the reply object or straight into its line.
  struct Answer {
    Json id;
    std::variant<Json, rpcError, ToolReply> out;

    Json json() const {
      Json resp{{"jsonrpc", "2.0"}, {"id", id}};
      if (auto* err = std::get_if<rpcError>(&out)) {
        resp["error"] = Json{{"code", err->code}, {"message", err->message}};
      } else if (auto* tool = std::get_if<ToolReply>(&out)) {
        resp["result"] = toolResult(*tool);
      } else {
        resp["result"] = std::get<Json>(out);
      }
      return resp;
    }

    // The compact line; a tool's text goes into it as it is, escaped once.
    std::string line() const {
      auto* tool = std::get_if<ToolReply>(&out);
      if (tool == nullptr) return dumpEscaped(json(), -1);
      std::string s;
      // Room for the escapes, the rest of the line and its line feed.
      s.reserve(tool->text.size() + tool->text.size() / 4 + 192);
      s += R"({"jsonrpc":"2.0","id":)";
      s += dumpEscaped(id, -1);
      s += R"(,"result":{"content":[{"text":)";
      if (!appendJSONString(s, tool->text, tool->utf8)) return dumpEscaped(json(), -1);
      s += R"(,"type":"text"}])";
      if (tool->isError) s += R"(,"isError":true)";
      s += "}}";
      return s;
    }

    static Json toolResult(const ToolReply& r) {
      Json result{{"content", Json::array({Json{{"text", r.text}, {"type", "text"}}})}};
      if (r.isError) result["isError"] = true;
      return result;
    }
  };

  // The answer to one request, or none for a notification.
  std::optional<Answer> handle(std::stop_token stop, const rpcRequest& req) {
    if (!req.id) return std::nullopt;
    Answer a{*req.id, Json()};
    try {
      a.out = dispatch(stop, req);
    } catch (const std::exception& e) {
      logLine(fmt::format("[quillorbit-mcp] 处理 {} 时 panic: {}", req.method, e.what()));
      a.out = rpcError{kInternalError, fmt::format("内部错误: {}", e.what())};
    }
    return a;
  }

  // One member of a batch, or a lone request; none when nothing is answered.
  std::optional<Answer> handleValue(std::stop_token stop, const Json& v, bool inBatch,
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

  static Answer invalidRequest(std::string_view msg) {
    return Answer{nullptr, rpcError{kInvalidRequest, fmt::format("无效的请求：{}", msg)}};
  }

 private:
  std::variant<Json, rpcError, ToolReply> dispatch(std::stop_token stop, const rpcRequest& req) {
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

  std::variant<Json, rpcError, ToolReply> callTool(std::stop_token stop, const rpcRequest& req) {
    auto params = decodeParams(req.params);
    if (!params)
      return rpcError{kInvalidParams, "tools/call 参数解析失败: " + params.error().message()};
    if (!params->Arguments.is_null() && !params->Arguments.is_object()) {
      return rpcError{kInvalidParams,
                      fmt::format("tools/call 参数解析失败: json: cannot unmarshal {} into field "
                                  "arguments of type object",
                                  std::string(params->Arguments.type_name()))};
    }
    if (base::IsBlank(params->Name)) return rpcError{kInvalidParams, "tools/call 缺少 name"};
    return session_.Call(stop, params->Name, params->Arguments);
  }

  void logLine(const std::string& line) {
    if (log_) log_(line);
  }

  std::function<void(std::string_view)> log_;
  Session session_;
};

// A line longer than the pipe holds would go out in pieces, each one waiting
// for the host to take the last. The pipe (or the socket pair some hosts
// hand over as standard output) grows to hold the line, up to 1 MiB, within
// what an unprivileged process may ask for; where that is refused the line
// goes out in pieces as before.
void roomFor(int fd, size_t size) {
  constexpr size_t kMost = 1 << 20;
  const int want = static_cast<int>(std::min(std::bit_ceil(size), kMost));
  if (const int now = ::fcntl(fd, F_GETPIPE_SZ); now >= 0) {
    if (static_cast<size_t>(now) < size) ::fcntl(fd, F_SETPIPE_SZ, want);
    return;
  }
  int now = 0;
  socklen_t len = sizeof now;
  // Half of what the kernel reports is room for data, the rest for its own
  // bookkeeping.
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &len) == 0 &&
      static_cast<size_t>(now) / 2 < size) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
}

Result<void> writeLine(int fd, std::string line) {
  line += '\n';
  roomFor(fd, line.size());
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

// What the input holds next, read ahead of the serve loop on a thread of
// its own: so a host's "notifications/cancelled" is seen while the request it
// names still runs.
class Inbox {
 public:
  struct Item {
    enum Kind { kValue, kEnd, kFailed } kind = kEnd;
    Json value;
    std::optional<Error> err;
  };

  Inbox(int fd, std::stop_token stop) : reader_(fd, readStop_.get_token()) {
    thread_ = std::thread([this] { run(); });
    onStop_.emplace(stop, [this] { halt(); });
  }
  ~Inbox() {
    onStop_.reset();
    halt();
    thread_.join();
  }

  // The next item in input order; none when stop came first.
  std::optional<Item> Pop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    Item it = std::move(items_.front());
    items_.pop_front();
    return it;
  }

  // Marks the request with this id as running: a cancellation naming it
  // stops source. Returns false once Finish finds it cancelled.
  void Start(const Json& id, std::stop_source& source) {
    std::lock_guard lock(mu_);
    running_ = id;
    runningStop_ = &source;
    cancelled_ = std::erase(early_, id) > 0;
    if (cancelled_) source.request_stop();
  }
  bool Finish() {
    std::lock_guard lock(mu_);
    running_.reset();
    runningStop_ = nullptr;
    return !cancelled_;
  }

 private:
  void halt() {
    readStop_.request_stop();
    reader_.Wake();
  }

  void push(Item it) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(it));
    }
    cv_.notify_all();
  }

  // A cancellation stops the request it names when that one runs, and drops
  // it when it still waits its turn; either way it gets no reply. One that
  // names nothing known is ignored.
  bool cancel(const Json& v) {
    if (!v.is_object() || v.contains("id")) return false;
    auto m = v.find("method");
    if (m == v.end() || !m->is_string() || *m != "notifications/cancelled") return false;
    auto params = v.find("params");
    if (params == v.end() || !params->is_object()) return true;
    auto id = params->find("requestId");
    if (id == params->end() || id->is_null()) return true;
    std::lock_guard lock(mu_);
    if (running_ && *running_ == *id) {
      cancelled_ = true;
      runningStop_->request_stop();
      return true;
    }
    const size_t dropped = std::erase_if(items_, [&](const Item& it) {
      if (it.kind != Item::kValue || !it.value.is_object()) return false;
      auto qid = it.value.find("id");
      return qid != it.value.end() && *qid == *id;
    });
    // Taken off the queue but not started yet: Start sees it. Kept short, as
    // most of these name requests already answered.
    if (dropped == 0) {
      early_.push_back(*id);
      if (early_.size() > kEarlyKept) early_.erase(early_.begin());
    }
    return true;
  }

  void run() {
    for (;;) {
      auto line = reader_.Next();
      if (!line) return push({Item::kFailed, {}, line.error()});
      if (!*line) return push({Item::kEnd, {}, {}});
      auto value = decode::detail::parseBody(**line);
      if (!value) return push({Item::kFailed, {}, value.error()});
      if (cancel(*value)) continue;
      push({Item::kValue, std::move(*value), {}});
    }
  }

  std::stop_source readStop_;
  Reader reader_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;
  std::optional<Json> running_;
  std::stop_source* runningStop_ = nullptr;
  bool cancelled_ = false;
  std::vector<Json> early_;  // cancellations that named no running or waiting request
  static constexpr size_t kEarlyKept = 16;
  std::thread thread_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace

Result<void> Serve(std::stop_token stop, int inFd, int outFd, Options opt) {
  auto home = ResolveHome(opt.Home);
  if (!home) return base::Fail(home.error());
  Server server(std::move(opt), *home);
  Inbox inbox(inFd, stop);
  auto readFailed = [](const Error& e) {
    return base::Fail(Error::Wrap(e, "读取 stdin 的 JSON-RPC 消息失败: " + e.message()));
  };
  // One request with its own stop: the program's, or a cancellation of it.
  // None when it was cancelled, or needs no reply.
  auto run = [&](const Json& member, bool inBatch,
                 std::optional<Error>& fatal) -> std::optional<Server::Answer> {
    std::stop_source own;
    std::stop_callback linked(stop, [&] { own.request_stop(); });
    const bool named = member.is_object() && member.contains("id");
    if (named) inbox.Start(member.at("id"), own);
    auto reply = server.handleValue(own.get_token(), member, inBatch, fatal);
    if (named && !inbox.Finish()) return std::nullopt;
    return reply;
  };
  while (!stop.stop_requested()) {
    auto item = inbox.Pop(stop);
    if (!item || item->kind == Inbox::Item::kEnd) return {};
    if (item->kind == Inbox::Item::kFailed) return readFailed(*item->err);
    const Json& value = item->value;
    if (!value.is_object() && !value.is_array()) {
      return readFailed(
          Error::New("json: cannot unmarshal a value that is not an object into rpcRequest"));
    }
    std::optional<Error> fatal;
    std::optional<std::string> line;
    if (value.is_array()) {
      // A batch is answered with the array of its members' replies.
      if (value.empty()) {
        line = Server::invalidRequest("批量请求为空").line();
      } else {
        Json replies = Json::array();
        for (const auto& member : value) {
          if (auto r = run(member, true, fatal)) replies.push_back(r->json());
        }
        if (!replies.empty()) line = dumpEscaped(replies, -1);
      }
    } else {
      auto reply = run(value, false, fatal);
      if (fatal) return readFailed(*fatal);
      if (reply) line = reply->line();
    }
    if (line) {
      if (auto w = writeLine(outFd, std::move(*line)); !w) return w;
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
