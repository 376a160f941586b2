#include <gtest/gtest.h>

#include <atomic>

#include "agentmcp/standin.h"
#include "testing/clock.h"
#include "testing/fault_env.h"

namespace qo::agentmcp {
namespace {

using std::chrono::seconds;
using test::StandIn;
using testing::TempDir;

// A manual clock that counts how often the watcher went to sleep, so that a
// test knows when one tick has been handled.
class TickClock : public qo::testing::ManualClock {
 public:
  TickClock() : ManualClock(time_point(seconds(1000))) {}
  bool SleepUntil(mono_point t, std::stop_token stop = {}) const override {
    sleeps_.fetch_add(1);
    return ManualClock::SleepUntil(t, stop);
  }
  // Lets one interval pass and waits until the watcher sleeps again (or ends).
  void tick(const std::atomic<bool>& gone) {
    // The watcher must be asleep before its count is read; otherwise its first sleep would look
    // like the end of this tick.
    ASSERT_TRUE(WaitForSleepers(1));
    int before = sleeps_.load();
    Advance(seconds(2));
    // An ended watcher never sleeps again, hence the test of gone. The wait is bounded at 2000 × 5
    // ms, about 10 s.
    for (int i = 0; i < 2000 && sleeps_.load() == before && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real work: an HTTP check
    }
  }

 private:
  mutable std::atomic<int> sleeps_{0};
};

struct Watch {
  TempDir home;
  TickClock clock;
  testing::FaultEnv env;  // the real disk until a test fails a call
  std::atomic<bool> gone{false};
  std::vector<std::string> log;
  std::mutex mu;
  // Declared last, so destroyed first: the jthread stops and joins while the clock, log and mutex
  // it uses still exist.
  std::jthread thread;
  void start(std::string baseURL = "") {
    thread = WatchApp({.home = home.root(),
                       .baseURL = baseURL,
                       .log =
                           [this](std::string_view l) {
                             std::lock_guard lock(mu);
                             log.emplace_back(l);
                           },
                       .clock = &clock,
                       .env = env},
                      [this] { gone = true; });
  }
  void ticks(int n) {
    // Stops early once gone, since tick would otherwise wait for a sleeper that no longer exists.
    for (int i = 0; i < n && !gone; ++i) clock.tick(gone);
  }
};

TEST(WatchAppTest, WaitsForTheProgramThenEndsAfterThreeFailures) {
  Watch w;
  w.start();
  w.ticks(3);  // no discovery file yet: ignored
  StandIn app;
  test::writeDiscovery(w.home, app.port());
  w.ticks(2);
  EXPECT_FALSE(w.gone);
  EXPECT_GE(app.count(), 1u);
  EXPECT_EQ(app.requests().back().path, "/api/health");
  EXPECT_FALSE(app.requests().back().headers.count("Authorization"));
  app.stop();  // the file stays behind, as after a crash
  w.ticks(2);
  EXPECT_FALSE(w.gone);
  // The third failed check in a row ends it; the two before left it running.
  w.ticks(1);
  EXPECT_TRUE(w.gone);
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.log, std::vector<std::string>{"[quillorbit-mcp] quillorbit 已退出，MCP 同步退出"});
}

TEST(WatchAppTest, FailuresBeforeTheFirstAnswerAreIgnored) {
  Watch w;
  test::writeDiscovery(w.home, test::deadPort());
  w.start();
  // Six failures are twice what ends a watcher that has had an answer, yet here none came first.
  w.ticks(6);
  EXPECT_FALSE(w.gone);
}

TEST(WatchAppTest, WithdrawnDiscoveryEndsAtTheNextTick) {
  Watch w;
  StandIn app;
  test::writeDiscovery(w.home, app.port());
  w.start();
  w.ticks(1);
  ::unlink((w.home / "agent.json").c_str());
  // One tick is enough here, against three for a program that stops answering.
  w.ticks(1);
  EXPECT_TRUE(w.gone);
}

TEST(WatchAppTest, ADiscoveryFileThatCannotBeReadEndsItAsAWithdrawnOne) {
  Watch w;
  StandIn app;
  test::writeDiscovery(w.home, app.port());
  w.start();
  w.ticks(1);
  ASSERT_EQ(app.count(), 1u);
  w.env.Fail({.op = testing::FsOp::kOpen, .err = EIO, .pathHas = "agent.json"});
  w.ticks(1);
  EXPECT_TRUE(w.gone);
  EXPECT_EQ(app.count(), 1u) << "the program that still answers is not asked";
}

TEST(WatchAppTest, BaseUrlOptionIsCheckedInsteadOfTheFile) {
  Watch w;
  StandIn app;
  w.start(app.root());
  w.ticks(2);
  EXPECT_EQ(app.count(), 2u);
  EXPECT_FALSE(w.gone);
}

TEST(WatchAppTest, StoppingEndsSilently) {
  Watch w;
  w.start();
  // Makes the stop request arrive during a sleep; the join below then allows reading the log
  // without the lock.
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  w.thread.request_stop();
  w.thread.join();
  EXPECT_FALSE(w.gone);
  EXPECT_TRUE(w.log.empty());
}

TEST(HealthOKTest, OnlySchemeHostAndPortOfTheRoot) {
  StandIn app;
  EXPECT_TRUE(HealthOK(" " + app.root() + "?x=1#f ", *DefaultHTTPClient()));
  EXPECT_EQ(app.requests().back().path, "/api/health");
  EXPECT_TRUE(app.requests().back().query.empty());
  // A redirect still counts as healthy, while the 404 below does not.
  app.answerAll({302, ""});
  EXPECT_TRUE(HealthOK(app.root(), *DefaultHTTPClient()));
  app.answerAll({404, ""});
  EXPECT_FALSE(HealthOK(app.root(), *DefaultHTTPClient()));
  EXPECT_FALSE(HealthOK("no-scheme", *DefaultHTTPClient()));
  EXPECT_FALSE(HealthOK("http:///x", *DefaultHTTPClient()));
}

}  // namespace
}  // namespace qo::agentmcp
