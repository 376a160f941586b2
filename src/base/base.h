// Everything of base at once, while the units move to the headers of the
// concerns they use: errors (error.h), text (text.h), paths (path.h), files
// (files.h), hashes and random (hash.h), the clock (clock.h), the logger
// (log.h) and the option parser (flags.h).
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::base {

// A clock that moves only when told; for tests. Sleepers wake when Advance
// or Set bring the time to their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(time_point t) : now_(t) {}
  static ManualClock AtUnix(int64_t seconds);
  time_point Now() const override;
  bool SleepUntil(time_point t, std::stop_token stop = {}) const override;
  void Advance(std::chrono::nanoseconds d);
  void Set(time_point t);
  // The threads in SleepUntil right now.
  size_t Sleepers() const;
  // Waits, in real time and at most limit, until at least n threads sleep
  // on this clock; false when the limit passed first.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  time_point now_;
  mutable size_t sleepers_ = 0;
};

}  // namespace qo::base
