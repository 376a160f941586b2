#include "base/base.h"

namespace qo::base {

using std::chrono::duration_cast;

bool Clock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
  return SleepUntil(Now() + duration_cast<std::chrono::system_clock::duration>(d), std::move(stop));
}

int64_t Clock::UnixSeconds() const {
  return duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}
int64_t Clock::UnixMillis() const {
  return duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}
int64_t Clock::UnixNanos() const {
  return duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
}

namespace {
class systemClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::system_clock::now(); }
  bool SleepUntil(time_point t, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

Clock& SystemClock() {
  static systemClock c;
  return c;
}

ManualClock ManualClock::AtUnix(int64_t seconds) {
  return ManualClock(time_point(std::chrono::seconds(seconds)));
}

Clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

bool ManualClock::SleepUntil(time_point t, std::stop_token stop) const {
  std::unique_lock lk(mu_);
  ++sleepers_;
  cv_.notify_all();
  const bool reached = cv_.wait(lk, stop, [&] { return now_ >= t; });
  --sleepers_;
  cv_.notify_all();
  return reached;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += duration_cast<std::chrono::system_clock::duration>(d);
  cv_.notify_all();
}

void ManualClock::Set(time_point t) {
  std::lock_guard lk(mu_);
  now_ = t;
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

}  // namespace qo::base
