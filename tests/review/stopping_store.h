// Running a body at the one moment when a background save can fail: the store
// is stopping while the save queue is full, so persist writes at once, and
// that write fails. Used to see that operations saved in the background undo
// their change when their save fails.
#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "review/fake_repo.h"
#include "review/store_internal.h"

namespace qo::review::fakes {

// Runs body as a job of store while the store closes with a full save queue,
// saves of docID failing meanwhile. docID must have no save queued. The store
// is closed afterwards with docID's saves working again, so the state the
// body left in the cache reaches repo.
//
// The body waits for room in the queue until Close raises the stop signal;
// the blocked save worker is let go only once that signal is up. The body
// nearly always gives up then and writes at once; but if the worker makes
// room before the body wakes, its save is queued and the body succeeds. A
// test that must see the failure uses the form below, which repeats such a
// run on a fresh store.
template <typename T, typename Body>
Result<T> RunWhileStoppingWithFailingSave(Store& store, FakeRepo& repo, const std::string& docID,
                                          Body body) {
  StoreCore& core = coreOf(store);
  const std::string hold = "/stopping/hold.md";
  // The worker blocks on the first save; the next 64 fill the queue.
  repo.CloseGate(hold);
  auto add = [&](const std::string& doc) {
    return call(core, [&](StoreCore& s) { return AddNote(s, doc, "n", 0, false); });
  };
  if (auto r = add(hold); !r) return base::Fail(r.error());
  repo.WaitForSaveAttempts(hold, 1);
  for (size_t i = 0; i < SaveWorker::kQueueSize; i++) {
    if (auto r = add("/stopping/q" + std::to_string(i) + ".md"); !r) return base::Fail(r.error());
  }
  repo.FailSaves(docID, true);

  std::optional<Result<T>> out;
  std::latch taken(1);
  std::jthread runner([&] {
    out.emplace(doJob<T>(core, [&](StoreCore& s) {
      taken.count_down();
      Result<T> r = body(s);
      // Still inside the job, so before Close writes what is left unsaved.
      repo.FailSaves(docID, false);
      return r;
    }));
  });
  taken.wait();
  std::jthread closer([&] { (void)store.Close(); });
  // The body's direct save needs the write lock that the blocked worker
  // holds, so the worker is let go only once the body has given up waiting.
  while (!core.stopRaised()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  repo.OpenGate(hold);
  runner.join();
  closer.join();
  return std::move(*out);
}

template <typename T>
struct StoppingRun {
  Result<T> result;
  std::shared_ptr<FakeRepo> repo;  // holds what the store wrote at close
};

// The same on a new store over a new repository filled by seed, repeated on a
// fresh store while the body's save went to the queue instead of failing.
template <typename T, typename Body>
StoppingRun<T> RunWhileStoppingWithFailingSave(const std::function<void(FakeRepo&)>& seed,
                                               const std::string& docID, Body body) {
  base::ManualClock clock = base::ManualClock::AtUnix(1'700'000'000);
  std::optional<StoppingRun<T>> last;
  for (int attempt = 0; attempt < 20; attempt++) {
    auto repo = std::make_shared<FakeRepo>();
    seed(*repo);
    auto store = Store::New(repo, "", 0, 0, clock);
    Result<T> r = RunWhileStoppingWithFailingSave<T>(*store, *repo, docID, body);
    last.emplace(StoppingRun<T>{std::move(r), repo});
    if (!last->result.has_value()) break;
  }
  return std::move(*last);
}

}  // namespace qo::review::fakes
