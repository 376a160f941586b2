// Entry of the desktop program. Commands that open no window are answered
// before anything else is read. Until the desktop shell exists, the program
// runs its server without windows: it prints the page's address and serves
// until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "appdata/appdata.h"
#include "base/base.h"
#include "controller/controller.h"
#include "embed/embed.h"
#include "server/server.h"
#include "version/version.h"

namespace qo::app {
// The page's files, compiled in by the build (cmake/embed.cmake).
const embed::FileSet& EmbeddedFiles();
}  // namespace qo::app

namespace {

using qo::version::kVersion;
constexpr std::string_view kBuild = "release";
constexpr std::string_view kAppName = "Tavenmoor";

int printVersion() {
  std::fputs(fmt::format("quillorbit {} ({})\n", kVersion, kBuild).c_str(), stdout);
  std::fputs("QUILLORBIT_RELEASE_BUILD\n", stdout);
  return 0;
}

qo::base::Result<std::string> openLogFile() {
  const std::string dir = qo::appdata::Dir();
  if (qo::base::IsBlank(dir)) {
    return qo::base::Fail(qo::base::Error::New("工作目录为空，无法写入日志"));
  }
  const std::string path = qo::base::JoinPath({dir, "quillorbit.log"});
  if (auto res = qo::base::Logger::Default().SetFile(path); !res) {
    return qo::base::Fail(res.error());
  }
  return path;
}

// Turns SIGINT and SIGTERM into a stop request. The signals are blocked in
// every thread and taken by one waiting thread, so no handler runs at an
// arbitrary point of the program.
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
      if (sig != SIGUSR1) {
        qo::base::Logf("[quillorbit] 收到信号 {}，退出", sig);
        stop_.request_stop();
      }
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

int runServer(const std::vector<std::string>& args) {
  qo::base::FlagSet flags("quillorbit");
  std::string* root = flags.String("root", "", "初始工作目录（默认用户主目录）");
  std::string* file = flags.String("file", "", "启动后直接打开的文件（绝对路径）");
  std::string* dataDir =
      flags.String("data-dir", "", "应用数据目录（默认 ~/.quillorbit；也可用 QUILLORBIT_HOME）");
  flags.Int("port", 19090, "server-only 模式使用的端口");  // the system always picks the port
  if (auto parsed = flags.Parse(args); !parsed) {
    if (qo::base::Is(parsed.error(), qo::base::ErrHelp)) {
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    }
    std::fputs((parsed.error().message() + "\n" + flags.Usage()).c_str(), stderr);
    return 2;
  }
  if (!dataDir->empty()) qo::appdata::SetRoot(*dataDir);

  std::string startFile(qo::base::TrimSpace(*file));
  if (startFile.empty() && !flags.Args().empty()) {
    startFile = std::string(qo::base::TrimSpace(flags.Args().front()));
  }
  if (!startFile.empty()) {
    if (auto abs = qo::base::AbsPath(startFile)) startFile = *abs;
  }

  if (auto log = openLogFile(); !log) {
    qo::base::Logf("[quillorbit] 日志文件打开失败（忽略）: {}", log.error().message());
  } else {
    qo::base::Logf("[quillorbit] 日志文件: {}", *log);
  }
  qo::base::Logf("[quillorbit] 工作目录: {}", qo::appdata::Dir());
  qo::base::Logf("[quillorbit] 构建: {}，版本 {}", kBuild, kVersion);
  if (auto err = qo::appdata::Err()) {
    qo::base::Logf("[quillorbit] 工作目录初始化告警: {}", err->message());
  }

  qo::controller::Config cfg;
  cfg.AppName = kAppName;
  cfg.Root = *root;
  cfg.OpenFile = startFile;
  // Without windows, quitting from the page stops the server the way Ctrl-C does.
  cfg.OnQuit = [] { ::kill(::getpid(), SIGTERM); };

  SignalStop signals;
  auto res =
      qo::server::Run(signals.token(), 0, qo::app::EmbeddedFiles(), std::move(cfg), [](int port) {
        std::fputs(fmt::format("http://127.0.0.1:{}/\n", port).c_str(), stdout);
        std::fflush(stdout);
      });
  if (!res) {
    qo::base::Logf("[quillorbit] 启动失败: {}", res.error().message());
    std::fputs(fmt::format("启动失败: {}\n", res.error().message()).c_str(), stderr);
    qo::base::Logger::Default().Close();
    return 1;
  }
  qo::base::Logger::Default().Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every connection has a thread of its own, and glibc would give each
  // thread a heap of its own: a heap keeps the top of its memory once a large
  // reply there is freed, and malloc_trim never gives that back. One heap for
  // all threads lets the controller's trimmer return the memory of a burst
  // of large replies once they stop.
  mallopt(M_ARENA_MAX, 1);
  if (argc > 1 && std::string_view(argv[1]) == "version") return printVersion();
  return runServer(std::vector<std::string>(argv + 1, argv + argc));
}
