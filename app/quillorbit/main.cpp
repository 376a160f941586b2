// Entry of the desktop program. Commands that open no window are answered
// before anything else is read; then the options, the data folder, the log,
// the hand-off of the start file, and the desktop Manager with the server as
// its runner. Without a display the windows are only their addresses: the
// program prints the page's address and serves until it is asked to quit
// (SIGINT, SIGTERM or the page's quit); with one, they are GTK windows.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentskill/agentskill.h"
#include "appdata/appdata.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "controller/controller.h"
#include "desktop/desktop.h"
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

int printVersion(const std::vector<std::string>&, qo::base::Env&) {
  std::fputs(fmt::format("quillorbit {} ({})\n", kVersion, kBuild).c_str(), stdout);
  std::fputs("QUILLORBIT_RELEASE_BUILD\n", stdout);
  return 0;
}

// The commands, tested exactly and in this order against the first
// argument; each gets the arguments after it and gives the exit code.
struct Command {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args, qo::base::Env& env);
};
constexpr Command kCommands[] = {
    {"version", printVersion},
    {"agent-skill", qo::agentskill::agentSkillCmd},
    {"mcp-config", qo::agentskill::mcpConfigCmd},
};

qo::base::Result<std::string> openLogFile(const std::string& dir, qo::base::Env& env) {
  if (qo::base::IsBlank(dir)) {
    return qo::base::Fail(qo::base::Error::New("工作目录为空，无法写入日志"));
  }
  const std::string path = qo::base::JoinPath({dir, "quillorbit.log"});
  if (auto res = qo::base::Logger::Default().SetFile(path, env); !res) {
    return qo::base::Fail(res.error());
  }
  return path;
}

// Turns SIGINT and SIGTERM into a stop request. The handler only writes the
// signal's number to a pipe, which one thread reads. Blocking the signals in
// every thread is not enough here: the web engine's libraries start threads
// of their own before main, with every signal open, and a signal taken by
// one of them would end the process at once. A signal the caller set to be
// ignored (a background job's SIGINT) stays ignored.
//
// A signal that comes once the program is quitting (a second one, or one
// during a quit begun otherwise) ends the process at once: the shutdown may
// be stuck in the web engine. Only the server's last writes are waited for,
// briefly.
class SignalStop {
 public:
  // env: the file system the forced end looks through for the web engine's
  // helpers.
  explicit SignalStop(qo::base::Env& env) : env_(env) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    writeFd = fds_[1];
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
    thread_ = std::thread([this] {
      for (;;) {
        unsigned char sig = 0;
        const ssize_t n = ::read(fds_[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || sig == 0) return;  // our own wake-up at the end
        handle(sig);
      }
    });
  }
  ~SignalStop() {
    if (!thread_.joinable()) return;
    const unsigned char wake = 0;
    (void)!::write(fds_[1], &wake, 1);
    thread_.join();
  }
  std::stop_token token() const { return stop_.get_token(); }
  // quitting: whether the program has begun to quit; settle: waits, with a
  // bound, for what must be written before the process may end.
  void OnQuitting(std::function<bool()> quitting, std::function<void()> settle) {
    std::lock_guard lock(mu_);
    quitting_ = std::move(quitting);
    settle_ = std::move(settle);
  }

 private:
  static void onSignal(int sig) {
    const auto b = static_cast<unsigned char>(sig);
    (void)!::write(writeFd, &b, 1);
  }
  static inline int writeFd = -1;

  void handle(int sig) {
    std::function<bool()> quitting;
    std::function<void()> settle;
    {
      std::lock_guard lock(mu_);
      quitting = quitting_;
      settle = settle_;
    }
    if (stop_.stop_requested() || (quitting && quitting())) {
      qo::base::Logf("[quillorbit] 退出过程中收到信号 {}，立即结束", sig);
      if (settle) settle();
      qo::desktop::ForceExit(0, fmt::format("信号 {}", sig), env_);
    }
    qo::base::Logf("[quillorbit] 收到信号 {}，退出", sig);
    stop_.request_stop();
  }

