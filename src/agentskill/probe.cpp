// The MCP self-test of the desktop program's set-up: the console program, as
// a configuration starts it, started on
// pipes, three requests in order, each answered within the deadline, and the
// program ended and reaped however the test ends. Two reader threads drain
// its output (lines into a short queue) and its standard error (only the
// last few KB kept), so that a chatty child can never block or bloat us.
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentskill/agentskill.h"
#include "base/json.h"
#include "base/record_json.h"
#include "base/text.h"
#include "platform/platform.h"

extern char** environ;

namespace qo::agentskill {

using base::Json;

namespace {

constexpr size_t kMaxLine = 4u << 20;
constexpr size_t kQueueLines = 16;
constexpr size_t kStderrKept = 8u << 10;
constexpr size_t kStderrShown = 400;
constexpr std::chrono::seconds kDefaultProbeTimeout{20};
// How long the end of standard error is awaited once the child is dead; only
// a grandchild that left the process group keeps it open longer. Real time:
// it bounds a wait for the system to close a pipe, not the caller's deadline.
constexpr std::chrono::seconds kStderrGrace{1};

// The environment of the child: ours without the variables the test sets.
std::vector<std::string> childEnv(const std::string& home, const std::string& tokenFile) {
  static constexpr std::string_view kReplaced[] = {"QUILLORBIT_HOME", "QUILLORBIT_TOKEN_FILE",
                                                   "QUILLORBIT_TOKEN"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    const std::string_view name = v.substr(0, v.find('='));
    if (std::find(std::begin(kReplaced), std::end(kReplaced), name) == std::end(kReplaced)) {
      env.emplace_back(v);
    }
  }
  env.push_back("QUILLORBIT_HOME=" + home);
  if (!tokenFile.empty()) env.push_back("QUILLORBIT_TOKEN_FILE=" + tokenFile);
  return env;
}

// The last n bytes of s, starting at a character boundary.
std::string lastBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return std::string(s.substr(from));
}

// The running console program and what it has written so far.
class Conversation {
 public:
  Conversation(std::unique_ptr<platform::PipedChild> child, const base::Clock& clock)
      : child_(std::move(child)), clock_(clock) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    out_ = std::jthread([this] { readOutput(); });
    err_ = std::jthread([this] { readErrors(); });
  }
  ~Conversation() { End(); }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // One line as a compact JSON object. A child that is gone is noticed by
  // the reply that never comes.
  void Send(const Json& msg) {
    const std::string line = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::string_view rest = line;
    while (!rest.empty() && child_->in() >= 0) {
      const ssize_t n = ::write(child_->in(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  enum class Next { kLine, kTimeout, kClosed };
  // The next line of output, waiting on the clock until the deadline or stop.
  Next NextLine(base::Clock::mono_point deadline, std::stop_token stop, std::string& line) {
    for (bool late = false;;) {
      std::stop_source woken;
      {
        std::lock_guard lock(mu_);
        // A stop ends the talk even when a line is already waiting.
        if (stop.stop_requested()) return Next::kTimeout;
        if (!lines_.empty()) {
          line = std::move(lines_.front());
          lines_.pop_front();
          cv_.notify_all();
          return Next::kLine;
        }
        if (outClosed_) return Next::kClosed;
        if (late) return Next::kTimeout;
        // A line or the end of the output ends the sleep, as does the stop.
        woken = arrived_ = std::stop_source();
      }
      std::stop_callback relay(stop, [woken]() mutable { woken.request_stop(); });
      late = clock_.SleepUntil(deadline, woken.get_token());
    }
  }

  // Closes its input, kills it and waits for it, then stops the readers.
  void End() {
    if (ended_) return;
    ended_ = true;
    child_->CloseInput();
    child_->KillAndWait();
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kStderrGrace, [&] { return errClosed_; });
      stopping_ = true;
    }
    cv_.notify_all();
    if (wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    out_.join();
    err_.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  // Its standard error so far, trimmed, at most the last 400 bytes.
  std::string StderrTail() {
    std::lock_guard lock(mu_);
    return lastBytes(base::TrimSpace(errText_), kStderrShown);
  }

 private:
  // Reads fd until its end, a wake-up or sink refusing more.
  template <typename Sink>
  void pump(int fd, Sink sink) {
    std::string buf(64 << 10, '\0');
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, wake_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sink(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
  }

  bool push(std::string line) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() < kQueueLines || stopping_; });
    if (stopping_) return false;
    lines_.push_back(std::move(line));
    arrived_.request_stop();
    return true;
  }

  void readOutput() {
    std::string partial;
    bool open = true;
    pump(child_->out(), [&](std::string_view chunk) {
      partial += chunk;
      size_t from = 0;
      for (size_t nl; (nl = partial.find('\n', from)) != std::string::npos; from = nl + 1) {
        std::string line = partial.substr(from, nl - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!push(std::move(line))) return open = false;
      }
      partial.erase(0, from);
      // A line beyond the limit ends the output, as the end of it would.
      return open = partial.size() <= kMaxLine;
    });
    if (open && !partial.empty()) push(std::move(partial));
    std::lock_guard lock(mu_);
    outClosed_ = true;
    arrived_.request_stop();
  }

  void readErrors() {
    pump(child_->err(), [&](std::string_view chunk) {
      std::lock_guard lock(mu_);
      errText_ += chunk;
      if (errText_.size() > kStderrKept) errText_.erase(0, errText_.size() - kStderrKept);
      return true;
    });
    std::lock_guard lock(mu_);
    errClosed_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<platform::PipedChild> child_;
  const base::Clock& clock_;
  int wake_ = -1;
  bool ended_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;  // room in lines_, the end of standard error, stopping_
  std::stop_source arrived_;        // fired when a line comes or the output ends
  std::deque<std::string> lines_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  bool stopping_ = false;
  std::string errText_;
  std::jthread out_;  // last: the readers go before what they use
  std::jthread err_;
};

// One request and its reply; on failure the text that says why.
struct Call {
  Json result;
  std::string error;
};

class Prober {
 public:
  Prober(Conversation& conv, base::Clock::mono_point deadline, std::stop_token stop)
      : conv_(conv), deadline_(deadline), stop_(std::move(stop)) {}

  Call Request(int64_t id, const std::string& method, const Json& params) {
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    if (id != 0) msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    conv_.Send(msg);
    for (std::string line;;) {
      switch (conv_.NextLine(deadline_, stop_, line)) {
        case Conversation::Next::kTimeout:
          conv_.End();
          return {nullptr, fmt::format("等待 {} 超时（stderr: {}）", method, conv_.StderrTail())};
        case Conversation::Next::kClosed:
          conv_.End();
          return {nullptr, fmt::format("MCP 进程提前退出（stderr: {}）", conv_.StderrTail())};
        case Conversation::Next::kLine:
          break;
      }
      auto reply = base::ParseJSONValue(line);
      if (!reply || !reply->is_object()) continue;
      const auto idIt = reply->find("id");
      if (idIt == reply->end() || !idIt->is_number_integer() || idIt->get<int64_t>() != id) {
        continue;
      }
      if (const auto err = reply->find("error"); err != reply->end() && !err->is_null()) {
        std::string text;
        if (err->is_object() && err->contains("message") && (*err)["message"].is_string()) {
          text = (*err)["message"].get<std::string>();
        }
        return {nullptr, fmt::format("{} 失败: {}", method, text)};
      }
      const auto result = reply->find("result");
      return {result == reply->end() ? Json() : *result, ""};
    }
  }

  void Notify(const std::string& method) {
    conv_.Send(Json::object({{"jsonrpc", "2.0"}, {"method", method}}));
  }

 private:
  Conversation& conv_;
  base::Clock::mono_point deadline_;
  std::stop_token stop_;
};

// The names of a tools/list result, or the reason it cannot be read.
Result<std::vector<std::string>> toolNames(const Json& result) {
  std::vector<std::string> names;
  if (result.is_null()) return names;
  if (!result.is_object()) return base::Fail(Error::New("result 不是对象"));
  const auto tools = result.find("tools");
  if (tools == result.end() || tools->is_null()) return names;
  if (!tools->is_array()) return base::Fail(Error::New("tools 不是数组"));
  for (const auto& t : *tools) {
    if (!t.is_object()) return base::Fail(Error::New("tools 的元素不是对象"));
    const auto name = t.find("name");
    if (name == t.end() || name->is_null()) {
      names.emplace_back();
    } else if (name->is_string()) {
      names.push_back(name->get<std::string>());
    } else {
      return base::Fail(Error::New("工具的 name 不是字符串"));
    }
  }
  return names;
}

// Runs the three steps; the first failure goes into out.Error.
void converse(Prober& p, ProbeResult& out) {
  const Json init = {
      {"protocolVersion", "2024-11-05"},
      {"capabilities", Json::object()},
      {"clientInfo", {{"name", "quillorbit-ui"}, {"version", "probe"}}},
  };
  if (Call c = p.Request(1, "initialize", init); !c.error.empty()) {
    out.Error = c.error;
    return;
  }
  p.Notify("notifications/initialized");

  Call list = p.Request(2, "tools/list", Json::object());
  if (!list.error.empty()) {
    out.Error = list.error;
    return;
  }
  auto names = toolNames(list.result);
  if (!names) {
    out.Error = "解析工具清单失败: " + names.error().message();
    return;
  }
  out.Tools = std::move(*names);
  out.ToolCount = static_cast<int64_t>(out.Tools.size());

  Call me = p.Request(3, "tools/call", {{"name", "qo_me"}, {"arguments", Json::object()}});
  if (!me.error.empty()) {
    out.Error = "连接成功但 qo_me 失败: " + me.error;
    return;
  }
  bool isError = false;
  if (me.result.is_object()) {
    const auto content = me.result.find("content");
    if (content != me.result.end() && content->is_array() && !content->empty() &&
        content->front().is_object()) {
      const auto text = content->front().find("text");
      if (text != content->front().end() && text->is_string()) out.Me = text->get<std::string>();
    }
    const auto flag = me.result.find("isError");
    isError = flag != me.result.end() && flag->is_boolean() && flag->get<bool>();
  }
  if (isError) {
    out.Error = "qo_me 返回错误: " + out.Me;
    return;
  }
  out.OK = true;
}

}  // namespace

QO_JSON_WRITTEN_RECORD_DEFINE(ProbeResult)

ProbeResult Probe(const base::Clock& clock, std::stop_token stop, const std::string& exe,
                  std::chrono::milliseconds timeout, const std::string& home,
                  const std::string& tokenFile, const std::string& baseURL) {
  const auto start = clock.Monotonic();
  if (timeout < std::chrono::milliseconds(1)) timeout = kDefaultProbeTimeout;
  const auto deadline = start + timeout;
  ProbeResult out;
  auto finish = [&] {
    out.DurationMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
    return out;
  };

  std::vector<std::string> argv = {exe, "--home", home};
  if (!tokenFile.empty()) argv.insert(argv.end(), {"--token-file", tokenFile});
  if (!baseURL.empty()) argv.insert(argv.end(), {"--base-url", baseURL});
  auto child = platform::StartPiped(argv, childEnv(home, tokenFile));
  if (!child) {
    out.Error = base::Is(child.error(), platform::ErrPipe)
                    ? child.error().message()
                    : fmt::format("启动 {} 失败: {}", exe, child.error().message());
    return finish();
  }
  Conversation conv(std::move(*child), clock);
  Prober prober(conv, deadline, stop);
  converse(prober, out);
  conv.End();
  return finish();
}

}  // namespace qo::agentskill
