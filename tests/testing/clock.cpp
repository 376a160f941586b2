/*
 * Implements two clocks that a test drives. Sleepers of the manual one wait on a condition
 * variable shared with WaitForSleepers, so a change of the readings or of the sleeper count
 * notifies all waiters and each rechecks its own condition. The stepping one needs none, as a
 * sleep there moves the readings itself. Now and Monotonic lock separately, so an advance may fall
 * between two such calls.
 */
#include "testing/clock.h"

namespace qo::testing {

using std::chrono::duration_cast;

ManualClock ManualClock::AtUnix(int64_t seconds) {
  return ManualClock(time_point(std::chrono::seconds(seconds)));
}

base::Clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

base::Clock::mono_point ManualClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

bool ManualClock::SleepUntil(mono_point t, std::stop_token stop) const {
  std::unique_lock lk(mu_);
  // The count rises under the lock that the wait below lets go of, so a test that sees it knows
  // this thread is already waiting and cannot miss an Advance.
  ++sleepers_;
  cv_.notify_all();
  // The result is the predicate's last value: a stop that comes once the deadline is reached still
  // gives true.
  const bool reached = cv_.wait(lk, stop, [&] { return mono_ >= t; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += duration_cast<time_point::duration>(d);
  mono_ += duration_cast<mono_point::duration>(d);
  cv_.notify_all();
}

void ManualClock::Set(time_point t) {
  std::lock_guard lk(mu_);
  now_ = t;
  cv_.notify_all();
}

void ManualClock::Step(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += duration_cast<time_point::duration>(d);
  cv_.notify_all();
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

std::shared_ptr<ManualClock> ManualClockAt(int64_t unixSeconds) {
  return std::make_shared<ManualClock>(base::Clock::time_point(std::chrono::seconds(unixSeconds)));
}

bool AdvanceWhenAsleep(ManualClock& clock, size_t n, std::chrono::nanoseconds d) {
  if (!clock.WaitForSleepers(n)) return false;
  clock.Advance(d);
  return true;
}

std::shared_ptr<SteppingClock> SteppingClock::AtUnix(int64_t seconds) {
  return std::make_shared<SteppingClock>(time_point(std::chrono::seconds(seconds)));
}

base::Clock::time_point SteppingClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

base::Clock::mono_point SteppingClock::Monotonic() const {
  std::lock_guard lk(mu_);
  return mono_;
}

bool SteppingClock::SleepUntil(mono_point t, std::stop_token stop) const {
  if (stop.stop_requested()) return false;
  std::lock_guard lk(mu_);
  // From 1 h, a sleep until 1 h + 900 s records 900 s; a second one to the same deadline records 0
  // and moves nothing.
  const auto d = t > mono_ ? t - mono_ : mono_point::duration(0);
  sleeps_.push_back(d);
  mono_ += d;
  now_ += duration_cast<time_point::duration>(d);
  return true;
}

void SteppingClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += duration_cast<time_point::duration>(d);
  mono_ += duration_cast<mono_point::duration>(d);
}

std::vector<std::chrono::nanoseconds> SteppingClock::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

}  // namespace qo::testing
