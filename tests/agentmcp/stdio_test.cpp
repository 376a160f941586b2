// The built program over raw pipes: framing, ids, notifications, errors and
// exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "agentmcp/standin.h"
#include "base/json.h"
#include "base/text.h"

namespace qo::agentmcp {
namespace {

using testing::TempDir;

// A program that ended early makes the writes to it fail, never this
// process end.
const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// How the host hands over the standard streams: pipes (Python, Go and Rust
// hosts), or a socket pair each (node's child processes).
enum class Link { kPipe, kSocketPair };

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  Link link = Link::kPipe;
  std::string stdout_, stderr_;

  Child(const std::vector<std::string>& args, const std::string& home, Link how = Link::kPipe)
      : link(how) {
    int pin[2], pout[2], perr[2];
    if (how == Link::kSocketPair) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pin), 0);
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pout), 0);
    } else {
      EXPECT_EQ(::pipe2(pin, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(pout, O_CLOEXEC), 0);
    }
    EXPECT_EQ(::pipe2(perr, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pin[0], 0);
      ::dup2(pout[1], 1);
      ::dup2(perr[1], 2);
      std::vector<char*> argv{const_cast<char*>(QO_MCP_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::string homeVar = "HOME=" + home;
      char* envp[] = {homeVar.data(), const_cast<char*>("QUILLORBIT_TOKEN=t"), nullptr};
      ::execve(QO_MCP_BINARY, argv.data(), envp);
      ::_exit(127);
    }
    ::close(pin[0]);
    ::close(pout[1]);
    ::close(perr[1]);
    in = pin[1];
    out = pout[0];
    err = perr[0];
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void send(std::string_view s) { ASSERT_EQ(::write(in, s.data(), s.size()), ssize_t(s.size())); }
  // Bytes written that the program has not read yet.
  int unread() const {
    int n = 0;
    EXPECT_EQ(::ioctl(in, link == Link::kPipe ? FIONREAD : SIOCOUTQ, &n), 0);
    return n;
  }
  // Writes s in pieces cut at the given offsets, each read by the program
  // before the next goes out: every cut is a read boundary inside the line.
  void sendCut(std::string_view s, const std::vector<size_t>& cuts) {
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to = i < cuts.size() ? cuts[i] : s.size();
      if (to > at) send(s.substr(at, to - at));
      at = to;
      if (i < cuts.size()) {
        ASSERT_TRUE(taken()) << "the program stopped reading";
      }
    }
  }
  bool taken() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (unread() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Writes s whole on a thread of its own while the caller reads the replies.
  std::jthread sendAside(std::string s) {
    return std::jthread([this, s = std::move(s)] {
      std::string_view rest = s;
      while (!rest.empty()) {
        ssize_t n = ::write(in, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(size_t(n));
      }
    });
  }
  void closeInput() {
    ::close(in);
    in = -1;
  }
  // Reads until both outputs end, then the exit status; -1 when the limit passed.
  int finish(int limitMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (out >= 0 || err >= 0) {
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || ::poll(fds, 2, left) <= 0) return -1;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = i == 0 ? out : err;
        if (n <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (i == 0 ? stdout_ : stderr_).append(buf, size_t(n));
        }
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The next line of output, waiting at most limitMs; "" when none came.
  std::string readLine(int limitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         deadline - std::chrono::steady_clock::now())
                         .count());
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, size_t(n));
    }
  }
  std::string pending_;
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : base::Split(stdout_, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
};

// Runs the program on the input and returns its exit status.
int run(Child& c, std::string_view input) {
  c.send(input);
  c.closeInput();
  return c.finish();
}

TEST(StdioTest, FramingIdsAndNotifications) {
  TempDir home;
  Child c({}, home.root());
  int code = run(
      c,
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\n\n  \n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "  {\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}  \n"
      "{\"jsonrpc\":\"2.0\", \"id\": null, \"method\":\"ping\"}\n"
      "{\"id\":9,\"method\":\"   \"}\n"
      "{\"id\":7,\"method\":\"resources/list\"}\n"
      "{\"id\":8,\"method\":\"tools/call\"}\n"
      "{\"id\":10,\"method\":\"tools/call\",\"params\":{\"name\":\"  \"}}\n"
      "{\"id\":11,\"method\":\"tools/call\",\"params\":{\"name\":\"qo_nope\"}}\n"
      "{\"id\":12.5,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\" 2025-03-26 \"}}\n"
      // The last line needs no line feed.
      "{\"id\":13,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}");
  EXPECT_EQ(code, 0) << c.stderr_;
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 9u) << c.stdout_;
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":"a","result":{}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(
      lines[3],
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"未实现的方法: resources/list"}})");
  EXPECT_EQ(
      lines[4].rfind(
          R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call 参数解析失败: )",
          0),
      0u)
      << lines[4];
  EXPECT_EQ(
      lines[5],
      R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"tools/call 缺少 name"}})");
  Json unknown = *base::ParseJSONValue(lines[6]);
  EXPECT_EQ(unknown["result"]["isError"], true);
  EXPECT_NE(unknown["result"]["content"][0]["text"].get<std::string>().find("unknown_tool"),
            std::string::npos);
  Json init = *base::ParseJSONValue(lines[7]);
  EXPECT_EQ(init["id"], 12.5);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "quillorbit"}, {"version", "0.18.1"}}));
  EXPECT_EQ(init["result"]["capabilities"], Json({{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 1024u);
  EXPECT_EQ((*base::ParseJSONValue(lines[8]))["result"]["protocolVersion"], "2024-11-05");
  EXPECT_NE(c.stderr_.find("quillorbit-mcp 0.18.1 已启动（home=" + home.root() + "/.quillorbit）"),
            std::string::npos);
  EXPECT_NE(c.stderr_.find("quillorbit-mcp 退出"), std::string::npos);
}

TEST(StdioTest, BatchIsAnsweredWithAnArray) {
  TempDir home;
  Child c({}, home.root());
  int code = run(c, R"([{"id":1,"method":"ping"},{"method":"ping"},3,{"id":2,"method":"x"}])"
                    "\n[]\n"
                    R"([{"method":"notifications/initialized"}])"
                    "\n"
                    R"({"id":4,"method":"ping"})"
                    "\n");
  EXPECT_EQ(code, 0) << c.stderr_;
  auto lines = c.lines();
  ASSERT_EQ(lines.size(), 3u) << c.stdout_;
  Json batch = *base::ParseJSONValue(lines[0]);
  ASSERT_TRUE(batch.is_array());
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], Json({{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
  EXPECT_EQ(batch[1]["error"]["code"], -32600);
  EXPECT_TRUE(batch[1]["id"].is_null());
  EXPECT_EQ(batch[2]["error"]["code"], -32601);
  Json empty = *base::ParseJSONValue(lines[1]);
  EXPECT_EQ(empty["error"]["code"], -32600);
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

TEST(StdioTest, UnreadableInputEndsWithOne) {
  for (std::string input :
       {"{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":",
        "{\"id\":1,\"method\":\"ping\"}\nnot json\n", "{\"id\":1,\"method\":\"ping\"}\n\"text\"\n",
        R"({"id":3,"method":5})"}) {
    TempDir home;
    Child c({}, home.root());
    EXPECT_EQ(run(c, input), 1) << input;
    EXPECT_NE(c.stderr_.find("quillorbit-mcp: 读取 stdin 的 JSON-RPC 消息失败: "),
              std::string::npos)
        << c.stderr_;
    if (input.find("\"ping\"") != std::string::npos) {
      EXPECT_EQ(c.lines().size(), 1u) << input;  // what came before is answered
    }
  }
}

// A message ends at its line feed: a line that is not one whole value ends
// the program at once, even while the host keeps its end open, and nothing
// after it is taken for part of it.
TEST(StdioTest, MalformedLineEndsAtOnceWhileInputStaysOpen) {
  for (std::string bad :
       {R"({"jsonrpc":"2.0","id":5,"method":"ping")",
        R"({"jsonrpc":"2.0","id":5,"method":"ping","x":"open)", "[}",
        R"({"jsonrpc":"2.0","id":5,"method":"ping"} {"id":6})", R"({"jsonrpc":"2.0",)"}) {
    TempDir home;
    Child c({}, home.root());
    c.send("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\n" + bad +
           "\n{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}\n}\n");
    EXPECT_EQ(c.finish(20000), 1) << bad;
    EXPECT_NE(c.stderr_.find("quillorbit-mcp: 读取 stdin 的 JSON-RPC 消息失败: "),
              std::string::npos)
        << c.stderr_;
    EXPECT_EQ(c.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":4,"result":{}})"})
        << bad;
  }
}

// Waits for cond with a generous bound.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t sent(const test::StandIn& api, std::string_view path) {
  size_t n = 0;
  for (const auto& r : api.requests()) n += r.path == path;
  return n;
}

// A host that gives up on a long wait cancels it: the wait's REST call ends
// at once (its connection closed, so the server stops waiting too) and gets
// no reply; a cancelled request that still waits its turn is dropped; the
// next request is answered at once.
TEST(StdioTest, CancelledWaitEndsItsCallAndTheNextRequestRuns) {
  test::StandIn api;
  api.answer([](const test::Recorded& r) {
    test::Answer a;
    a.stall = r.path == "/api/agent/v1/proposal/wait";
    return a;
  });
  TempDir home;
  test::writeDiscovery(home, api.port());
  Child c({"--home", home.root()}, home.root());
  c.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qo_wait","arguments":{"proposal_id":"p","timeout":900}}})"
      "\n");
  ASSERT_TRUE(eventually([&] { return sent(api, "/api/agent/v1/proposal/wait") == 1; }));
  c.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"qo_me","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"timeout"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"qo_me","arguments":{}}})"
      "\n");
  std::string line = c.readLine(20000);
  ASSERT_FALSE(line.empty()) << c.stderr_;
  Json reply = *base::ParseJSONValue(line);
  EXPECT_EQ(reply["id"], 2) << line;
  EXPECT_FALSE(reply["result"].contains("isError")) << line;
  // The stalled handler on the server side ended with the connection.
  EXPECT_TRUE(eventually([&] { return api.ended("/api/agent/v1/proposal/wait") == 1; }));
  EXPECT_EQ(sent(api, "/api/agent/v1/proposal/wait"), 1u);  // not sent again
  EXPECT_EQ(sent(api, "/api/agent/v1/me"), 1u);
  c.closeInput();
  EXPECT_EQ(c.finish(), 0) << c.stderr_;
  EXPECT_EQ(c.pending_ + c.stdout_, "");  // nothing for 1 or 3
}

