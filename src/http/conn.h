// The connections of one server: the hub that keeps every open connection
// in one of its epoll sets, hands each one that is ready to a free thread,
// and keeps its time limits. Not part of the package's interface.
//
// A connection needs a thread only for as long as there is something to do
// on it right now: the bytes of a request to take (as many as have come),
// a handler to run, a reply to hand to the socket (as much as it takes).
// A request that is still arriving, a reply that the client is still
// reading, a request that is suspended and an idle keep-alive connection
// all wait in their epoll set without a thread, so thousands of them cost a
// descriptor and their few buffers each. Each set has loop threads of its
// own that wait on it alone, and the one that is woken for a connection
// does what is ready on it: a request passes through no queue and wakes no
// other thread, and threads of different sets share no lock on the way.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/reader.h"

namespace qo::http {

// Runs callbacks at times of one clock, on a thread of its own that sleeps
// on that clock only while a callback is due, so that a test's clock sees
// one sleeper however many suspended requests have a deadline.
class ClockTimer {
 public:
  using Key = std::pair<int64_t, uint64_t>;  // the time, as the clock's ticks, and a number
  explicit ClockTimer(const base::Clock& clock);
  ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  const base::Clock& clock() const { return clock_; }
  Key Add(base::Clock::mono_point at, std::function<void()> fn);
  // The callback of key does not start after this (it may be running).
  void Cancel(Key key);
  // Ends the thread: no callback runs any more.
  void Stop();

 private:
  void run(std::stop_token stop);

  const base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> due_;  // under mu_
  uint64_t next_ = 1;                         // under mu_
  std::stop_source* sleeping_ = nullptr;      // under mu_: cuts the thread's sleep short
  std::jthread thread_;
};

// A suspended request's hold on what resumes it. Destroying it lets go of
// its wake signal and its deadline.
struct Parked {
  Parked() = default;
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // Lets go of the wake signal and the deadline, and gives what resumes.
  // Not under a set's lock: a wake-up running meanwhile takes it.
  std::function<void(const Request&, Response&)> Take();
  void Clear();

  std::function<void(const Request&, Response&)> resume;
  std::optional<std::stop_callback<std::function<void()>>> onWake;
  ClockTimer* timer = nullptr;
  ClockTimer::Key timerKey{};
};

// What is under way on a connection between two idle waits: the bytes read
// and not yet taken, the request being read, the reply being written, the
// suspended request. Only the thread that has the connection touches it;
// the hub's lock hands it over from one thread to the next.
struct Exchange {
  Exchange(size_t maxHeader, size_t maxBody) : reader(maxHeader, maxBody) {}
  std::string in;    // bytes read past the request being read: the next one's
  size_t inPos = 0;  // in[inPos, end) is not yet taken
  RequestReader reader;
  // The request's limits, as the hub clock's ticks: when its head is due,
  // when its body began and when its last byte of it came.
  int64_t headDue = 0;
  int64_t bodyStart = 0;
  int64_t bodyLast = 0;
  // The reply being written: its head, its body (the reply's own, or what
  // its content provider gave), how much of both has gone, and what is
  // done once it has.
  std::string outHead;
  std::string outBody;
  size_t outSent = 0;
  std::optional<Response> reply;  // kept for its content provider's releaser
  bool closeAfter = false;
  bool writeWaited = false;  // the reply has waited for room at least once
  Parked parked;
};

// One connection, shared by the hub and the thread that runs it.
struct Conn {
  Conn(uint64_t id, int sock, size_t set) : id(id), sock(sock), set(set) {}
  // Reading: waiting in its epoll set for a request's bytes (or idle,
  // between requests); busy: a thread has it; writing: waiting for room to
  // write the rest of a reply; suspended: its request waits to be resumed;
  // draining: its unread bytes are being dropped before it closes.
  enum class Phase { kReading, kBusy, kWriting, kSuspended, kDraining };

