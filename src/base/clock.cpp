#include "base/base.h"

namespace qo::base {

using std::chrono::duration_cast;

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
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};
}  // namespace

Clock& SystemClock() {
  static systemClock c;
  return c;
}

ManualClock ManualClock::AtUnix(int64_t seconds) {
  return ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

std::chrono::system_clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

}  // namespace qo::base