// A reply longer than the pipe to the host holds by default: the pipe grows
// to take the whole line at once, and the payload arrives whole, escaped once.
TEST(StdioTest, LongReplyLineFitsThePipe) {
  std::string content;
  while (content.size() < 300000) content += "评审 \"引号\" \\ <tag> & \u2028 text\n";
  const Json data{{"content", content}};
  test::StandIn api;
  api.answerAll({200, Json{{"code", 0}, {"data", data}, {"msg", "ok"}}.dump()});
  TempDir home;
  test::writeDiscovery(home, api.port());
  Child c({"--home", home.root()}, home.root());
  const int before = ::fcntl(c.out, F_GETPIPE_SZ);
  ASSERT_GT(before, 0);
  c.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qo_me","arguments":{}}})"
      "\n");
  std::string line = c.readLine(20000);
  ASSERT_GT(line.size(), size_t(before)) << c.stderr_;
  EXPECT_GT(::fcntl(c.out, F_GETPIPE_SZ), int(line.size()));
  Json reply = *base::ParseJSONValue(line);
  Json text = *base::ParseJSONValue(reply["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text["data"], data);
  EXPECT_EQ(text["ok"], true);
  c.closeInput();
  EXPECT_EQ(c.finish(), 0) << c.stderr_;
}

TEST(StdioTest, SignalEndsPromptlyWithZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir home;
    Child c({}, home.root());
    c.send("{\"id\":1,\"method\":\"ping\"}\n");
    // The reply shows the program is serving; then it waits on its input.
    pollfd p{c.out, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ::kill(c.pid, sig);
    EXPECT_EQ(c.finish(1000), 0) << sig;
    EXPECT_EQ(c.lines().size(), 1u);
  }
}

TEST(StdioTest, SwitchesAndOptions) {
  TempDir home;
  {
    Child c({"-version"}, home.root());
    EXPECT_EQ(run(c, ""), 0);
    EXPECT_EQ(c.stderr_, "quillorbit-mcp 0.18.1\n");
  }
  {
    Child c({"--bogus"}, home.root());
    EXPECT_EQ(run(c, ""), 2);
    EXPECT_NE(c.stderr_.find("-token-file string"), std::string::npos);
  }
  {
    Child c({"-h"}, home.root());
    EXPECT_EQ(run(c, ""), 0);
    EXPECT_NE(c.stderr_.find("打印工具清单 JSON 后退出（排障用）"), std::string::npos);
  }
  for (auto args : std::vector<std::vector<std::string>>{{"--print-tools", "--home", "/q/h"},
                                                         {"-home=/q/h", "print-tools"}}) {
    Child c(args, home.root());
    EXPECT_EQ(run(c, ""), 0);
    Json j = *base::ParseJSONValue(c.stdout_);
    EXPECT_EQ(j["home"], "/q/h");
    ASSERT_EQ(j["tools"].size(), 15u);
    std::vector<std::string> keys;
    for (auto it = j["tools"][0].begin(); it != j["tools"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_EQ(c.stdout_.back(), '\n');
  }
}

TEST(StdioTest, ClosedOutputEndsWithOne) {
  TempDir home;
  Child c({}, home.root());
  ::close(c.out);
  c.out = -1;
  EXPECT_EQ(run(c, "{\"id\":1,\"method\":\"ping\"}\n"), 1);
  EXPECT_NE(c.stderr_.find("写 stdout 失败（宿主可能已关闭）"), std::string::npos);
}

// ---------------------------------------------------------------- framing

const Link kLinks[] = {Link::kPipe, Link::kSocketPair};
const char* linkName(Link l) { return l == Link::kPipe ? "pipe" : "socket pair"; }

std::string pingLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
std::string pong(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
}

// Every message cut at every byte into two writes, and one written a byte at
// a time, each write read before the next: each is answered whole. A tool
// the program does not have names itself in the reply, so that one shows
// its text arrived unchanged.
TEST(StdioFraming, MessageCutAnywhereIsAnsweredWhole) {
  const std::string unknown =
      R"({"jsonrpc":"2.0","id":"评审","method":"tools/call","params":{"name":"qo_评审 \"x\"","arguments":{}}})";
  auto checkUnknown = [](const std::string& line) {
    auto reply = base::ParseJSONValue(line);
    ASSERT_TRUE(reply) << line;
    EXPECT_EQ((*reply)["id"], "评审");
    EXPECT_NE((*reply)["result"]["content"][0]["text"].get<std::string>().find(
                  R"(没有名为 \"qo_评审 \\\"x\\\"\" 的工具)"),
              std::string::npos)
        << line;
  };
  for (Link link : kLinks) {
    SCOPED_TRACE(linkName(link));
    TempDir home;
    Child c({}, home.root(), link);
    const std::string ping = pingLine(1) + "\n";
    for (size_t cut = 1; cut < ping.size(); ++cut) {
      c.sendCut(ping, {cut});
      ASSERT_EQ(c.readLine(20000), pong(1)) << "cut at " << cut << ": " << c.stderr_;
    }
    for (size_t cut = 1; cut <= unknown.size(); ++cut) {
      c.sendCut(unknown + "\n", {cut});
      checkUnknown(c.readLine(20000));
    }
    std::vector<size_t> everyByte(unknown.size());
    for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = i + 1;
    c.sendCut(unknown + "\n", everyByte);
    checkUnknown(c.readLine(20000));
    c.closeInput();
    EXPECT_EQ(c.finish(), 0) << c.stderr_;
  }
}

