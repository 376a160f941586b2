// The deadlines of suspended requests: one thread per clock, asleep on it
// only while a deadline is set, woken early when a sooner one comes.
#include "http/conn.h"

namespace qo::http {

ClockTimer::ClockTimer(const base::Clock& clock)
    : clock_(clock), thread_([this](std::stop_token stop) { run(stop); }) {}

ClockTimer::~ClockTimer() { Stop(); }

// A second call finds the thread already joined and returns, so the destructor may follow an
// explicit Stop.
void ClockTimer::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    if (sleeping_ != nullptr) sleeping_->request_stop();
  }
  thread_.join();
}

ClockTimer::Key ClockTimer::Add(base::Clock::mono_point at, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // The counter keeps equal deadlines apart and fires them in the order they were added.
  const Key key{at.time_since_epoch().count(), next_++};
  auto it = due_.emplace(key, std::move(fn)).first;
  if (it == due_.begin()) {
    if (sleeping_ != nullptr) sleeping_->request_stop();
    cv_.notify_one();
  }
  return key;
}

// Does not wait: a function the thread has already taken out of due_ still runs after this
// returns.
void ClockTimer::Cancel(Key key) {
  std::lock_guard lock(mu_);
  const bool first = !due_.empty() && due_.begin()->first == key;
  due_.erase(key);
  // With nothing left to wait for, the thread stops sleeping on the clock.
  if (first && due_.empty() && sleeping_ != nullptr) sleeping_->request_stop();
}

void ClockTimer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::vector<std::function<void()>> fire;
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const int64_t first = due_.begin()->first.first;
    const int64_t now = clock_.Monotonic().time_since_epoch().count();
    if (now >= first) {
      while (!due_.empty() && due_.begin()->first.first <= now) {
        fire.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
      // The functions run unlocked, so they may call Add or Cancel themselves.
      lock.unlock();
      for (auto& fn : fire) fn();
      fire.clear();
      lock.lock();
      continue;
    }
    std::stop_source cut;
    // cut lives on this stack frame; sleeping_ is set and cleared under mu_, so other threads
    // never reach it after it is gone.
    sleeping_ = &cut;
    lock.unlock();
    {
      // If the stop came before this point, the callback runs at once and the sleep is still cut.
      std::stop_callback onStop(stop, [&] { cut.request_stop(); });
      clock_.SleepUntil(base::Clock::mono_point(base::Clock::mono_point::duration(first)),
                        cut.get_token());
    }
    lock.lock();
    sleeping_ = nullptr;
  }
}

Parked::~Parked() { Clear(); }

std::function<void(const Request&, Response&)> Parked::Take() {
  Clear();
  return std::move(resume);
}

// The null timer makes a repeat call harmless, as when the destructor follows Take.
void Parked::Clear() {
  onWake.reset();
  if (timer != nullptr) timer->Cancel(timerKey);
  timer = nullptr;
}

}  // namespace qo::http