  qo::base::Env& env_;
  int fds_[2] = {-1, -1};
  std::stop_source stop_;
  std::thread thread_;
  std::mutex mu_;  // quitting_, settle_
  std::function<bool()> quitting_;
  std::function<void()> settle_;
};

// What the process still does once the Manager has returned runs library
// code (the toolkit's and the web engine's clean-up at exit): it gets this
// long before the process is ended without it. It takes 0.1 s on a quiet
// machine and up to 2.4 s on two cores shared with 30 busy processes each;
// the bound is for an exit that hangs.
constexpr auto kExitLimit = std::chrono::seconds(15);
// How long a signal during the quit waits for the server's last writes.
constexpr auto kSettleLimit = std::chrono::seconds(3);

// Once a stop was asked for, the program ends within kStopDeadline: the
// steps of the stop have their own limits (the main window's teardown 6 s
// while the server stops: its 3 s, the scanner's 3 s, the review store's 5 s
// for a running operation; then the windows' last clean-up, up to 14 s while
// the web engine still starts a helper), and a thread that a system call
// keeps beyond them must not keep the process alive. Armed by the first stop
// request; the normal end disarms it.
constexpr auto kStopDeadline = std::chrono::seconds(30);

// The windowing layer. windows: whether the page's windows are real, so
// that the page may open more of them. With a display they are GTK windows;
// without one a window is only its address on standard output, and nothing
// of GTK is called.
struct Backend {
  std::shared_ptr<qo::desktop::WindowBackend> backend;
  bool windows = false;
};

Backend windowBackend(qo::base::Env& env) {
  if (qo::desktop::HasDisplay()) return {qo::desktop::NewGtkBackend(env), true};
  return {qo::desktop::NewHeadlessBackend([](const std::string& url) {
            // The main window's address is the bare server address; the page lives at "/".
            const bool bare =
                url.find('/', std::string_view("http://").size()) == std::string::npos;
            std::fputs((url + (bare ? "/" : "") + "\n").c_str(), stdout);
            std::fflush(stdout);
          }),
          false};
}