TEST(StdioFraming, TenThousandMessagesInOneWriteAreAnsweredInOrder) {
  for (Link link : kLinks) {
    SCOPED_TRACE(linkName(link));
    TempDir home;
    Child c({}, home.root(), link);
    std::string burst;
    for (int i = 0; i < 10000; ++i) burst += pingLine(i) + "\n";
    auto writer = c.sendAside(burst);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(c.readLine(20000), pong(i)) << c.stderr_;
    writer.join();
    c.closeInput();
    EXPECT_EQ(c.finish(), 0) << c.stderr_;
  }
}

// A qo_propose line of exactly n bytes: its replacement text (Chinese and
// ASCII, so that reads end inside characters too) fills it up.
std::string proposeLine(size_t n, int id, std::string& replace) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
      R"(,"method":"tools/call","params":{"name":"qo_propose","arguments":{"batch_id":"batch_1","changes":[{"opinion_id":"o","line":1,"end_line":1,"quote":"q","reason":"r","replace":")";
  const std::string tail = R"("}]}}})";
  replace.clear();
  const size_t room = n - head.size() - tail.size();
  const std::string piece = "评审意见 ab";
  while (replace.size() + piece.size() <= room) replace += piece;
  replace.append(room - replace.size(), 'x');
  return head + replace + tail;
}

