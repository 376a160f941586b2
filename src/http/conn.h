// The connections of one server: the buffered stream over a socket and the
// hub that keeps every open connection in one of its epoll sets, runs its
// requests and keeps its time limits. Not part of the package's interface.
//
// A connection needs a thread only while a request is on it: between
// requests it waits in its epoll set, so thousands of idle keep-alive
// connections cost a descriptor each. Each set has loop threads of its own
// that wait on it alone, and the one that is woken for a connection reads
// its request, runs the handler and writes the reply: a request passes
// through no queue and wakes no other thread, and threads of different sets
// share no lock on the way.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http.h"

namespace qo::http {

// How reading a request's line and headers ended.
enum class HeadRead {
  kOk,        // the head is whole
  kNone,      // the connection ended before a byte of it
  kCut,       // it ended (or the read side was shut) partway
  kOverflow,  // the limit passed before the head's end
};

// A buffered stream over one connection while a thread runs it. The buffer
// (the thread's own, reused from connection to connection) carries
// pipelined bytes from one request to the next; a connection is parked only
// when nothing is left in it, so idle connections hold no buffer. Reads and
// writes block; the hub ends them by shutting the socket down.
class ConnStream {
 public:
  ConnStream(int sock, std::string& buf) : sock_(sock), buf_(buf) {}

  // Reads a request's line and headers, taking no more than limit bytes for
  // them: head is the request line up to its line feed when that line does
  // not end in CR LF (it cannot be a request), else everything up to the
  // empty line that ends the headers, that line included. On kCut and
  // kOverflow, head is what did arrive.
  HeadRead ReadHead(size_t limit, std::string_view& head);

  ssize_t read(char* ptr, size_t size);
  // Writes all of the pieces; false when the connection failed.
  bool WriteAll(iovec* iov, int n);
  bool WriteAll(std::string_view s) {
    iovec v{const_cast<char*>(s.data()), s.size()};
    return WriteAll(&v, 1);
  }

  bool HasBuffered() const { return pos_ < len_; }
  // A read failed or met the end: the connection cannot go on.
  bool Failed() const { return failed_; }

 private:
  ssize_t recvSome(char* ptr, size_t size);

  int sock_;
  std::string& buf_;  // its size is the room; [pos_, len_) is unread
  size_t pos_ = 0;
  size_t len_ = 0;
  bool failed_ = false;
};

// One connection, shared by the hub and the thread that runs it.
struct Conn {
  Conn(uint64_t id, int sock, size_t set) : id(id), sock(sock), set(set) {}
  // Parked: waiting in its epoll set; busy: a thread has it; draining: its
  // unread bytes are being dropped before it closes.
  enum class Phase { kParked, kBusy, kDraining };

  const uint64_t id;
  const int sock;
  const size_t set;       // the hub's set it waits in, for its whole life
  std::stop_source stop;  // the request's stop signal: the connection was dropped
  // Guarded by the lock of its set.
  Phase phase = Phase::kParked;
  bool served = false;   // a request has begun on it
  bool watched = false;  // busy, and armed in the epoll set for its client going away
  // When its current limit runs out, as the clock's ticks; 0: no limit.
  std::atomic<int64_t> due{0};
  // The request's line and headers did not arrive in time: the read side was
  // shut, the reply side is left for the refusal.
  std::atomic<bool> headLate{false};
};

struct HubLimits {
  std::chrono::milliseconds header{kReadHeaderTimeout};
  std::chrono::milliseconds idle{kIdleTimeout};
  std::chrono::milliseconds linger{kLingerTime};
};

// The registry of open connections and the threads that serve them. The
// connections are spread over several epoll sets (one a core, up to a
// bound; a new one goes to the set with the fewest), each with its own
// lock, wake descriptor and loop threads, so that the threads of one set
// contend with no other set's. A set keeps one
// thread that is not held up by a request: the one woken for a connection
// runs its requests (Run) until it is parked again, drained or closed, and
// between requests takes the set's next event without sleeping when one is
// there. A request never waits behind a thread held up (a long poll holds
// one for up to 900 s): when a set's last free thread is held, another one
// comes to wait on that set, at once when the handler says so with a
// ClientWatch, within a moment (kHeldAfter) when it is only slow. Threads
// that a set no longer needs wait in a reserve, from which the next held-up
// set takes one, and end after a while unused. The time limits run on the
// injected clock, kept by a thread of their own: the first request's line
// and headers are due a fixed time after the connection opened, a later
// one's after its first byte; a parked connection is closed after the idle
// limit; one being drained, after the linger time. A request in progress
// (its body, its handler, its reply) has no limit at all.
class Hub {
 public:
  using Run = std::function<void(const std::shared_ptr<Conn>&)>;
  Hub(const base::Clock& clock, HubLimits limits, Run run);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A connection the listener accepted; it waits parked for its first request.
  void Open(int sock);

