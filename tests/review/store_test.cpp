// The store's life, its operation loop, fault capture, the reference
// operations, Get and identifiers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "review/fake_repo.h"
#include "review/store_access.h"
#include "review/store_internal.h"
#include "testing/clock.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Checks the store from outside through its public operations and from inside through jobs put on
// its loop. The fixture builds a store over a fake repository and a manual clock, and its helpers
// add notes, read reference counts or keep the loop busy, so a test can fix what is running when
// Close is called. Cache tests compare the counts in Stats with the loads and saves the repository
// saw. The close tests pass time limits by advancing the clock, and must let go of held jobs and
// saves before their threads are joined.
constexpr int64_t kT0 = 1'700'000'000;

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // Declared last and so destroyed first, while the clock and repository it was given still exist.
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());

  StoreCore& core() { return coreOf(*store); }
  Result<void> addNote(const std::string& doc, const std::string& id, bool sync = false) {
    return call(core(), [&](StoreCore& s) { return fakes::AddNote(s, doc, id, kT0, sync); });
  }
  // A failed Stats marks the test as failed and gives zeros, so the checks after it still run.
  CacheStats stats() {
    auto st = store->Stats();
    EXPECT_TRUE(st.has_value());
    return st.value_or(CacheStats{});
  }
  // A job that holds the loop, on a thread of its own, until proceed; it
  // has begun when this returns.
  std::jthread holdLoop(std::latch& proceed) {
    // Shared: the job may still be inside count_down when this returns.
    auto entered = std::make_shared<std::latch>(1);
    // entered is captured by value and so shares the latch, but proceed is a reference: the
    // caller's latch must outlive the returned thread.
    std::jthread t([this, &proceed, entered] {
      auto r = call(core(), [&](StoreCore&) -> Result<void> {
        entered->count_down();
        proceed.wait();
        return {};
      });
      EXPECT_TRUE(r.has_value()) << "a job the loop took is always answered";
    });
    // Returning only now guarantees that the loop is busy, so whatever the caller starts next
    // finds it held.
    entered->wait();
    return t;
  }
  // The reference count of a cached document, or -1 when it is not cached.
  int64_t refs(const std::string& doc) {
    // Reads the entry inside a job, since entries belong to the loop. lookup neither loads the
    // document nor counts as a hit or miss, so tests can call this between checks of the
    // statistics.
    auto r = doJob<int64_t>(core(), [&](StoreCore& s) -> Result<int64_t> {
      Entry* e = s.lookup(doc);
      return e == nullptr ? -1 : e->refs;
    });
    // A job that was refused gives -2, which keeps it apart from a document that is not cached.
    return r.value_or(-2);
  }
};

// ---------------------------------------------------------------- life

TEST_F(StoreTest, NewTakesLimitAndRecordsFolder) {
  // A byte limit above zero wins over the megabytes. Otherwise 0 and 100 both give 200 * 1048576 =
  // 209715200, 512 is taken as it is, and 5000 is cut to 2048 MB.
  struct Case {
    int64_t mb, bytes, want;
  };
  for (const Case& c :
       {Case{0, 0, 209715200}, Case{100, 0, 209715200}, Case{512, 0, 512 * 1048576LL},
        Case{5000, 0, 2048 * 1048576LL}, Case{5000, 1234, 1234}}) {
    auto s = Store::New(repo, "", c.mb, c.bytes, clock, base::DefaultEnv());
    auto st = s->Stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Limit, c.want) << c.mb << " MB, " << c.bytes << " bytes";
  }
  EXPECT_EQ(core().records(), "/data/review/records");
  // A folder that is passed in is kept as it stands.
  auto own = Store::New(repo, "/elsewhere/records", 0, 0, clock, base::DefaultEnv());
  EXPECT_EQ(coreOf(*own).records(), "/elsewhere/records");
}

TEST_F(StoreTest, NewStoreHasEmptyStats) {
  CacheStats st = stats();
  EXPECT_EQ(st.Docs, 0);
  EXPECT_EQ(st.Bytes, 0);
  EXPECT_EQ(st.Limit, 209715200);
  EXPECT_EQ(st.Hits, 0);
  EXPECT_EQ(st.Misses, 0);
  // With no lookups yet the rate is zero, not the result of 0 / 0.
  EXPECT_EQ(st.HitRate(), 0.0);
  base::Json j = st;
  // Compared as text, so a renamed field, an added one or another order of the keys fails here.
  EXPECT_EQ(j.dump(), R"({"docs":0,"bytes":0,"limit":209715200,"hits":0,"misses":0})");
}

