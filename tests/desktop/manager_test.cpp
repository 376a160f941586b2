// The Manager over a fake backend: the run from the lock to the shutdown,
// the port handed to the server, the window registry and its ids, the close
// policy, the quit, failures and the second launch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "desktop/harness.h"
#include "testing/clock.h"
#include "testing/log_capture.h"

namespace qo::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakeBackend;
using testing::HealthRunner;
using ::testing::IsEmpty;
using testing::RunThread;
using testing::RuntimeFolder;

struct Fixture : ::testing::Test {
  RuntimeFolder runtime;
  qo::testing::LogCapture log;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();

  std::shared_ptr<Manager> manager(Config cfg = {},
                                   std::shared_ptr<const base::Clock> clock = nullptr) {
    if (cfg.AppName.empty()) cfg.AppName = "Tavenmoor";
    cfg.Window = {.Width = 1280, .Height = 820};
    auto m = NewManager(std::move(cfg), fake, base::DefaultEnv(), std::move(clock));
    m->SetServerRunner(HealthRunner());
    return m;
  }
};

TEST(NewManager, AppliesTheDefaults) {
  auto m = NewManager({}, std::make_shared<FakeBackend>(), base::DefaultEnv());
  EXPECT_EQ(m->config().AppName, "Desktop App");
  EXPECT_EQ(m->config().Server.Host, "127.0.0.1");
  EXPECT_EQ(m->config().Server.Port, 0);
  EXPECT_EQ(m->config().Window.Width, 960);
  EXPECT_EQ(m->config().Window.Height, 640);
  EXPECT_EQ(m->ServerPort(), 0);
  EXPECT_EQ(m->MainWinID(), 0);
}

using ManagerRun = Fixture;

// The server serves on the very socket that chose the port: nothing binds it
// a second time.
TEST_F(ManagerRun, ServesOnTheProbedSocketOpensTheMainWindowAndQuits) {
  auto m = manager();
  auto served = std::make_shared<std::atomic<int>>(0);
  m->SetServerRunner(HealthRunner(served));
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  const int port = m->ServerPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(served->load(), port);
  EXPECT_EQ(m->ServerURL(), "http://127.0.0.1:" + std::to_string(port));

  const WindowSpec main = fake->Specs().front();
  EXPECT_EQ(main.id, 1);
  EXPECT_TRUE(main.main);
  EXPECT_EQ(main.title, "Tavenmoor");
  EXPECT_EQ(main.url, m->ServerURL());
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 820);
  EXPECT_TRUE(main.maximize);
  EXPECT_TRUE(main.cleanup);
  EXPECT_EQ(m->MainWinID(), 1);
  EXPECT_TRUE(m->IsMainWindow(1));
  EXPECT_FALSE(m->IsMainWindow(0));

  httplib::Client c("127.0.0.1", port);
  auto health = c.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  m->RequestClose();
  auto res = run.Wait();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->has_value());
  EXPECT_THAT(fake->Destroyed(), ElementsAre(1));
  EXPECT_TRUE(fake->Stopped());
  for (const std::string& line : std::vector<std::string>{
           "[desktop] Allocated random port: " + std::to_string(port),
           "[desktop] Server address: 127.0.0.1:" + std::to_string(port),
           "[desktop] Starting server on 127.0.0.1:" + std::to_string(port) + "...",
           std::string("[desktop] Server is ready"), "[desktop] Opening window: " + m->ServerURL(),
           std::string("[desktop] Shutting down..."), std::string("[desktop] Server stopped")}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_FALSE(c.Get("/api/health")) << "the server has stopped";
}

TEST_F(ManagerRun, ABusyPreferredPortGivesASystemChosenOne) {
  auto busy = http::Listener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  auto m = manager({.Server = {.Port = busy->port()}});
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  EXPECT_NE(m->ServerPort(), busy->port());
  EXPECT_TRUE(log.Contains(
      fmt::format("[desktop] Allocated port: {} (preferred: {})", m->ServerPort(), busy->port())));
}

TEST_F(ManagerRun, NoPortIsAFailureThatReleasesTheLock) {
  auto m = manager({.Server = {.Host = "203.0.113.255"}});  // no such local address
  RunThread run(m);
  auto res = run.Wait();
  ASSERT_TRUE(res);
  ASSERT_FALSE(res->has_value());
  EXPECT_EQ(res->error().message(),
            "failed to allocate port: unable to allocate a random local port on 203.0.113.255");
  EXPECT_THAT(fake->Specs(), IsEmpty());
  auto again = platform::AcquireInstance("Tavenmoor", runtime.dir.root(), base::DefaultEnv());
  EXPECT_TRUE(again) << "the lock was released";
}

