// The document cache: limits, the size estimate, loaded defaults, the order
// of copies, and eviction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "review/fake_repo.h"
#include "review/store_access.h"
#include "review/store_internal.h"
#include "testing/clock.h"

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests count in whole seconds from this instant: at(n) means kT0 + n, and addNote passes it to
// the fake as its time.
constexpr int64_t kT0 = 1'700'000'000;

// Each test builds its own Store over an in-memory repository and a clock that moves only by hand.
// Tests act through the public Store, or run a job on its core to reach cached entries directly.
// The repository and clock outlive a Store, so a test can call open() again and start with an
// empty cache.
class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  std::unique_ptr<Store> store;

  // Takes the limit in bytes and passes it on unclamped, unlike SetMaxMemoryMB, which raises small
  // values to 200 MB. That is what lets the eviction tests work with limits of one to three tiny
  // documents.
  void open(int64_t maxBytes) {
    store = Store::New(repo, "", 0, maxBytes, clock, base::DefaultEnv());
  }
  // Dereferences store, so open() has to come first.
  StoreCore& core() { return coreOf(*store); }
  // Time passes until kT0 + seconds (never back).
  void at(int64_t seconds) {
    // Advance takes a duration, so the target is turned into the distance from now: at(600) after
    // at(599) moves one second.
    clock.Advance(std::chrono::system_clock::from_time_t(kT0 + seconds) - clock.Now());
  }
  // Looks without loading. Get would bring a missing document back in and count as a use, changing
  // which document leaves next. A job that fails reads as not cached.
  bool cached(const std::string& doc) {
    auto inCache = [&](StoreCore& s) -> Result<bool> {
      return StoreCoreTestAccess::IsCached(s, doc);
    };
    return doJob<bool>(core(), inCache).value_or(false);
  }
  Result<void> addNote(const std::string& doc, const std::string& id) {
    return call(core(), [&](StoreCore& s) { return fakes::AddNote(s, doc, id, kT0, false); });
  }
};

TEST(ClampMaxMemoryMB, Table) {
  struct Case {
    int64_t in, want;
  };
  // Both edges are tested from either side: 199 rises to 200 and 2049 falls to 2048, while 200 and
  // 2048 pass unchanged. Zero and negative input take the minimum too.
  for (const Case& c : {Case{-5, 200}, Case{0, 200}, Case{100, 200}, Case{199, 200}, Case{200, 200},
                        Case{512, 512}, Case{2048, 2048}, Case{2049, 2048}, Case{5000, 2048}}) {
    EXPECT_EQ(ClampMaxMemoryMB(c.in), c.want) << c.in;
  }
}

TEST_F(CacheTest, SetMaxMemoryMBClampsTheLimit) {
  open(0);
  // The limit is reported in bytes, after clamping: 0 becomes 200 × 1048576 = 209715200, and 5000
  // becomes 2048 × 1048576 = 2147483648, one more than a signed 32-bit integer holds.
  for (auto [mb, want] :
       {std::pair<int64_t, int64_t>{0, 209715200}, {512, 536870912}, {5000, 2147483648}}) {
    ASSERT_TRUE(store->SetMaxMemoryMB(mb).has_value());
    EXPECT_EQ(store->Stats()->Limit, want) << mb;
  }
}

TEST(EntryBytes, CountsEveryListedFieldAndNothingElse) {
  Entry e;
  e.docID = "/d.md";                                  // 240 + 5
  e.ops["op_1"] = model::Opinion{.ID = "ignored-id",  // the map key counts, not the field
                                 .DocID = "/d.md",
                                 .Line = 1000,
                                 .Quote = "abc",
                                 .Comment = "评论",
                                 .Status = "open",
                                 .Thread = {{.Role = "agent", .Text = "not counted"}}};
  // The ID field stays empty here, so the 5 bytes for the id can only come from the map key.
  e.revs["rev_1"] = model::Revision{.DocID = "/d.md", .Kind = "insert", .Text = "xy"};
  // Applied changes cost a flat 24 bytes each, whatever their length, so "a" and "b" add 48 and
  // not 50.
  e.versions.push_back(model::Version{.ID = "ver_1", .Note = "n", .AppliedChanges = {"a", "b"}});
  e.props["prop_1"] =
      model::Proposal{.ID = "prop_1",
                      .BatchID = "batch_1",
                      .Summary = "not counted",
                      .Changes = {{.ID = "chg_1", .Reason = "r", .Status = "pending"}}};
  e.pending[1] = "hello";
  e.batches.push_back(
      model::Batch{.ID = "batch_1", .DocID = "not counted", .OpinionIDs = {"op_1"}});
  // Strings count in UTF-8 bytes: the two characters of the comment add 6. The opinion comes to
  // 320 + 4 + 5 + 3 + 6 + 4 = 342, for key, document id, quote, comment and status, and the whole
  // entry to 1841. A new counted field needs a term here.
  const int64_t want = (240 + 5)                            // document
                       + (320 + 4 + 5 + 3 + 6 + 4)          // opinion
                       + (160 + 5 + 6 + 5 + 2)              // insertion
                       + (140 + 5 + 1 + 2 * 24)             // version
                       + (320 + 6 + 7) + (200 + 5 + 1 + 7)  // proposal and its block
                       + 5                                  // pending text
                       + (320 + 7 + 4);                     // batch
  EXPECT_EQ(entryBytes(e), want);
}