TEST_F(StoreTest, EveryOperationAfterCloseIsRefused) {
  // Caches the document before the close, so the refused Release below names one the store had
  // loaded.
  ASSERT_TRUE(store->Get("/d/a.md").has_value());
  EXPECT_TRUE(store->Close().has_value());
  EXPECT_TRUE(store->Close().has_value()) << "a second Close returns no error";

  EXPECT_TRUE(Is(ErrorOf(store->Get("/d/b.md")), ErrStoreClosed));
  EXPECT_TRUE(Is(ErrorOf(store->Acquire("/d/b.md")), ErrStoreClosed));
  EXPECT_TRUE(Is(ErrorOf(store->Release("/d/a.md")), ErrStoreClosed));
  EXPECT_TRUE(Is(ErrorOf(store->Stats()), ErrStoreClosed));
  EXPECT_TRUE(Is(ErrorOf(store->SetMaxMemoryMB(512)), ErrStoreClosed));
  bool ran = false;
  auto r = call(core(), [&](StoreCore&) -> Result<void> {
    ran = true;
    return {};
  });
  EXPECT_TRUE(Is(ErrorOf(r), ErrStoreClosed));
  EXPECT_FALSE(ran) << "a refused job never runs";
  // Both Get and Acquire asked for this document; no load means they were refused before reaching
  // the repository.
  EXPECT_EQ(repo->LoadCalls("/d/b.md"), 0);
}

TEST_F(StoreTest, CallersWaitingAtCloseAreAnsweredOrRefused) {
  // One job holds the loop while others queue up behind it; Close then
  // runs. Every caller gets an answer: the job ran and said so, or it never
  // ran and the caller got ErrStoreClosed.
  std::latch entered(1), proceed(1);
  std::jthread holder([&] {
    auto r = call(core(), [&](StoreCore&) -> Result<void> {
      entered.count_down();
      proceed.wait();
      return {};
    });
    EXPECT_TRUE(r.has_value()) << "a job the loop took is always answered";
  });
  entered.wait();

  constexpr int kCallers = 8;
  // Atomic because ran is raised on the store's loop and the other two on the callers' threads.
  std::atomic<int> ran = 0, answered = 0, refused = 0;
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&] {
      auto r = call(core(), [&](StoreCore&) -> Result<void> {
        ran++;
        return {};
      });
      if (r) {
        answered++;
      } else if (Is(r.error(), ErrStoreClosed)) {
        refused++;
      }
    });
  }
  // Close waits for the job that holds the loop, so it needs its own thread for this one to go on
  // and release that job. How many callers get in before the stop is left to chance.
  std::jthread closer([&] { EXPECT_TRUE(store->Close().has_value()); });
  proceed.count_down();
  closer.join();
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered + refused, kCallers);
  // Had a refused job run after all, ran would be larger than answered.
  EXPECT_EQ(ran.load(), answered.load());
}

// Runs f at the end of the scope, however the test leaves it: the jobs and
// saves a test holds are let go before its threads are joined, so a failure
// ends the test rather than hanging it.
template <typename F>
struct AtEnd {
  F f;
  // Runs on a failed ASSERT too, because that returns from the test body. For this to come before
  // the joins, the object must be declared after the threads.
  ~AtEnd() { f(); }
};
// Lets a test write AtEnd with a lambda without naming the lambda's type.
template <typename F>
AtEnd(F) -> AtEnd<F>;

// A job that does not end (a read the system never answers) does not hold
// the stop: Close answers once its limit has passed on the store's clock, the
// saves queued before are written all the same, and the store takes no
// further job.
TEST_F(StoreTest, CloseKeepsItsLimitWhileAJobHangs) {
  constexpr auto kLimit = std::chrono::seconds(3);
  StoreCoreTestAccess::SetCloseLimit(core(), kLimit);
  // Keeps the note's save in the queue until Close begins. The test never lifts the hold itself,
  // so the note is stored only if Close gets the worker going again.
  StoreCoreTestAccess::Saver(core()).Hold(true);
  ASSERT_TRUE(addNote("/docs/queued.md", "op_queued"));
  std::latch proceed(1);
  std::jthread stuck = holdLoop(proceed);
  std::optional<Result<void>> closed;
  // Atomic because it is read while the closing thread runs; closed itself is read only after the
  // join.
  std::atomic<bool> returned = false;
  std::jthread closer([&] {
    closed = store->Close();
    returned = true;
  });
  // Declared after both threads, so its destructor runs before theirs. They join, and the held job
  // would otherwise never end.
  AtEnd letGo{[&] { proceed.count_down(); }};
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "Close does not wait on the store's clock";
  // At 2999 ms Close must still be waiting; the last millisecond below brings it to the limit.
  clock.Advance(kLimit - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(returned) << "Close gave up before its limit";
  clock.Advance(std::chrono::milliseconds(1));
  closer.join();
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(ErrorOf(*closed).message(), "关闭审阅存储超时：一项操作仍未结束");
  EXPECT_TRUE(core().abandoned());
  // The note was written although the loop never came free, so the queue is drained without the
  // loop's help.
  auto stored = repo->Stored("/docs/queued.md");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Opinions.size(), 1u);
  EXPECT_EQ(stored->Opinions[0].ID, "op_queued");
  // The hung job still holds the loop, so this call must be refused at once and not wait behind
  // it.
  EXPECT_TRUE(Is(ErrorOf(store->Get("/docs/other.md")), ErrStoreClosed));
}

