// Starting other programs: posix_spawnp with an argument vector, never a
// shell. The child gets /dev/null for its standard streams, none of our other
// descriptors (the listening socket must not outlive us in a file manager),
// an empty signal mask (the program blocks SIGINT and SIGTERM in every thread
// for its own signal thread) and the default signal actions.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace qo::platform {

namespace {

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool newSession) {
    okAttr_ = ::posix_spawnattr_init(&attr_) == 0;
    okActions_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (!okAttr_ || !okActions_) return;
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGCHLD}) {
      sigaddset(&defaults, s);
    }
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    // A file manager started for us must not go down with our terminal.
    if (newSession) flags |= POSIX_SPAWN_SETSID;
#else
    (void)newSession;
#endif
    ::posix_spawnattr_setflags(&attr_, flags);
    for (int fd : {0, 1, 2}) {
      ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }
  ~SpawnSetup() {
    if (okAttr_) ::posix_spawnattr_destroy(&attr_);
    if (okActions_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return okAttr_ && okActions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool okAttr_ = false;
  bool okActions_ = false;
};

Result<pid_t> spawn(const std::vector<std::string>& argv, bool newSession) {
  if (argv.empty() || argv[0].empty()) return base::Fail(Error::New("没有要启动的程序"));
  SpawnSetup setup(newSession);
  if (!setup.ok()) return base::Fail(base::SysError("启动 " + argv[0], ENOMEM));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // glibc reports a program that cannot be executed (missing, not
  // executable) through the result, not through a child that exits 127.
  const int rc =
      ::posix_spawnp(&pid, argv[0].c_str(), setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return base::Fail(base::SysError("启动 " + argv[0], rc));
  return pid;
}

int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reaps the programs started without waiting, so that none stays a zombie.
// A child can outlive us (xdg-open may become the file manager), so the
// reaper never blocks in waitpid: while children are pending it looks every
// 100 ms, otherwise it sleeps until one is added or it is stopped.
class Reaper {
 public:
  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    cv_.notify_one();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      std::erase_if(pids_, [](pid_t p) {
        int raw = 0;
        const pid_t r = ::waitpid(p, &raw, WNOHANG);
        return r == p || (r < 0 && errno == ECHILD);
      });
      if (pids_.empty()) {
        cv_.wait(lock, st, [this] { return !pids_.empty(); });
      } else {
        cv_.wait_for(lock, st, std::chrono::milliseconds(100), [] { return false; });
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

class PosixRunner : public CommandRunner {
 public:
  Result<int> Run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout) override {
    auto pid = spawn(argv, false);
    if (!pid) return base::Fail(pid.error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(*pid, &raw, WNOHANG);
      if (r == *pid) return statusOf(raw);
      if (r < 0 && errno != EINTR) return base::Fail(base::SysError("等待 " + argv[0], errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return base::Fail(Error::New(fmt::format("{} 超时未结束", argv[0])));
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  Result<void> Start(const std::vector<std::string>& argv) override {
    auto pid = spawn(argv, true);
    if (!pid) return base::Fail(pid.error());
    try {
      reaper_.Add(*pid);
    } catch (const std::system_error&) {
      // Without the reaper's thread the child stays a zombie until we exit;
      // it runs all the same.
    }
    return {};
  }

 private:
  Reaper reaper_;
};

}  // namespace

CommandRunner& SystemRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace qo::platform
