// The hub's registry of connections: their phases from opening to closing,
// the events their sets report, the suspended requests, the graceful stop
// and the time limits.
#include "http/conn.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qo::http {

namespace {

// The longest the time keeper sleeps: its limits are kept to this much.
constexpr auto kTimeStep = std::chrono::seconds(1);
// How often a connection whose reply is on its way is looked at: whether
// its socket's send queue went down (the client is reading), and for an
// idle one whether it is empty (its idle limit then starts).
constexpr std::chrono::milliseconds kFlushLook{1000};

// A burst of at least this many connections is followed by giving the
// heaps' free pages back once three quarters of it have closed.
constexpr size_t kTrimAfter = 256;

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLONESHOT;
// A connection that is watched: only its end counts, not the bytes of a
// pipelined request (EPOLLHUP and EPOLLERR come unasked).
constexpr uint32_t kWatchedEvents = EPOLLRDHUP | EPOLLONESHOT;

bool unreadBytes(int sock) {
  int n = 0;
  return ::ioctl(sock, FIONREAD, &n) == 0 && n > 0;
}

// What the socket has not yet delivered to the client's side.
size_t unsentBytes(int sock) {
  int n = 0;
  return ::ioctl(sock, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

Hub::Hub(const base::Clock& clock, HubLimits limits, Run run, ServeCounts* counts)
    : clock_(clock), limits_(limits), run_(std::move(run)), counts_(counts) {
  startThreads();
  timer_ = std::jthread([this] { keepTime(); });
}

Hub::~Hub() {
  StopThreads();
  for (auto& s : sets_) {
    std::vector<std::shared_ptr<Conn>> gone;
    for (auto& [id, c] : s->conns) {
      ::close(c->sock);
      gone.push_back(std::move(c));
    }
    s->conns.clear();
    release(gone);
    ::close(s->epoll);
    ::close(s->wakeFd);
    ::close(s->readyFd);
  }
}

void Hub::release(std::vector<std::shared_ptr<Conn>>& gone) {
  for (auto& c : gone) c->stop.request_stop();
  gone.clear();
}

void Hub::event(Set& s, uint64_t id) {
  std::shared_ptr<Conn> c;
  Ready why = Ready::kRead;
  bool gone = false;
  bool close = false;
  bool drain = false;
  {
    std::lock_guard lock(s.mu);
    auto it = s.conns.find(id);
    if (it == s.conns.end()) return;
    c = it->second;
    switch (c->phase) {
      case Conn::Phase::kBusy:
        if (!c->watched) return;
        c->watched = false;
        gone = true;
        break;
      case Conn::Phase::kReading:
        if (Stopping() && !c->partial) {
          takeLocked(s, id);
          close = true;
          break;
        }
        c->phase = Conn::Phase::kBusy;
        c->due.store(0);
        break;
      case Conn::Phase::kWriting:
        // Its send limit stands until the reply makes progress.
        c->phase = Conn::Phase::kBusy;
        why = Ready::kWrite;
        break;
      case Conn::Phase::kSuspended:
        // Armed for its end alone: the client has gone, and gets no reply.
        takeLocked(s, id);
        if (counts_ != nullptr) counts_->suspended.fetch_sub(1);
        close = true;
        break;
      case Conn::Phase::kDraining:
        c->phase = Conn::Phase::kBusy;
        drain = true;
        break;
    }
  }
  // Outside the lock: the stop callbacks are the handlers' own.
  if (gone) {
    c->stop.request_stop();
    return;
  }
  if (close) {
    ::close(c->sock);
    c->stop.request_stop();
    return;
  }
  if (drain) {
    dropUnread(c);
    return;
  }
  run_(c, why);
}

void Hub::takeReady(Set& s) {
  uint64_t n = 0;
  // Another thread of the set may have taken the one there was.
  if (::read(s.readyFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return;
  std::shared_ptr<Conn> c;
  Ready why;
  {
    std::lock_guard lock(s.mu);
    if (s.ready.empty()) return;
    const auto [id, reason] = s.ready.front();
    s.ready.pop_front();
    why = reason;
    auto it = s.conns.find(id);
    if (it == s.conns.end()) return;
    c = it->second;
    if (why == Ready::kResume) {
      if (c->phase != Conn::Phase::kSuspended || !c->woken) return;
      if (counts_ != nullptr) counts_->suspended.fetch_sub(1);
    } else if (c->phase != Conn::Phase::kReading) {
      return;  // a thread took it for its bytes meanwhile
    }
    c->phase = Conn::Phase::kBusy;
    c->due.store(0);
  }
  run_(c, why);
}

void Hub::handReadyLocked(Set& s, uint64_t id, Ready why) {
  s.ready.emplace_back(id, why);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(s.readyFd, &one, sizeof one);
}

std::shared_ptr<Conn> Hub::takeLocked(Set& s, uint64_t id) {
  auto it = s.conns.find(id);
  if (it == s.conns.end()) return nullptr;
  auto c = std::move(it->second);
  s.conns.erase(it);
  closed(s);
  return c;
}

void Hub::closed(Set& s) {
  s.open.fetch_sub(1, std::memory_order_relaxed);
  if (counts_ != nullptr) counts_->open.fetch_sub(1);
  if (open_.fetch_sub(1) == 1 && Stopping()) allClosed_.request_stop();
}

bool Hub::arm(Conn& c, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  return ::epoll_ctl(setOf(c).epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.sock, &ev) == 0;
}

void Hub::Open(int sock) {
  if (Stopping() || sets_.empty()) {
    ::close(sock);
    return;
  }
  // The set with the fewest connections: a burst of them spreads over the
  // sets, and connections that open and close one after another keep to one
  // set, whose thread has just run.
  size_t set = 0;
  size_t fewest = sets_[0]->open.load(std::memory_order_relaxed);
  for (size_t i = 1; i < sets_.size() && fewest > 0; ++i) {
    const size_t n = sets_[i]->open.load(std::memory_order_relaxed);
    if (n < fewest) {
      set = i;
      fewest = n;
    }
  }
  auto c = std::make_shared<Conn>(nextID_.fetch_add(1), sock, set);
  c->firstHeadDue = after(limits_.header);
  c->due.store(c->firstHeadDue);
  Set& s = setOf(*c);
  std::lock_guard lock(s.mu);
  s.conns.emplace(c->id, c);
  s.open.fetch_add(1, std::memory_order_relaxed);
  open_.fetch_add(1);
  if (counts_ != nullptr) counts_->open.fetch_add(1);
  if (!arm(*c, kReadEvents, true)) {
    takeLocked(s, c->id);
    ::close(sock);
  }
}

bool Hub::Watch(Conn& c) {
  // Whether or not the end can be watched, the request says that it holds
  // its thread.
  holdCurrent();
  Set& s = setOf(c);
  std::lock_guard lock(s.mu);
  if (ending_.load() || c.phase != Conn::Phase::kBusy || s.conns.count(c.id) == 0) return false;
  c.watched = arm(c, kWatchedEvents);
  return c.watched;
}

void Hub::Unwatch(Conn& c) {
  Set& s = setOf(c);
  std::lock_guard lock(s.mu);
  if (!c.watched) return;
  c.watched = false;
  // Hang-ups and errors are reported whatever the mask says, and
  // level-triggered: one-shot, so that a client resetting before the next
  // wait is reported once, not spun on.
  arm(c, EPOLLONESHOT);
}

void Hub::AwaitRead(const std::shared_ptr<Conn>& c, bool partial, int64_t due) {
  Set& s = setOf(*c);
  std::unique_lock lock(s.mu);
  if (partial || !Stopping()) {
    c->partial = partial;
    c->flushLeft = 0;
    if (!partial) {
      // Idle: the limit counts from when the last reply has left, so a
      // client still reading a long one does not lose its next request.
      const size_t left = c->served ? unsentBytes(c->sock) : 0;
      if (left > 0) {
        c->flushLeft = left;
        c->flushSince = now();
        due = after(kFlushLook);
      } else {
        due = c->served ? after(limits_.idle) : c->firstHeadDue;
      }
    }
    c->due.store(due);
    c->phase = Conn::Phase::kReading;
    if (arm(*c, kReadEvents)) return;
  }
  takeLocked(s, c->id);
  lock.unlock();
  ::close(c->sock);
}

void Hub::AwaitWrite(const std::shared_ptr<Conn>& c, bool progress) {
  Set& s = setOf(*c);
  std::unique_lock lock(s.mu);
  // The client may take the reply's bytes out of the socket long before
  // there is room enough to be told so: the send queue is looked at too.
  if (progress) c->flushSince = now();
  c->flushLeft = unsentBytes(c->sock);
  c->due.store(std::min(c->flushSince + ticks(limits_.send), after(kFlushLook)));
  c->phase = Conn::Phase::kWriting;
  if (arm(*c, kWriteEvents)) return;
  takeLocked(s, c->id);
  lock.unlock();
  ::close(c->sock);
}

void Hub::Suspend(const std::shared_ptr<Conn>& c, Resumption next) {
  Set& s = setOf(*c);
  uint64_t gen = 0;
  {
    std::lock_guard lock(s.mu);
    gen = ++c->parkGen;
    c->woken = false;
  }
  Parked& p = c->x->parked;
  p.resume = std::move(next.resume);
  const size_t set = c->set;
  const uint64_t id = c->id;
  auto wakeUp = [this, set, id, gen] { wake(set, id, gen); };
  if (next.clock != nullptr) {
    p.timer = &timerFor(*next.clock);
    p.timerKey = p.timer->Add(next.deadline, wakeUp);
  }
  // Runs at once when the signal has come already; its wake-up is then
  // taken below.
  p.onWake.emplace(next.wake, wakeUp);
  std::unique_lock lock(s.mu);
  c->phase = Conn::Phase::kSuspended;
  c->due.store(0);
  if (counts_ != nullptr) {
    counts_->suspended.fetch_add(1);
    counts_->suspensions.fetch_add(1);
  }
  if (c->woken) return handReadyLocked(s, id, Ready::kResume);
  if (arm(*c, kWatchedEvents)) return;
  takeLocked(s, id);
  if (counts_ != nullptr) counts_->suspended.fetch_sub(1);
  lock.unlock();
  ::close(c->sock);
}

void Hub::wake(size_t set, uint64_t id, uint64_t gen) {
  Set& s = *sets_[set];
  std::lock_guard lock(s.mu);
  auto it = s.conns.find(id);
  if (it == s.conns.end()) return;
  Conn& c = *it->second;
  if (c.parkGen != gen || c.woken) return;
  c.woken = true;
  // Still being suspended: Suspend takes the wake-up once it is done.
  if (c.phase == Conn::Phase::kSuspended) handReadyLocked(s, id, Ready::kResume);
}

ClockTimer& Hub::timerFor(const base::Clock& clock) {
  std::lock_guard lock(timersMu_);
  for (auto& t : timers_) {
    if (&t->clock() == &clock) return *t;
  }
  return *timers_.emplace_back(std::make_unique<ClockTimer>(clock));
}

void Hub::Drain(const std::shared_ptr<Conn>& c, size_t most) {
  ::shutdown(c->sock, SHUT_WR);
  {
    Set& s = setOf(*c);
    std::unique_lock lock(s.mu);
    if (Stopping() || s.conns.count(c->id) == 0) {
      takeLocked(s, c->id);
      lock.unlock();
      ::close(c->sock);
      return;
    }
    c->drainLeft = most;
    c->due.store(after(limits_.linger));
  }
  dropUnread(c);
}

bool Hub::dropUnread(const std::shared_ptr<Conn>& c) {
  char buf[16384];
  for (;;) {
    const ssize_t n =
        ::recv(c->sock, buf, std::min(sizeof buf, std::max<size_t>(c->drainLeft, 1)), MSG_DONTWAIT);
    if (n > 0) {
      c->drainLeft -= std::min(c->drainLeft, static_cast<size_t>(n));
      if (c->drainLeft > 0) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Set& s = setOf(*c);
      std::unique_lock lock(s.mu);
      c->phase = Conn::Phase::kDraining;
      if (arm(*c, kReadEvents)) return false;
      takeLocked(s, c->id);
      lock.unlock();
      ::close(c->sock);
      return true;
    }
    Close(c);
    return true;
  }
}

void Hub::Close(const std::shared_ptr<Conn>& c) {
  {
    Set& s = setOf(*c);
    std::lock_guard lock(s.mu);
    takeLocked(s, c->id);
  }
  ::close(c->sock);
}

void Hub::BeginStop() {
  stopping_.store(true);
  for (auto& s : sets_) {
    std::vector<std::shared_ptr<Conn>> gone;
    {
      std::lock_guard lock(s->mu);
      for (auto it = s->conns.begin(); it != s->conns.end();) {
        Conn& c = *it->second;
        if (c.phase == Conn::Phase::kReading && !c.partial) {
          gone.push_back(std::move(it->second));
          it = s->conns.erase(it);
          closed(*s);
          continue;
        }
        if (c.phase == Conn::Phase::kDraining) ::shutdown(c.sock, SHUT_RDWR);
        ++it;
      }
    }
    for (auto& c : gone) ::close(c->sock);
    release(gone);
  }
  // Stopping is set above: either the last close saw it, or this sees none open.
  if (open_.load() == 0) allClosed_.request_stop();
}

bool Hub::WaitClosed(base::Clock::mono_point deadline) {
  if (open_.load() == 0) return true;
  clock_.SleepUntil(deadline, allClosed_.get_token());
  return open_.load() == 0;
}

void Hub::DropAll() {
  for (auto& s : sets_) {
    std::vector<std::shared_ptr<Conn>> cut;
    {
      std::lock_guard lock(s->mu);
      for (auto& [id, c] : s->conns) {
        ::shutdown(c->sock, SHUT_RDWR);
        cut.push_back(c);
      }
    }
    // Those waiting in the set hear of it as a hang-up, those on a thread
    // from their stop signal.
    release(cut);
  }
}

// A connection waiting in its set whose limit has come. One whose request
// has run out of time is handed to a thread to refuse it, as is one whose
// bytes have come but no thread has taken yet (they may make the request
// whole); one idle, drained or sending past its limit is closed.
void Hub::limitLocked(Set& s, const std::shared_ptr<Conn>& c, int64_t nowTicks,
                      std::vector<std::shared_ptr<Conn>>& gone) {
  switch (c->phase) {
    case Conn::Phase::kReading:
      if (c->partial || unreadBytes(c->sock)) {
        c->due.store(0);
        return handReadyLocked(s, c->id, Ready::kRead);
      }
      if (c->flushLeft > 0) {
        if (unsentBytes(c->sock) == 0) {
          // The reply has left: the idle limit starts.
          c->flushLeft = 0;
          c->due.store(nowTicks + ticks(limits_.idle));
          return;
        }
        if (sending(*c, nowTicks)) return;
      }
      break;
    case Conn::Phase::kWriting:
      if (sending(*c, nowTicks)) return;
      break;
    case Conn::Phase::kDraining:
      break;
    case Conn::Phase::kBusy:
    case Conn::Phase::kSuspended:
      return;
  }
  gone.push_back(takeLocked(s, c->id));
}

// A reply on its way: the client has taken some of it since the last look
// when the socket's send queue went down. True while the send limit has
// not passed since the last such progress (the next look is then set).
bool Hub::sending(Conn& c, int64_t nowTicks) {
  const size_t left = unsentBytes(c.sock);
  if (left < c.flushLeft) c.flushSince = nowTicks;
  c.flushLeft = left;
  const int64_t limit = c.flushSince + ticks(limits_.send);
  if (nowTicks >= limit) return false;
  c.due.store(std::min(limit, nowTicks + ticks(kFlushLook)));
  return true;
}

// The time limits, on the injected clock. Every connection is looked at
// once a time step (or at the next limit when it is sooner), so that
// serving a request never has to tell this thread.
void Hub::keepTime() {
  const auto step = std::min<std::chrono::milliseconds>(
      {kTimeStep, limits_.header, limits_.idle, limits_.linger, limits_.send});
  const auto stop = timerStop_.get_token();
  std::vector<std::shared_ptr<Conn>> due;
  std::vector<std::shared_ptr<Conn>> gone;
  size_t peak = 0;  // the most connections open since memory was last given back
  while (!stop.stop_requested()) {
    int64_t next = after(step);
    for (auto& s : sets_) {
      {
        std::lock_guard lock(s->mu);
        // Read under the lock: a connection opened after a step of the
        // clock back then either is not in the set yet or counts from a
        // reading no older than this one.
        const int64_t nowTicks = now();
        for (auto& [id, c] : s->conns) {
          const int64_t d = c->due.load();
          if (d == 0) continue;
          if (d > nowTicks) {
            next = std::min(next, d);
            continue;
          }
          due.push_back(c);
        }
        for (auto& c : due) {
          limitLocked(*s, c, nowTicks, gone);
          const int64_t d = c->due.load();
          if (d > nowTicks) next = std::min(next, d);
        }
        due.clear();
      }
      for (auto& c : gone) ::close(c->sock);
      release(gone);
    }
    // A burst of connections leaves its buffers' pages in the heaps of the
    // threads that served it; once most of it has gone they are given back.
    const size_t open = open_.load();
    peak = std::max(peak, open);
    if (peak >= kTrimAfter && open <= peak / 4) {
      ::malloc_trim(0);
      peak = open;
    }
    clock_.SleepUntil(base::Clock::mono_point(base::Clock::mono_point::duration(next)), stop);
  }
}

}  // namespace qo::http