// When a queued save hangs as well, the saves get one more limit on the
// store's clock, and Close says that not all of them were written.
TEST_F(StoreTest, CloseGivesTheQueuedSavesOneMoreLimitAndSaysWhenTheyHang) {
  constexpr auto kLimit = std::chrono::seconds(3);
  StoreCoreTestAccess::SetCloseLimit(core(), kLimit);
  repo->CloseGate("/docs/queued.md");
  ASSERT_TRUE(addNote("/docs/queued.md", "op_queued"));
  // The worker must be inside the save before the close starts, so that this save is the one that
  // hangs.
  repo->WaitForSaveAttempts("/docs/queued.md", 1);
  std::latch proceed(1);
  std::jthread stuck = holdLoop(proceed);
  std::optional<Result<void>> closed;
  std::jthread closer([&] { closed = store->Close(); });
  // Two things are held here, the save at the gate and the job on the loop, and both must be let
  // go before the joins.
  AtEnd letGo{[&] {
    repo->OpenGate("/docs/queued.md");
    proceed.count_down();
  }};
  // The limits run one after the other: 3 seconds for the loop, then 3 more for the saves, so
  // Close answers after 6 seconds on the clock.
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(clock, 1, kLimit)) << "the loop's limit";
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(clock, 1, kLimit)) << "the saves' limit";
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(ErrorOf(*closed).message(),
            "关闭审阅存储超时：一项操作仍未结束，排队的保存未能全部写完");
  EXPECT_TRUE(core().abandoned());
  // The gate is still closed at this point, as letGo runs only at the end of the scope, so the
  // save cannot have landed.
  EXPECT_FALSE(repo->Stored("/docs/queued.md"));
}

// ---------------------------------------------------------------- faults

TEST_F(StoreTest, FaultingJobAnswersInternalErrorAndLoopGoesOn) {
  // An empty want marks a message whose wording belongs to the standard library, which is then
  // checked only in part.
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string want;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "审阅数据内部错误: boom"},
      {"out of range",
       [] {
         // at on an empty vector throws std::out_of_range, whatever the index.
         std::vector<int> v;
         (void)v.at(3);
       },
       ""},
      {"not an exception", [] { throw 42; }, "审阅数据内部错误: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("op_") + c.name;
    auto r = call(core(), [&](StoreCore& s) -> Result<void> {
      auto e = s.entryOf("/d/fault.md");
      if (!e) return base::Fail(e.error());
      (*e)->ops[id] = model::Opinion{.ID = id};
      // The fault comes after the entry was changed. The loop does not roll back, so a job that
      // can fail halfway has to undo its own change.
      c.fault();
      return {};
    });
    ASSERT_FALSE(r.has_value());
    if (c.want.empty()) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("审阅数据内部错误: "));
      EXPECT_THAT(r.error().message(), HasSubstr("range_check"));
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // The loop still works, and the change made before the fault stays.
    auto snap = store->Get("/d/fault.md");
    ASSERT_TRUE(snap.has_value());
    EXPECT_THAT(fakes::OpinionIDs(snap->Opinions), ::testing::Contains(id));
  }
}

// ---------------------------------------------------------------- references

TEST_F(StoreTest, BlankDocumentIDs) {
  // An ID of spaces, tabs or line breaks alone is as blank as an empty one.
  for (const std::string id : {"", "   ", "\t\n"}) {
    EXPECT_TRUE(Is(ErrorOf(store->Acquire(id)), ErrDocID)) << "[" << id << "]";
    EXPECT_TRUE(Is(ErrorOf(store->Get(id)), ErrDocID)) << "[" << id << "]";
    EXPECT_TRUE(store->Release(id).has_value()) << "Release needs no id check";
  }
  // Blank IDs are turned away before the cache is searched, so they count neither as hits nor, as
  // checked here, as misses.
  EXPECT_EQ(stats().Misses, 0);
}

