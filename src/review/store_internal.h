// The review store's inside: the cache entry, the operation loop's core, the
// save worker, and the way operations are handed to the loop. Only the
// review package's own .cpp files and its tests include this header.
//
// ---------------------------------------------------------------- adding an operation
//
// Every public operation is a thin front on Store plus a body that runs on
// the operation loop:
//
//   1. Declare the front in the Store class in review.h, in the workflow
//      section, under a comment naming your file:
//        Result<model::Opinion> AddOpinion(const std::string& docID,
//                                          const model::OpinionParams& p);
//
//   2. In your own file (src/review/opinions.cpp, ...) write the body as a
//      free function taking StoreCore& first, and the front that hands it to
//      the loop with doJob<T> (a value) or call (only an error):
//
//        namespace {
//        Result<model::Opinion> addOpinion(StoreCore& s, const std::string& docID,
//                                          const model::OpinionParams& p) {
//          if (base::IsBlank(docID)) return base::Fail(ErrDocID);
//          auto e = s.entryOf(docID);
//          if (!e) return base::Fail(e.error());
//          model::Opinion op{.ID = newID("op"), ...};
//          (*e)->ops[op.ID] = op;
//          if (auto r = s.persist(**e); !r) {   // or s.flushNow(**e)
//            (*e)->ops.erase(op.ID);            // undo, then report
//            return base::Fail(r.error());
//          }
//          return op;                           // handed back as a copy
//        }
//        }  // namespace
//
//        Result<model::Opinion> Store::AddOpinion(const std::string& docID,
//                                                 const model::OpinionParams& p) {
//          return doJob<model::Opinion>(*core_, [&](StoreCore& s) {
//            return addOpinion(s, docID, p);
//          });
//        }
//
//   Rules for bodies:
//   - They run on the loop thread, one at a time: they read and write entries
//     and StoreCore without locks, and must never call a public Store
//     operation (the loop would wait for itself) or block on other callers.
//   - Capturing the front's arguments by reference is safe: the front waits
//     until the body has run or was refused with ErrStoreClosed.
//   - An Entry* from entryOf stays valid until the job ends: eviction runs
//     after the body has returned. Do not keep it beyond the job. Only
//     Release's body destroys an entry itself (drop).
//   - Reach an entry you may change through entryOf (or lookup, which does
//     not load); both drop the entry's shared view, so the next Get copies
//     the new state. A body that only reads may use viewOf (a const entry).
//   - A body that changes an entry calls persist (background save) or
//     flushNow (write now, for the operations that must be on disk when
//     they answer) and undoes its change when that fails.
//   - A body that answers with a Snapshot builds it with snapshot(entry, now).
//   - New identifiers come from newID("op"), newID("ver"), ...
//   - A thrown exception is answered as "审阅数据内部错误: <what>"; changes
//     made before it stay in the cache.
//   - Bodies that other files need are declared in a header of their own
//     (e.g. versions_internal.h), not here.
//
// Tests run bodies the same way: doJob<T>(coreOf(*store), body).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "review/review.h"

namespace qo::review {

// ---------------------------------------------------------------- the cache entry

// One cached document. Only the operation loop touches it.
struct Entry {
  std::string docID;  // the id under which the document was loaded
  std::string key;    // model::DocKey(docID), the cache key
  std::map<std::string, model::Opinion> ops;
  std::map<std::string, model::Revision> revs;
  std::map<std::string, model::Proposal> props;
  std::vector<model::Version> versions;  // in stored order
  std::vector<model::Batch> batches;     // in stored order
  int64_t nextVer = 0;
  std::string warning;                     // the repository's load warning
  std::map<int64_t, std::string> pending;  // version texts not yet written
  uint64_t rev = 0;    // save counter: raised by every queued and every direct save
  int64_t refs = 0;    // references taken by Acquire
  bool dirty = false;  // changed since the last successful direct save
  int64_t bytes = 0;   // size estimate at the last measurement
  int64_t lastAt = 0;  // seconds of the last look-up on the monotonic reading

