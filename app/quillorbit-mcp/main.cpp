// Entry of the console program quillorbit-mcp: an MCP server on the standard
// streams that an agent host starts, which offers the desktop program's agent
// REST API as tools and ends itself when the desktop program goes away.
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agentmcp/agentmcp.h"
#include "base/env.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "version/version.h"

namespace {

using qo::version::kVersion;

// SIGINT and SIGTERM become a stop request, taken by one waiting thread; the
// serve loop waits on its input and this stop together.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);  // our own wake-up at the end
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (sig != SIGUSR1) stop_.request_stop();
    });
  }
  ~SignalStop() {
    if (!stop_.stop_requested()) pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  sigset_t set_{};
  std::stop_source stop_;
  std::thread thread_;
};

void logLine(std::string_view line) { qo::base::Logf("{}", line); }

int run(const std::vector<std::string>& args) {
  qo::base::FlagSet flags("quillorbit-mcp");
  std::string* home =
      flags.String("home", "", "quillorbit 数据目录（默认 QUILLORBIT_HOME 或 ~/.quillorbit）");
  std::string* tokenFile = flags.String(
      "token-file", "", "智能体档案凭据文件（默认读 QUILLORBIT_TOKEN_FILE / QUILLORBIT_AGENT）");
  std::string* baseURL =
      flags.String("base-url", "", "覆盖 REST 根地址（默认从 agent.json 读端口）");
  bool* printTools = flags.Bool("print-tools", false, "打印工具清单 JSON 后退出（排障用）");
  bool* version = flags.Bool("version", false, "打印版本后退出");

  // The one real file system, which every part of the program is handed.
  qo::base::Env& env = qo::base::DefaultEnv();
  auto& logger = qo::base::Logger::Default();
  logger.SetStderr();
  logger.SetTimestamps(false);

  if (auto parsed = flags.Parse(args); !parsed) {
    if (qo::base::Is(parsed.error(), qo::base::ErrHelp)) {
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    }
    std::fputs((parsed.error().message() + "\n" + flags.Usage()).c_str(), stderr);
    return 2;
  }
  // The two switches also work as bare words ("quillorbit-mcp print-tools"),
  // the way the desktop program takes its commands.
  if (!flags.Args().empty()) {
    const std::string& word = flags.Args().front();
    if (word == "version") *version = true;
    if (word == "print-tools") *printTools = true;
  }
  if (*version) {
    std::fputs(fmt::format("quillorbit-mcp {}\n", kVersion).c_str(), stderr);
    return 0;
  }
  auto dataDir = qo::agentmcp::ResolveHome(*home);
  if (!dataDir) {
    qo::base::Logf("quillorbit-mcp: {}", dataDir.error().message());
    return 1;
  }
  if (*printTools) {
    std::string text = qo::agentmcp::PrintTools(*dataDir);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      return 1;
    }
    return 0;
  }

  // A host that closed our output is seen as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  SignalStop signals;
  qo::base::Logf("quillorbit-mcp {} 已启动（home={}）", kVersion, *dataDir);

  // Once the desktop program is gone the process ends at once, whatever
  // request is in progress: its reply would go nowhere useful.
  std::jthread watcher = qo::agentmcp::WatchApp(
      {.home = *dataDir, .baseURL = *baseURL, .log = logLine, .env = env}, [] { std::_Exit(0); });

  qo::agentmcp::Options opts{.Home = *dataDir,
                             .TokenFile = *tokenFile,
                             .BaseURL = *baseURL,
                             .Version = std::string(kVersion),
                             .Log = logLine,
                             .env = env};
  if (auto served = qo::agentmcp::Serve(signals.token(), STDIN_FILENO, STDOUT_FILENO, opts);
      !served) {
    qo::base::Logf("quillorbit-mcp: {}", served.error().message());
    return 1;
  }
  qo::base::Logf("quillorbit-mcp 退出");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A large reply's buffers are made and freed again call after call: kept
  // in the heap instead of mapped afresh (and faulted in page by page) each
  // time. The program holds a few of them at a time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