TEST_F(StoreTest, ReleaseOfUncachedDocumentChangesNothing) {
  ASSERT_TRUE(store->Release("/d/never.md").has_value());
  CacheStats st = stats();
  EXPECT_EQ(st.Docs, 0);
  EXPECT_EQ(st.Hits + st.Misses, 0);
  // Release looks only at what is cached; it must not load a document just to let go of it.
  EXPECT_EQ(repo->LoadCalls("/d/never.md"), 0);
}

TEST_F(StoreTest, ReferencesCountAndLastReleaseLeavesCache) {
  const std::string doc = "/d/a.md";
  ASSERT_TRUE(store->Acquire(doc).has_value());
  ASSERT_TRUE(store->Acquire(doc).has_value());
  EXPECT_EQ(refs(doc), 2);
  ASSERT_TRUE(store->Release(doc).has_value());
  EXPECT_EQ(refs(doc), 1);
  ASSERT_TRUE(store->Release(doc).has_value());
  // A count of -1 and not 0: the entry itself is gone, so the next Acquire has to load the
  // document again.
  EXPECT_EQ(refs(doc), -1) << "an unchanged document leaves with its last reference";
  ASSERT_TRUE(store->Release(doc).has_value()) << "releasing once more is harmless";

  // The count never went below zero: one Acquire holds it again.
  ASSERT_TRUE(store->Acquire(doc).has_value());
  EXPECT_EQ(refs(doc), 1);

  // Acquire, Acquire (hit), Acquire after leaving (miss): then Get is a hit.
  ASSERT_TRUE(store->Get(doc).has_value());
  CacheStats st = stats();
  EXPECT_EQ(st.Misses, 2);
  EXPECT_EQ(st.Hits, 2);
  EXPECT_EQ(repo->Saves(doc).size(), 0u) << "an unchanged document is never written";
}

TEST_F(StoreTest, DirtyReleaseWritesBeforeLeaving) {
  const std::string doc = "/d/a.md";
  ASSERT_TRUE(store->Acquire(doc).has_value());
  // Added without sync, so only the save made on release guarantees that the note is stored by the
  // time Release returns.
  ASSERT_TRUE(addNote(doc, "op_1").has_value());
  ASSERT_TRUE(store->Release(doc).has_value());
  EXPECT_EQ(stats().Docs, 0);
  auto stored = repo->Stored(doc);
  ASSERT_TRUE(stored.has_value()) << "written before Release returned";
  EXPECT_THAT(fakes::OpinionIDs(stored->Opinions), ElementsAre("op_1"));
}

TEST_F(StoreTest, LookupsCountOneMissThenHits) {
  ASSERT_TRUE(store->Get("/d/a.md").has_value());
  ASSERT_TRUE(store->Get("/d/a.md").has_value());
  CacheStats st = stats();
  EXPECT_EQ(st.Misses, 1);
  EXPECT_EQ(st.Hits, 1);
  // One hit in two lookups gives 0.5.
  EXPECT_DOUBLE_EQ(st.HitRate(), 0.5);
}

TEST_F(StoreTest, SpellingsWithOneKeyShareTheEntryUnderTheFirstID) {
  // The second spelling has spaces in front, a doubled slash and a "." part; all of these fall
  // away in the key.
  const std::string first = "/d/sub/a.md", other = "  /d//sub/./a.md";
  ASSERT_TRUE(store->Acquire(first).has_value());
  ASSERT_TRUE(store->Get(other).has_value());
  EXPECT_EQ(stats().Docs, 1);
  EXPECT_EQ(repo->LoadCalls(first), 1);
  // The entry keeps the ID it was first loaded with, whichever spelling finds it later. lookup
  // returns null for a document that is not cached, so this relies on the Acquire above.
  auto id = doJob<std::string>(
      core(), [&](StoreCore& s) -> Result<std::string> { return s.lookup(other)->docID; });
  EXPECT_EQ(id.value_or(""), first);

  // Once the document has left, no spelling finds the old entry.
  ASSERT_TRUE(store->Release(other).has_value());
  EXPECT_EQ(stats().Docs, 0);
  ASSERT_TRUE(store->Get(other).has_value());
  // The repository counts loads under either spelling, so the reload asked for with the other one
  // makes two here.
  EXPECT_EQ(repo->LoadCalls(first), 2);
  EXPECT_EQ(stats().Misses, 2);
}