  // The callers' copy, shared by Get until the entry is handed out for a
  // change again (entryOf, lookup): it is replaced, never changed.
  mutable std::shared_ptr<const model::Snapshot> view;
  std::vector<std::string> aliases;  // ids this entry was looked up by
};

// The size estimate of an entry, in bytes.
int64_t entryBytes(const Entry& e);

// A new entry for a loaded document (save counter 0, not cached yet).
std::unique_ptr<Entry> newEntry(const model::Doc& doc, int64_t now);

// The document handed to the repository: records in their stored order,
// pending version texts as "content".
model::Doc toDoc(const Entry& e);

// A copy of the document for callers, taken at the given time; its "warning"
// is the load warning alone (Get joins the store's warnings).
model::Snapshot snapshot(const Entry& e, int64_t at);

// A new identifier: prefix, "_" and 16 lower-case hex digits of 8 random
// bytes, or the Unix time in nanoseconds in base 36 when the random source
// fails.
std::string newID(std::string_view prefix);
// newID's rule on given inputs.
std::string formatID(std::string_view prefix, const Result<std::string>& randomBytes,
                     int64_t unixNanos);

// "审阅数据内部错误: <text>": the answer to a job that faulted.
Error internalError(std::string_view text);

// ---------------------------------------------------------------- saving

// One queued background save: a copy of the document when it was queued.
struct PersistJob {
  std::string key;
  std::string docID;
  model::Doc doc;
  uint64_t rev = 0;
  int failures = 0;  // failed attempts at this copy so far
};

// The save side of the store: the save queue, the worker that drains it, the
// write lock and the flushed marks. A flushed mark is the save counter of the
// newest state of a document known to be in the repository; it moves only
// after a successful save, under the write lock, so a queued copy older than
// the mark is skipped and a failed save never hides newer changes.
//
// A background save that fails is tried again, after a pause that grows from
// kRetryFirst to kRetryMax, until it succeeds, a newer state of the document
// is written, or the store closes. Meanwhile the document is failing: the
// store answers its further changes with the save's error, since they could
// not be stored either.
class SaveWorker {
 public:
  static constexpr size_t kQueueSize = 64;
  static constexpr std::chrono::milliseconds kRetryFirst{100};
  static constexpr std::chrono::milliseconds kRetryMax{2000};

  explicit SaveWorker(Repo& repo, const base::Clock& clock = base::SystemClock())
      : repo_(repo), clock_(clock) {}
  ~SaveWorker();

  // Starts the worker thread.
  void Start();
  // Queues a job, waiting while the queue is full. A job of a document that
  // is still queued replaces that copy in its place and needs no room, so a
  // busy document never fills the queue. False when the stop signal was seen
  // before there was room: the caller writes the document itself.
  bool Enqueue(PersistJob job);
  // Wakes an Enqueue waiting on a full queue; from now on it gives up.
  void RaiseStop();
  // Closes the queue and waits until every queued job is written. Saves
  // still waiting for another try are left to the caller.
  void CloseAndJoin();
  // CloseAndJoin that waits until deadline at most; false when the worker
  // was still writing then (it is left running, detached: only an owner that
  // is never freed may call this).
  bool CloseWithin(base::Clock::mono_point deadline);

  // Writes a document now, under the write lock; on success the mark of key
  // moves to rev.
  Result<void> SaveNow(const std::string& key, const model::Doc& doc, uint64_t rev);
  // Writes one batch of merged jobs, skipping those older than their mark;
  // a failed one waits for its next try.
  void WriteBatch(std::vector<PersistJob>& jobs);

  // The flushed mark of a key, 0 when it has none.
  uint64_t Mark(const std::string& key) const;
  // The newest failure of a background save; nothing ever clears it.
  std::optional<Error> Failure() const;
  // The error of the document's failed background save while its newest
  // queued state is not stored; nothing once a save of it succeeded.
  std::optional<Error> FailureOf(const std::string& key) const;

  // ---- for tests
  // While held, the worker takes no job from the queue; closing lets it go.
  void Hold(bool on);
  // Blocks until RaiseStop has run.
  void WaitForStop() const;
  // Blocks until the mark of key has reached rev.
  void WaitForMark(const std::string& key, uint64_t rev) const;

 private:
  void run();
  void raiseMark(const std::string& key, uint64_t rev);  // under writeMu_
  void failed(PersistJob job, Error err);                // under writeMu_
  void wake();                                           // under qmu_

  Repo& repo_;
  const base::Clock& clock_;

  mutable std::mutex qmu_;                    // guards the queue, the retries and the flags below
  mutable std::condition_variable notEmpty_;  // also: held_ or stopping_ changed
  std::condition_variable notFull_;
  std::list<PersistJob> queue_;  // first in, first out; one job per key
  std::unordered_map<std::string, std::list<PersistJob>::iterator> queued_;
  // Failed jobs by key, with the time of their next try.
  std::unordered_map<std::string, std::pair<PersistJob, base::Clock::mono_point>> retries_;
  std::stop_source wake_;  // ends the worker's sleep until the next try
  bool closed_ = false;
  bool stopping_ = false;
  bool held_ = false;

