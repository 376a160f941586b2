// Background and direct saves: merging, flushed marks, failures, and that no
// change reported as saved is lost, also while the store closes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "review/fake_repo.h"
#include "review/store_access.h"
#include "review/store_internal.h"
#include "testing/clock.h"

namespace qo::review {
namespace {

using fakes::FakeRepo;
using fakes::OpinionIDs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// Drives the save worker by hand first and then through a whole store, over a fake repository
// whose saves can be made to fail, throw or wait at a gate. In the fixture for the worker alone
// the thread starts only where a test asks for it, so SaveNow and WriteBatch run in a chosen order
// and the mark is read after each. The store fixture adds notes as jobs and compares what callers
// were told with what the repository kept, mostly after Close, when the background saves are done.
// Retry tests move a manual clock and wait for the worker to sleep on it before each step.
constexpr int64_t kT0 = 1'700'000'000;

// The opinions keep the order of ids, which lets the tests compare with ElementsAre, an ordered
// match.
model::Doc docWith(const std::string& docID, std::vector<std::string> ids) {
  model::Doc d{.DocID = docID, .NextVersion = 1};
  for (auto& id : ids) d.Opinions.push_back({.ID = id, .DocID = docID});
  return d;
}

// A document that was never stored and one stored without opinions both give an empty list, so
// tests that need to tell them apart ask Stored itself.
std::vector<std::string> storedIDs(const FakeRepo& repo, const std::string& docID) {
  auto d = repo.Stored(docID);
  return d ? OpinionIDs(d->Opinions) : std::vector<std::string>{};
}

// ---------------------------------------------------------------- the worker alone

class SaveWorkerTest : public ::testing::Test {
 protected:
  // Declared before the worker, which is built from it: members are initialised in this order and
  // destroyed in reverse, so the repository outlives the worker.
  FakeRepo repo;
  SaveWorker worker{repo};  // not started: batches are written by the test
  const std::string doc = "/s/a.md";
  // Marks and failures are looked up by this key, while the repository is asked by the document
  // ID. It must follow doc, since its initialiser reads it.
  const std::string key = model::DocKey(doc);