  // Called by the thread that runs c.
  void HeadersRead(Conn& c);  // the request's time limit is over
  void NextRequest(Conn& c);  // a pipelined request follows at once
  void Park(const std::shared_ptr<Conn>& c);
  // Sends the end of the reply and reads what the client still sends, so
  // that closing with unread bytes does not reset the connection before the
  // client has read the reply; within the linger time, and up to most
  // bytes (a client that floods is not read for the whole linger time).
  void Drain(const std::shared_ptr<Conn>& c, size_t most = SIZE_MAX);
  void Close(const std::shared_ptr<Conn>& c);
  // Watches a busy connection for its client going away (its stop signal is
  // then requested); false when it cannot be watched. Unwatch ends it; a
  // connection is unwatched before it is parked. Watching also tells that
  // the request will hold its thread: its set gets another one at once.
  bool Watch(Conn& c);
  void Unwatch(Conn& c);

  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Closes the parked connections and admits no more; busy ones finish.
  void BeginStop();
  // Whether every connection has closed before the deadline.
  bool WaitClosed(std::chrono::steady_clock::time_point deadline);
  // Cuts every remaining connection and tells its handler to give up.
  void DropAll();
  // Ends the time keeping and the loop threads, once the requests they run
  // have ended; no connection is run any more.
  void StopThreads();

 private:
  // One epoll set, the part of the registry whose connections wait in it,
  // and the count of its threads that are free. On a line of its own: its
  // threads write it on every request.
  struct alignas(64) Set {
    int epoll = -1;
    int wakeFd = -1;
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // under mu
    std::atomic<size_t> open{0};  // conns.size(), for the listener to read without the lock
    // Its threads not held up by a request: waiting on it, or on a request
    // that has not yet run long. Whoever takes it to 0 sees that it gets a
    // thread again (supplyLocked).
    std::atomic<int> free{0};
  };
  // A loop thread. On a line of its own: the thread writes busy on every
  // request, the keeper reads it.
  struct alignas(64) Slot {
    Slot(Hub* hub, Set* set) : hub(hub), set(set) {}
    Hub* const hub;
    // 0: on no request; kHeld: held up by one, and counted out of its set's
    // free threads; else the steady ticks at which its request began.
    std::atomic<int64_t> busy{0};
    // The set it serves; none while in the reserve. Changed only under
    // keepMu_, and only while the thread is not on a set.
    Set* set;
    bool ended = false;          // under keepMu_
    std::condition_variable cv;  // in the reserve: a set was given, or the hub ends
    std::thread thread;          // the keeper's alone
  };
  static constexpr int64_t kHeld = -1;
  static thread_local Slot* current_;  // the loop thread's own

  Set& setOf(const Conn& c) { return *sets_[c.set]; }
  // The loop threads (loops.cpp).
  void startThreads();
  bool startThreadLocked(Set* set);
  void loop(Slot* slot);
  static bool rejoin(Set& set);
  static bool leaveSpare(Set& set);
  bool rest(Slot* slot);
  // Counts the slot's thread, busy on a request since seen, out of its
  // set's free threads; true when that left the set none.
  static bool hold(Slot& slot, int64_t seen);
  // The request on this thread holds it up.
  void holdCurrent();
  // Gives the set a thread when it has no free one: from the reserve, else
  // a new one.
  void supplyLocked(Set& set);
  void wakeKeeper();
  void keep();
  // The registry (conn.cpp).
  void event(Set& set, uint64_t id);
  void keepTime();
  int64_t now() const { return clock_.Monotonic().time_since_epoch().count(); }
  int64_t after(std::chrono::milliseconds d) const {
    return (clock_.Monotonic() + std::chrono::duration_cast<base::Clock::mono_point::duration>(d))
        .time_since_epoch()
        .count();
  }
  // Under the lock of c's set.
  bool arm(Conn& c, uint32_t events, bool add = false);
  std::shared_ptr<Conn> takeLocked(Set& s, uint64_t id);
  void closed(Set& s);

  const base::Clock& clock_;
  const HubLimits limits_;
  const Run run_;

  std::vector<std::unique_ptr<Set>> sets_;  // fixed once constructed
  std::atomic<uint64_t> nextID_{1};
  std::atomic<size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ending_{false};
  std::mutex closedMu_;
  std::condition_variable closedCv_;

  // The loop threads.
  std::mutex keepMu_;
  std::condition_variable keepCv_;
  std::list<Slot> slots_;       // under keepMu_
  std::vector<Slot*> reserve_;  // under keepMu_: threads on no set, the latest last
  size_t running_ = 0;          // under keepMu_: threads started and not ended
  // The keeper looks at the busy threads a step at a time while this is
  // set; a thread that begins a request with it unset wakes the keeper.
  std::atomic<bool> keeperAwake_{true};
  std::thread keeper_;

  std::stop_source timerStop_;
  std::jthread timer_;
};

}  // namespace qo::http