int runDesktop(const std::vector<std::string>& args, qo::base::Env& env) {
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
  SignalStop signals(env);
  // Decided once, before anything reads the data folder; every part that
  // uses it is handed this one.
  const qo::appdata::Resolved data = qo::appdata::Resolve(*dataDir, env);
  const std::string& dir = data.Dir;

  std::string startFile(qo::base::TrimSpace(*file));
  if (startFile.empty() && !flags.Args().empty()) {
    startFile = std::string(qo::base::TrimSpace(flags.Args().front()));
  }
  if (!startFile.empty()) {
    if (auto abs = qo::base::AbsPath(startFile)) startFile = *abs;
  }

  const qo::desktop::FatalDialog fatalDialog =
      qo::desktop::HasDisplay() ? qo::desktop::GtkFatalDialog() : nullptr;
  if (auto log = openLogFile(dir, env); !log) {
    qo::base::Logf("[quillorbit] 日志文件打开失败（忽略）: {}", log.error().message());
  } else {
    qo::base::Logf("[quillorbit] 日志文件: {}", *log);
  }
  qo::base::Logf("[quillorbit] 工作目录: {}", dir);
  qo::base::Logf("[quillorbit] 构建: {}，版本 {}", kBuild, kVersion);
  if (data.Err) {
    qo::base::Logf("[quillorbit] 工作目录初始化告警: {}", data.Err->message());
  }

  qo::controller::Config cfg;
  cfg.AppName = kAppName;
  // The real disk outlives every part that shares it.
  cfg.Env = std::shared_ptr<qo::base::Env>(&env, [](qo::base::Env*) {});
  cfg.DataDir = dir;
  cfg.Root = *root;
  cfg.OpenFile = startFile;

  if (auto assoc = qo::controller::EnsureFileAssociation(env); !assoc) {
    qo::base::Logf("[quillorbit] 文件关联登记失败（忽略）: {}", assoc.error().message());
  }

  // Left before the single-instance check, so that a launch that turns out
  // to be the second one has already handed its file over.
  if (!startFile.empty()) {
    qo::desktop::writeOpenRequest(dir, startFile, qo::base::SystemClock(), ::getpid(), env);
  }

  const Backend backend = windowBackend(env);
  auto manager = qo::desktop::NewManager(
      {.AppName = std::string(kAppName),
       .Server = {.Host = "127.0.0.1", .Port = 0},
       .Window = {.Width = 1280, .Height = 820, .Resizable = true, .AlwaysOnTop = false}},
      backend.backend, env);
  std::weak_ptr<qo::desktop::Manager> weak = manager;
  static qo::desktop::ExitDeadline stopDeadline(kStopDeadline, 1, env);
  auto requestClose = [weak] {
    stopDeadline.Arm();
    if (auto m = weak.lock()) m->RequestClose();
  };

  auto host = qo::desktop::Host::New(manager, std::string(kAppName), requestClose);
  std::jthread handoff([&](std::stop_token stop) {
    qo::desktop::watchOpenRequests(
        {.dataDir = dir,
         .ready = [&] { return manager->ServerPort() > 0 && manager->MainWinID() != 0; },
         .open = [&](const std::string& path) { return host->Open(path); },
         .stopping = [&] { return manager->Quitting(); }},
        env, stop);
  });
  // A file left while another instance is stopping (it no longer takes
  // files) is opened by this launch, once that instance has gone.
  if (!startFile.empty()) {
    manager->SetLockWait(
        [dir, &env] { return qo::desktop::openRequestPending(dir, ::getpid(), env); });
  }
  host->Install();
  // Without windows the page runs in a browser: one window, no pop-outs,
  // and no save dialog.
  if (backend.windows) {
    cfg.Windows = host;
    cfg.SaveDialog = qo::desktop::NewGtkSaveDialog(backend.backend);
  }
  cfg.OnQuit = requestClose;

  manager->SetServerRunner([cfg](std::stop_token stop, qo::http::Listener listener) {
    return qo::server::Run(std::move(stop), std::move(listener), qo::app::EmbeddedFiles(), cfg);
  });

  std::stop_callback onSignal(signals.token(), requestClose);
  signals.OnQuitting(
      [weak] {
        auto m = weak.lock();
        return !m || m->Quitting();
      },
      [weak] {
        if (auto m = weak.lock()) m->WaitServerStopped(kSettleLimit);
      });
  auto res = manager->Run();
  stopDeadline.Disarm();
  if (res) qo::desktop::ExitWithin(kExitLimit, 0, env);
  handoff.request_stop();
  handoff.join();
  if (!res) {
    if (qo::base::Is(res.error(), qo::desktop::ErrAlreadyRunning)) {
      qo::base::Logger::Default().Close();
      return 0;
    }
    qo::desktop::FatalError(std::string(kAppName), fatalDialog, "启动失败: {}",
                            res.error().message());
  }
  // The log file stays open until the process ends: the forced end that
  // ExitWithin arms must still reach it.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The threads share one glibc heap a core (one shared heap made the
  // connections and an index build wait on its lock); malloc_trim walks every
  // heap, so the controller's trimmer still hands freed pages back once large
  // replies and index builds stop. Not glibc's default of up to eight a
  // core, in effect one a thread: a burst of large replies brings the server
  // dozens of threads for a moment, and each of their heaps kept its share
  // of the burst's memory resident after the threads had gone.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  // Replies of up to a few megabytes are freed and made again request after
  // request: kept in the heap rather than handed back to the system at each
  // free (and faulted in again by the next request). The trimmer gives the
  // pages back once the large replies stop. malloc_trim leaves the free top
  // of a thread's heap alone, though: only a free does that, once the top is
  // above the trim threshold. A threshold as large as such a heap (64 MB)
  // kept what an index build freed resident for good.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The one file system of the program's parts, handed to each of them.
  qo::base::Env& env = qo::base::DefaultEnv();
  if (!args.empty()) {
    for (const Command& c : kCommands) {
      if (args.front() == c.name) return c.run({args.begin() + 1, args.end()}, env);
    }
  }
  return runDesktop(args, env);
}