  std::mutex writeMu_;            // held across every repository save
  mutable std::mutex persistMu_;  // guards flushed_, failing_ and persistErr_; after writeMu_
  std::unordered_map<std::string, uint64_t> flushed_;
  mutable std::condition_variable marked_;  // a mark moved
  // Documents whose newest background save failed: the error and its job's
  // save counter. A save of that state or a later one ends it.
  std::unordered_map<std::string, std::pair<Error, uint64_t>> failing_;
  std::optional<Error> persistErr_;

  std::stop_source ended_;  // fired when the worker's run has returned
  std::jthread thread_;
};

// ---------------------------------------------------------------- waiting on proposals

// The ProposalWatch registry: the wake-ups of the long polls by proposal id.
// Fronts that store, decide or withdraw a proposal call Changed once their
// job has succeeded; close calls CloseAll once the loop takes no more jobs.
class ProposalSignals {
 public:
  void Add(const std::string& id, std::stop_source* wake);
  void Remove(const std::string& id, std::stop_source* wake);
  void Changed(std::string_view id);
  void CloseAll();

 private:
  std::mutex mu_;
  std::unordered_multimap<std::string, std::stop_source*> waiting_;
  bool closed_ = false;
};

class StoreCore;
// Changed for every proposal that refs name.
void proposalsDecided(StoreCore& core, const std::vector<ChangeRef>& refs);

// ---------------------------------------------------------------- the loop core

// A borrowed callable run by the loop: the caller's lambda stays on its stack.
class JobFn {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, JobFn>)  // copies stay copies
      explicit JobFn(F& f)
      : obj_(&f), call_([](void* o, StoreCore& c) { (*static_cast<F*>(o))(c); }) {}
  void operator()(StoreCore& c) const { call_(obj_, c); }

 private:
  void* obj_;
  void (*call_)(void*, StoreCore&);
};

class StoreCore {
 public:
  StoreCore(std::shared_ptr<Repo> repo, std::string records, int64_t maxBytes,
            const base::Clock& clock, base::Env& env);
  ~StoreCore();

  // ---- for bodies: on the operation loop only

