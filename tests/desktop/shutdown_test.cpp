// The quillorbit program always ends once it quits, whatever its web engine
// does, under a window manager as a person's desktop has one (the test
// starts openbox on the X server): the death of the main window's web
// process with secondary windows open ends the program and frees the
// single-instance lock, a teardown that hangs in the engine is given up
// after a bound, and a SIGTERM during a shutdown that hangs ends the program
// at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/url.h"
#include "desktop/webview.h"
#include "desktop/x11.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

#ifndef QO_PROGRAM
#error "QO_PROGRAM names the quillorbit executable"
#endif

namespace qo::desktop {
namespace {

using qo::testing::Child;
using testing::XWindow;

constexpr auto kExitLimit = std::chrono::seconds(40);

// Whether the process has ended (it waits to be reaped, or is gone).
bool ended(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), base::DefaultEnv());
  if (!stat) return true;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

class Shutdown : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wm_ = new Child("/usr/bin/openbox", {"--sm-disable"}, {{"HOME", wmHome_->root()}});
  }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "no X display: run under xvfb-run";
    ASSERT_TRUE(x_.WaitForWindowManager()) << "openbox did not start (is it installed?)";
  }

  std::unique_ptr<Child> launch(std::map<std::string, std::optional<std::string>> env = {},
                                std::vector<std::string> args = {}) {
    std::map<std::string, std::optional<std::string>> base{{"HOME", home_.root()},
                                                           {"XDG_CONFIG_HOME", home_ / "cfg"},
                                                           {"XDG_DATA_HOME", home_ / "share"},
                                                           {"XDG_CACHE_HOME", home_ / "cache"},
                                                           {"XDG_RUNTIME_DIR", runtime_.root()},
                                                           {"QUILLORBIT_HOME", std::nullopt},
                                                           {"WAYLAND_DISPLAY", std::nullopt},
                                                           {"GSETTINGS_BACKEND", "memory"},
                                                           {"NO_AT_BRIDGE", "1"}};
    env.merge(base);
    args.insert(args.begin(), {"-data-dir", data_});
    return std::make_unique<Child>(QO_PROGRAM, args, env);
  }

  std::string log() const {
    return base::ReadFile(data_ + "/quillorbit.log", base::DefaultEnv()).value_or("");
  }
  // Waits until the log holds text count times (every launch appends to it).
  bool logShows(const std::string& text, size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::string l = log();
      size_t n = 0;
      for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
      if (n >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The port of the latest launch's server.
  int port() const {
    const std::string l = log();
    const std::string mark = "[desktop] Server address: 127.0.0.1:";
    const size_t at = l.rfind(mark) + mark.size();
    return std::stoi(l.substr(at, l.find('\n', at) - at));
  }

  // Waits, up to a generous bound, for the program to end; its exit code,
  // or nullopt while it still runs (the test then ends it).
  static std::optional<int> exitCode(Child& c) {
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    while (!ended(c.pid())) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return c.Wait();
  }

  // The web processes of the program's page views.
  std::vector<pid_t> webProcesses(const Child& c) const {
    std::vector<pid_t> out;
    for (const auto& p : listProcesses(base::DefaultEnv())) {
      if (p.name == "WebKitWebProcess" && p.ppid == c.pid() && !p.ended) out.push_back(p.pid);
    }
    return out;
  }

  // A launch finds the lock free and opens its main window; it is quit
  // through the page's route.
  void expectLaunchOpensAWindow(const std::string& shot = {}) {
    const size_t before = count("[desktop] WebKit window 1 loaded");
    auto c = launch();
    auto ws = x_.WaitFor(c->pid(), [](const auto& ws) { return !ws.empty(); });
    ASSERT_TRUE(ws) << "a later launch opened no window: the lock is still held\n" << log();
    ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded", before + 1)) << log();
    if (!shot.empty()) {
      const std::string path = std::string(QO_BUILD_DIR) + "/screenshots/" + shot;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      EXPECT_TRUE(x_.Screenshot(ws->front().xid, path));
    }
    httplib::Client(std::string("127.0.0.1"), port()).Post("/api/app/quit");
    EXPECT_EQ(exitCode(*c), 0) << log();
  }
  // Waits, up to a generous bound, until done holds.
  static bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kExitLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  size_t count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  static inline testing::XSession& x_ = *new testing::XSession();
  static inline qo::testing::TempDir* wmHome_ = new qo::testing::TempDir();
  static inline Child* wm_ = nullptr;
  qo::testing::TempDir home_;
  qo::testing::TempDir runtime_;
  const std::string data_ = home_ / "data";
};

// Without the mend the program hangs in about every other run: several runs.
TEST_F(Shutdown, TheMainWindowsWebProcessDyingWithSecondaryWindowsOpenEndsTheProgram) {
  const std::string b = home_.write("docs/b.md", "# b\n");
  const std::string c2 = home_.write("docs/c.md", "# c\n");
  constexpr int kRuns = 6;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    const size_t loaded = count("[desktop] WebKit window 1 loaded");
    auto c = launch();
    ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded", loaded + 1)) << log();
    const auto mainWeb = webProcesses(*c);
    ASSERT_EQ(mainWeb.size(), 1u);
    httplib::Client api("127.0.0.1", port());
    for (const auto& path : {b, c2}) {
      auto res = api.Post("/api/app/open-window?path=" + base::QueryEscape(path));
      ASSERT_TRUE(res && res->status == 200);
    }
    ASSERT_TRUE(logShows("[desktop] WebKit window 2 loaded", run)) << log();
    ASSERT_TRUE(logShows("[desktop] WebKit window 3 loaded", run)) << log();
    ASSERT_TRUE(x_.WaitFor(c->pid(), [](const auto& ws) { return ws.size() == 3; }));

    ::kill(mainWeb[0], SIGKILL);
    const auto code = exitCode(*c);
    ASSERT_TRUE(code) << "the program still runs after its main window's web process died\n"
                      << log();
    EXPECT_EQ(*code, 0);
  }
  expectLaunchOpensAWindow("desktop-after-web-process-death.png");
  EXPECT_EQ(count("[desktop] WebView failed — shutting down"), static_cast<size_t>(kRuns));
}

