// The web engine's side of the windows without a display: where its data
// goes, the order of attempts at making a web view, and the helper processes
// found below this process and ended after the main window.
#include "desktop/webview.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace qo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- data folders

TEST(WebViewProfile, NamedForTheExecutableUnderTheXdgFolders) {
  qo::testing::EnvGuard data("XDG_DATA_HOME", "/d");
  qo::testing::EnvGuard cache("XDG_CACHE_HOME", "/c");
  qo::testing::EnvGuard home("HOME", "/h");
  auto p = webviewProfileDir("/opt/bin/quillorbit", base::DefaultEnv());
  EXPECT_EQ(p.data, "/d/quillorbit");
  EXPECT_EQ(p.cache, "/c/quillorbit");
  EXPECT_EQ(engineFolders(p).data, "/d/quillorbit/webkit");
  EXPECT_EQ(engineFolders(p).cache, "/c/quillorbit/webkit");
  EXPECT_EQ(fallbackProfile(p, 3).data, "/d/quillorbit/win3");
  EXPECT_EQ(engineFolders(fallbackProfile(p, 3)).cache, "/c/quillorbit/win3/webkit");
}

TEST(WebViewProfile, FallsBackToTheHomeFolderAndIsEmptyWithoutOne) {
  qo::testing::EnvGuard data("XDG_DATA_HOME", "relative/ignored");
  qo::testing::EnvGuard cache("XDG_CACHE_HOME", std::nullopt);
  {
    qo::testing::EnvGuard home("HOME", "/h");
    auto p = webviewProfileDir("/x/quillorbit", base::DefaultEnv());
    EXPECT_EQ(p.data, "/h/.local/share/quillorbit");
    EXPECT_EQ(p.cache, "/h/.cache/quillorbit");
  }
  qo::testing::EnvGuard home("HOME", std::nullopt);
  EXPECT_TRUE(webviewProfileDir("/x/quillorbit", base::DefaultEnv()).empty());
  EXPECT_TRUE(engineFolders({}).empty());
}

TEST(WebViewProfile, TheWipeRemovesOnlyTheEngineFolders) {
  qo::testing::TempDir dir;
  const webviewFolders p{dir / "data/quillorbit", dir / "cache/quillorbit"};
  dir.write("data/quillorbit/webkit/localstorage/x.sqlite3", "x");
  dir.write("cache/quillorbit/webkit/blob", "x");
  dir.write("data/quillorbit/win2/webkit/keep", "x");
  qo::testing::FaultEnv env;
  wipeWebViewProfile(p, env);
  EXPECT_FALSE(base::PathExists(dir / "data/quillorbit/webkit", base::DefaultEnv()));
  EXPECT_FALSE(base::PathExists(dir / "cache/quillorbit/webkit", base::DefaultEnv()));
  EXPECT_TRUE(base::PathExists(dir / "data/quillorbit/win2/webkit/keep", base::DefaultEnv()));
  // Through the file system it is given, links removed and never followed.
  EXPECT_EQ(env.Count(qo::testing::FsOp::kRmdir, "quillorbit/webkit"), 3u);
  wipeWebViewProfile(p, env);  // nothing left to remove: no fault
  wipeWebViewProfile({}, env);
}

// A removal that fails leaves what it could not remove and goes on with
// the other folder.
TEST(WebViewProfile, AWipeThatFailsInOneFolderStillWipesTheOther) {
  qo::testing::TempDir dir;
  const webviewFolders p{dir / "data/quillorbit", dir / "cache/quillorbit"};
  dir.write("data/quillorbit/webkit/localstorage/x.sqlite3", "x");
  dir.write("cache/quillorbit/webkit/blob", "x");
  qo::testing::FaultEnv env;
  env.Fail({.op = qo::testing::FsOp::kUnlink, .err = EACCES, .pathHas = "x.sqlite3"});
  wipeWebViewProfile(p, env);
  EXPECT_TRUE(
      base::PathExists(dir / "data/quillorbit/webkit/localstorage/x.sqlite3", base::DefaultEnv()));
  EXPECT_FALSE(base::PathExists(dir / "cache/quillorbit/webkit", base::DefaultEnv()));
}

// ---------------------------------------------------------------- creation

// Walks a creation to its end with every attempt failing: the profiles and
// pauses of the attempts, the wipes, and the log.
struct Walk {
  std::vector<std::string> profiles;  // data folder of each attempt
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::string> wiped;
  std::vector<std::string> log;
};