  // The test picks rev freely, so copies can be handed to the worker out of order. Once a copy is
  // written, its rev is what Mark returns.
  PersistJob job(uint64_t rev, std::vector<std::string> ids) {
    return PersistJob{key, doc, docWith(doc, std::move(ids)), rev};
  }
};

TEST_F(SaveWorkerTest, QueuedCopyOlderThanDirectSaveIsSkipped) {
  // The direct save sets the mark to 2, so the queued copy of revision 1 below counts as old and
  // must be left out.
  ASSERT_TRUE(worker.SaveNow(key, docWith(doc, {"n1", "n2"}), 2).has_value());
  EXPECT_EQ(worker.Mark(key), 2u);
  std::vector<PersistJob> older{job(1, {"n1"})};
  worker.WriteBatch(older);
  // Counting the saves shows that the old copy was skipped, not written and then replaced.
  EXPECT_EQ(repo.Saves(doc).size(), 1u);
  EXPECT_THAT(storedIDs(repo, doc), ElementsAre("n1", "n2"));

  // Revision 3 is above the mark of 2, so this copy is written and the mark follows it.
  std::vector<PersistJob> newer{job(3, {"n1", "n2", "n3"})};
  worker.WriteBatch(newer);
  EXPECT_THAT(storedIDs(repo, doc), ElementsAre("n1", "n2", "n3"));
  EXPECT_EQ(worker.Mark(key), 3u) << "a written background copy raises the mark";
}

TEST_F(SaveWorkerTest, FailedDirectSaveDoesNotHideOlderQueuedCopy) {
  repo.FailSaves(doc, true);
  EXPECT_FALSE(worker.SaveNow(key, docWith(doc, {"n1", "n2"}), 2).has_value());
  // Had the failure raised the mark to 2, the copy of revision 1 below would be skipped as old and
  // n1 would be stored nowhere.
  EXPECT_EQ(worker.Mark(key), 0u);
  repo.FailSaves(doc, false);
  std::vector<PersistJob> older{job(1, {"n1"})};
  worker.WriteBatch(older);
  EXPECT_THAT(storedIDs(repo, doc), ElementsAre("n1"));
  EXPECT_EQ(worker.Mark(key), 1u);
  EXPECT_FALSE(worker.Failure().has_value()) << "a failed direct save is its job's error";
}

TEST_F(SaveWorkerTest, FailedBackgroundSaveIsRecordedAndNeverCleared) {
  repo.FailSaves(doc, true);
  std::vector<PersistJob> first{job(1, {"n1"})};
  worker.WriteBatch(first);
  ASSERT_TRUE(worker.Failure().has_value());
  EXPECT_EQ(worker.Failure()->message(), "disk full");
  // The mark stands for what is stored, so a failed copy must leave it where it was.
  EXPECT_EQ(worker.Mark(key), 0u);

  repo.FailSaves(doc, false);
  std::vector<PersistJob> second{job(2, {"n1", "n2"})};
  worker.WriteBatch(second);
  EXPECT_THAT(storedIDs(repo, doc), ElementsAre("n1", "n2"));
  // Failure keeps the first error although both notes are stored by now. FailureOf differs: it
  // answers for one document and is empty again once that document saves.
  EXPECT_TRUE(worker.Failure().has_value());
}

// A repository whose saves throw while told to: the worker turns the throw
// into the save's error and tries again like any other failure.
class ThrowingRepo final : public FakeRepo {
 public:
  // Atomic because the test switches it off while the worker's thread may be reading it in Save.
  std::atomic<bool> throwing = true;
  // A throwing call does not reach FakeRepo::Save, so nothing of that attempt is stored.
  Result<void> Save(const model::Doc& doc) override {
    if (throwing) throw std::runtime_error("repository blew up");
    return FakeRepo::Save(doc);
  }
};

TEST(SaveWorkerThrow, ThrowingSaveIsAFailureTriedAgainUntilItStores) {
  ThrowingRepo repo;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // With the manual clock the pauses between tries pass only when the test advances it, so the
  // test needs no real waiting.
  SaveWorker worker(repo, clock);
  worker.Start();
  const std::string doc = "/s/t.md";
  const std::string key = model::DocKey(doc);
  ASSERT_TRUE(worker.Enqueue(PersistJob{key, doc, docWith(doc, {"n1"}), 1}));
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the worker waits to try again";
  ASSERT_TRUE(worker.FailureOf(key).has_value());
  EXPECT_THAT(worker.FailureOf(key)->message(), HasSubstr("repository blew up"));
  EXPECT_EQ(worker.Mark(key), 0u);

  // Still throwing at the first retry; the pause grows.
  clock.Advance(SaveWorker::kRetryFirst);
  // The worker sleeps again only after its second try has failed; waiting for that keeps the
  // switch below from letting the second try succeed.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(worker.Mark(key), 0u);
  repo.throwing = false;
  // The longest pause covers the second one, whatever length it has grown to.
  clock.Advance(SaveWorker::kRetryMax);
  worker.WaitForMark(key, 1);
  EXPECT_THAT(storedIDs(repo, doc), ElementsAre("n1"));
  EXPECT_FALSE(worker.FailureOf(key).has_value()) << "the document saves again";
  worker.CloseAndJoin();
}

// A retry waits for its pause to pass: steps of the wall clock, forward past
// every pause and back before the failure, neither bring it on nor put it off.
TEST(SaveWorkerThrow, ARetryWaitsItsPauseWhateverStepsTheWallClockTakes) {
  FakeRepo repo;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  SaveWorker worker(repo, clock);
  worker.Start();
  const std::string doc = "/s/step.md";
  const std::string key = model::DocKey(doc);
  repo.FailSaves(doc, true);
  ASSERT_TRUE(worker.Enqueue(PersistJob{key, doc, docWith(doc, {"n1"}), 1}));
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the worker waits to try again";
  // One try has been made and its pause is running; the checks below compare with this count.
  EXPECT_EQ(repo.SaveAttempts(doc), 1);
  repo.FailSaves(doc, false);
  // The first step puts the wall clock 24 hours ahead, and the second leaves it 24 hours behind
  // where it began.
  for (auto step : {std::chrono::hours(24), -std::chrono::hours(48)}) {
    clock.Step(step);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(repo.SaveAttempts(doc), 1) << "a step of " << step.count() << " h";
  }
  // Stopping one millisecond short and then adding it tests both sides of the pause: no second try
  // before its end, and one as soon as it is reached.
  clock.Advance(SaveWorker::kRetryFirst - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(repo.SaveAttempts(doc), 1) << "tried before its pause had passed";
  clock.Advance(std::chrono::milliseconds(1));
  worker.WaitForMark(key, 1);
  EXPECT_EQ(repo.SaveAttempts(doc), 2);
  EXPECT_THAT(storedIDs(repo, doc), ElementsAre("n1"));
  worker.CloseAndJoin();
}

TEST_F(SaveWorkerTest, FullQueueGivesUpOnStopAndCloseDrainsEveryJob) {
  // The worker is not started, so nothing leaves the queue, and this many different documents fill
  // it exactly.
  for (size_t i = 0; i < SaveWorker::kQueueSize; i++) {
    const std::string d = fmt::format("/s/q{}.md", i);
    ASSERT_TRUE(worker.Enqueue(PersistJob{model::DocKey(d), d, docWith(d, {"n"}), 1}));
  }
  // A newer copy of a queued document takes its place and needs no room.
  ASSERT_TRUE(worker.Enqueue(
      PersistJob{model::DocKey("/s/q0.md"), "/s/q0.md", docWith("/s/q0.md", {"n", "n2"}), 2}));
  // Starts as true so that only an Enqueue that really returned false can pass the check; it is
  // read after the join.
  bool queued = true;
  std::jthread late([&] { queued = worker.Enqueue(job(1, {"late"})); });
  // The stop may come before or after the other thread begins to wait. With the queue full Enqueue
  // returns false either way, so the two need no further ordering.
  worker.RaiseStop();
  late.join();
  EXPECT_FALSE(queued) << "with the queue full and the store stopping, the caller saves itself";

  // Started only after the stop was raised: the worker must still write every job that had been
  // accepted before it ends.
  worker.Start();
  worker.CloseAndJoin();
  EXPECT_THAT(storedIDs(repo, "/s/q0.md"), ElementsAre("n", "n2"));
  // Revision 2 took the place of revision 1 in the queue, so only the copy with both notes was
  // written.
  EXPECT_EQ(repo.Saves("/s/q0.md").size(), 1u);
  for (size_t i = 1; i < SaveWorker::kQueueSize; i++) {
    EXPECT_THAT(storedIDs(repo, fmt::format("/s/q{}.md", i)), ElementsAre("n")) << i;
  }
  // The refused job must not be stored by the worker, since its caller was told to save it.
  EXPECT_FALSE(repo.Stored(doc).has_value());
}

// ---------------------------------------------------------------- through the store

class SavingTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // Declared last, so it is destroyed first, while the clock and the repository it was given still
  // exist.
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());