// A quit whose window teardown never returns: the program gives it up
// after a bound, logs it, and ends with its exit code.
TEST_F(Shutdown, ATeardownThatHangsInTheEngineIsGivenUpAndTheProgramEnds) {
  auto c = launch({{"LD_PRELOAD", QO_STALL_PRELOAD}});
  ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded")) << log();
  httplib::Client(std::string("127.0.0.1"), port()).Post("/api/app/quit");
  const auto code = exitCode(*c);
  ASSERT_TRUE(code) << "the program hangs in its teardown\n" << log();
  EXPECT_EQ(*code, 0);
  const std::string l = log();
  EXPECT_NE(l.find("[desktop] Warning: timed out waiting for WebView teardown"), std::string::npos)
      << l;
  EXPECT_NE(l.find("[desktop] Warning: the window thread did not end within"), std::string::npos)
      << l;
  expectLaunchOpensAWindow();
}

TEST_F(Shutdown, ASigtermDuringAShutdownThatHangsEndsTheProgramAtOnce) {
  auto c = launch({{"LD_PRELOAD", QO_STALL_PRELOAD}});
  ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded")) << log();
  httplib::Client(std::string("127.0.0.1"), port()).Post("/api/app/quit");
  // The server has stopped; the window's teardown hangs.
  ASSERT_TRUE(logShows("[desktop] Server stopped")) << log();
  ::kill(c->pid(), SIGTERM);
  const auto code = exitCode(*c);
  ASSERT_TRUE(code) << "SIGTERM did not end a shutdown that hangs\n" << log();
  EXPECT_EQ(*code, 0);
  const std::string l = log();
  EXPECT_NE(l.find("[quillorbit] 退出过程中收到信号 15，立即结束"), std::string::npos) << l;
  // Ended by the signal, before the bounds of the teardown ran out.
  EXPECT_EQ(l.find("[desktop] Warning: timed out waiting for WebView teardown"), std::string::npos)
      << l;
  expectLaunchOpensAWindow();
}

// When the quit comes while the engine still starts a window's web process.
struct StartingCase {
  const char* name;
  // The web process is held until the test lets it start (the engine then
  // waits to hear from it); otherwise it starts as fast as it can.
  bool held;
  // What the test waits for before it lets the held process start: the
  // program's wait for it in the last clean-up, else only the server's stop.
  bool releaseWhenAwaited;
};

void PrintTo(const StartingCase& c, std::ostream* os) { *os << c.name; }

class StartingShutdown : public Shutdown, public ::testing::WithParamInterface<StartingCase> {};

