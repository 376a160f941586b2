#include "http/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace qo::http {

namespace {

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

// Threads kept waiting beyond those that are busy, and how long a thread
// beyond them may stay idle before it ends.
constexpr size_t kSpareThreads = 8;
constexpr auto kRetireAfter = std::chrono::seconds(30);
// How long a task may wait for a busy thread before it gets a new one.
constexpr auto kSpawnAfter = std::chrono::milliseconds(5);

constexpr uint32_t kParkedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A busy connection that is watched: only its end counts, not the bytes of a
// pipelined request (EPOLLHUP and EPOLLERR come unasked).
constexpr uint32_t kWatchedEvents = EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

// ---------------------------------------------------------------- ConnStream

bool ConnStream::is_readable() const { return pos_ < len_ || waitFor(sock_, POLLIN); }
bool ConnStream::is_writable() const { return waitFor(sock_, POLLOUT); }

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (!headLimited_) return readSome(ptr, size);
  if (headLeft_ == 0) {
    overflowed_ = true;
    return -1;
  }
  const ssize_t n = readSome(ptr, std::min(size, headLeft_));
  if (n > 0) headLeft_ -= static_cast<size_t>(n);
  return n;
}

ssize_t ConnStream::readSome(char* ptr, size_t size) {
  if (pos_ == len_) {
    if (size >= sizeof buf_) return recvSome(ptr, size);
    const ssize_t n = recvSome(buf_, sizeof buf_);
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
  const size_t k = std::min(size, len_ - pos_);
  std::memcpy(ptr, buf_ + pos_, k);
  pos_ += k;
  return static_cast<ssize_t>(k);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  addressOf(sock_, true, ip, port);
}
void ConnStream::get_local_ip_and_port(std::string& ip, int& port) const {
  addressOf(sock_, false, ip, port);
}

ssize_t ConnStream::recvSome(char* ptr, size_t size) {
  ssize_t n;
  do {
    n = ::recv(sock_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) failed_ = true;
  return n;
}

// ---------------------------------------------------------------- Workers

Workers::Workers() {
  keeper_ = std::thread([this] { keep(); });
}

Workers::~Workers() { Join(); }

void Workers::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stop_) {
    lock.unlock();
    task();
    return;
  }
  queue_.push_back({std::chrono::steady_clock::now(), std::move(task)});
  // idle_ counts the threads that will look at the queue before they wait:
  // while it covers the queue, every task has a thread of its own.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
  } else {
    keeperCv_.notify_one();
  }
}