TEST_F(CacheTest, LoadedVersionsGetTheirDefaults) {
  // Version 1 leaves state, formal number and author kind unset, so loading must fill them.
  // Version 2 sets a state and an author kind that differ from the defaults, so overwriting them
  // would show.
  repo->Put(model::Doc{
      .DocID = "/d/v.md",
      .NextVersion = 3,
      .Versions = {model::Version{.No = 1, .ID = "ver_1"}, model::Version{.No = 2,
                                                                          .ID = "ver_2",
                                                                          .Formal = 1,
                                                                          .Revision = 1,
                                                                          .State = "in_review",
                                                                          .AuthorKind = "agent"}}});
  open(0);
  auto snap = store->Get("/d/v.md");
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->Versions.size(), 2u);
  EXPECT_EQ(snap->Versions[0].State, "released");
  EXPECT_EQ(snap->Versions[0].Formal, 1);
  EXPECT_EQ(snap->Versions[0].AuthorKind, "human");
  EXPECT_EQ(snap->Versions[1].State, "in_review");
  EXPECT_EQ(snap->Versions[1].Formal, 1);
  EXPECT_EQ(snap->Versions[1].AuthorKind, "agent");
  // The stored document names no current version. The result is the number of the last one, even
  // though that version is still in review.
  EXPECT_EQ(snap->meta.CurrentVersion, 2);
}

TEST_F(CacheTest, CopiesOrderRecordsAndCarryPendingTextsOnlyToTheRepository) {
  // The records are stored out of order, with ties at each level. Opinions and proposals sort by
  // creation time, then id. Revisions sort by start, then creation time, then id: rev_v precedes
  // rev_w on time, and rev_w precedes rev_x on id alone.
  repo->Put(model::Doc{.DocID = "/d/o.md",
                       .NextVersion = 2,
                       .Opinions = {{.ID = "op_b", .CreatedAt = 20},
                                    {.ID = "op_c", .CreatedAt = 10},
                                    {.ID = "op_a", .CreatedAt = 20},
                                    {.ID = "op_d", .Comment = "old", .CreatedAt = 30},
                                    {.ID = "op_d", .Comment = "new", .CreatedAt = 30}},
                       .Revisions = {{.ID = "rev_x", .Start = 5, .CreatedAt = 1},
                                     {.ID = "rev_y", .Start = 2, .CreatedAt = 9},
                                     {.ID = "rev_w", .Start = 5, .CreatedAt = 1},
                                     {.ID = "rev_v", .Start = 5, .CreatedAt = 0}},
                       .Versions = {{.No = 1, .ID = "ver_1"}},
                       .Batches = {{.ID = "batch_1"}},
                       .Proposals = {{.ID = "prop_2", .CreatedAt = 5},
                                     {.ID = "prop_1", .CreatedAt = 5},
                                     {.ID = "prop_0", .CreatedAt = 9}}});
  open(0);
  struct Copies {
    model::Doc doc;
    model::Snapshot snap;
  };
  // Both copies are taken in one job, so they show the same state of the entry and any difference
  // comes from the copying.
  auto got = doJob<Copies>(core(), [](StoreCore& s) -> Result<Copies> {
    auto e = s.entryOf("/d/o.md");
    if (!e) return base::Fail(e.error());
    (*e)->pending[1] = "text of version 1";
    return Copies{toDoc(**e), snapshot(**e, 77)};
  });
  ASSERT_TRUE(got.has_value());
  // Both tuples must have the same type for this list to compile, so the document and the snapshot
  // have to keep their records in the same container types.
  for (const auto& [what, ops, revs, props, versions] :
       {std::tuple{"doc", got->doc.Opinions, got->doc.Revisions, got->doc.Proposals,
                   got->doc.Versions},
        std::tuple{"snapshot", got->snap.Opinions, got->snap.Revisions, got->snap.Proposals,
                   got->snap.Versions}}) {
    SCOPED_TRACE(what);
    EXPECT_THAT(fakes::OpinionIDs(ops), ElementsAre("op_c", "op_a", "op_b", "op_d"));
    EXPECT_EQ(ops.back().Comment, "new") << "a later record with the same id wins";
    std::vector<std::string> ids;
    for (const auto& r : revs) ids.push_back(r.ID);
    EXPECT_THAT(ids, ElementsAre("rev_y", "rev_v", "rev_w", "rev_x"));
    ids.clear();
    for (const auto& p : props) ids.push_back(p.ID);
    EXPECT_THAT(ids, ElementsAre("prop_1", "prop_2", "prop_0"));
    ASSERT_EQ(versions.size(), 1u);
  }
  EXPECT_EQ(got->doc.Versions[0].Content, "text of version 1");
  // The snapshot leaves the text out, so readers of Versions can't take an empty Content to mean
  // that the version has no text.
  EXPECT_EQ(got->snap.Versions[0].Content, "");
  EXPECT_EQ(got->doc.NextVersion, 2);
  EXPECT_EQ(got->snap.meta.LoadedAt, 77);
  ASSERT_EQ(got->snap.Batches.size(), 1u);
}