// A web process that dies before it has told the engine its process id
// makes the engine abort the program: the clean-up must not kill it while
// it starts, also when its start takes longer than the helpers' while to end.
TEST_P(StartingShutdown, AQuitWhileAWindowsWebProcessStartsEndsWithZero) {
  const StartingCase& tc = GetParam();
  const std::string b = home_.write("docs/b.md", "# b\n");
  const std::string waiting = "[desktop] waiting for 1 WebKit process(es) still starting";
  constexpr int kRuns = 3;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    qo::testing::TempDir hold;
    const size_t from = log().size();
    auto c = launch({{"LD_PRELOAD", QO_HOLD_PRELOAD},
                     {"QO_HOLD_DIR", hold.root()},
                     {"QO_HOLD_PROGRAM", QO_HOLD_PROGRAM}});
    auto runLog = [&] { return log().substr(from); };
    ASSERT_TRUE(until([&] {
      return runLog().find("[desktop] WebKit window 1 loaded") != std::string::npos;
    })) << runLog();
    if (tc.held) hold.write("hold");
    httplib::Client api("127.0.0.1", port());
    auto opened = api.Post("/api/app/open-window?path=" + base::QueryEscape(b));
    ASSERT_TRUE(opened && opened->status == 200);
    pid_t held = 0;
    if (tc.held) {
      ASSERT_TRUE(until([&] { return base::PathExists(hold / "held", base::DefaultEnv()); }))
          << "the window's web process was not held\n"
          << runLog();
      held = std::stoi(base::ReadFile(hold / "held", base::DefaultEnv()).value_or("0"));
    }
    api.Post("/api/app/quit");
    if (tc.held) {
      // Before the mend the clean-up killed the process that still starts,
      // and the program died of the engine's abort.
      const std::string awaited = tc.releaseWhenAwaited ? waiting : "[desktop] Server stopped";
      until([&] { return runLog().find(awaited) != std::string::npos || ended(c->pid()); });
      hold.write("go");
    }
    const auto code = exitCode(*c);
    ASSERT_TRUE(code) << "the program still runs\n" << runLog();
    EXPECT_EQ(*code, 0) << runLog();
    const std::string l = runLog();
    if (tc.held && tc.releaseWhenAwaited) {
      const size_t stopped = l.find("[desktop] Server stopped");
      EXPECT_NE(stopped, std::string::npos) << l;
      EXPECT_GT(l.find(waiting), stopped) << "the wait comes after the server's last writes\n" << l;
      EXPECT_EQ(l.find("still starting after"), std::string::npos)
          << "the wait ends once the process has started, not by its bound\n"
          << l;
    }
    // Whatever the clean-up ends, it ends once the server has stopped.
    const size_t killed = l.find("force-terminated");
    if (killed != std::string::npos) {
      EXPECT_GT(killed, l.find("[desktop] Server stopped")) << l;
    }
    if (held != 0) {
      EXPECT_TRUE(until([&] { return ended(held); })) << "the web process outlived it";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Quits, StartingShutdown,
                         ::testing::Values(StartingCase{"HeldPastTheHelpersWhile", true, true},
                                           StartingCase{"ReleasedAsTheServerStops", true, false},
                                           StartingCase{"AtFullSpeed", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file handed over by a second launch while the running instance stops
// (its teardown hangs, so it stops for a while): the stopping instance does
// not take it, and the second launch opens it once that instance has gone.
TEST_F(Shutdown, AFileHandedOverWhileTheInstanceStopsOpensOnceItHasGone) {
  const std::string file = home_.write("docs/c.md", "# c\n");
  auto first = launch({{"LD_PRELOAD", QO_STALL_PRELOAD}});
  ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded")) << log();
  httplib::Client(std::string("127.0.0.1"), port()).Post("/api/app/quit");
  ASSERT_TRUE(logShows("[desktop] Server stopped")) << log();

  auto second = launch({}, {file});
  auto ws = x_.WaitFor(
      second->pid(),
      [&](const auto& ws) {
        return testing::titled(ws, "c.md — Tavenmoor") || ended(second->pid());
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(ws && testing::titled(*ws, "c.md — Tavenmoor"))
      << "the handed-over file never opened\n"
      << log();
  EXPECT_EQ(exitCode(*first), 0);
  EXPECT_NE(log().find("[desktop] 前一个实例已退出，本次启动接替运行"), std::string::npos) << log();
  for (const auto& e :
       base::ListDir(data_, base::DefaultEnv()).value_or(std::vector<base::DirEntry>{})) {
    EXPECT_FALSE(e.name.starts_with("open-request")) << e.name << " stayed behind";
  }
  ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded", 2)) << log();
  httplib::Client(std::string("127.0.0.1"), port()).Post("/api/app/quit");
  EXPECT_EQ(exitCode(*second), 0) << log();
}

// An exit that never finishes (a library's clean-up at exit hangs) is ended
// after a bound with the program's code, and the log says so: a program
// started from the desktop has no standard error anyone reads.
TEST_F(Shutdown, AnExitThatHangsIsEndedAndTheLogSaysSo) {
  auto c = launch({{"LD_PRELOAD", QO_STALL_PRELOAD}, {"QO_STALL", "exit"}});
  ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded")) << log();
  httplib::Client(std::string("127.0.0.1"), port()).Post("/api/app/quit");
  const auto code = exitCode(*c);
  ASSERT_TRUE(code) << "the exit that hangs was never ended\n" << log();
  EXPECT_EQ(*code, 0);
  const std::string l = log();
  const size_t forced = l.find("[desktop] 强制结束进程（退出未在 15000ms 内完成），退出码 0");
  EXPECT_NE(forced, std::string::npos) << l;
  EXPECT_GT(forced, l.find("[desktop] Server stopped")) << l;
}

}  // namespace
}  // namespace qo::desktop