// Without a server the readiness wait takes its 8 s in 200 ms steps (on a
// clock that lets them pass at once) and the main window opens anyway.
TEST_F(ManagerRun, WithoutARunnerTheReadinessWaitEndsWithAWarning) {
  auto clock = qo::testing::SteppingClock::AtUnix(1'700'000'000);
  auto m = NewManager({.AppName = "Tavenmoor"}, fake, base::DefaultEnv(), clock);
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  EXPECT_TRUE(
      log.Contains("[desktop] Warning: server readiness check failed: server did not "
                   "become ready within 8s"));
  const auto sleeps = clock->Sleeps();
  ASSERT_EQ(sleeps.size(), 40u);
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::milliseconds(200));
  EXPECT_FALSE(log.Contains("[desktop] Starting server"));
}

TEST_F(ManagerRun, WindowIdsAreNeverReused) {
  auto m = manager();
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  for (WindowID want : {2, 3, 4}) {
    auto id = m->OpenWindow("", "", 0, 0, false, false);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, want);
  }
  m->CloseWindow(3);
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1, 2, 4));
  auto next = m->OpenWindow("t", "http://x/", 10, 20, true, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5);

  // Defaults of a secondary window: the app name, the server, the configured size.
  const WindowSpec second = fake->Specs()[1];
  EXPECT_FALSE(second.main);
  EXPECT_EQ(second.title, "Tavenmoor");
  EXPECT_EQ(second.url, m->ServerURL());
  EXPECT_EQ(second.width, 1280);
  EXPECT_EQ(second.height, 820);
  EXPECT_FALSE(second.maximize);
  const WindowSpec fifth = fake->Specs().back();
  EXPECT_EQ(fifth.title, "t");
  EXPECT_EQ(fifth.width, 10);
  EXPECT_TRUE(fifth.maximize);
  EXPECT_TRUE(log.Contains("[desktop] 新开窗口 5 → http://x/"));
}

TEST_F(ManagerRun, OperationsOnUnknownWindowsDoNothing) {
  auto m = manager();
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  std::optional<Result<std::string>> got;
  m->EvalWindow(99, "1", [&](Result<std::string> r) { got = std::move(r); });
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  m->SetWindowTitle(99, "x");
  m->SetWindowTitle(1, "");
  m->CloseWindow(99);
  EXPECT_THAT(fake->EvalIDs(), IsEmpty());
  EXPECT_THAT(fake->Titles(), IsEmpty());
  EXPECT_THAT(fake->Destroyed(), IsEmpty());

  m->SetWindowTitle(1, "a.md — Tavenmoor");
  m->EvalWindow(1, "JSON.stringify(1)", [&](Result<std::string> r) { got = std::move(r); });
  EXPECT_THAT(fake->Titles(), ElementsAre(std::pair<WindowID, std::string>{1, "a.md — Tavenmoor"}));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "\"probe\"");
}

// A window closed before it exists leaves the registry at once and is ended
// when it comes.
TEST_F(ManagerRun, AWindowClosedBeforeItExistsIsEndedWhenItComes) {
  auto m = manager();
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  fake->autoCreate = false;
  auto id = m->OpenWindow("", "", 0, 0, false, false);
  ASSERT_TRUE(id);
  m->EvalWindow(*id, "1");
  EXPECT_THAT(fake->EvalIDs(), IsEmpty()) << "no page yet";
  m->CloseWindow(*id);
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1));
  EXPECT_THAT(fake->Destroyed(), IsEmpty());
  fake->Appear(*id);
  EXPECT_THAT(fake->Destroyed(), ElementsAre(*id));
}

struct SecondaryCase {
  const char* name;
  std::optional<bool> guard;  // none: no guard installed
  bool closes;
};

class SecondaryClose : public Fixture, public ::testing::WithParamInterface<SecondaryCase> {};

TEST_P(SecondaryClose, FollowsTheGuard) {
  auto m = manager();
  std::vector<WindowID> asked;
  if (GetParam().guard) {
    m->SetWindowCloseGuard([&, answer = *GetParam().guard](WindowID id) {
      asked.push_back(id);
      return answer;
    });
  }
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  auto id = m->OpenWindow("", "", 0, 0, false, false);
  ASSERT_TRUE(id);
  fake->PressClose(*id);
  if (GetParam().guard) {
    EXPECT_THAT(asked, ElementsAre(*id));
  }
  if (GetParam().closes) {
    EXPECT_THAT(m->WindowIDs(), ElementsAre(1));
    EXPECT_THAT(fake->Destroyed(), ElementsAre(*id));
  } else {
    EXPECT_THAT(m->WindowIDs(), ElementsAre(1, *id));
    EXPECT_TRUE(log.Contains(fmt::format("[desktop] 子窗口 {} 关闭被宿主接管", *id)));
  }
}

