// The forced end of the process: a deadline ends it with its code once the
// limit has passed, and one called off before it was armed never does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "desktop/desktop.h"

namespace qo::desktop {
namespace {

using std::chrono::milliseconds;

// Waits for the forced end; the death test's child never gets past it.
[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

struct ForcedCase {
  const char* name;
  std::function<void()> arm;
  int code;
};

void PrintTo(const ForcedCase& c, std::ostream* os) { *os << c.name; }

class ForcedExitDeathTest : public ::testing::TestWithParam<ForcedCase> {};

TEST_P(ForcedExitDeathTest, EndsTheProcessWithItsCodeAndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetParam().arm();
        waitForTheEnd();
      },
      ::testing::ExitedWithCode(GetParam().code), "强制结束进程（退出未在 20ms 内完成）");
}

INSTANTIATE_TEST_SUITE_P(
    Timers, ForcedExitDeathTest,
    ::testing::Values(ForcedCase{"ArmedDeadline",
                                 [] {
                                   static ExitDeadline d(milliseconds(20), 3, base::DefaultEnv());
                                   d.Arm();
                                   d.Arm();  // a second arming starts no second count
                                 },
                                 3},
                      ForcedCase{"ExitWithin",
                                 [] { ExitWithin(milliseconds(20), 4, base::DefaultEnv()); }, 4},
                      // Called off before it was armed, a deadline stays off:
                      // the end comes from the later ExitWithin, with its code.
                      ForcedCase{"DisarmedDeadlineThenExitWithin",
                                 [] {
                                   static ExitDeadline d(milliseconds(1), 3, base::DefaultEnv());
                                   d.Disarm();
                                   d.Arm();
                                   ExitWithin(milliseconds(20), 4, base::DefaultEnv());
                                 },
                                 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::desktop