// Starts the threads that the queue needs and joins those that ended, so
// that neither ever happens on the thread that submits; threads are created
// outside the lock, which Submit takes. (Its threads inherit its priority:
// it keeps the normal one.)
void Workers::keep() {
  std::unique_lock lock(mu_);
  size_t want = kSpareThreads;
  for (;;) {
    idle_ += want;  // they look at the queue first thing
    count_ += want;
    lock.unlock();
    std::vector<std::thread> started;
    for (; want > 0; --want) {
      try {
        started.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        base::Logf("[server] 无法为请求创建线程: {}", e.what());
        break;
      }
    }
    lock.lock();
    idle_ -= want;  // those that could not be created
    count_ -= want;
    want = 0;
    for (auto& t : started) {
      const auto id = t.get_id();
      handles_.emplace(id, std::move(t));
    }
    if (count_ == 0 && !queue_.empty() && !stop_) {
      // No thread at all: the task runs here rather than never.
      auto task = std::move(queue_.front().task);
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    std::vector<std::thread> ended;
    for (const auto& id : endedIDs_) {
      auto it = handles_.find(id);
      ended.push_back(std::move(it->second));
      handles_.erase(it);
    }
    endedIDs_.clear();
    lock.unlock();
    for (auto& t : ended) t.join();
    lock.lock();
    if (stop_ && count_ == 0 && endedIDs_.empty()) return;
    keeperCv_.wait(lock, [&] {
      return !endedIDs_.empty() || (!stop_ && queue_.size() > idle_) || (stop_ && count_ == 0);
    });
    // A burst of short requests is served by the threads there are, as
    // they free up; only a task that has waited kSpawnAfter while threads
    // are held up (by long polls, slow handlers: busy on one task for that
    // long) gets a thread of its own, one for each thread held up.
    while (!stop_ && queue_.size() > idle_ && endedIDs_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = queue_[idle_].since + kSpawnAfter;
      if (now >= due) {
        size_t held = 0;
        for (const Slot& s : slots_) held += s.busy && now - s.since >= kSpawnAfter ? 1 : 0;
        want = std::min(queue_.size() - idle_, held);
        if (want > 0) break;
      }
      keeperCv_.wait_until(lock, std::max(due, now + kSpawnAfter));
    }
  }
}

void Workers::work() {
  std::unique_lock lock(mu_);
  auto slot = slots_.emplace(slots_.end());
  for (;;) {
    // Counted in idle_ here.
    bool retire = false;
    while (queue_.empty() && !stop_ && !retire) {
      retire = !cv_.wait_for(lock, kRetireAfter, [&] { return !queue_.empty() || stop_; }) &&
               count_ > kSpareThreads;
    }
    --idle_;
    if (queue_.empty()) break;
    auto task = std::move(queue_.front().task);
    queue_.pop_front();
    slot->busy = true;
    slot->since = std::chrono::steady_clock::now();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    slot->busy = false;
    ++idle_;
  }
  slots_.erase(slot);
  --count_;
  endedIDs_.push_back(std::this_thread::get_id());
  keeperCv_.notify_one();
}

void Workers::Join() {
  {
    std::lock_guard lock(mu_);
    if (!keeper_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  keeperCv_.notify_all();
  keeper_.join();
}

// ---------------------------------------------------------------- Hub

Hub::Hub(const base::Clock& clock, HubLimits limits, Run run)
    : clock_(clock), limits_(limits), run_(std::move(run)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ >= 0 && wakeFd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }
  poller_ = std::jthread([this] { poll(); });
  timer_ = std::jthread([this] { keepTime(); });
  closer_ = std::jthread([this] { closeChecked(); });
}

Hub::~Hub() {
  StopThreads();
  for (auto& [id, c] : conns_) ::close(c->sock);
  conns_.clear();
  if (epoll_ >= 0) ::close(epoll_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Hub::StopThreads() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    timerWake_.request_stop();
  }
  wakePoller();
  checkCv_.notify_all();
  if (poller_.joinable()) poller_.join();
  if (timer_.joinable()) timer_.join();
  if (closer_.joinable()) closer_.join();
}

void Hub::wakePoller() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void Hub::setDue(Conn& c, base::Clock::time_point t) {
  clearDue(c);
  c.due = dues_.emplace(t, c.id);
  c.hasDue = true;
  if (t < timerAt_) timerWake_.request_stop();
}

void Hub::clearDue(Conn& c) {
  if (!c.hasDue) return;
  dues_.erase(c.due);
  c.hasDue = false;
}

std::shared_ptr<Conn> Hub::takeLocked(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return nullptr;
  auto c = std::move(it->second);
  conns_.erase(it);
  clearDue(*c);
  closedCv_.notify_all();
  return c;
}

void Hub::Open(int sock) {
  std::unique_lock lock(mu_);
  if (stopping_ || epoll_ < 0) {
    lock.unlock();
    ::close(sock);
    return;
  }
  auto c = std::make_shared<Conn>(nextID_++, sock);
  setDue(*c, clock_.Now() + limits_.header);
  conns_.emplace(c->id, c);
  // The request usually follows the connection at once: it goes to a worker
  // without a turn through the poller, and the connection joins the epoll
  // set when it is parked (an event of the set would come too late, for a
  // connection that may be parked again by then).
  char b;
  if (::recv(sock, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    std::vector<std::shared_ptr<Conn>> ready;
    startLocked(c, clock_.Now(), ready);
    lock.unlock();
    run_(std::move(c));
    return;
  }
  if (!armLocked(*c)) {
    takeLocked(c->id);
    lock.unlock();
    ::close(sock);
  }
}

bool Hub::armLocked(Conn& c) { return setEventsLocked(c, kParkedEvents); }

bool Hub::setEventsLocked(Conn& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  const bool ok = ::epoll_ctl(epoll_, c.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock, &ev) == 0;
  c.inEpoll = c.inEpoll || ok;
  return ok;
}

bool Hub::Watch(Conn& c) {
  std::lock_guard lock(mu_);
  if (ending_ || c.phase != Conn::Phase::kBusy || conns_.count(c.id) == 0) return false;
  c.watched = setEventsLocked(c, kWatchedEvents);
  return c.watched;
}

void Hub::Unwatch(Conn& c) {
  std::lock_guard lock(mu_);
  if (!c.watched) return;
  c.watched = false;
  // Left in the set until it is parked again. Hang-ups and errors are
  // reported whatever the mask says, and level-triggered: one-shot, so that a
  // client resetting before the park is reported once, not spun on.
  setEventsLocked(c, EPOLLONESHOT);
}

void Hub::startLocked(const std::shared_ptr<Conn>& c, base::Clock::time_point now,
                      std::vector<std::shared_ptr<Conn>>& ready) {
  c->phase = Conn::Phase::kBusy;
  // The first request's headers stay due from the connection's opening.
  if (c->served) setDue(*c, now + limits_.header);
  c->served = true;
  ready.push_back(c);
}

void Hub::HeadersRead(Conn& c) {
  std::lock_guard lock(mu_);
  clearDue(c);
}

void Hub::NextRequest(Conn& c) {
  std::lock_guard lock(mu_);
  setDue(c, clock_.Now() + limits_.header);
}

void Hub::Park(const std::shared_ptr<Conn>& c) {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    c->phase = Conn::Phase::kParked;
    setDue(*c, clock_.Now() + limits_.idle);
    if (armLocked(*c)) return;
  }
  takeLocked(c->id);
  lock.unlock();
  ::close(c->sock);
}

void Hub::Drain(const std::shared_ptr<Conn>& c, size_t most) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || conns_.count(c->id) == 0) return;
    c->phase = Conn::Phase::kDraining;
    setDue(*c, clock_.Now() + limits_.linger);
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
    std::lock_guard lock(mu_);
    takeLocked(c->id);
  }
  ::close(c->sock);
}