  StoreCore& core() { return coreOf(*store); }
  // Runs as a job on the store's loop. With sync the change is written before the job answers;
  // without it the save is left to the worker.
  Result<void> addNote(const std::string& doc, const std::string& id, bool sync = false) {
    return call(core(), [&](StoreCore& s) { return fakes::AddNote(s, doc, id, kT0, sync); });
  }
  // The placeholder keeps a failed Get from passing for an empty document. Get loads a document
  // that is not cached, so this also reads the state back after a release.
  std::vector<std::string> cachedIDs(const std::string& doc) {
    auto snap = store->Get(doc);
    return snap ? OpinionIDs(snap->Opinions) : std::vector<std::string>{"<error>"};
  }
};

TEST_F(SavingTest, TenQuickChangesThenCloseLeaveTheLastState) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10; i++) {
    ids.push_back(fmt::format("n{}", i));
    ASSERT_TRUE(addNote("/w/a.md", ids.back()).has_value());
  }
  ASSERT_TRUE(store->Close().has_value());
  // How many saves there are depends on how far the worker keeps up, so only the last one is
  // checked; it must hold all ten notes in order.
  auto saves = repo->Saves("/w/a.md");
  ASSERT_GE(saves.size(), 1u);
  EXPECT_THAT(OpinionIDs(saves.back().Opinions), ElementsAreArray(ids));
}