Walk failEveryAttempt(WindowID id, bool main, webviewFolders profile) {
  qo::testing::LogCapture log;
  Walk w;
  webviewCreation c(id, main, profile, [&](const webviewFolders& p) { w.wiped.push_back(p.data); });
  auto a = std::optional(c.first());
  for (int guard = 0; a && guard < 10; ++guard) {
    w.profiles.push_back(a->profile.data);
    w.pauses.push_back(a->pause);
    a = c.failed();
  }
  EXPECT_FALSE(a) << "creation never gave up";
  w.log = log.Lines();
  for (auto& line : w.log) {
    line = line.substr(line.find("[desktop]"));
    if (line.ends_with('\n')) line.pop_back();
  }
  return w;
}

TEST(WebViewCreation, TheMainWindowRetriesThenWipesThenFallsBack) {
  const webviewFolders p{"/d/quillorbit", "/c/quillorbit"};
  auto w = failEveryAttempt(1, true, p);
  EXPECT_THAT(w.profiles, ElementsAre("/d/quillorbit", "/d/quillorbit", "/d/quillorbit",
                                      "/d/quillorbit", "/d/quillorbit/win1"));
  EXPECT_THAT(w.pauses, ElementsAre(0ms, 1000ms, 1000ms, 1000ms, 0ms));
  EXPECT_THAT(w.wiped, ElementsAre("/d/quillorbit"));
  EXPECT_THAT(
      w.log,
      ElementsAre(
          "[desktop] WebKit web view creation attempt 1/3 failed (window 1), retrying in 1s...",
          "[desktop] WebKit web view creation attempt 2/3 failed (window 1), retrying in 1s...",
          "[desktop] WebKit web view creation attempt 3/3 failed (window 1), retrying in 1s...",
          "[desktop] WebKit 网页视图创建连续失败，清除本应用网页数据目录后重试: /d/quillorbit",
          "[desktop] WebKit 改用独立网页数据目录重试: /d/quillorbit/win1",
          "[desktop] FATAL: WebKit web view could not be created (window 1)"));
}

TEST(WebViewCreation, ASecondaryWindowFallsBackWithoutTheWipe) {
  auto w = failEveryAttempt(3, false, {"/d/q", "/c/q"});
  EXPECT_THAT(w.profiles, ElementsAre("/d/q", "/d/q", "/d/q", "/d/q/win3"));
  EXPECT_THAT(w.pauses, ElementsAre(0ms, 1000ms, 1000ms, 1000ms));
  EXPECT_THAT(w.wiped, IsEmpty());
  EXPECT_EQ(w.log.size(), 5u);
  EXPECT_EQ(w.log[3], "[desktop] WebKit 改用独立网页数据目录重试: /d/q/win3");
}

TEST(WebViewCreation, WithoutAProfileOnlyTheThreeAttemptsAreMade) {
  auto w = failEveryAttempt(1, true, {});
  EXPECT_EQ(w.profiles.size(), 3u);
  EXPECT_THAT(w.wiped, IsEmpty());
  EXPECT_EQ(w.log.back(), "[desktop] FATAL: WebKit web view could not be created (window 1)");
}

// ---------------------------------------------------------------- helper processes

// A /proc of our own making: stat, cmdline and the exe link per process.
class FakeProc {
 public:
  // exe: the link's target ("" for none, as for a process of another user);
  // cmdline: its words joined by NULs.
  void add(pid_t pid, pid_t ppid, std::string_view exe, std::string_view comm = "x",
           char state = 'S', std::string_view cmdline = "") {
    const std::string d = std::to_string(pid);
    dir_.write(d + "/stat", fmt::format("{} ({}) {} {} 1 1 0 -1\n", pid, comm, state, ppid));
    dir_.write(d + "/cmdline", cmdline);
    if (!exe.empty()) dir_.symlink(std::string(exe), d + "/exe");
  }
  const std::string& root() const { return dir_.root(); }

 private:
  qo::testing::TempDir dir_;
};