TEST_F(CacheTest, SnapshotsFollowEveryChangeAndStayAsTaken) {
  open(0);
  const std::string doc = "/d/s.md";
  // Nothing was stored under this id: Get gives an empty document instead of an error, and leaves
  // it cached for the lookup below.
  auto before = store->Get(doc);
  ASSERT_TRUE(before.has_value());
  // A change through either way of reaching an entry shows in the next Get.
  ASSERT_TRUE(call(core(), [&](StoreCore& s) -> Result<void> {
                s.lookup(doc)->ops["op_1"] = model::Opinion{.ID = "op_1", .CreatedAt = 1};
                return {};
              }).has_value());
  auto afterLookup = store->Get(doc);
  ASSERT_TRUE(afterLookup.has_value());
  EXPECT_THAT(fakes::OpinionIDs(afterLookup->Opinions), ElementsAre("op_1"));
  ASSERT_TRUE(addNote(doc, "op_2").has_value());
  auto afterEntryOf = store->Get(doc);
  ASSERT_TRUE(afterEntryOf.has_value());
  EXPECT_THAT(fakes::OpinionIDs(afterEntryOf->Opinions), ElementsAre("op_1", "op_2"));
  // Checked only after both changes: a snapshot sharing its records with the entry would now show
  // op_1.
  EXPECT_TRUE(before->Opinions.empty());
  EXPECT_THAT(fakes::OpinionIDs(afterLookup->Opinions), ElementsAre("op_1"));
}

TEST_F(CacheTest, VictimsLeaveLeastRecentlyUsedFirstAndReferencesGuardFor600Seconds) {
  // Every document here costs 240 + 7 bytes; the limit holds three.
  open(3 * 247);
  ASSERT_TRUE(store->Acquire("/v/a.md").has_value());
  ASSERT_TRUE(store->Get("/v/b.md").has_value());
  ASSERT_TRUE(store->Get("/v/c.md").has_value());

  // a is referenced and idle for 599 s: not a candidate, although it would
  // win the tie by id. b and c tie on time; the smaller id leaves.
  at(599);
  // The fourth document brings the total to 988 bytes against a limit of 741, so exactly one has
  // to leave.
  ASSERT_TRUE(store->Get("/v/d.md").has_value());
  EXPECT_FALSE(cached("/v/b.md"));
  for (auto* doc : {"/v/a.md", "/v/c.md", "/v/d.md"}) EXPECT_TRUE(cached(doc)) << doc;

  // After 600 s the reference no longer protects it: a and c tie, a leaves.
  at(600);
  ASSERT_TRUE(store->Get("/v/e.md").has_value());
  EXPECT_FALSE(cached("/v/a.md"));
  EXPECT_TRUE(cached("/v/c.md"));

  // The oldest use leaves next.
  at(601);
  // c was last used at 0, d at 599 and e at 600. The cached() checks on c in between did not count
  // as uses, or d would be the oldest.
  ASSERT_TRUE(store->Get("/v/f.md").has_value());
  EXPECT_FALSE(cached("/v/c.md"));
  for (auto* doc : {"/v/d.md", "/v/e.md", "/v/f.md"}) EXPECT_TRUE(cached(doc)) << doc;
  EXPECT_EQ(store->Stats()->Bytes, 3 * 247);
}

