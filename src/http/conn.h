// The connections of one server: the buffered stream over a socket, the
// worker threads that run requests, and the hub that parks idle connections
// in one epoll set and keeps their time limits. Not part of the package's
// interface.
//
// A connection needs a thread only while a request is on it: between
// requests it waits in the hub's epoll set, so thousands of idle keep-alive
// connections cost a descriptor each, and accepting one never waits for a
// thread to start or end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/http.h"

namespace qo::http {

// A buffered stream over one connection, while a worker runs it. httplib
// reads request lines a byte at a time, and the buffer carries pipelined
// bytes from one request to the next; a connection is parked only when the
// buffer is empty, so that idle connections hold no buffer. Reads and writes
// block; the hub ends them by shutting the socket down.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(int sock) : sock_(sock) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  bool HasBuffered() const { return pos_ < len_; }
  // A read failed or met the end: the connection cannot go on.
  bool Failed() const { return failed_; }

  // From now on at most limit bytes are read until EndHead: a read past
  // them fails, and HeadOverflowed tells why. A request's line and headers
  // are read under it, so that a client sending header lines without end
  // is cut off with a bounded amount kept.
  void LimitHead(size_t limit) {
    headLeft_ = limit;
    headLimited_ = true;
    overflowed_ = false;
  }
  void EndHead() { headLimited_ = false; }
  bool HeadOverflowed() const { return overflowed_; }

 private:
  ssize_t readSome(char* ptr, size_t size);
  ssize_t recvSome(char* ptr, size_t size);

  int sock_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
  size_t headLeft_ = 0;
  bool headLimited_ = false;
  bool overflowed_ = false;
};

// Threads for requests: a request never waits for one that is held up (a
// long poll holds its thread for up to 900 s, a handler may be slow): a task
// that finds no idle thread gets a new one when the busy ones stay busy. A
// keeper thread of the pool's own starts them and joins
// those that ended (idle for a while beyond a small reserve), so neither
// happens on the thread that submits: the accept loop and the poller.
class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);
  // Runs what is queued, then ends and joins every thread.
  void Join();

 private:
  void keep();
  void work();

  std::mutex mu_;
  std::condition_variable cv_;        // tasks and the end
  std::condition_variable keeperCv_;  // threads wanted or ended
  struct Task {
    std::chrono::steady_clock::time_point since;
    std::function<void()> task;
  };
  std::deque<Task> queue_;
  struct Slot {
    bool busy = false;
    std::chrono::steady_clock::time_point since;  // of the task it runs
  };
  std::list<Slot> slots_;  // one per thread
  size_t idle_ = 0;        // threads that will look at the queue before they wait
  size_t count_ = 0;       // threads started and not ended
  std::vector<std::thread::id> endedIDs_;
  bool stop_ = false;
  // The keeper's alone.
  std::unordered_map<std::thread::id, std::thread> handles_;
  std::thread keeper_;
};

// One connection, shared by the hub and the worker that runs it.
struct Conn {
  Conn(uint64_t id, int sock) : id(id), sock(sock) {}
  // Parked: waiting in the epoll set; checking: the client has shut its
  // side, the closer tells whether a last request came before; busy: a
  // worker has it; draining: its unread bytes are being dropped.
  enum class Phase { kParked, kChecking, kBusy, kDraining };

  const uint64_t id;
  const int sock;
  std::stop_source stop;  // the request's stop signal: the connection was dropped
  // Guarded by the hub's lock.
  Phase phase = Phase::kParked;
  bool served = false;  // a request has begun on it
  bool inEpoll = false;
  bool watched = false;  // busy, and in the epoll set for its client going away
  bool hasDue = false;
  // The request's line and headers did not arrive in time: the read side was
  // shut, the reply side is left for the refusal.
  std::atomic<bool> headLate{false};
  std::multimap<base::Clock::time_point, uint64_t>::iterator due;
};

struct HubLimits {
  std::chrono::milliseconds header{kReadHeaderTimeout};
  std::chrono::milliseconds idle{kIdleTimeout};
  std::chrono::milliseconds linger{kLingerTime};
};

// The registry of open connections. One thread waits on the epoll set of the
// parked ones and hands each that has a request coming to run; one closes
// those that the client closed (thousands may close at once, and the poller
// must go on meanwhile); one keeps the time limits on the injected clock: the first request's line
// and headers are due a fixed time after the connection opened, a later one's after its first byte;
// a parked connection is closed after the idle limit; a connection that is being drained before its
// close, after the linger time. A request in progress (its body, its handler, its reply) has no
// limit at all.
class Hub {
 public:
  using Run = std::function<void(std::shared_ptr<Conn>)>;
  Hub(const base::Clock& clock, HubLimits limits, Run run);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A connection the listener accepted; it waits parked for its first request.
  void Open(int sock);

  // Called by the worker that runs c.
  void HeadersRead(Conn& c);  // the request's time limit is over
  void NextRequest(Conn& c);  // a pipelined request follows at once
  void Park(const std::shared_ptr<Conn>& c);
  // Sends the end of the reply and reads what the client still sends, so
  // that closing with unread bytes does not reset the connection before the
  // client has read the reply; within the linger time, and up to most
  // bytes (a client that floods is not read for the whole linger time).
  void Drain(const std::shared_ptr<Conn>& c, size_t most = SIZE_MAX);
  void Close(const std::shared_ptr<Conn>& c);
  // Watches a busy connection for its client going away (the poller then
  // requests its stop signal); false when it cannot be watched. Unwatch
  // ends it; a connection is unwatched before it is parked.
  bool Watch(Conn& c);
  void Unwatch(Conn& c);

  bool Stopping() const;
  // Closes the parked connections and admits no more; busy ones finish.
  void BeginStop();
  // Whether every connection has closed before the deadline.
  bool WaitClosed(std::chrono::steady_clock::time_point deadline);
  // Cuts every remaining connection and tells its handler to give up.
  void DropAll();
  // Ends the polling and the time keeping: no connection goes to a worker
  // any more. The registry stays usable for the workers still finishing.
  void StopThreads();

 private:
  void poll();
  void keepTime();
  void closeChecked();
  // Hands c to a worker with its next request due; under mu_.
  void startLocked(const std::shared_ptr<Conn>& c, base::Clock::time_point now,
                   std::vector<std::shared_ptr<Conn>>& ready);
  // Under mu_.
  void setDue(Conn& c, base::Clock::time_point t);
  // Puts c into the epoll set, or arms it again there, for one event.
  bool armLocked(Conn& c);
  // Puts c into the epoll set, or changes its events there.
  bool setEventsLocked(Conn& c, uint32_t events);
  void clearDue(Conn& c);
  std::shared_ptr<Conn> takeLocked(uint64_t id);
  void wakePoller();

  const base::Clock& clock_;
  const HubLimits limits_;
  const Run run_;

  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_;
  std::multimap<base::Clock::time_point, uint64_t> dues_;
  uint64_t nextID_ = 1;
  bool stopping_ = false;
  bool ending_ = false;
  std::stop_source timerWake_;
  base::Clock::time_point timerAt_{};

  std::condition_variable checkCv_;
  std::vector<std::shared_ptr<Conn>> toCheck_;

  int epoll_ = -1;
  int wakeFd_ = -1;
  std::jthread poller_;
  std::jthread timer_;
  std::jthread closer_;
};

}  // namespace qo::http