TEST_F(SavingTest, QueuedCopiesOfOneDocumentAreWrittenOnce) {
  const std::string doc = "/w/m.md";
  // The gate keeps the worker inside the save of n0, so the nine later changes must queue. Without
  // it the number of saves would depend on timing.
  repo->CloseGate(doc);
  ASSERT_TRUE(addNote(doc, "n0").has_value());
  repo->WaitForSaveAttempts(doc, 1);  // the worker holds the first copy
  std::vector<std::string> ids{"n0"};
  for (int i = 1; i < 10; i++) {
    ids.push_back(fmt::format("n{}", i));
    ASSERT_TRUE(addNote(doc, ids.back()).has_value());
  }
  repo->OpenGate(doc);
  ASSERT_TRUE(store->Close().has_value());
  auto saves = repo->Saves(doc);
  ASSERT_EQ(saves.size(), 2u) << "nine queued copies merge into one save";
  EXPECT_THAT(OpinionIDs(saves[0].Opinions), ElementsAre("n0"));
  // Each copy holds the whole document, so the last of the nine carries all ten notes and the
  // eight before it are not needed.
  EXPECT_THAT(OpinionIDs(saves[1].Opinions), ElementsAreArray(ids));
}

TEST_F(SavingTest, DirtyReleaseDuringSlowSaveKeepsNewestState) {
  // The worker is busy writing an older copy when the document is released
  // and reloaded: the release's own save must land after it, and every copy
  // still queued must not land after that.
  const std::string doc = "/w/slow.md";
  ASSERT_TRUE(store->Acquire(doc).has_value());
  repo->CloseGate(doc);
  ASSERT_TRUE(addNote(doc, "n1").has_value());
  repo->WaitForSaveAttempts(doc, 1);
  ASSERT_TRUE(addNote(doc, "n2").has_value());
  // Release may have to wait for the save held at the gate. Called on this thread, it could keep
  // the test from ever reaching OpenGate.
  std::jthread releaser([&] { EXPECT_TRUE(store->Release(doc).has_value()); });
  repo->OpenGate(doc);
  releaser.join();

  EXPECT_EQ(repo->MaxConcurrentSaves(doc), 1) << "saves of one document never overlap";
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1", "n2"));
  // Save sizes of 1, 2, 2 pass, since writing the newest state twice does no harm; 1, 2, 1 fails.
  bool newestSeen = false;
  for (const auto& s : repo->Saves(doc)) {
    if (s.Opinions.size() == 2) newestSeen = true;
    EXPECT_FALSE(newestSeen && s.Opinions.size() < 2) << "an older copy landed after the newest";
  }

  EXPECT_THAT(cachedIDs(doc), ElementsAre("n1", "n2")) << "the reload reads the newest state";
  // The document was loaded again, yet the worker has already written copies of it. The new change
  // must still count as newer than those, or it would be skipped.
  ASSERT_TRUE(addNote(doc, "n3").has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1", "n2", "n3"));
}

TEST_F(SavingTest, ChangesAfterDirectSaveAndReloadAreWritten) {
  const std::string doc = "/w/r.md";
  ASSERT_TRUE(store->Acquire(doc).has_value());
  ASSERT_TRUE(addNote(doc, "n1", /*sync=*/true).has_value());
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1")) << "written before the job answered";
  ASSERT_TRUE(store->Release(doc).has_value());
  // After this reload the changes must again count as newer than the direct save, or the worker
  // would leave them out.
  ASSERT_TRUE(store->Acquire(doc).has_value());
  ASSERT_TRUE(addNote(doc, "n2").has_value());
  ASSERT_TRUE(addNote(doc, "n3").has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1", "n2", "n3"));
}

TEST_F(SavingTest, FailedBackgroundSaveIsWrittenAtClose) {
  const std::string doc = "/w/bg.md";
  repo->FailSaves(doc, true);
  ASSERT_TRUE(addNote(doc, "n1").has_value());
  repo->WaitForSaveAttempts(doc, 1);  // that attempt fails
  // The clock is not advanced, so no retry falls due and it is left to Close to write n1.
  repo->FailSaves(doc, false);
  EXPECT_FALSE(repo->Stored(doc).has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1"));
}

// While a document's newest state cannot be saved, nothing more is
// acknowledged for it; once the disk is well, the next try stores it all.
TEST_F(SavingTest, FailingDocumentRefusesChangesUntilARetryStoresIt) {
  const std::string doc = "/w/full.md";
  repo->FailSaves(doc, true);
  ASSERT_TRUE(addNote(doc, "n1").has_value());
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the worker waits to try again";
  // The background change is refused with the worker's recorded failure behind a prefix, while the
  // direct one returns the repository's own message.
  for (bool sync : {false, true}) {
    auto refused = addNote(doc, "n2", sync);
    ASSERT_FALSE(refused.has_value()) << sync;
    EXPECT_EQ(refused.error().message(), sync ? "disk full" : "落盘失败: disk full");
  }
  // Neither refused n2 may stay in the cache, or a later save would store a change whose caller
  // was told it failed.
  EXPECT_THAT(cachedIDs(doc), ElementsAre("n1"));
  EXPECT_EQ(store->Get(doc)->meta.Warning, "落盘失败: disk full");
  ASSERT_TRUE(addNote("/w/other.md", "n1").has_value()) << "other documents still save";

  clock.Advance(SaveWorker::kRetryFirst);
  // The first retry fails as well, and the worker is asleep again before saves are allowed, so it
  // is the later retry that stores n1.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(repo->Stored(doc).has_value());
  repo->FailSaves(doc, false);
  clock.Advance(SaveWorker::kRetryMax);
  StoreCoreTestAccess::Saver(coreOf(*store)).WaitForMark(model::DocKey(doc), 1);
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1"));
  ASSERT_TRUE(addNote(doc, "n2").has_value()) << "saved again, the document takes changes";
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1", "n2"));
}

TEST_F(SavingTest, CloseReportsDocumentsItCannotWrite) {
  repo->FailSaves("/w/lost.md", true);
  ASSERT_TRUE(addNote("/w/lost.md", "n1").has_value());
  ASSERT_TRUE(addNote("/w/fine.md", "n1").has_value());
  // One failing document must not keep the others from being written, and the error names only the
  // one that was not.
  auto r = store->Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("/w/lost.md: disk full"));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("/w/fine.md")));
  EXPECT_THAT(storedIDs(*repo, "/w/fine.md"), ElementsAre("n1"));
  EXPECT_TRUE(store->Close().has_value()) << "a later Close returns no error";
}

