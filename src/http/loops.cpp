// The hub's epoll sets and loop threads: each thread waits on one set and
// runs what it is woken for on itself; a set whose free thread is held up by
// a request gets another one, from the reserve or new; the keeper finds the
// requests that hold their thread without saying so, and joins the threads
// that ended.
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "http/conn.h"

namespace qo::http {

namespace {

// The most epoll sets: one a core, up to this many.
constexpr size_t kMostSets = 16;
// How long a thread waits in the reserve, or on a set that has another free
// thread, before it ends or leaves the set. Real time, not the hub's clock:
// it only gives back an idle thread, and no test's clock should hold one.
constexpr auto kRetireAfter = std::chrono::seconds(30);
constexpr int kRetireAfterMs = 30'000;
// How long a thread must have been busy on one request to count as held up;
// while requests run, the keeper looks this often.
constexpr auto kHeldAfter = std::chrono::milliseconds(5);
// Looks in a row that find no request running before the keeper sleeps
// until the next one begins: a steady trickle of requests does not wake it
// each time.
constexpr int kQuietLooks = 20;

// Real time, not the hub's clock: whether a thread is held up is no deadline.
int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The cores this process may run on.
size_t cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<size_t>(CPU_COUNT(&cpus));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

thread_local Hub::Slot* Hub::current_ = nullptr;

void Hub::startThreads() {
  const size_t n = std::clamp<size_t>(cores(), 1, kMostSets);
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Set>();
    s->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    // Level-triggered and never read: once written, it wakes every thread
    // of the set, each to see that the hub is ending.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kEndID;
    // Level-triggered too, and read one count at a time: each count is one
    // connection handed over, taken by one thread.
    epoll_event ready{};
    ready.events = EPOLLIN;
    ready.data.u64 = kReadyID;
    if (s->epoll < 0 || s->wakeFd < 0 || s->readyFd < 0 ||
        ::epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->wakeFd, &ev) != 0 ||
        ::epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->readyFd, &ready) != 0) {
      base::Logf("[server] 无法创建 epoll: {}", std::strerror(errno));
      for (int fd : {s->epoll, s->wakeFd, s->readyFd}) {
        if (fd >= 0) ::close(fd);
      }
      continue;
    }
    sets_.push_back(std::move(s));
  }
  {
    std::lock_guard lock(keepMu_);
    for (auto& s : sets_) supplyLocked(*s);
  }
  keeper_ = std::thread([this] { keep(); });
}

bool Hub::startThreadLocked(Set* set) {
  Slot& slot = slots_.emplace_back(this, set);
  try {
    slot.thread = std::thread([this, s = &slot] { loop(s); });
  } catch (const std::system_error& e) {
    base::Logf("[server] 无法为请求创建线程: {}", e.what());
    slots_.pop_back();
    return false;
  }
  ++running_;
  return true;
}

void Hub::StopThreads() {
  if (ending_.exchange(true)) {
    if (keeper_.joinable()) keeper_.join();
    return;
  }
  timerStop_.request_stop();
  const uint64_t one = 1;
  for (auto& s : sets_) {
    [[maybe_unused]] auto n = ::write(s->wakeFd, &one, sizeof one);
  }
  {
    std::lock_guard lock(keepMu_);
    for (Slot* slot : reserve_) slot->cv.notify_one();
  }
  keepCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (keeper_.joinable()) keeper_.join();
  // No suspended request is woken any more.
  std::lock_guard lock(timersMu_);
  for (auto& t : timers_) t->Stop();
}

// Waits on the slot's set and runs what it is woken for, on this thread.
// After a request that held it up, or when its set has another free thread,
// it goes to the reserve.
void Hub::loop(Slot* slot) {
  current_ = slot;
  epoll_event ev{};
  for (;;) {
    Set& set = *slot->set;
    int n;
    do {
      n = ::epoll_wait(set.epoll, &ev, 1, kRetireAfterMs);
    } while (n < 0 && errno == EINTR);
    if (ending_.load() || n < 0) break;
    bool leave = false;
    if (n == 0) {
      leave = leaveSpare(set);
    } else if (ev.data.u64 != kEndID) {
      slot->busy.store(steadyTicks());
      // Ordered after the store above: either the keeper, going to sleep,
      // sees this request, or this sees the keeper asleep and wakes it.
      if (!keeperAwake_.load()) wakeKeeper();
      if (ev.data.u64 == kReadyID) {
        takeReady(set);
      } else {
        event(set, ev.data.u64);
      }
      leave = slot->busy.exchange(0) == kHeld ? !rejoin(set) : leaveSpare(set);
    }
    if (leave && !rest(slot)) break;
  }
  std::lock_guard lock(keepMu_);
  slot->ended = true;
  --running_;
  keepCv_.notify_one();
}

