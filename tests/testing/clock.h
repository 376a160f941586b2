// Clocks for tests, so that nothing waits for real time to pass. A
// ManualClock moves only when the test says so and wakes its sleepers then;
// a SteppingClock lets every sleep pass at once, as if the time had come,
// and remembers what was slept. Both keep the two readings of base::Clock:
// time that passes moves the wall clock and the monotonic one alike, a step
// of the wall clock (ManualClock::Set, Step) moves only the wall clock.
// Production code knows only base::Clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"

namespace qo::testing {

// A clock that moves only when told. Sleepers wake when Advance brings the
// monotonic time to their deadline.
class ManualClock : public base::Clock {
 public:
  explicit ManualClock(time_point t) : now_(t) {}
  static ManualClock AtUnix(int64_t seconds);
  time_point Now() const override;
  mono_point Monotonic() const override;
  bool SleepUntil(mono_point t, std::stop_token stop = {}) const override;
  // Time passes: both readings move on by d (not negative).
  void Advance(std::chrono::nanoseconds d);
  // The wall clock is stepped to t, or by d (back when negative), as an
  // administrator or a time service steps it; no time passes, so no
  // deadline comes nearer or goes further away.
  void Set(time_point t);
  void Step(std::chrono::nanoseconds d);
  // The threads in SleepUntil right now.
  size_t Sleepers() const;
  // Waits, in real time and at most limit, until at least n threads sleep
  // on this clock; false when the limit passed first.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  time_point now_;
  // Starts far from the wall reading, so that mixing the two shows.
  mono_point mono_{std::chrono::hours(1)};
  mutable size_t sleepers_ = 0;
};

// A manual clock set to Unix seconds, shared so that a Config can hold it.
std::shared_ptr<ManualClock> ManualClockAt(int64_t unixSeconds);

// Waits until n threads sleep on clock (a poll between two checks, a lease
// waiting to run out), then moves it on by d. False when they never slept.
bool AdvanceWhenAsleep(ManualClock& clock, size_t n, std::chrono::nanoseconds d);

// Every sleep moves the clock to its deadline and returns at once (false
// only when the stop was already requested): a long poll with a deadline of
// 900 s runs through all its checks without waiting.
class SteppingClock : public base::Clock {
 public:
  explicit SteppingClock(time_point start) : now_(start) {}
  static std::shared_ptr<SteppingClock> AtUnix(int64_t seconds);
  time_point Now() const override;
  mono_point Monotonic() const override;
  bool SleepUntil(mono_point t, std::stop_token stop = {}) const override;
  void Advance(std::chrono::nanoseconds d);
  // The length of every sleep so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable time_point now_;
  mutable mono_point mono_{std::chrono::hours(1)};
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qo::testing