bool Hub::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Hub::BeginStop() {
  std::vector<int> toClose;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = *it->second;
      if (c.phase == Conn::Phase::kParked) {
        clearDue(c);
        toClose.push_back(c.sock);
        it = conns_.erase(it);
        continue;
      }
      if (c.phase == Conn::Phase::kDraining) ::shutdown(c.sock, SHUT_RDWR);
      ++it;
    }
    closedCv_.notify_all();
  }
  for (int fd : toClose) ::close(fd);
}

bool Hub::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return closedCv_.wait_until(lock, deadline, [&] { return conns_.empty(); });
}

void Hub::DropAll() {
  std::lock_guard lock(mu_);
  for (auto& [id, c] : conns_) {
    ::shutdown(c->sock, SHUT_RDWR);
    c->stop.request_stop();
  }
}

// The parked connections: one whose next request has begun to arrive goes to
// a worker; one that the client closed is closed here, off every worker.
void Hub::poll() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  std::vector<std::shared_ptr<Conn>> ready;
  std::vector<std::shared_ptr<Conn>> gone;  // watched ones whose client went away
  bool checked = false;
  for (;;) {
    int n;
    do {
      n = ::epoll_wait(epoll_, events, kBatch, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;
    {
      std::lock_guard lock(mu_);
      if (ending_) return;
      const auto now = clock_.Now();
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t v;
          [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
          continue;
        }
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        if (it->second->phase == Conn::Phase::kBusy && it->second->watched) {
          it->second->watched = false;
          gone.push_back(it->second);
          continue;
        }
        if (it->second->phase != Conn::Phase::kParked) continue;
        const uint32_t ev = events[i].events;
        if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0 && !stopping_) {
          startLocked(it->second, now, ready);
        } else {
          it->second->phase = Conn::Phase::kChecking;
          toCheck_.push_back(it->second);
          checked = true;
        }
      }
    }
    if (checked) checkCv_.notify_one();
    checked = false;
    // Outside the lock: the stop callbacks are the handlers' own.
    for (auto& c : gone) c->stop.request_stop();
    gone.clear();
    for (auto& c : ready) run_(std::move(c));
    ready.clear();
  }
}