  const uint64_t id;
  const int sock;
  const size_t set;       // the hub's set it waits in, for its whole life
  std::stop_source stop;  // the request's stop signal: the connection was dropped
  // Guarded by the lock of its set.
  Phase phase = Phase::kReading;
  bool served = false;   // a request has begun on it
  bool watched = false;  // busy, and armed in the epoll set for its client going away
  bool partial = false;  // reading, with a request partway in
  uint64_t parkGen =
      0;  // counts its suspensions, so that a late wake-up of one is not taken for the next
  bool woken = false;  // its suspension's wake-up came
  // Writing, or idle with a reply still in the socket's send queue: the
  // queue's size when last looked at, and when the reply last made progress.
  size_t flushLeft = 0;
  int64_t flushSince = 0;
  size_t drainLeft = 0;  // draining: bytes still to drop at most
  // When its current limit runs out, as the clock's ticks; 0: no limit.
  std::atomic<int64_t> due{0};
  // When its first request's head is due (from its opening).
  int64_t firstHeadDue = 0;
  // Owned by the thread that has it; none while idle.
  std::unique_ptr<Exchange> x;
};

struct HubLimits {
  std::chrono::milliseconds header{kReadHeaderTimeout};
  std::chrono::milliseconds send{kSendTimeout};
  std::chrono::milliseconds idle{kIdleTimeout};
  std::chrono::milliseconds linger{kLingerTime};
};

// Why a connection is handed to its thread.
enum class Ready {
  kRead,    // bytes, its end, or a time limit it has to look at
  kWrite,   // room in the socket for more of its reply
  kResume,  // its suspended request is to resume
};

// The registry of open connections and the threads that serve them. The
// connections are spread over several epoll sets (one a core, up to a
// bound; a new one goes to the set with the fewest), each with its own
// lock, wake descriptors and loop threads, so that the threads of one set
// contend with no other set's. The thread woken for a connection does what
// is ready on it (Run) until it waits again or closes, and between
// connections takes the set's next event without sleeping when one is
// there. A request never waits behind a thread held up by its handler: a
// set whose last free thread is held gets another (Set::free).
//
// A loop thread (Slot) is in one of three states, S being a set:
//
//   state       set   busy              in S's free  waits
//   on a set    S     0, or the steady  yes          in S's epoll set, up to
//                     ticks at which                 kRetireAfter, or runs
//                     its request began              what it was woken for
//   held        S     kHeld             no           runs its request
//   in reserve  none  0                 no           on its cv, up to
//                                                    kRetireAfter
//
// and changes state so, each change made by whom it names:
//   on a set → held        its request has run kHeldAfter (the keeper), or
//                          its handler opened a ClientWatch (the thread): hold
//   held → on a set        its request ended while S had no free thread (the
//                          thread): rejoin
//   held → in reserve      its request ended while S had one (the thread)
//   on a set → in reserve  S has another free thread, after a request or
//                          after kRetireAfter without an event (the thread):
//                          leaveSpare
//   in reserve → on a set  a set with no free thread takes the latest one in
//                          the reserve (supplyLocked, see Set::free; none
//                          there: a new thread starts on the set)
//   in reserve → ended     kRetireAfter without a set, or the hub ends (the
//                          thread)
//   on a set → ended       the hub ends, or its epoll set fails (the thread)
// The keeper joins the threads that ended.
//
// The time limits run on the injected clock, kept by a thread of their own
// that looks at the connections waiting in the sets: one idle past its
// limit, drained past the linger time, or whose reply made no progress
// for the send limit is closed; one whose request has run out of time is
// handed to a thread, which refuses it. Suspended requests wait for their
// own deadlines, on the clocks they name.
class Hub {
 public:
  using Run = std::function<void(const std::shared_ptr<Conn>&, Ready)>;
  Hub(const base::Clock& clock, HubLimits limits, Run run, ServeCounts* counts);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A connection the listener accepted; it waits for its first request.
  void Open(int sock);

  int64_t now() const { return clock_.Monotonic().time_since_epoch().count(); }
  int64_t after(std::chrono::milliseconds d) const { return now() + ticks(d); }
  static int64_t ticks(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<base::Clock::mono_point::duration>(d).count();
  }

