#include "testing/clock.h"

namespace qo::testing {

std::shared_ptr<base::ManualClock> ManualClockAt(int64_t unixSeconds) {
  return std::make_shared<base::ManualClock>(
      base::Clock::time_point(std::chrono::seconds(unixSeconds)));
}

bool AdvanceWhenAsleep(base::ManualClock& clock, size_t n, std::chrono::nanoseconds d) {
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

bool SteppingClock::SleepUntil(time_point t, std::stop_token stop) const {
  if (stop.stop_requested()) return false;
  std::lock_guard lk(mu_);
  sleeps_.push_back(t > now_ ? t - now_ : std::chrono::nanoseconds(0));
  if (t > now_) now_ = t;
  return true;
}

void SteppingClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::vector<std::chrono::nanoseconds> SteppingClock::Sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

}  // namespace qo::testing
