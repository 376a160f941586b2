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

#include "agentmcp/framing.h"
#include "agentmcp/internal.h"
#include "base/text.h"
#include "decode/decode.h"

namespace qo::agentmcp {

namespace {

constexpr std::string_view kFallbackProtocol = "2024-11-05";
constexpr std::string_view kSupportedProtocols[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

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

// An object's members by name, exact or in any letter case (as Go decodes).
// The params are moved out: a revision's whole text may be in them.
Result<rpcRequest> decodeRequest(Json& j) {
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
      req.params = std::move(*it);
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
// parsed (a revision's whole text is not written out and read again, nor
// copied: the arguments are moved out).
Result<callParams> decodeParams(std::optional<Json>& params) {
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
  std::optional<Answer> handle(std::stop_token stop, rpcRequest& req) {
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
  std::optional<Answer> handleValue(std::stop_token stop, Json&& v, bool inBatch,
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
  std::variant<Json, rpcError, ToolReply> dispatch(std::stop_token stop, rpcRequest& req) {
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

  std::variant<Json, rpcError, ToolReply> callTool(std::stop_token stop, rpcRequest& req) {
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
    return session_.Call(stop, params->Name, std::move(params->Arguments));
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

// The standard input as a byte source: the input and the stop signal are
// waited on together, and a stop reads as the end of the input.
class StdinSource {
 public:
  explicit StdinSource(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StdinSource() {
    if (wake_ >= 0) ::close(wake_);
  }
  StdinSource(const StdinSource&) = delete;
  StdinSource& operator=(const StdinSource&) = delete;

  ssize_t read(char* p, size_t n, const std::stop_token& stop) {
    for (;;) {
      if (stop.stop_requested()) return 0;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, wake_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents != 0 && stop.stop_requested()) return 0;
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_, p, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got;
    }
  }

  // Lets a blocked read see the stop at once.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
};

// What the input holds next, read ahead of the serve loop on a thread of
// its own: so a host's "notifications/cancelled" is seen while the request it
// names still runs. The read-ahead stops while the messages waiting their
// turn hold more than one longest line, so a host that sends many long ones
// at once does not make the bridge hold them all.
class Inbox {
 public:
  struct Item {
    enum Kind { kValue, kRefused, kEnd, kFailed } kind = kEnd;
    Json value;
    std::optional<Refusal> refusal;
    std::optional<Error> err;
    uint64_t bytes = 0;  // the line's length
  };

  Inbox(int fd, std::stop_token stop)
      : source_(fd),
        reader_([this](char* p, size_t n) { return source_.read(p, n, readStop_.get_token()); }) {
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
    queued_ -= it.bytes;
    lock.unlock();
    cv_.notify_all();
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
    source_.Wake();
    cv_.notify_all();
  }

  void push(Item it) {
    {
      std::unique_lock lock(mu_);
      queued_ += it.bytes;
      items_.push_back(std::move(it));
      cv_.notify_all();
      cv_.wait(lock, [&] {
        return queued_ <= kMaxLine || items_.size() == 1 || readStop_.stop_requested();
      });
    }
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
      if (qid == it.value.end() || *qid != *id) return false;
      queued_ -= it.bytes;
      return true;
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
      if (!line) return push({Item::kFailed, {}, {}, line.error()});
      if (!*line) return push({Item::kEnd});
      const uint64_t bytes = (*line)->size;
      auto parsed = ParseLine(**line);
      if (!parsed) return push({Item::kFailed, {}, {}, parsed.error()});
      if (auto* refused = std::get_if<Refusal>(&*parsed)) {
        push({Item::kRefused, {}, std::move(*refused)});
        continue;
      }
      Json value = std::move(std::get<Json>(*parsed));
      if (cancel(value)) continue;
      push({Item::kValue, std::move(value), {}, {}, bytes});
    }
  }

  std::stop_source readStop_;
  StdinSource source_;
  LineReader reader_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Item> items_;
  uint64_t queued_ = 0;  // bytes of the lines in items_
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
  auto log = opt.Log;
  Server server(std::move(opt), *home);
  Inbox inbox(inFd, stop);
  auto readFailed = [](const Error& e) {
    return base::Fail(Error::Wrap(e, "读取 stdin 的 JSON-RPC 消息失败: " + e.message()));
  };
  // One request with its own stop: the program's, or a cancellation of it.
  // None when it was cancelled, or needs no reply.
  auto run = [&](Json&& member, bool inBatch,
                 std::optional<Error>& fatal) -> std::optional<Server::Answer> {
    std::stop_source own;
    std::stop_callback linked(stop, [&] { own.request_stop(); });
    const bool named = member.is_object() && member.contains("id");
    if (named) inbox.Start(member.at("id"), own);
    auto reply = server.handleValue(own.get_token(), std::move(member), inBatch, fatal);
    if (named && !inbox.Finish()) return std::nullopt;
    return reply;
  };
  while (!stop.stop_requested()) {
    auto item = inbox.Pop(stop);
    if (!item || item->kind == Inbox::Item::kEnd) return {};
    if (item->kind == Inbox::Item::kFailed) return readFailed(*item->err);
    std::optional<std::string> line;
    if (item->kind == Inbox::Item::kRefused) {
      Refusal& r = *item->refusal;
      if (log)
        log(fmt::format("[quillorbit-mcp] {}（请求 id：{}）", r.message, dumpEscaped(r.id, -1)));
      line = Server::Answer{std::move(r.id), rpcError{r.code, std::move(r.message)}}.line();
    } else {
      Json& value = item->value;
      if (!value.is_object() && !value.is_array()) {
        return readFailed(
            Error::New("json: cannot unmarshal a value that is not an object into rpcRequest"));
      }
      std::optional<Error> fatal;
      if (value.is_array()) {
        // A batch is answered with the array of its members' replies.
        if (value.empty()) {
          line = Server::invalidRequest("批量请求为空").line();
        } else {
          Json replies = Json::array();
          for (auto& member : value) {
            if (auto r = run(std::move(member), true, fatal)) replies.push_back(r->json());
          }
          if (!replies.empty()) line = dumpEscaped(replies, -1);
        }
      } else {
        auto reply = run(std::move(value), false, fatal);
        if (fatal) return readFailed(*fatal);
        if (reply) line = reply->line();
      }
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
