// Giving the memory of large replies back once they stop coming.
#include <malloc.h>

#include "controller/internal.h"

namespace qo::controller {

MemoryTrimmer::MemoryTrimmer(const base::Clock& clock, std::function<void()> trim)
    : clock_(clock),
      trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }),
      thread_([this](std::stop_token stop) { run(stop); }) {}

MemoryTrimmer::~MemoryTrimmer() {
  thread_.request_stop();
  thread_.join();
}

void MemoryTrimmer::Note() {
  std::lock_guard lk(mu_);
  last_ = clock_.Monotonic();
  noted_.notify_all();
}

void MemoryTrimmer::run(std::stop_token stop) {
  for (;;) {
    base::Clock::mono_point last;
    {
      std::unique_lock lk(mu_);
      if (!noted_.wait(lk, stop, [&] { return last_.has_value(); })) return;
      last = *last_;
    }
    if (!clock_.SleepUntil(last + kQuiet, stop)) return;
    {
      std::lock_guard lk(mu_);
      // A reply came meanwhile: the quiet starts again from it.
      if (*last_ != last) continue;
      last_.reset();
    }
    trim_();
  }
}

}  // namespace qo::controller
