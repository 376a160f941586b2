// Clocks for tests, so that nothing waits for real time to pass. A
// base::ManualClock moves only when the test says so and wakes its sleepers
// then; a SteppingClock lets every sleep pass at once, as if the time had
// come, and remembers what was slept.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/base.h"

namespace qo::testing {

// A manual clock set to Unix seconds, shared so that a Config can hold it.
std::shared_ptr<base::ManualClock> ManualClockAt(int64_t unixSeconds);

// Waits until n threads sleep on clock (a poll between two checks, a lease
// waiting to run out), then moves it on by d. False when they never slept.
bool AdvanceWhenAsleep(base::ManualClock& clock, size_t n, std::chrono::nanoseconds d);

// Every sleep moves the clock to its deadline and returns at once (false
// only when the stop was already requested): a long poll with a deadline of
// 900 s runs through all its checks without waiting.
class SteppingClock : public base::Clock {
 public:
  explicit SteppingClock(time_point start) : now_(start) {}
  static std::shared_ptr<SteppingClock> AtUnix(int64_t seconds);
  time_point Now() const override;
  bool SleepUntil(time_point t, std::stop_token stop = {}) const override;
  void Advance(std::chrono::nanoseconds d);
  // The length of every sleep so far, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;

 private:
  mutable std::mutex mu_;
  mutable time_point now_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace qo::testing