// Connections whose client shut its side: one that sent a last request
// before it goes to a worker, the others are closed.
void Hub::closeChecked() {
  // Closing thousands of sockets at once gives way to the requests.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  std::vector<std::shared_ptr<Conn>> batch;
  std::vector<std::shared_ptr<Conn>> ready;
  std::vector<int> toClose;
  std::unique_lock lock(mu_);
  for (;;) {
    checkCv_.wait(lock, [&] { return !toCheck_.empty() || ending_; });
    if (ending_) return;
    // A few at a time, so that the lock is never held for long.
    constexpr size_t kAtOnce = 128;
    const size_t take = std::min(kAtOnce, toCheck_.size());
    batch.assign(std::make_move_iterator(toCheck_.end() - static_cast<ptrdiff_t>(take)),
                 std::make_move_iterator(toCheck_.end()));
    toCheck_.resize(toCheck_.size() - take);
    lock.unlock();
    std::vector<bool> hasData;
    for (auto& c : batch) {
      char b;
      hasData.push_back(::recv(c->sock, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0);
    }
    lock.lock();
    const auto now = clock_.Now();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (hasData[i] && !stopping_) {
        startLocked(batch[i], now, ready);
      } else if (takeLocked(batch[i]->id)) {
        toClose.push_back(batch[i]->sock);
      }
    }
    batch.clear();
    lock.unlock();
    for (int fd : toClose) ::close(fd);
    toClose.clear();
    for (auto& c : ready) run_(std::move(c));
    ready.clear();
    lock.lock();
  }
}

// The time limits, on the injected clock: a parked connection past its limit
// is closed; one that a worker has is shut down, which ends the worker's read.
void Hub::keepTime() {
  std::unique_lock lock(mu_);
  std::vector<int> toClose;
  while (!ending_) {
    const auto now = clock_.Now();
    while (!dues_.empty() && dues_.begin()->first <= now) {
      const uint64_t id = dues_.begin()->second;
      auto it = conns_.find(id);
      if (it == conns_.end()) {
        dues_.erase(dues_.begin());
        continue;
      }
      Conn& c = *it->second;
      clearDue(c);
      if (c.phase == Conn::Phase::kChecking) continue;  // the closer has it
      if (c.phase == Conn::Phase::kParked) {
        toClose.push_back(c.sock);
        takeLocked(id);
      } else if (c.phase == Conn::Phase::kBusy) {
        // Headers overdue: the worker's read ends, and its refusal can still
        // be written.
        c.headLate = true;
        ::shutdown(c.sock, SHUT_RD);
      } else {
        ::shutdown(c.sock, SHUT_RDWR);
      }
    }
    timerWake_ = std::stop_source();
    const auto wake = timerWake_.get_token();
    timerAt_ = dues_.empty() ? now + std::chrono::hours(1) : dues_.begin()->first;
    const auto at = timerAt_;
    lock.unlock();
    for (int fd : toClose) ::close(fd);
    toClose.clear();
    clock_.SleepUntil(at, wake);
    lock.lock();
  }
}

}  // namespace qo::http
