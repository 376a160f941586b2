// The system command runner: argument vectors reach the program unchanged
// (no shell splits or expands them), exit statuses come back, and a program
// that cannot be started is an error.
#include <gtest/gtest.h>

#include "platform/platform.h"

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

}  // namespace
}  // namespace qo::platform
