// Waiting on clocks: the system clock's sleep ends early on a stop request
// and runs on steady_clock's time, a manual clock wakes its sleepers when time
// passes their deadline (a step of its wall clock is no passing time), and the
// stepping clock of the test support lets every sleep pass at once.
#include "testing/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace qo::base {
namespace {

using testing::ManualClock;

using namespace std::chrono_literals;

TEST(Clock, SystemSleepEndsOnAStopRequest) {
  std::stop_source stop;
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::hours(1), stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(SystemClock().SleepUntil(SystemClock().Monotonic() - 1s)) << "a time already past";
}

// Deadlines run on steady_clock's time, which no step of the wall clock moves.
TEST(Clock, SystemMonotonicReadingIsSteadyClockTime) {
  const auto before = std::chrono::steady_clock::now();
  const auto t = SystemClock().Monotonic();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  EXPECT_TRUE(SystemClock().SleepUntil(SystemClock().Monotonic()));
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(SystemClock().SleepUntil(SystemClock().Monotonic() + 1h, stop.get_token()));
}

TEST(Clock, ManualClockWakesSleepersOnlyAtTheirTime) {
  ManualClock clock = ManualClock::AtUnix(1000);
  std::atomic<int> woke{0};
  std::jthread sleeper([&] {
    if (clock.SleepFor(60s)) woke = 1;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  EXPECT_EQ(woke.load(), 0) << "one second short";
  EXPECT_EQ(clock.Sleepers(), 1u);
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(clock, 1, 1s));
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(clock.UnixSeconds(), 1060);

  // A stop request ends the sleep without the time having come.
  std::stop_source stop;
  bool reached = true;
  std::jthread stopped([&] { reached = clock.SleepFor(1h, stop.get_token()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(reached);
  EXPECT_EQ(clock.UnixSeconds(), 1060);
}

// A step of the wall clock, forward or back, changes the time that is read
// and shown but lets no time pass: a sleeper wakes only when its time has
// passed, and then both readings have moved on by it.
TEST(Clock, ManualClockStepsMoveOnlyTheWallClock) {
  ManualClock clock = ManualClock::AtUnix(1000);
  const auto mono = clock.Monotonic();
  std::atomic<int> woke{0};
  std::jthread sleeper([&] {
    if (clock.SleepFor(60s)) woke = 1;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Step(1h);
  EXPECT_EQ(clock.UnixSeconds(), 4600);
  clock.Set(Clock::time_point(std::chrono::seconds(10)));
  EXPECT_EQ(clock.UnixSeconds(), 10);
  clock.Step(-5s);
  EXPECT_EQ(clock.UnixSeconds(), 5);
  EXPECT_EQ(clock.Monotonic(), mono);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(woke.load(), 0) << "a step of the wall clock woke a sleeper";
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(clock, 1, 60s));
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Monotonic(), mono + 60s);
  EXPECT_EQ(clock.UnixSeconds(), 65);
}

TEST(Clock, SteppingClockLetsAPollRunToItsDeadlineAtOnce) {
  auto clock = qo::testing::SteppingClock::AtUnix(5000);
  // A poll that checks every 400 ms until a deadline 900 s away.
  const auto deadline = clock->Now() + 900s;
  int checks = 0;
  while (clock->Now() < deadline) {
    ++checks;
    ASSERT_TRUE(clock->SleepFor(400ms));
  }
  EXPECT_EQ(checks, 2250);
  EXPECT_EQ(clock->UnixSeconds(), 5900);
  EXPECT_EQ(clock->Sleeps().size(), 2250u);
  EXPECT_EQ(clock->Sleeps().front(), 400ms);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock->SleepFor(1s, stop.get_token()));
  EXPECT_EQ(clock->UnixSeconds(), 5900);
}

}  // namespace
}  // namespace qo::base