TEST_F(SavingTest, FailedDirectSaveIsUndoneAndEarlierChangeStillLands) {
  const std::string doc = "/w/sync.md";
  repo->FailSaves(doc, true);
  ASSERT_TRUE(addNote(doc, "n1").has_value()) << "queued: reported as saved";
  auto r = addNote(doc, "n2", /*sync=*/true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
  // Only the direct change is undone. n1 was already reported as saved, so it stays and Close must
  // write it.
  EXPECT_THAT(cachedIDs(doc), ElementsAre("n1"));
  repo->FailSaves(doc, false);
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_THAT(storedIDs(*repo, doc), ElementsAre("n1"));
}

TEST_F(SavingTest, ChangeWaitingOnFullQueueIsWrittenWhenStoreStops) {
  const std::string hold = "/w/hold.md";
  repo->CloseGate(hold);
  ASSERT_TRUE(addNote(hold, "n").has_value());
  // The worker must have taken this copy out first. Otherwise it would fill a place in the queue
  // and the last change of the loop below would wait with nothing to release it.
  repo->WaitForSaveAttempts(hold, 1);
  for (size_t i = 0; i < SaveWorker::kQueueSize; i++) {
    ASSERT_TRUE(addNote(fmt::format("/w/q{}.md", i), "n").has_value());
  }
  // The queue is full: the next change waits inside its job until Close.
  std::latch taken(1);
  std::jthread changer([&] {
    auto r = call(core(), [&](StoreCore& s) {
      taken.count_down();
      return fakes::AddNote(s, "/w/extra.md", "n", kT0, false);
    });
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  });
  // Close may start only once the loop has taken the job; before that, the call could be refused
  // as closed instead of waiting on the queue.
  taken.wait();
  std::jthread closer([&] { EXPECT_TRUE(store->Close().has_value()); });
  repo->OpenGate(hold);
  changer.join();
  closer.join();
  EXPECT_THAT(storedIDs(*repo, hold), ElementsAre("n"));
  // Whether the change found room once the gate opened or was written by its own job after the
  // stop, it was answered as done and must be stored.
  EXPECT_THAT(storedIDs(*repo, "/w/extra.md"), ElementsAre("n"));
  for (size_t i = 0; i < SaveWorker::kQueueSize; i++) {
    EXPECT_THAT(storedIDs(*repo, fmt::format("/w/q{}.md", i)), ElementsAre("n")) << i;
  }
}

TEST(SavingUnderLoad, NoChangeReportedAsSavedIsLostWhileClosing) {
  // Callers change, release and reload documents from several threads while
  // the store closes under them; whatever was answered as done is stored.
  for (int64_t limit : {0, 1}) {
    SCOPED_TRACE(limit == 1 ? "evicting after every job" : "roomy cache");
    auto repo = std::make_shared<FakeRepo>();
    qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
    auto store = Store::New(repo, "", 0, limit, clock, base::DefaultEnv());
    // Two threads share each document: threads 1 and 5 both use /l/1.md, so a release by one can
    // fall between changes of the other.
    constexpr int kThreads = 8, kDocs = 4, kBeforeClose = 400;
    std::latch enough(kBeforeClose);
    std::atomic<int> done = 0;
    // Each thread appends only to its own list, and the lists are read after the joins, so they
    // need no lock.
    std::vector<std::vector<std::string>> saved(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        const std::string doc = "/l/" + std::to_string(t % kDocs) + ".md";
        for (int i = 0;; i++) {
          Result<void> r;
          // Turns 9, 19 and so on release and reload instead of adding a note; among the others,
          // those divisible by 7 save directly.
          if (i % 10 == 9) {
            r = store->Release(doc);
            if (r) r = store->Acquire(doc);
          } else {
            const std::string id = fmt::format("t{}_{}", t, i);
            r = call(coreOf(*store),
                     [&](StoreCore& s) { return fakes::AddNote(s, doc, id, kT0, i % 7 == 0); });
            if (r) saved[t].push_back(id);
          }
          // The loop has no end of its own, so the refusal after Close is what stops the thread;
          // any other error fails the test.
          if (!r) {
            EXPECT_TRUE(Is(r.error(), ErrStoreClosed)) << r.error().message();
            return;
          }
          // The bound stops the countdown at zero; counting a latch below zero is undefined.
          if (++done <= kBeforeClose) enough.count_down();
        }
      });
    }
    enough.wait();
    ASSERT_TRUE(store->Close().has_value());
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
      // A superset, because the document also holds the notes of the other thread that shares it.
      EXPECT_THAT(storedIDs(*repo, "/l/" + std::to_string(t % kDocs) + ".md"),
                  IsSupersetOf(saved[t]))
          << "thread " << t;
    }
  }
}

}  // namespace
}  // namespace qo::review
