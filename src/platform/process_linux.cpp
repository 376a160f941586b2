// Starting other programs: posix_spawnp with an argument vector, never a
// shell. The child gets /dev/null for its standard streams (or our pipes, for
// StartPiped), none of our other descriptors (the listening socket must not
// outlive us in a file manager), an empty signal mask (the program blocks
// SIGINT and SIGTERM in every thread for its own signal thread) and the
// default signal actions.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  // streams: descriptors that become the child's standard input, output and
  // error (then it gets a process group of its own); none: /dev/null.
  explicit SpawnSetup(bool newSession, const std::array<int, 3>* streams = nullptr) {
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
    if (streams != nullptr) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    ::posix_spawnattr_setflags(&attr_, flags);
    for (int fd : {0, 1, 2}) {
      if (streams != nullptr) {
        ::posix_spawn_file_actions_adddup2(&actions_, (*streams)[fd], fd);
      } else {
        ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                           fd == 0 ? O_RDONLY : O_WRONLY, 0);
      }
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
// 100 ms, otherwise it sleeps until one is added or it is stopped. The 100 ms
// are real time, not a deadline: how often it looks changes nothing a caller
// sees.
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
  explicit PosixRunner(const base::Clock& clock) : clock_(clock) {}

  Result<int> Run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeout) override {
    auto pid = spawn(argv, false);
    if (!pid) return base::Fail(pid.error());
    const auto deadline = clock_.Monotonic() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(*pid, &raw, WNOHANG);
      if (r == *pid) return statusOf(raw);
      if (r < 0 && errno != EINTR) return base::Fail(base::SysError("等待 " + argv[0], errno));
      if (clock_.Monotonic() >= deadline) {
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return base::Fail(Error::New(fmt::format("{} 超时未结束", argv[0])));
      }
      clock_.SleepFor(pause);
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
  const base::Clock& clock_;
  Reaper reaper_;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PipedChild::~PipedChild() {
  KillAndWait();
  for (int* fd : {&in_, &out_, &err_}) closeFd(*fd);
}

void PipedChild::CloseInput() { closeFd(in_); }

int PipedChild::KillAndWait() {
  if (status_) return *status_;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the group could not be made
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? statusOf(raw) : -1;
  return *status_;
}

Result<std::unique_ptr<PipedChild>> StartPiped(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env) {
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (argv.empty() || argv[0].empty()) return base::Fail(Error::New("没有要启动的程序"));
  // [i][0] is the read end, [i][1] the write end of stdin, stdout, stderr.
  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto closeAll = [&] {
    for (auto& p : fds) closeFd(p[0]), closeFd(p[1]);
  };
  for (auto& p : fds) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      const int e = errno;
      closeAll();
      return base::Fail(Error(ErrPipe, base::SysError("pipe", e).message()));
    }
  }
  const std::array<int, 3> streams = {fds[0][0], fds[1][1], fds[2][1]};
  SpawnSetup setup(false, &streams);
  if (!setup.ok()) {
    closeAll();
    return base::Fail(base::SysError("posix_spawn", ENOMEM));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, argv[0].c_str(), setup.actions(), setup.attr(), args.data(), vars.data());
  // The child's ends are its own now (or nobody's).
  closeFd(fds[0][0]);
  closeFd(fds[1][1]);
  closeFd(fds[2][1]);
  if (rc != 0) {
    closeAll();
    return base::Fail(base::SysError("posix_spawn", rc));
  }
  return std::make_unique<PipedChild>(pid, fds[0][1], fds[1][0], fds[2][0]);
}

CommandRunner& SystemRunner() {
  static PosixRunner runner(base::SystemClock());
  return runner;
}

std::unique_ptr<CommandRunner> NewRunner(const base::Clock& clock) {
  return std::make_unique<PosixRunner>(clock);
}

}  // namespace qo::platform