// Long lines over both links reach the desktop program unchanged.
TEST(StdioFraming, LongLinesAreForwardedWhole) {
  test::StandIn api;
  for (Link link : kLinks) {
    SCOPED_TRACE(linkName(link));
    TempDir home;
    test::writeDiscovery(home, api.port());
    Child c({"--home", home.root()}, home.root(), link);
    int id = 0;
    for (size_t n :
         {size_t{65535}, size_t{65536}, size_t{65537}, size_t{1} << 20, size_t{10} << 20}) {
      SCOPED_TRACE(n);
      std::string replace;
      const std::string line = proposeLine(n, ++id, replace);
      ASSERT_EQ(line.size(), n);
      const size_t before = sent(api, "/api/agent/v1/propose");
      auto writer = c.sendAside(line + "\n");
      auto reply = base::ParseJSONValue(c.readLine(60000));
      writer.join();
      ASSERT_TRUE(reply) << c.stderr_;
      EXPECT_EQ((*reply)["id"], id);
      EXPECT_FALSE((*reply)["result"].contains("isError")) << reply->dump().substr(0, 400);
      // The watcher's health checks may come in between.
      ASSERT_EQ(sent(api, "/api/agent/v1/propose"), before + 1);
      std::string forwarded;
      for (const auto& r : api.requests()) {
        if (r.path == "/api/agent/v1/propose") forwarded = r.body;
      }
      auto body = base::ParseJSONValue(forwarded);
      ASSERT_TRUE(body);
      EXPECT_TRUE((*body)["changes"][0]["replace"] == replace);
    }
    c.closeInput();
    EXPECT_EQ(c.finish(), 0) << c.stderr_;
  }
}