// Idle times count the time that passes: a step of the wall clock forward
// past the limit frees no reference, and one back makes no later use look
// older than an earlier one.
TEST_F(CacheTest, StepsOfTheWallClockMoveNoIdleTime) {
  open(2 * 247);  // holds two documents
  ASSERT_TRUE(store->Acquire("/w/a.md").has_value());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->Get("/w/b.md").has_value());
  // By the wall clock a would now be idle for over an hour, past its 600 seconds, and would leave
  // as the oldest. By elapsed time it is idle for 2 seconds and still guarded, so b goes.
  clock.Step(std::chrono::hours(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->Get("/w/c.md").has_value());
  EXPECT_TRUE(cached("/w/a.md")) << "a step forward ended the reference's guard";
  EXPECT_FALSE(cached("/w/b.md"));

  open(2 * 247);
  ASSERT_TRUE(store->Get("/y/a.md").has_value());
  // By the wall clock b is used 3599 seconds before a, and would leave first. By elapsed time a is
  // the older, and no reference guards it here.
  clock.Step(-std::chrono::hours(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->Get("/y/b.md").has_value());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->Get("/y/c.md").has_value());
  EXPECT_FALSE(cached("/y/a.md"));
  EXPECT_TRUE(cached("/y/b.md")) << "a step back made a later use the oldest";
}

TEST_F(CacheTest, VictimThatCannotBeWrittenStaysAndEvictionStops) {
  open(1);  // every document is over the limit
  repo->FailSaves("/e/a.md", true);
  // The note is accepted although saves of a fail, which leaves a with a change the repository
  // doesn't have. Dropping a would lose it.
  ASSERT_TRUE(addNote("/e/a.md", "op_1").has_value());
  at(1);
  ASSERT_TRUE(store->Get("/e/b.md").has_value());
  at(2);
  auto c = store->Get("/e/c.md");
  ASSERT_TRUE(c.has_value());
  // a is always the victim and cannot leave, so b, which could, stays too.
  for (auto* doc : {"/e/a.md", "/e/b.md", "/e/c.md"}) EXPECT_TRUE(cached(doc)) << doc;
  // The failed write doesn't fail the Get that set off the eviction; it reaches the caller as a
  // warning on the snapshot.
  EXPECT_THAT(c->meta.Warning, HasSubstr("缓存淘汰前落盘失败: disk full"));
  repo->FailSaves("/e/a.md", false);
}

TEST_F(CacheTest, EvictionWaitsForTheJobAndSparesWhatItLoaded) {
  open(1);
  // One job touches two documents over the limit: neither may go away while
  // the job still works on them.
  auto r = call(core(), [](StoreCore& s) -> Result<void> {
    auto a = s.entryOf("/x/a.md");
    if (!a) return base::Fail(a.error());
    // This load puts the cache over its limit while a is still in use. Evicting at once would
    // leave the handle to a dangling for the lines below.
    auto b = s.entryOf("/x/b.md");
    if (!b) return base::Fail(b.error());
    if (!StoreCoreTestAccess::IsCached(s, "/x/a.md"))
      return base::Fail(Error::New("a left during the job"));
    (*a)->ops["op_1"] = model::Opinion{.ID = "op_1", .DocID = "/x/a.md"};
    if (auto p = s.persist(**a); !p) return p;
    if ((*b)->docID != "/x/b.md") return base::Fail(Error::New("b changed under the job"));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(cached("/x/a.md"));
  EXPECT_TRUE(cached("/x/b.md"));
  auto hit = store->Get("/x/a.md");
  ASSERT_TRUE(hit.has_value());
  EXPECT_THAT(fakes::OpinionIDs(hit->Opinions), ElementsAre("op_1"));

  // The next load makes room: the changed document is written as it leaves,
  // and the document just loaded stays although it alone is over the limit.
  at(1);
  ASSERT_TRUE(store->Get("/x/c.md").has_value());
  EXPECT_FALSE(cached("/x/a.md"));
  EXPECT_FALSE(cached("/x/b.md"));
  EXPECT_TRUE(cached("/x/c.md"));
  auto stored = repo->Stored("/x/a.md");
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(fakes::OpinionIDs(stored->Opinions), ElementsAre("op_1"));

  auto reloaded = store->Get("/x/a.md");
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_THAT(fakes::OpinionIDs(reloaded->Opinions), ElementsAre("op_1"));
  // The misses are the first loads of a, b and c and the reload of a. The Get of a before the
  // eviction was a hit, and cached() adds none.
  EXPECT_EQ(store->Stats()->Misses, 4);
}

}  // namespace
}  // namespace qo::review
