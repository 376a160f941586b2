// The hub's registry of connections: their phases from opening to closing,
// the events their sets report, the graceful stop and the time limits.
#include "http/conn.h"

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

constexpr uint32_t kParkedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A busy connection that is watched: only its end counts, not the bytes of a
// pipelined request (EPOLLHUP and EPOLLERR come unasked).
constexpr uint32_t kWatchedEvents = EPOLLRDHUP | EPOLLONESHOT;

bool unreadBytes(int sock) {
  int n = 0;
  return ::ioctl(sock, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

Hub::Hub(const base::Clock& clock, HubLimits limits, Run run)
    : clock_(clock), limits_(limits), run_(std::move(run)) {
  startThreads();
  timer_ = std::jthread([this] { keepTime(); });
}

Hub::~Hub() {
  StopThreads();
  for (auto& s : sets_) {
    for (auto& [id, c] : s->conns) ::close(c->sock);
    s->conns.clear();
    ::close(s->epoll);
    ::close(s->wakeFd);
  }
}

void Hub::event(Set& s, uint64_t id) {
  std::shared_ptr<Conn> c;
  bool gone = false;
  {
    std::lock_guard lock(s.mu);
    auto it = s.conns.find(id);
    if (it == s.conns.end()) return;
    Conn& conn = *it->second;
    if (conn.phase == Conn::Phase::kBusy && conn.watched) {
      conn.watched = false;
      gone = true;
    } else if (conn.phase != Conn::Phase::kParked) {
      return;
    } else if (Stopping()) {
      c = takeLocked(s, id);
      ::close(c->sock);
      return;
    } else {
      // A request, or a client that shut its side or reset: the read finds
      // out which.
      conn.phase = Conn::Phase::kBusy;
      // The first request's headers stay due from the connection's opening.
      if (conn.served) conn.due.store(after(limits_.header));
      conn.served = true;
    }
    c = it->second;
  }
  // Outside the lock: the stop callbacks are the handlers' own.
  if (gone) {
    c->stop.request_stop();
    return;
  }
  run_(c);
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
  if (open_.fetch_sub(1) == 1 && Stopping()) {
    std::lock_guard lock(closedMu_);
    closedCv_.notify_all();
  }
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
  c->due.store(after(limits_.header));
  Set& s = setOf(*c);
  std::lock_guard lock(s.mu);
  s.conns.emplace(c->id, c);
  s.open.fetch_add(1, std::memory_order_relaxed);
  open_.fetch_add(1);
  if (!arm(*c, kParkedEvents, true)) {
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
  // level-triggered: one-shot, so that a client resetting before the park
  // is reported once, not spun on.
  arm(c, EPOLLONESHOT);
}

void Hub::HeadersRead(Conn& c) { c.due.store(0); }

void Hub::NextRequest(Conn& c) { c.due.store(after(limits_.header)); }

void Hub::Park(const std::shared_ptr<Conn>& c) {
  Set& s = setOf(*c);
  std::unique_lock lock(s.mu);
  if (!Stopping()) {
    c->due.store(after(limits_.idle));
    c->phase = Conn::Phase::kParked;
    if (arm(*c, kParkedEvents)) return;
  }
  takeLocked(s, c->id);
  lock.unlock();
  ::close(c->sock);
}

void Hub::Drain(const std::shared_ptr<Conn>& c, size_t most) {
  {
    Set& s = setOf(*c);
    std::lock_guard lock(s.mu);
    if (Stopping() || s.conns.count(c->id) == 0) return;
    c->phase = Conn::Phase::kDraining;
    c->due.store(after(limits_.linger));
  }
  ::shutdown(c->sock, SHUT_WR);
  char buf[16384];
  ssize_t n;
  size_t dropped = 0;
  do {
    n = ::recv(c->sock, buf, sizeof buf, 0);
    if (n > 0) dropped += static_cast<size_t>(n);
  } while ((n > 0 && dropped < most) || (n < 0 && errno == EINTR));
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
    std::vector<int> toClose;
    {
      std::lock_guard lock(s->mu);
      for (auto it = s->conns.begin(); it != s->conns.end();) {
        Conn& c = *it->second;
        if (c.phase == Conn::Phase::kParked) {
          toClose.push_back(c.sock);
          it = s->conns.erase(it);
          closed(*s);
          continue;
        }
        if (c.phase == Conn::Phase::kDraining) ::shutdown(c.sock, SHUT_RDWR);
        ++it;
      }
    }
    for (int fd : toClose) ::close(fd);
  }
  std::lock_guard lock(closedMu_);
  closedCv_.notify_all();
}

bool Hub::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(closedMu_);
  return closedCv_.wait_until(lock, deadline, [&] { return open_.load() == 0; });
}

void Hub::DropAll() {
  for (auto& s : sets_) {
    std::lock_guard lock(s->mu);
    for (auto& [id, c] : s->conns) {
      ::shutdown(c->sock, SHUT_RDWR);
      c->stop.request_stop();
    }
  }
}

// The time limits, on the injected clock: a parked connection past its limit
// is closed; one that a thread has is shut down, which ends the thread's read.
// Every connection is looked at once a time step (or at the next limit when
// it is sooner), so that serving a request never has to tell this thread.
void Hub::keepTime() {
  const auto step = std::min<std::chrono::milliseconds>(
      {kTimeStep, limits_.header, limits_.idle, limits_.linger});
  const auto stop = timerStop_.get_token();
  std::vector<int> toClose;
  while (!stop.stop_requested()) {
    const auto nowTime = clock_.Monotonic();
    int64_t next = (nowTime + std::chrono::duration_cast<base::Clock::mono_point::duration>(step))
                       .time_since_epoch()
                       .count();
    for (auto& s : sets_) {
      {
        std::lock_guard lock(s->mu);
        // Read under the lock: a connection opened after a step of the
        // clock back then either is not in the set yet or counts from a
        // reading no older than this one.
        const int64_t nowTicks = clock_.Monotonic().time_since_epoch().count();
        for (auto it = s->conns.begin(); it != s->conns.end();) {
          Conn& c = *it->second;
          int64_t due = c.due.load();
          if (due == 0 || due > nowTicks) {
            if (due != 0) next = std::min(next, due);
            ++it;
            continue;
          }
          if (c.phase == Conn::Phase::kParked && !c.served && unreadBytes(c.sock) &&
              c.due.compare_exchange_strong(due, 0)) {
            // A first request arrived but no thread has taken it yet: its
            // headers are late all the same, and the refusal says so once a
            // thread reads what came.
            c.headLate = true;
            ::shutdown(c.sock, SHUT_RD);
            ++it;
            continue;
          }
          if (c.phase == Conn::Phase::kParked) {
            toClose.push_back(c.sock);
            it = s->conns.erase(it);
            closed(*s);
            continue;
          }
          if (c.due.compare_exchange_strong(due, 0)) {
            if (c.phase == Conn::Phase::kBusy) {
              // Headers overdue: the thread's read ends, and its refusal can
              // still be written.
              c.headLate = true;
              ::shutdown(c.sock, SHUT_RD);
            } else {
              ::shutdown(c.sock, SHUT_RDWR);
            }
          }
          ++it;
        }
      }
      for (int fd : toClose) ::close(fd);
      toClose.clear();
    }
    clock_.SleepUntil(base::Clock::mono_point(base::Clock::mono_point::duration(next)), stop);
  }
}

}  // namespace qo::http