// A message that is not UTF-8, or longer than the limit, is answered with an
// error of its own and never forwarded; the messages after it are served.
TEST(StdioFraming, UnforwardableMessagesAreRefusedOneByOne) {
  test::StandIn api;
  for (Link link : kLinks) {
    SCOPED_TRACE(linkName(link));
    TempDir home;
    test::writeDiscovery(home, api.port());
    Child c({"--home", home.root()}, home.root(), link);
    std::string replace;
    const std::string good = proposeLine(300, 1, replace);
    const size_t at = good.find("评审");
    int id = 10;
    for (std::string bad : {"\xFF", "\x80", "\xED\xA0\x80", "\xC0\xAF"}) {
      std::string line = good;
      line.replace(at, 6, "A" + bad + "B");
      line.replace(line.find(R"("id":1)"), 6, R"("id":)" + std::to_string(++id));
      c.send(line + "\n");
      auto reply = base::ParseJSONValue(c.readLine(20000));
      ASSERT_TRUE(reply) << c.stderr_;
      EXPECT_EQ((*reply)["id"], id);
      EXPECT_EQ((*reply)["error"]["code"], -32700);
      c.send(pingLine(id) + "\n");
      EXPECT_EQ(c.readLine(20000), pong(id));
    }
    // An id that is itself no UTF-8 cannot be echoed: the refusal goes out
    // under the null id.
    c.send("{\"jsonrpc\":\"2.0\",\"id\":\"a\xFF\",\"method\":\"ping\"}\n");
    auto unnamed = base::ParseJSONValue(c.readLine(20000));
    ASSERT_TRUE(unnamed) << c.stderr_;
    EXPECT_TRUE((*unnamed)["id"].is_null()) << unnamed->dump();
    EXPECT_EQ((*unnamed)["error"]["code"], -32700);
    c.send(pingLine(50) + "\n");
    EXPECT_EQ(c.readLine(20000), pong(50));
    // One byte over the limit.
    const std::string huge = proposeLine((size_t{64} << 20) + 1, 99, replace);
    auto writer = c.sendAside(huge + "\n" + pingLine(100) + "\n");
    auto reply = base::ParseJSONValue(c.readLine(60000));
    ASSERT_TRUE(reply) << c.stderr_;
    EXPECT_EQ((*reply)["id"], 99);
    EXPECT_EQ((*reply)["error"]["code"], -32600);
    EXPECT_EQ((*reply)["error"]["message"],
              "消息过长（67108865 字节），超出单条消息 64 MiB 的上限，未转发");
    EXPECT_EQ(c.readLine(20000), pong(100));
    writer.join();
    EXPECT_EQ(sent(api, "/api/agent/v1/propose"), 0u);
    c.closeInput();
    EXPECT_EQ(c.finish(), 0) << c.stderr_;
    EXPECT_NE(c.stderr_.find("[quillorbit-mcp] 解析错误：消息第 "), std::string::npos) << c.stderr_;
    EXPECT_NE(c.stderr_.find("，未转发（请求 id：99）"), std::string::npos) << c.stderr_;
  }
}

}  // namespace
}  // namespace qo::agentmcp
