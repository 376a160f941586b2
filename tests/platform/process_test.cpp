// The system command runner: argument vectors reach the program unchanged
// (no shell splits or expands them), exit statuses come back, and a program
// that cannot be started is an error.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/platform.h"
#include "testing/clock.h"

namespace qo::platform {
namespace {

constexpr std::chrono::milliseconds kWait{60000};

TEST(SystemRunner, PassesEveryArgumentAsItIs) {
  // test(1) compares its two operands: through a shell the blanks, the
  // quote and the "$" would split or expand them.
  auto same = SystemRunner().Run({"test", "a b 'c' $HOME *", "=", "a b 'c' $HOME *"}, kWait);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, 0);
  auto differ = SystemRunner().Run({"test", "a b", "=", "a"}, kWait);
  ASSERT_TRUE(differ) << differ.error().message();
  EXPECT_EQ(*differ, 1);
}

TEST(SystemRunner, ReportsTheExitStatus) {
  auto ok = SystemRunner().Run({"true"}, kWait);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 0);
  auto bad = SystemRunner().Run({"false"}, kWait);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, 1);
}

TEST(SystemRunner, AProgramThatCannotBeStartedIsAnError) {
  auto run = SystemRunner().Run({"qo-no-such-program-7f3a"}, kWait);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "启动 qo-no-such-program-7f3a: No such file or directory");
  auto start = SystemRunner().Start({"qo-no-such-program-7f3a"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "启动 qo-no-such-program-7f3a: No such file or directory");
  EXPECT_FALSE(SystemRunner().Start({}));
  EXPECT_FALSE(SystemRunner().Run({"/etc/hostname"}, kWait));  // not executable
}

TEST(SystemRunner, StartsWithoutWaitingAndRunKillsAProgramPastItsTime) {
  auto started = SystemRunner().Start({"true"});
  EXPECT_TRUE(started) << started.error().message();
  auto late = SystemRunner().Run({"sleep", "600"}, std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sleep 超时未结束");
}

// The wait for a program runs on the runner's clock: a clock that lets every
// pause pass at once brings the deadline of a minute without waiting for it.
// The pauses between looks grow from 1 ms to 20 ms, and the program is killed
// at the first look past the deadline.
TEST(SystemRunner, TheWaitForAProgramRunsOnTheRunnersClock) {
  auto clock = qo::testing::SteppingClock::AtUnix(1'700'000'000);
  auto runner = NewRunner(*clock);
  auto late = runner->Run({"sleep", "600"}, std::chrono::minutes(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "sleep 超时未结束");
  const auto sleeps = clock->Sleeps();
  ASSERT_GE(sleeps.size(), 5u);
  using std::chrono::milliseconds;
  EXPECT_EQ(
      std::vector(sleeps.begin(), sleeps.begin() + 5),
      (std::vector<std::chrono::nanoseconds>{milliseconds(1), milliseconds(2), milliseconds(4),
                                             milliseconds(8), milliseconds(16)}));
  for (size_t i = 5; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], milliseconds(20)) << i;
  const auto slept = std::accumulate(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(0));
  EXPECT_GE(slept, std::chrono::minutes(1));
  EXPECT_LT(slept - sleeps.back(), std::chrono::minutes(1)) << "it looked past the deadline";
}

}  // namespace
}  // namespace qo::platform
