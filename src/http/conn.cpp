#include "http/conn.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace qo::http {

namespace {

// Loop threads kept beyond those held up by one request, and how long a
// thread beyond them may wait on the set before it ends.
constexpr size_t kSpareThreads = 8;
constexpr int kRetireAfterMs = 30'000;
// How long a thread must have been busy on one request to count as held up.
constexpr auto kHeldAfter = std::chrono::milliseconds(5);
// The longest the time keeper sleeps: its limits are kept to this much.
constexpr auto kTimeStep = std::chrono::seconds(1);

constexpr uint32_t kParkedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A busy connection that is watched: only its end counts, not the bytes of a
// pipelined request (EPOLLHUP and EPOLLERR come unasked).
constexpr uint32_t kWatchedEvents = EPOLLRDHUP | EPOLLONESHOT;
constexpr size_t kInitialBuffer = 16 << 10;

int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// ---------------------------------------------------------------- ConnStream

HeadRead ConnStream::ReadHead(size_t limit, std::string_view& head) {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  constexpr size_t kNone = std::string_view::npos;
  size_t scanned = 0;
  size_t lineEnd = kNone;  // just past the request line's line feed
  for (;;) {
    const std::string_view got(buf_.data(), std::min(len_, limit));
    if (lineEnd == kNone) {
      const size_t nl = got.find('\n', scanned);
      if (nl == kNone) {
        scanned = got.size();
      } else {
        lineEnd = nl + 1;
        if (nl == 0 || got[nl - 1] != '\r') {
          head = got.substr(0, lineEnd);
          pos_ = lineEnd;
          return HeadRead::kOk;
        }
        scanned = nl;
      }
    }
    if (lineEnd != kNone) {
      // The empty line: a line feed, then CR LF.
      const size_t end = got.find("\n\r\n", scanned);
      if (end != kNone) {
        head = got.substr(0, end + 3);
        pos_ = end + 3;
        return HeadRead::kOk;
      }
      scanned = std::max(scanned, got.size() >= 2 ? got.size() - 2 : 0);
    }
    if (len_ >= limit) {
      head = got;
      pos_ = len_;
      return HeadRead::kOverflow;
    }
    if (len_ == buf_.size()) {
      buf_.resize(
          std::min(std::max(limit, kInitialBuffer), std::max(buf_.size() * 2, kInitialBuffer)));
    }
    const ssize_t n = recvSome(buf_.data() + len_, std::min(buf_.size(), limit) - len_);
    if (n <= 0) {
      head = std::string_view(buf_.data(), len_);
      const bool none = len_ == 0;
      pos_ = len_;
      return none ? HeadRead::kNone : HeadRead::kCut;
    }
    len_ += static_cast<size_t>(n);
  }
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (pos_ == len_) {
    pos_ = len_ = 0;
    if (size >= 4096) return recvSome(ptr, size);
    if (buf_.size() < kInitialBuffer) buf_.resize(kInitialBuffer);
    const ssize_t n = recvSome(buf_.data(), buf_.size());
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
  }
  const size_t k = std::min(size, len_ - pos_);
  std::memcpy(ptr, buf_.data() + pos_, k);
  pos_ += k;
  return static_cast<ssize_t>(k);
}

bool ConnStream::WriteAll(iovec* iov, int n) {
  while (n > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    const ssize_t k = ::sendmsg(sock_, &msg, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(k);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

ssize_t ConnStream::recvSome(char* ptr, size_t size) {
  ssize_t n;
  do {
    n = ::recv(sock_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) failed_ = true;
  return n;
}

// ---------------------------------------------------------------- Hub

namespace {

bool unreadBytes(int sock) {
  int n = 0;
  return ::ioctl(sock, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

Hub::Hub(const base::Clock& clock, HubLimits limits, Run run)
    : clock_(clock), limits_(limits), run_(std::move(run)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && wakeFd_ >= 0) {
    // Level-triggered and never read: once written, it wakes every loop
    // thread, each to see that the hub is ending.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }
  {
    std::lock_guard lock(keepMu_);
    for (size_t i = 0; i < kSpareThreads; ++i) startThreadLocked();
  }
  keeper_ = std::thread([this] { keep(); });
  timer_ = std::jthread([this] { keepTime(); });
}

Hub::~Hub() {
  StopThreads();
  for (Shard& s : shards_) {
    for (auto& [id, c] : s.conns) ::close(c->sock);
    s.conns.clear();
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Hub::startThreadLocked() {
  Slot& slot = slots_.emplace_back();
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
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  { std::lock_guard lock(keepMu_); }
  keepCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (keeper_.joinable()) keeper_.join();
}

// Waits on the set, and runs what it is woken for, on this thread.
void Hub::loop(Slot* slot) {
  epoll_event ev{};
  for (;;) {
    waiting_.fetch_add(1);
    int n;
    do {
      n = ::epoll_wait(epoll_, &ev, 1, kRetireAfterMs);
    } while (n < 0 && errno == EINTR);
    const int left = waiting_.fetch_sub(1) - 1;
    if (ending_.load() || n < 0) break;
    if (n == 0) {
      std::lock_guard lock(keepMu_);
      size_t held = 0;
      const int64_t since = steadyTicks() - std::chrono::steady_clock::duration(kHeldAfter).count();
      for (const Slot& s : slots_) {
        const int64_t b = s.busySince.load(std::memory_order_relaxed);
        held += b != 0 && b <= since ? 1 : 0;
      }
      if (running_ > kSpareThreads + held) break;
      continue;
    }
    if (ev.data.u64 == 0) continue;
    slot->busySince.store(steadyTicks(), std::memory_order_relaxed);
    // The last thread on the set: the keeper looks whether the busy ones are
    // held up, and starts more if so.
    if (left == 0 && keeperAsleep_.exchange(false)) {
      { std::lock_guard lock(keepMu_); }
      keepCv_.notify_one();
    }
    event(ev.data.u64);
    slot->busySince.store(0, std::memory_order_relaxed);
  }
  std::lock_guard lock(keepMu_);
  slot->ended = true;
  --running_;
  keepCv_.notify_one();
}

void Hub::event(uint64_t id) {
  Shard& s = shardOf(id);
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

// Starts loop threads while all of them are held up by requests, so that
// some thread always waits on the set; joins those that ended. It sleeps
// while threads are waiting; the last thread to leave the set wakes it.
void Hub::keep() {
  std::unique_lock lock(keepMu_);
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
    keeperAsleep_ = true;
    if (waiting_.load() > 0) {
      keepCv_.wait(lock, [&] {
        return !keeperAsleep_.load() || ending_.load() ||
               std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ended; });
      });
      keeperAsleep_ = false;
      continue;
    }
    keeperAsleep_ = false;
    size_t held = 0;
    const int64_t since = steadyTicks() - std::chrono::steady_clock::duration(kHeldAfter).count();
    for (const Slot& s : slots_) {
      const int64_t b = s.busySince.load(std::memory_order_relaxed);
      held += b != 0 && b <= since ? 1 : 0;
    }
    for (size_t want = kSpareThreads + held; running_ < want;) {
      if (!startThreadLocked()) break;
    }
    keepCv_.wait_for(lock, kHeldAfter);
  }
}

std::shared_ptr<Conn> Hub::takeLocked(Shard& s, uint64_t id) {
  auto it = s.conns.find(id);
  if (it == s.conns.end()) return nullptr;
  auto c = std::move(it->second);
  s.conns.erase(it);
  closed();
  return c;
}

void Hub::closed() {
  if (open_.fetch_sub(1) == 1 && Stopping()) {
    std::lock_guard lock(closedMu_);
    closedCv_.notify_all();
  }
}

bool Hub::arm(Conn& c, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  return ::epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.sock, &ev) == 0;
}

void Hub::Open(int sock) {
  if (Stopping() || epoll_ < 0) {
    ::close(sock);
    return;
  }
  auto c = std::make_shared<Conn>(nextID_.fetch_add(1), sock);
  c->due.store(after(limits_.header));
  Shard& s = shardOf(c->id);
  std::lock_guard lock(s.mu);
  s.conns.emplace(c->id, c);
  open_.fetch_add(1);
  if (!arm(*c, kParkedEvents, true)) {
    takeLocked(s, c->id);
    ::close(sock);
  }
}

bool Hub::Watch(Conn& c) {
  Shard& s = shardOf(c.id);
  std::lock_guard lock(s.mu);
  if (ending_.load() || c.phase != Conn::Phase::kBusy || s.conns.count(c.id) == 0) return false;
  c.watched = arm(c, kWatchedEvents);
  return c.watched;
}

void Hub::Unwatch(Conn& c) {
  Shard& s = shardOf(c.id);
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
  Shard& s = shardOf(c->id);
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
    Shard& s = shardOf(c->id);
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
    Shard& s = shardOf(c->id);
    std::lock_guard lock(s.mu);
    takeLocked(s, c->id);
  }
  ::close(c->sock);
}

void Hub::BeginStop() {
  stopping_.store(true);
  for (Shard& s : shards_) {
    std::vector<int> toClose;
    {
      std::lock_guard lock(s.mu);
      for (auto it = s.conns.begin(); it != s.conns.end();) {
        Conn& c = *it->second;
        if (c.phase == Conn::Phase::kParked) {
          toClose.push_back(c.sock);
          it = s.conns.erase(it);
          closed();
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
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto& [id, c] : s.conns) {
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
    for (Shard& s : shards_) {
      {
        std::lock_guard lock(s.mu);
        // Read under the lock: a connection opened after a step of the
        // clock back then either is not in the shard yet or counts from a
        // reading no older than this one.
        const int64_t nowTicks = clock_.Monotonic().time_since_epoch().count();
        for (auto it = s.conns.begin(); it != s.conns.end();) {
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
            it = s.conns.erase(it);
            closed();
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