INSTANTIATE_TEST_SUITE_P(Guards, SecondaryClose,
                         ::testing::Values(SecondaryCase{"GuardKeepsIt", false, false},
                                           SecondaryCase{"GuardLetsItGo", true, true},
                                           SecondaryCase{"NoGuard", std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerRun, TheMainWindowsCloseButtonAsksTheGuard) {
  auto m = manager();
  bool answer = false;
  int asked = 0;
  m->SetCloseGuard([&] {
    ++asked;
    return answer;
  });
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  auto second = m->OpenWindow("", "", 0, 0, false, false);
  fake->PressClose(1);
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(fake->Destroyed(), IsEmpty());
  answer = true;
  fake->PressClose(1);
  auto res = run.Wait();
  ASSERT_TRUE(res && res->has_value());
  EXPECT_THAT(fake->Destroyed(), ElementsAre(*second, 1)) << "secondary windows first";
}

// The windows stay registered while their teardown is pending (and the
// clock lets the wait for it pass at once), so every later call meets them.
TEST_F(ManagerRun, RequestCloseFromManyThreadsEndsEveryWindowOnce) {
  auto m = manager({}, qo::testing::SteppingClock::AtUnix(1'700'000'000));
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  ASSERT_TRUE(m->OpenWindow("", "", 0, 0, false, false));
  ASSERT_TRUE(m->OpenWindow("", "", 0, 0, false, false));
  fake->autoClose = false;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { m->RequestClose(); });
  }
  m->Quit();
  auto res = run.Wait();
  ASSERT_TRUE(res && res->has_value());
  auto destroyed = fake->Destroyed();
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_THAT(destroyed, ElementsAre(1, 2, 3));
}

// A quit before the main window exists: the run waits for the window's
// teardown; the window, when it comes, is ended at once, which ends the wait.
TEST_F(ManagerRun, AQuitBeforeTheMainWindowExistsEndsItWhenItComes) {
  fake->autoCreate = false;
  auto clock = qo::testing::ManualClockAt(1'700'000'000);
  auto m = manager({}, clock);
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  m->RequestClose();
  ASSERT_TRUE(clock->WaitForSleepers(1)) << "waiting for the main window's teardown";
  fake->Appear(1);
  auto res = run.Wait();
  ASSERT_TRUE(res && res->has_value());
  EXPECT_THAT(fake->Destroyed(), ElementsAre(1));
  EXPECT_TRUE(log.Contains("[desktop] WebView cleaned up"));
}

TEST_F(ManagerRun, TheMainWindowFailingShutsTheApplicationDown) {
  auto m = manager();
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  ASSERT_TRUE(m->OpenWindow("", "", 0, 0, false, false));
  fake->Fail(2, "web process ended");
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1)) << "a secondary window only goes";
  fake->Fail(1, "web process ended");
  auto res = run.Wait();
  ASSERT_TRUE(res && res->has_value());
  EXPECT_TRUE(log.Contains("[desktop] 窗口 1 失败: web process ended"));
  EXPECT_TRUE(log.Contains("[desktop] WebView failed — shutting down"));
}

TEST_F(ManagerRun, AMainWindowThatNeverEndsIsAwaitedSixSeconds) {
  auto clock = qo::testing::ManualClockAt(1'700'000'000);
  auto m = manager({}, clock);
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  fake->autoClose = false;
  m->RequestClose();
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(*clock, 1, std::chrono::milliseconds(5999)));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_FALSE(log.Contains("[desktop] Shutting down...")) << "still waiting at 5.999 s";
  clock->Advance(std::chrono::milliseconds(1));
  auto res = run.Wait();
  ASSERT_TRUE(res && res->has_value());
  EXPECT_TRUE(log.Contains("[desktop] Warning: timed out waiting for WebView teardown"));
  EXPECT_TRUE(fake->Stopped());
}

TEST_F(ManagerRun, AFaultInAWindowsCloseHookIsLoggedAndRunGoesOn) {
  auto m = manager();
  RunThread run(m);
  ASSERT_TRUE(fake->WaitCreated(1));
  auto id = m->OpenWindow("", "", 0, 0, false, false,
                          [](WindowID) { throw std::runtime_error("closed badly"); });
  ASSERT_TRUE(id);
  m->CloseWindow(*id);
  EXPECT_TRUE(log.Contains("[desktop] onClosed hook panic: closed badly"));
  m->RequestClose();
  EXPECT_TRUE(run.Wait());
}

// A second launch finds the lock taken: it chooses no port, opens nothing,
// and the first instance's main window comes to the front.
TEST_F(ManagerRun, ASecondLaunchSignalsTheFirstAndReturnsAlreadyRunning) {
  auto first = manager();
  RunThread run(first);
  ASSERT_TRUE(fake->WaitCreated(1));

  auto otherFake = std::make_shared<FakeBackend>();
  auto second = NewManager({.AppName = "Tavenmoor"}, otherFake, base::DefaultEnv());
  auto res = second->Run();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrAlreadyRunning));
  EXPECT_EQ(res.error().message(), "application is already running");
  EXPECT_EQ(second->ServerPort(), 0);
  EXPECT_THAT(otherFake->Specs(), IsEmpty());

  ASSERT_TRUE(fake->WaitPresented(1));
  EXPECT_TRUE(log.Contains("[desktop] Activation signal received, restoring window..."));
}