  Repo& repo() { return *repo_; }
  // The records folder (work orders, result files).
  const std::string& records() const { return records_; }
  const base::Clock& clock() const { return clock_; }
  int64_t now() const { return clock_.UnixSeconds(); }
  // Whole seconds on the clock's monotonic reading, for the cache's idle
  // times, which no step of the wall clock may move.
  int64_t monoSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic().time_since_epoch())
        .count();
  }
  // The file system of the targets' files and of the records folder.
  base::Env& env() const { return env_; }

  // The cached entry, loaded from the repository when not cached (a hit or a
  // miss is counted). A load failure is returned and nothing is cached.
  Result<Entry*> entryOf(std::string_view docID);
  // The cached entry without loading and without counting; nullptr if none.
  Entry* lookup(std::string_view docID);
  // entryOf for bodies that only read: the entry's shared view stays valid.
  Result<const Entry*> viewOf(std::string_view docID);
  // Every cached entry, in no particular order, without counting or touching
  // their last use. Loading during the walk does not disturb the list.
  std::vector<Entry*> cachedEntries();
  // Marks the entry changed and queues a copy for the save worker; when the
  // store is stopping and the queue is full, writes it at once instead.
  // While the document's last background save is failing, answers that
  // failure and changes nothing.
  Result<void> persist(Entry& e);
  // Writes the entry now. On failure the error is returned and the entry
  // keeps its pending texts; the caller undoes its change. When the failed
  // save replaced nothing (NothingReplaced) the entry counts as unchanged
  // by it; otherwise the entry is written again after the job.
  Result<void> flushNow(Entry& e);
  // Writes the entry when dirty (as flushNow does), then removes it from the
  // cache and destroys it. False when the save failed: the entry stays
  // cached and a store warning is recorded. Only Release and eviction call it.
  bool drop(Entry& e);
  // Asks for eviction down to the memory limit, sparing e (may be null). It
  // runs when the current job ends, sparing every entry the job loaded or
  // saved, so no entry a body holds goes away under it.
  void evictIfNeeded(const Entry* spare);
  // The next entry to evict, or nullptr; entries whose key is in spare are
  // never chosen.
  Entry* pickVictim(const std::vector<std::string>& spare);

  // The store's newest five warnings, oldest first.
  const std::vector<std::string>& warnings() const { return warnings_; }
  void addWarning(std::string w);
  // The newest background save failure.
  std::optional<Error> persistFailure() const { return saver_.Failure(); }
  // Whether the entry's newest background save failed and waits for a retry.
  bool saveFailing(const Entry& e) const { return saver_.FailureOf(e.key).has_value(); }
  // The long polls' wake-ups; any thread.
  ProposalSignals& signals() { return signals_; }

  CacheStats stats() const;
  void setMaxMemoryMB(int64_t mb);

  // ---- the loop's machinery (store.cpp)

  // Hands a job to the loop and waits for it to run. False when the store
  // closed before the loop took the job; the job then never runs.
  bool submit(JobFn job);
  // Starts the loop and the save worker.
  void start();
  // Raises the stop signal, ends the loop, drains the save queue and writes
  // what has still not reached the repository. A job that is still running
  // after closeLimit (a read that the system never answers) is not waited
  // for: the queued saves are written, as far as they get within the same
  // time, and the store is given up (abandoned()).
  Result<void> close();
  // How long close waits for a running job.
  static constexpr std::chrono::milliseconds kCloseLimit{5000};
  // Whether close gave the store up: its threads may still be running, so
  // the core must outlive them (its owner never destroys it).
  bool abandoned() const { return abandoned_.load(); }

 private:
  // The tests' way to the save worker, the cache and the close limit;
  // defined with the tests.
  friend struct StoreCoreTestAccess;

  // One job handed in, shared by its caller and the loop so that neither
  // outlives the other's last touch. Its state moves Waiting -> Taken -> Done,
  // or Waiting -> Refused when the store closes first. A caller polls the
  // state for a while and then sleeps on cv; the loop wakes only a sleeper.
  struct Request {
    enum State : int { kWaiting, kTaken, kDone, kRefused };
    explicit Request(JobFn j) : job(j) {}
    JobFn job;
    std::atomic<int> state{kWaiting};
    std::atomic<bool> sleeping{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  static void finish(Request& req, int state);

  void run();
  void afterJob();
  // The cached entry, by the id as given or else by its key; counts nothing.
  Entry* find(std::string_view docID);
  Result<Entry*> fetch(std::string_view docID);
  void measure(Entry& e);
  // Writes the entry under the write lock with a new save counter.
  Result<void> saveEntry(Entry& e);
  Result<void> writeUnsaved();

  std::shared_ptr<Repo> repo_;
  std::string records_;
  const base::Clock& clock_;
  base::Env& env_;

  // Owned by the loop.
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Entry>> docs_;  // by DocKey
  // Ids as callers spelled them, so a repeated look-up skips the key's hash.
  std::unordered_map<std::string, Entry*, IDHash, std::equal_to<>> byID_;
  int64_t total_ = 0;
  int64_t maxBytes_ = 0;
  int64_t hits_ = 0;
  int64_t misses_ = 0;
  std::vector<std::string> warnings_;
  bool evictWanted_ = false;
  std::vector<std::string> spare_;   // keys this job loaded or saved
  std::vector<std::string> resave_;  // keys whose direct save failed part-way

  // The request queue: callers wait here until the loop takes their job.
  // Both sides spin briefly before they sleep: a job is usually answered in
  // microseconds, much less than a sleep and a wake-up cost.
  std::mutex reqMu_;
  std::condition_variable loopCv_;
  std::deque<std::shared_ptr<Request>> requests_;
  bool loopSleeping_ = false;          // under reqMu_
  std::atomic<size_t> waiting_ = 0;    // requests_.size(), for the loop's spin
  std::atomic<bool> stopped_ = false;  // written under reqMu_

  SaveWorker saver_;
  ProposalSignals signals_;
  std::stop_source loopEnded_;  // fired when the loop's run has returned
  std::jthread loop_;
  std::once_flag closeOnce_;
  std::chrono::milliseconds closeLimit_ = kCloseLimit;
  std::atomic<bool> abandoned_ = false;
};

// ---------------------------------------------------------------- handing in jobs

// The core of a store, for fronts outside Store's members and for tests.
StoreCore& coreOf(Store& s);

// Runs a body with fault capture: an exception becomes the internal error.
template <typename T, typename Body>
Result<T> execute(StoreCore& core, Body& body) {
  try {
    return body(core);
  } catch (const std::exception& e) {
    return base::Fail(internalError(e.what()));
  } catch (...) {
    return base::Fail(internalError("unknown exception"));
  }
}

// Hands a body returning Result<T> to the loop and returns its answer, or
// ErrStoreClosed when the store closed before the loop took it. The body's
// type is checked by the compiler, so a result of the wrong type cannot occur.
template <typename T, typename Body>
Result<T> doJob(StoreCore& core, Body&& body) {
  std::optional<Result<T>> out;
  auto op = [&](StoreCore& c) { out.emplace(execute<T>(c, body)); };
  if (!core.submit(JobFn(op))) return base::Fail(ErrStoreClosed);
  if (!out) return base::Fail(internalError("job gave no result"));
  return std::move(*out);
}

// doJob for a body that returns only an error.
template <typename Body>
Result<void> call(StoreCore& core, Body&& body) {
  return doJob<void>(core, std::forward<Body>(body));
}

}  // namespace qo::review
