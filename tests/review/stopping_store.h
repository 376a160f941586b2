// Running a body as a job while the store closes, for the two ways in which
// its background save can end then: the save queue is full, so persist gives
// up waiting and writes at once (and that write fails), or there is room, so
// the save is queued after the stop and Close's drain writes it. Used to see
// that operations saved in the background undo their change when their save
// fails, and that a change queued while closing is not lost.
#pragma once

#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "review/fake_repo.h"
#include "review/store_access.h"
#include "review/store_internal.h"
#include "testing/clock.h"

namespace qo::review::fakes {

enum class Stopping {
  kQueueFull,    // the body's save is written at once, and fails
  kQueueHasRoom  // the body's save is queued after the stop and lands
};

// Runs body as a job of store once Close has raised the stop signal, saves of
// docID failing while it runs. The save worker is held throughout, so with
// kQueueFull the queue stays full (64 saves of other documents) and with
// kQueueHasRoom it stays empty until Close lets the worker go. docID must
// have no save queued. Saves of docID work again before the job ends, so
// whatever the body left for the close to write reaches repo.
template <typename T, typename Body>
Result<T> RunWhileStopping(Store& store, FakeRepo& repo, const std::string& docID, Body body,
                           Stopping how) {
  StoreCore& core = coreOf(store);
  SaveWorker& worker = StoreCoreTestAccess::Saver(core);
  worker.Hold(true);
  if (how == Stopping::kQueueFull) {
    for (size_t i = 0; i < SaveWorker::kQueueSize; i++) {
      const std::string other = "/stopping/q" + std::to_string(i) + ".md";
      auto r = call(core, [&](StoreCore& s) { return AddNote(s, other, "n", 0, false); });
      if (!r) return base::Fail(r.error());
    }
  }
  repo.FailSaves(docID, true);

  std::optional<Result<T>> out;
  std::latch taken(1);
  std::jthread runner([&] {
    out.emplace(doJob<T>(core, [&](StoreCore& s) {
      taken.count_down();
      worker.WaitForStop();  // Close waits for this job before it drains the queue
      Result<T> r = body(s);
      repo.FailSaves(docID, false);
      return r;
    }));
  });
  taken.wait();
  (void)store.Close();
  runner.join();
  return std::move(*out);
}

template <typename T>
struct StoppingRun {
  Result<T> result;
  std::shared_ptr<FakeRepo> repo;  // holds what the store wrote at close
};

// The same on a new store over a new repository filled by seed.
template <typename T, typename Body>
StoppingRun<T> RunWhileStopping(const std::function<void(FakeRepo&)>& seed,
                                const std::string& docID, Body body,
                                Stopping how = Stopping::kQueueFull) {
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  auto repo = std::make_shared<FakeRepo>();
  seed(*repo);
  auto store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  Result<T> r = RunWhileStopping<T>(*store, *repo, docID, body, how);
  return StoppingRun<T>{std::move(r), repo};
}

}  // namespace qo::review::fakes