// A launch that has left a file waits while the running instance has not
// taken it (a stopping instance takes none), and runs in its place once it
// has gone: the file is its own start file then.
TEST_F(ManagerRun, ALaunchWithAFileTheRunningInstanceDoesNotTakeRunsOnceItHasGone) {
  auto first = manager();
  auto firstRun = std::make_unique<RunThread>(first);
  ASSERT_TRUE(fake->WaitCreated(1));

  auto clock = qo::testing::ManualClockAt(1'700'000'000);
  auto otherFake = std::make_shared<FakeBackend>();
  auto second = NewManager({.AppName = "Tavenmoor"}, otherFake, base::DefaultEnv(), clock);
  second->SetServerRunner(HealthRunner());
  std::atomic<int> asked{0};
  second->SetLockWait([&] { return ++asked, true; });
  RunThread secondRun(second);
  ASSERT_TRUE(fake->WaitPresented(1)) << "the first is asked to come to the front";
  // A try while the first runs fails and the launch waits again.
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(*clock, 1, std::chrono::milliseconds(100)));
  for (int i = 0; i < 100000 && asked.load() < 2; ++i) std::this_thread::yield();
  ASSERT_GE(asked.load(), 2);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_THAT(otherFake->Specs(), IsEmpty()) << "nothing opens while the first runs";
  EXPECT_EQ(second->ServerPort(), 0);

  first->RequestClose();
  ASSERT_TRUE(firstRun->Wait());
  firstRun.reset();
  clock->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(otherFake->WaitCreated(1)) << "the second launch runs in the first's place";
  EXPECT_GT(second->ServerPort(), 0);
  EXPECT_TRUE(log.Contains("[desktop] 前一个实例已退出，本次启动接替运行"));
  second->RequestClose();
  auto res = secondRun.Wait();
  ASSERT_TRUE(res && res->has_value());
}

struct LockWaitCase {
  const char* name;
  bool handedOver;  // what the wait's question answers, every time
  size_t sleeps;    // how often the launch waited for the lock
};

void PrintTo(const LockWaitCase& c, std::ostream* os) { *os << c.name; }

class LockWait : public Fixture, public ::testing::WithParamInterface<LockWaitCase> {};

// A file the running instance takes ends the wait at once; one it never
// takes ends it after 60 s. Either way the launch leaves it to that instance.
TEST_P(LockWait, EndsWithAlreadyRunningWhileTheFirstRuns) {
  auto first = manager();
  RunThread run(first);
  ASSERT_TRUE(fake->WaitCreated(1));
  auto clock = qo::testing::SteppingClock::AtUnix(1'700'000'000);
  auto otherFake = std::make_shared<FakeBackend>();
  auto second = NewManager({.AppName = "Tavenmoor"}, otherFake, base::DefaultEnv(), clock);
  second->SetLockWait([&] { return GetParam().handedOver; });
  auto res = second->Run();
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrAlreadyRunning));
  EXPECT_EQ(clock->Sleeps().size(), GetParam().sleeps);
  EXPECT_THAT(otherFake->Specs(), IsEmpty());
  ASSERT_TRUE(fake->WaitPresented(1));
}

INSTANTIATE_TEST_SUITE_P(Launches, LockWait,
                         ::testing::Values(LockWaitCase{"FileTaken", false, 0},
                                           LockWaitCase{"FileNeverTaken", true, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a dialog the fatal message goes to standard error under the
// caption it is given; a dialog gets the caption and the text. Either way
// the process ends with 1.
TEST(FatalErrorDeathTest, ShowsTheTextUnderTheCaptionAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FatalError("Tavenmoor", nullptr, "启动失败: {}", "no port"),
              ::testing::ExitedWithCode(1), "Tavenmoor: 启动失败: no port");
  const FatalDialog dialog = [](const std::string& caption, const std::string& text) {
    std::fputs(("dialog [" + caption + "] " + text + "\n").c_str(), stderr);
  };
  EXPECT_EXIT(FatalError("Tavenmoor", dialog, "启动失败: {}", "no port"),
              ::testing::ExitedWithCode(1), "dialog \\[Tavenmoor\\] 启动失败: no port");
}

}  // namespace
}  // namespace qo::desktop