// A thread back from a request that held it up serves its set again only
// if the set has no free thread (the one it was given is not there yet); the
// protocol is Set::free's.
bool Hub::rejoin(Set& set) {
  int free = set.free.load();
  while (free == 0) {
    if (set.free.compare_exchange_weak(free, 1)) return true;
  }
  return false;
}

// A free thread leaves its set when the set has another free one (by the
// protocol of Set::free).
bool Hub::leaveSpare(Set& set) {
  int free = set.free.load(std::memory_order_relaxed);
  while (free > 1) {
    if (set.free.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

// Waits in the reserve until a set needs this thread; false when none did
// for a while, or the hub ends.
bool Hub::rest(Slot* slot) {
  std::unique_lock lock(keepMu_);
  slot->set = nullptr;
  reserve_.push_back(slot);
  slot->cv.wait_for(lock, kRetireAfter, [&] { return slot->set != nullptr || ending_.load(); });
  if (slot->set != nullptr) return true;
  reserve_.erase(std::find(reserve_.begin(), reserve_.end(), slot));
  return false;
}

bool Hub::hold(Slot& slot, int64_t seen) {
  if (seen <= 0 || !slot.busy.compare_exchange_strong(seen, kHeld)) return false;
  return slot.set->free.fetch_sub(1) == 1;
}

void Hub::holdCurrent() {
  Slot* slot = current_;
  if (slot == nullptr || slot->hub != this) return;
  if (hold(*slot, slot->busy.load())) {
    std::lock_guard lock(keepMu_);
    supplyLocked(*slot->set);
  }
}

void Hub::supplyLocked(Set& set) {
  if (ending_.load() || set.free.load() > 0) return;
  set.free.fetch_add(1);
  if (!reserve_.empty()) {
    Slot* slot = reserve_.back();
    reserve_.pop_back();
    slot->set = &set;
    slot->cv.notify_one();
    return;
  }
  if (!startThreadLocked(&set)) set.free.fetch_sub(1);
}

void Hub::wakeKeeper() {
  if (keeperAwake_.exchange(true)) return;
  { std::lock_guard lock(keepMu_); }
  keepCv_.notify_one();
}

// Looks a step at a time while requests run: a thread on one request for
// kHeldAfter is held up, and its set gets another thread if it was the
// set's last free one. Sleeps when no request has run for a while, until a
// thread that begins one wakes it; joins the threads that ended.
void Hub::keep() {
  std::unique_lock lock(keepMu_);
  const auto anyEnded = [&] {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; });
  };
  int quiet = 0;
  for (;;) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      std::thread t = std::move(it->thread);
      it = slots_.erase(it);
      lock.unlock();
      t.join();
      lock.lock();
    }
    if (ending_.load()) {
      if (running_ == 0) {
        // Every thread has ended; those that ended while a join above let
        // go of the lock are joined here.
        for (Slot& slot : slots_) slot.thread.join();
        slots_.clear();
        return;
      }
      keepCv_.wait(lock);
      continue;
    }
    const int64_t since = steadyTicks() - std::chrono::steady_clock::duration(kHeldAfter).count();
    bool running = false;
    for (Slot& s : slots_) {
      const int64_t b = s.busy.load();
      if (b > 0 && b <= since) {
        hold(s, b);
      } else {
        running = running || b > 0;
      }
    }
    // Also a set whose thread could not be started before.
    bool starved = false;
    for (auto& s : sets_) {
      supplyLocked(*s);
      starved = starved || s->free.load() == 0;
    }
    if (running || starved) {
      quiet = 0;
    } else if (++quiet >= kQuietLooks) {
      quiet = 0;
      keeperAwake_.store(false);
      // Ordered after the store: a request that began before it is seen here.
      if (std::none_of(slots_.begin(), slots_.end(),
                       [](const Slot& s) { return s.busy.load() > 0; })) {
        keepCv_.wait(lock, [&] { return keeperAwake_.load() || ending_.load() || anyEnded(); });
      }
      keeperAwake_.store(true);
      continue;
    }
    keepCv_.wait_for(lock, kHeldAfter);
  }
}

}  // namespace qo::http
