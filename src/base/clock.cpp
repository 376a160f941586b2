/*
 * Derives the relative sleep and the integer timestamps from Clock's virtual readings, and
 * supplies the real clock. SleepFor turns a duration into a Monotonic deadline and leaves the
 * waiting to SleepUntil.
 */
#include "base/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace qo::base {

using std::chrono::duration_cast;

bool Clock::SleepFor(std::chrono::nanoseconds d, std::stop_token stop) const {
  return SleepUntil(Monotonic() + duration_cast<mono_point::duration>(d), std::move(stop));
}

int64_t Clock::UnixSeconds() const {
  // The cast drops the fraction: 1999 ms after the epoch gives 1.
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
  mono_point Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(mono_point t, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wakeup goes back to waiting; only the deadline or
    // the stop token ends the wait, and a stop requested beforehand ends it at once.
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

Clock& SystemClock() {
  static systemClock c;
  return c;
}

}  // namespace qo::base