  // Called by the thread that has c, which lets go of it.
  // Waits for more of a request, until due (ticks); partial: one is partway
  // in, else the connection is idle and its limit comes from the hub.
  void AwaitRead(const std::shared_ptr<Conn>& c, bool partial, int64_t due);
  // Waits for room in the socket for the rest of its reply; progress: some
  // of it went just now, so the send limit counts from now.
  void AwaitWrite(const std::shared_ptr<Conn>& c, bool progress);
  // Parks its request until next's wake signal, its deadline or its client
  // going away, then hands it back with kResume (the client going away
  // closes it instead).
  void Suspend(const std::shared_ptr<Conn>& c, Resumption next);
  // Ends the reply side and drops what the client still sends, so that
  // closing with unread bytes does not reset the connection before the
  // client has read the reply; within the linger time, and up to most bytes.
  void Drain(const std::shared_ptr<Conn>& c, size_t most = SIZE_MAX);
  void Close(const std::shared_ptr<Conn>& c);
  // Watches a busy connection for its client going away (its stop signal is
  // then requested); false when it cannot be watched. Unwatch ends it; a
  // connection is unwatched before it is let go. Watching also tells that
  // the request will hold its thread: its set gets another one at once.
  bool Watch(Conn& c);
  void Unwatch(Conn& c);

  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Closes the idle connections and admits no more; the others finish.
  void BeginStop();
  // Whether every connection has closed before the deadline.
  bool WaitClosed(base::Clock::mono_point deadline);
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
    int wakeFd = -1;   // written once: the hub ends
    int readyFd = -1;  // a semaphore: one count for each entry of ready
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // under mu
    // Connections handed to the set's threads other than by their sockets:
    // out of time, or resumed. Under mu.
    std::deque<std::pair<uint64_t, Ready>> ready;
    std::atomic<size_t> open{0};  // conns.size(), for the listener to read without the lock
    // Its threads not held up: on the set (waiting in its epoll set, or on
    // a request that has not yet run long), or given to it and not there
    // yet.
    // The one protocol of its changes:
    // - hold takes the held thread's one off; when that leaves 0, its caller
    //   calls supplyLocked (holdCurrent at once; the keeper calls it for
    //   every set on each look);
    // - supplyLocked, under keepMu_, adds one only when it reads 0, and
    //   gives the set a thread for it, or takes it off again when none could
    //   be started (the keeper tries again on its next look);
    // - rejoin adds one only by changing 0 to 1;
    // - leaveSpare takes one off only above 1: a thread that leaves never
    //   leaves its set none.
    // supplyLocked and rejoin both adding to the same 0 leave a spare, which
    // leaveSpare takes off later.
    std::atomic<int> free{0};
  };
  // A loop thread. On a line of its own: the thread writes busy on every
  // request, the keeper reads it.
  struct alignas(64) Slot {
    Slot(Hub* hub, Set* set) : hub(hub), set(set) {}
    Hub* const hub;
    // 0: on no request; kHeld: held up by one, and counted out of its set's
    // free threads; else the steady ticks at which its request began. Its
    // thread stores the ticks as it takes an event and exchanges them for 0
    // when done with it; hold changes the ticks it saw to kHeld by a
    // compare-and-swap (the keeper, or the thread itself), so a request
    // that ended meanwhile is not held. The keeper reads it.
    std::atomic<int64_t> busy{0};
    // The set it serves; none while in the reserve. Written under keepMu_
    // only, and never while the thread is on a set: to none by the thread
    // as it goes to the reserve, to a set by supplyLocked.
    Set* set;
    bool ended = false;          // under keepMu_
    std::condition_variable cv;  // in the reserve: a set was given, or the hub ends
    std::thread thread;          // the keeper's alone
  };
  static constexpr int64_t kHeld = -1;
  // The epoll data of a set's own descriptors; connections count from kFirstID.
  static constexpr uint64_t kEndID = 0;
  static constexpr uint64_t kReadyID = 1;
  static constexpr uint64_t kFirstID = 2;
  static thread_local Slot* current_;  // the loop thread's own

  Set& setOf(const Conn& c) { return *sets_[c.set]; }
  // The loop threads (loops.cpp).
  void startThreads();
  bool startThreadLocked(Set* set);
  void loop(Slot* slot);
  // The changes of Set::free, by its protocol there.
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
  void takeReady(Set& set);
  void handReadyLocked(Set& s, uint64_t id, Ready why);
  void wake(size_t set, uint64_t id, uint64_t gen);
  // Drops what the client of a draining connection sends; true when it is
  // done with (closed).
  bool dropUnread(const std::shared_ptr<Conn>& c);
  void keepTime();
  // Looks at a connection waiting in set s whose limit has come; may move
  // it to gone, to be closed outside the lock.
  void limitLocked(Set& s, const std::shared_ptr<Conn>& c, int64_t nowTicks,
                   std::vector<std::shared_ptr<Conn>>& gone);
  bool sending(Conn& c, int64_t nowTicks);
  ClockTimer& timerFor(const base::Clock& clock);
  // Under the lock of c's set.
  bool arm(Conn& c, uint32_t events, bool add = false);
  std::shared_ptr<Conn> takeLocked(Set& s, uint64_t id);
  void closed(Set& s);
  static void release(std::vector<std::shared_ptr<Conn>>& gone);

  const base::Clock& clock_;
  const HubLimits limits_;
  const Run run_;
  ServeCounts* const counts_;

  // The suspended requests' clocks, one thread each; before the sets, whose
  // connections let go of their deadlines when they end.
  std::mutex timersMu_;
  std::vector<std::unique_ptr<ClockTimer>> timers_;

  std::vector<std::unique_ptr<Set>> sets_;  // fixed once constructed
  std::atomic<uint64_t> nextID_{kFirstID};
  std::atomic<size_t> open_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ending_{false};
  std::stop_source allClosed_;  // fired once stopping and no connection is open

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