TEST_F(StoreTest, LoadFailureIsReturnedAndNothingCached) {
  repo->FailLoads("/d/bad.md", true);
  auto acquired = store->Acquire("/d/bad.md");
  ASSERT_FALSE(acquired.has_value());
  EXPECT_EQ(acquired.error().message(), "index unreadable");
  auto got = store->Get("/d/bad.md");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "index unreadable");
  CacheStats st = stats();
  EXPECT_EQ(st.Docs, 0);
  // A failed load leaves nothing behind, so Get tries again and counts a second miss instead of
  // finding an earlier error.
  EXPECT_EQ(st.Misses, 2);
  EXPECT_EQ(st.Hits, 0);
}

// ---------------------------------------------------------------- Get

TEST_F(StoreTest, GetOfNewDocumentIsEmpty) {
  // Moves the time on after the store was made, so LoadedAt can be told apart from the time of its
  // creation.
  clock.Advance(std::chrono::seconds(5));
  auto snap = store->Get("/d/new.md");
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->meta.CurrentVersion, 0);
  EXPECT_EQ(snap->meta.LoadedAt, kT0 + 5);
  EXPECT_EQ(snap->meta.Warning, "");
  base::Json j = *snap;
  // Lists without entries must appear as empty arrays, while batches is null and a missing warning
  // leaves its key out altogether.
  for (const char* key : {"opinions", "revisions", "versions", "proposals"}) {
    EXPECT_EQ(j[key], base::Json::array()) << key;
  }
  EXPECT_TRUE(j["batches"].is_null());
  EXPECT_FALSE(j["meta"].contains("warning"));
}

TEST_F(StoreTest, GetJoinsLoadWarningStoreWarningAndSaveFailure) {
  repo->SetLoadWarning("/d/w.md", "索引已损坏，已移到一旁");
  auto first = store->Get("/d/w.md");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->meta.Warning, "索引已损坏，已移到一旁");

  // A background save of /d/f.md fails, and so does its save on release.
  const std::string failing = "/d/f.md";
  repo->FailSaves(failing, true);
  ASSERT_TRUE(store->Acquire(failing).has_value());
  ASSERT_TRUE(addNote(failing, "op_1").has_value());
  // Makes sure that the background failure is recorded before the release adds its own, so both
  // show in the warnings below.
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the worker waits to try the failed save again";
  ASSERT_TRUE(store->Release(failing).has_value()) << "Release succeeds; the warning tells";
  // Zero and not -1: the entry stays with no references, because it holds the only copy of op_1.
  EXPECT_EQ(refs(failing), 0) << "a document that could not be written stays cached";

  auto w = store->Get("/d/w.md");
  ASSERT_TRUE(w.has_value());
  // The parts come in a fixed order: the document's load warning, the store's own warnings, then
  // the worker's failure.
  EXPECT_EQ(w->meta.Warning,
            "索引已损坏，已移到一旁；缓存淘汰前落盘失败: disk full；落盘失败: disk full");
  auto other = store->Get("/d/other.md");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->meta.Warning, "缓存淘汰前落盘失败: disk full；落盘失败: disk full")
      << "the store's warnings show with every document";
  repo->FailSaves(failing, false);
}

TEST_F(StoreTest, StoreKeepsNewestFiveWarnings) {
  // Seven warnings go in and five stay: w1 and w2 are dropped, and the rest keep their order,
  // oldest first.
  auto w =
      doJob<std::vector<std::string>>(core(), [](StoreCore& s) -> Result<std::vector<std::string>> {
        for (int i = 1; i <= 7; i++) s.addWarning(fmt::format("w{}", i));
        return s.warnings();
      });
  EXPECT_THAT(w.value_or(std::vector<std::string>{}), ElementsAre("w3", "w4", "w5", "w6", "w7"));
}

// ---------------------------------------------------------------- identifiers

TEST(NewID, RandomAndFallbackForms) {
  // Sixteen hex digits stand for eight random bytes.
  EXPECT_THAT(newID("op"), MatchesRegex("op_[0-9a-f]{16}"));
  EXPECT_NE(newID("chg"), newID("chg"));
  // Each byte gives two digits, so 0x01 keeps its leading zero. The time, here 0, plays no part
  // when random bytes are there.
  EXPECT_EQ(formatID("ver", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef"), 0),
            "ver_0123456789abcdef");
  // Without random bytes the ID is built from the time argument, written in base 36 with digits
  // 0-9 and a-z.
  EXPECT_EQ(formatID("batch", base::Fail(Error::New("no entropy")), 1'700'000'000'123'456'789LL),
            "batch_cwyvpeni7w9h");
  // 35 is the largest value that fits in one base-36 digit, so it becomes z with no padding in
  // front.
  EXPECT_EQ(formatID("op", base::Fail(Error::New("no entropy")), 35), "op_z");
}

}  // namespace
}  // namespace qo::review
