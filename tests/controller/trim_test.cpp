// The trimmer gives memory back once large replies stop for a second, once
// per quiet spell, never while they keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "controller/internal.h"
#include "testing/clock.h"

namespace qo::controller {
namespace {

using std::chrono::milliseconds;

class Trim : public ::testing::Test {
 protected:
  // Waits, in real time and at most 10 s, for the trimmer's thread to have
  // trimmed n times.
  bool trimmed(int n) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (trims_.load() < n) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return trims_.load() == n;
  }

  std::shared_ptr<qo::testing::ManualClock> clock_ = qo::testing::ManualClockAt(1'700'000'000);
  std::atomic<int> trims_{0};
  MemoryTrimmer trimmer_{*clock_, [this] { ++trims_; }};
};

TEST_F(Trim, TrimsOnceAfterASecondWithoutLargeReplies) {
  EXPECT_FALSE(clock_->WaitForSleepers(1, milliseconds(50)));  // nothing noted, nothing waits
  trimmer_.Note();
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(milliseconds(600));
  trimmer_.Note();  // a later reply restarts the quiet
  clock_->Advance(milliseconds(400));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(trims_.load(), 0);
  clock_->Advance(milliseconds(599));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(trims_.load(), 0);
  clock_->Advance(milliseconds(1));
  ASSERT_TRUE(trimmed(1));

  // The next spell of replies is trimmed after once more.
  trimmer_.Note();
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(MemoryTrimmer::kQuiet);
  ASSERT_TRUE(trimmed(2));
}

TEST(TrimReply, OnlyLargeRepliesAreNoted) {
  auto clock = qo::testing::ManualClockAt(1'700'000'000);
  Services svc;
  svc.trimmer = std::make_unique<MemoryTrimmer>(*clock, [] {});
  Response w;
  w.body.assign(kLargeReply - 1, 'x');
  NoteReply(svc, w);
  EXPECT_FALSE(clock->WaitForSleepers(1, milliseconds(50)));
  w.body.push_back('x');
  NoteReply(svc, w);
  EXPECT_TRUE(clock->WaitForSleepers(1));
}

}  // namespace
}  // namespace qo::controller