TEST(WebViewProcesses, OnlyTheEngineProcessesBelowTheRootCount) {
  constexpr std::string_view kLib = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/";
  FakeProc proc;
  proc.add(100, 1, "/opt/quillorbit");
  proc.add(101, 100, std::string(kLib) + "WebKitWebProcess", "WebKitWebProces");
  // A helper whose binary was replaced by an upgrade since it started.
  proc.add(102, 100, std::string(kLib) + "WebKitNetworkProcess (deleted)");
  // Under the sandbox wrapper, which forks once more inside it.
  proc.add(103, 100, "/usr/bin/bwrap");
  proc.add(104, 103, "/usr/bin/bwrap");
  proc.add(105, 104, std::string(kLib) + "WebKitWebProcess");
  proc.add(106, 100, "/usr/bin/xdg-dbus-proxy");
  // The exe link is not readable: the command line names it.
  proc.add(107, 100, "", "WebKitGPUProces", 'S',
           std::string(kLib) + std::string("WebKitGPUProcess\0--x", 20));
  // A name with blanks and parentheses in stat.
  proc.add(108, 100, std::string(kLib) + "WebKitWebProcess", "a) (b");
  // Not ours: another program's helper, one under a process of ours that is
  // no helper, a zombie, and a name that only looks alike.
  proc.add(200, 1, std::string(kLib) + "WebKitWebProcess");
  proc.add(201, 100, "/usr/bin/dash");
  proc.add(202, 201, std::string(kLib) + "WebKitWebProcess");
  proc.add(203, 100, std::string(kLib) + "WebKitWebProcess", "x", 'Z');
  proc.add(204, 100, "/tmp/webkitwebprocess");
  proc.add(205, 100, "/tmp/WebKitWebProcess2");

  const auto procs = listProcesses(base::DefaultEnv(), proc.root());
  EXPECT_EQ(procs.size(), 15u);
  EXPECT_THAT(webviewDescendants(procs, 100),
              UnorderedElementsAre(101, 102, 103, 104, 105, 106, 107, 108));
  EXPECT_THAT(webviewDescendants(procs, 300), IsEmpty());
}

// The scan reads /proc through the file system it is given: a process whose
// files it cannot read there is passed over, and one whose exe link it
// cannot read is known by its command line.
TEST(WebViewProcesses, TheScanReadsThroughTheFileSystemItIsGiven) {
  using qo::testing::FsOp;
  constexpr std::string_view kLib = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/";
  FakeProc proc;
  proc.add(100, 1, "/opt/quillorbit");
  // Its command line names another program than its exe link.
  proc.add(101, 100, std::string(kLib) + "WebKitWebProcess", "x", 'S', "/usr/bin/other");
  proc.add(102, 100, std::string(kLib) + "WebKitNetworkProcess");
  proc.add(103, 100, "", "x", 'S', std::string(kLib) + "WebKitGPUProcess");
  struct row {
    std::string what;
    std::optional<qo::testing::FaultEnv::Rule> rule;
    size_t listed;
    std::vector<pid_t> helpers;
  };
  const std::vector<row> rows = {
      {"every file reads", std::nullopt, 4, {101, 102, 103}},
      {"the listing fails", {{FsOp::kOpenDir, EACCES, proc.root()}}, 0, {}},
      {"a stat file fails", {{FsOp::kOpen, EIO, "/102/stat"}}, 3, {101, 103}},
      {"an exe link fails", {{FsOp::kReadLink, EACCES, "/101/exe"}}, 4, {102, 103}},
      {"a command line fails", {{FsOp::kOpen, EIO, "/103/cmdline"}}, 4, {101, 102}},
  };
  for (const auto& r : rows) {
    qo::testing::FaultEnv env;
    if (r.rule) env.Fail(*r.rule);
    const auto procs = listProcesses(env, proc.root());
    EXPECT_EQ(procs.size(), r.listed) << r.what;
    auto helpers = webviewDescendants(procs, 100);
    std::ranges::sort(helpers);
    EXPECT_EQ(helpers, r.helpers) << r.what;
    // Before its deadline a look kills nothing, so these made-up pids are safe.
    EXPECT_EQ(cleanupLook(100, false, env, proc.root()).done, r.helpers.empty()) << r.what;
  }
}

