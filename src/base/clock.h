// The clock seam: whatever reads the time or waits for it to pass goes through
// a Clock, so that a test can move time itself (tests/testing/clock.h).
//
// A Clock has two readings. Now() is the wall clock: the times that are
// stored or shown (a version's time, a lease's expiry, a heartbeat). Deadlines,
// timeouts, retries and pauses run on Monotonic(), which only moves forward
// and no step of the wall clock moves, and every wait ends on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace qo::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using mono_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  virtual mono_point Monotonic() const = 0;
  // Blocks until Monotonic() has reached t or stop is requested; false when
  // the stop came first. Whatever waits for time to pass (retries, polls,
  // long polls) waits here, so that a test's clock can let the time pass at
  // once.
  virtual bool SleepUntil(mono_point t, std::stop_token stop = {}) const = 0;
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) const;
  int64_t UnixSeconds() const;
  int64_t UnixMillis() const;
  int64_t UnixNanos() const;
};

// The real clock: the system's wall clock and steady_clock.
Clock& SystemClock();

}  // namespace qo::base