// A copy of a system program under a helper's name, since the name checked
// is that of the executable file itself.
std::string asNamed(const qo::testing::TempDir& dir, const std::string& program,
                    const std::string& name) {
  const std::string path = dir / name;
  std::filesystem::copy_file(program, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(WebViewProcesses, TheCleanUpWaitsThenKillsOurHelpersAndLeavesTheRestAlone) {
  qo::testing::TempDir dir;
  qo::testing::LogCapture log;
  const std::string helper = asNamed(dir, "/bin/sleep", "WebKitWebProcess");
  const std::string wrapper = asNamed(dir, "/bin/sh", "bwrap");
  qo::testing::Child direct(helper, {"60"});
  qo::testing::Child sandboxed(wrapper, {"-c", helper + " 60; true"});
  qo::testing::Child unrelated("/bin/sh", {"-c", helper + " 60; true"});
  // Both shells have started their helper once it shows in /proc.
  std::vector<pid_t> ours;
  for (int i = 0; i < 2000 && ours.size() < 3; ++i) {
    ours = webviewDescendants(listProcesses(base::DefaultEnv()), ::getpid());
    if (ours.size() < 3) std::this_thread::yield();
  }
  ASSERT_EQ(ours.size(), 3u) << "the helper, the wrapper and the helper under it";
  EXPECT_THAT(ours, ::testing::Contains(direct.pid()));
  EXPECT_THAT(ours, ::testing::Contains(sandboxed.pid()));

  EXPECT_FALSE(cleanupLook(::getpid(), false, base::DefaultEnv()).done)
      << "before the deadline nothing is killed";
  EXPECT_FALSE(log.Contains("force-terminated"));
  const auto step = cleanupLook(::getpid(), true, base::DefaultEnv());
  EXPECT_TRUE(step.done);
  EXPECT_EQ(step.killed, 3u);
  EXPECT_TRUE(log.Contains("[desktop] force-terminated 3 lingering WebKit process(es)"));
  EXPECT_EQ(direct.Wait(), 128 + SIGKILL);
  EXPECT_EQ(sandboxed.Wait(), 128 + SIGKILL);
  // The helper under a shell of ours that is no wrapper is not the engine's.
  // (Its shell may still be starting it.)
  pid_t spared = 0;
  for (int i = 0; i < 2000 && spared == 0; ++i) {
    for (const auto& p : listProcesses(base::DefaultEnv())) {
      if (p.ppid == unrelated.pid() && !p.ended) spared = p.pid;
    }
    if (spared == 0) std::this_thread::yield();
  }
  ASSERT_NE(spared, 0);
  ::kill(spared, SIGKILL);
  EXPECT_EQ(unrelated.Wait(), 0);

  // A process without helpers: done at once, nothing killed.
  const auto none = cleanupLook(direct.pid(), false, base::DefaultEnv());
  EXPECT_TRUE(none.done);
  EXPECT_EQ(none.killed, 0u);
}

// The engine's launches in flight are this process's sockets set to receive
// credentials; other sockets are none, and a launch ends with its socket.
TEST(WebViewProcesses, ALaunchIsPendingWhileItsSocketAwaitsCredentials) {
  const size_t before = pendingLaunches(base::DefaultEnv());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(pendingLaunches(base::DefaultEnv()), before) << "plain sockets are no launches";
  const int on = 1;
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  EXPECT_EQ(pendingLaunches(base::DefaultEnv()), before + 1);
  ::close(pair[0]);
  EXPECT_EQ(pendingLaunches(base::DefaultEnv()), before);
  ::close(pair[1]);
  ::close(udp);
}

// This process's descriptors are listed through the file system it is
// given: where that listing fails, no launch is seen.
TEST(WebViewProcesses, TheLaunchesAreCountedThroughTheFileSystemItIsGiven) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  qo::testing::FaultEnv env;
  EXPECT_GE(pendingLaunches(env), 1u);
  EXPECT_EQ(env.Count(qo::testing::FsOp::kOpenDir, "/proc/self/fd"), 1u);
  env.Fail({.op = qo::testing::FsOp::kOpenDir, .err = EMFILE, .pathHas = "/proc/self/fd"});
  EXPECT_EQ(pendingLaunches(env), 0u);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Starts argv with /dev/null for its standard streams and nothing else of
// ours (the death test waits until every holder of its child's pipes has
// closed them), and does not wait for it.
pid_t quietSpawn(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct ForcedEndCase {
  const char* name;
  bool launching;  // the engine awaits word from a helper it launches
  bool killed;     // the helper is ended with the process
};

void PrintTo(const ForcedEndCase& c, std::ostream* os) { *os << c.name; }

class ForcedEndDeathTest : public ::testing::TestWithParam<ForcedEndCase> {};

// The forced end kills the helpers that are left, but none while the engine
// launches one: it would abort the process before the exit with its code.
TEST_P(ForcedEndDeathTest, KillsTheHelpersUnlessALaunchIsPending) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into our folder
  qo::testing::TempDir dir;
  const std::string helper = asNamed(dir, "/bin/sleep", "WebKitWebProcess");
  const std::string pidFile = dir / "helper.pid";
  // The helper, orphaned by the process that ends, comes to us, so that its
  // end tells whether that process killed it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  EXPECT_EXIT(
      {
        const pid_t pid = quietSpawn({helper, "60"});
        while (webviewDescendants(listProcesses(base::DefaultEnv()), ::getpid()).empty())
          std::this_thread::yield();
        qo::testing::writeRaw(pidFile, std::to_string(pid));
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
        const int on = 1;
        if (GetParam().launching) ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        ForceExit(5, "test", base::DefaultEnv());
      },
      ::testing::ExitedWithCode(5), "强制结束进程（test），退出码 5");
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  const pid_t pid = std::stoi(qo::testing::readAll(pidFile));
  ::kill(pid, SIGTERM);  // ours: a helper still there ends now
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), GetParam().killed ? SIGKILL : SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Exits, ForcedEndDeathTest,
                         ::testing::Values(ForcedEndCase{"NothingLaunching", false, true},
                                           ForcedEndCase{"ALaunchPending", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::desktop
