// Batch leases: time to live, renewal, expiry, conflicts, parallel agents,
// release, and the leases kept at start.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/registry.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::agent {
namespace {

using base::Json;
using std::chrono::seconds;

// Each test starts with a freshly opened registry and two agents. As a rule a_ holds a batch and
// b_ contests it, so refusals and takeovers can be told apart by agent ID.
class Leases : public Registry {
 protected:
  void SetUp() override {
    // The registry must be open before agents are added. a_ is created first and so stands at
    // agents[0] in agents.json, which the parallel test relies on.
    open();
    a_ = create("甲");
    b_ = create("乙");
  }
  AgentProfile a_, b_;
};

TEST_F(Leases, TimeToLiveIsClamped) {
  // Pairs of the time asked for and the time granted. Zero and negative values take the default of
  // 900 rather than the minimum, 30 is raised to 60, and 7200 is cut to 3600.
  const std::pair<int64_t, int64_t> cases[] = {{0, 900}, {-5, 900},  {30, 60},     {59, 60},
                                               {60, 60}, {600, 600}, {3600, 3600}, {7200, 3600}};
  int n = 0;
  for (auto [asked, got] : cases) {
    // Every case claims a batch of its own. A second claim by a_ on the same batch would be a
    // renewal that keeps the later expiry, so 60 after 900 would still end at kNow + 900.
    auto l = store_->ClaimLease("batch_" + std::to_string(n++), "/d/a.md", a_.ID, asked);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->TTLSec, got) << asked;
    EXPECT_EQ(l->ExpiresAt, kNow + got) << asked;
    EXPECT_EQ(l->CreatedAt, kNow);
  }
}

TEST_F(Leases, ClaimWritesTheLeaseFile) {
  // The leading space is deliberate: the file is expected to hold the bare agent ID, so the store
  // has to trim its argument.
  auto l = store_->ClaimLease("batch_1", "/d/a.md", " " + a_.ID, 600);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->ID.starts_with("lease_"));
  // Six characters of prefix plus sixteen that follow.
  EXPECT_EQ(l->ID.size(), 22u);
  EXPECT_EQ(qo::testing::modeOf(at("leases.json")), 0600);
  // The whole document is compared, so a surplus key fails as well. A lease that is not parallel
  // must therefore be written without a "parallel" key.
  EXPECT_EQ(readJSON("leases.json"), Json::parse(fmt::format(R"({{"leases": [{{
      "id": "{}", "batch_id": "batch_1", "doc_id": "/d/a.md", "agent_id": "{}",
      "agent_name": "甲", "ttl_sec": 600, "created_at": {}, "expires_at": {}}}]}})",
                                                             l->ID, a_.ID, kNow, kNow + 600)));
}

TEST_F(Leases, RenewalNeverShortensAndTouchCountsFromNow) {
  auto first = store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 3600);
  ASSERT_TRUE(first);
  clock_->Advance(seconds(10));
  // Renaming between the two claims shows that a renewal refreshes the holder's name stored in the
  // lease.
  ASSERT_TRUE(store_->Rename(a_.ID, "甲二"));
  // Batch and agent identify the lease, and the document is only a field that gets replaced.
  // Counted from now this claim would end at kNow + 70, so the earlier kNow + 3600 wins.
  auto again = store_->ClaimLease("batch_1", "/d/other.md", a_.ID, 60);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID) << "the same lease";
  EXPECT_EQ(again->ExpiresAt, kNow + 3600) << "the later expiry stays";
  // The short time is stored although the expiry did not move, and the touch below counts with it.
  EXPECT_EQ(again->TTLSec, 60);
  EXPECT_EQ(again->DocID, "/d/other.md");
  EXPECT_EQ(again->AgentName, "甲二");

  // Unlike a repeated claim, a touch may bring the expiry forward, here from kNow + 3600 to kNow +
  // 70.
  auto touched = store_->TouchLease(first->ID, a_.ID);
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->ExpiresAt, kNow + 10 + 60) << "a renewal counts from now";
  EXPECT_EQ(store_->Leases().size(), 1u);
  // Another agent's lease and an unknown lease ID give the same error.
  EXPECT_TRUE(base::Is(ErrorOf(store_->TouchLease(first->ID, b_.ID)), ErrNoLease));
  EXPECT_TRUE(base::Is(ErrorOf(store_->TouchLease("lease_nope", a_.ID)), ErrNoLease));
}

TEST_F(Leases, LeaseRunsOutAtItsExpirySecond) {
  auto l = store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 60);
  ASSERT_TRUE(l);
  clock_->Advance(seconds(59));
  EXPECT_TRUE(store_->LeaseFor("batch_1", a_.ID));
  EXPECT_EQ(store_->LeaseStatus("batch_1", b_.ID).View, kLeaseHeldByOther);
  // The clock now equals ExpiresAt, and that second no longer belongs to the lease: it is live
  // only while now is before the expiry.
  clock_->Advance(seconds(1));
  EXPECT_TRUE(base::Is(ErrorOf(store_->LeaseFor("batch_1", a_.ID)), ErrNoLease));
  EXPECT_TRUE(base::Is(ErrorOf(store_->TouchLease(l->ID, a_.ID)), ErrNoLease));
  EXPECT_EQ(store_->LeaseStatus("batch_1", b_.ID).View, kLeaseFree);
  // Nothing was claimed or released since the expiry, so the lookups and the failed touch are
  // enough to get the entry out of the file.
  EXPECT_EQ(readJSON("leases.json")["leases"], Json::array())
      << "the run-out lease is written away";
}

TEST_F(Leases, ConflictNamesTheHolderAndItsExpiry) {
  auto held = store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 600);
  ASSERT_TRUE(held);
  auto refused = store_->ClaimLease("batch_1", "/d/a.md", b_.ID, 600);
  ASSERT_FALSE(refused);
  // The test clock starts at 22:13:20, and 600 seconds later is 22:23:20.
  EXPECT_EQ(refused.error().message(), "批次已被「甲」占用，租约到 22:23:20");
  const auto* c = base::As<LeaseConflictError>(refused.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->HolderID, a_.ID);
  EXPECT_EQ(c->HolderName, "甲");
  EXPECT_EQ(c->ExpiresAt, kNow + 600);
  EXPECT_EQ(store_->Leases().size(), 1u) << "a refused claim changes nothing";

  // This lands exactly on the expiry, so b_ can claim without any release by a_ and gets a lease
  // with a new ID.
  clock_->Advance(seconds(600));
  auto taken = store_->ClaimLease("batch_1", "/d/a.md", b_.ID, 600);
  ASSERT_TRUE(taken);
  EXPECT_NE(taken->ID, held->ID);
  EXPECT_TRUE(store_->ClaimLease("batch_2", "/d/a.md", a_.ID, 600)) << "another batch is free";
}

TEST_F(Leases, ParallelAgentsShareBatches) {
  ASSERT_TRUE(store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 600));
  AgentProfile c = create("丙");
  ASSERT_TRUE(store_->SetParallel(c.ID, true));
  // Here only the claimer is parallel; a_, who holds the batch, is not yet.
  EXPECT_TRUE(store_->ClaimLease("batch_1", "/d/a.md", c.ID, 600))
      << "a parallel claimer takes a held batch";

  ASSERT_TRUE(store_->SetParallel(a_.ID, true));
  EXPECT_EQ(store_->Leases().front().Parallel, true) << "carried to the agent's leases";
  EXPECT_EQ(readJSON("agents.json")["agents"][0]["lease"], Json::parse(R"({"parallel": true})"));
  // The reverse case: b_ is not parallel, but both holders, a_ and c, are by now.
  EXPECT_TRUE(store_->ClaimLease("batch_1", "/d/a.md", b_.ID, 600));
  EXPECT_EQ(store_->Leases().size(), 3u);

  AgentProfile d = create("丁");
  LeaseView v = store_->LeaseStatus("batch_1", d.ID);
  EXPECT_EQ(v.View, kLeaseHeldByOther);
  EXPECT_EQ(v.HolderName, "甲") << "the first holder in order";
  // The lease of b_ is the third on this batch, yet its own view shows it ahead of the holder that
  // d was shown.
  v = store_->LeaseStatus("batch_1", b_.ID);
  EXPECT_EQ(v.View, kLeaseHeldByMe) << "the asker's own lease first";
  EXPECT_EQ(v.HolderName, "乙");
  EXPECT_EQ(v.ExpiresAt, kNow + 600);
  EXPECT_TRUE(base::Is(ErrorOf(store_->SetParallel("agt_ffffffff", true)), ErrAgentNotFound));
}

TEST_F(Leases, DisabledMissingAndDeletedAgents) {
  ASSERT_TRUE(store_->SetEnabled(b_.ID, false));
  auto l = store_->ClaimLease("batch_1", "/d/a.md", b_.ID, 600);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "智能体参数不合法");
  // The unknown agent is what gets reported, even with an empty document ID beside it.
  EXPECT_TRUE(
      base::Is(ErrorOf(store_->ClaimLease("batch_1", "", "agt_ffffffff", 0)), ErrAgentNotFound));

  ASSERT_TRUE(store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 600));
  ASSERT_TRUE(store_->SetEnabled(a_.ID, false));
  EXPECT_EQ(store_->Leases().size(), 1u) << "disabling keeps the leases";
  // Deleting, unlike disabling, drops the agent's leases. The clock has not moved, so b_ could not
  // claim the batch below if the lease of a_ were still there.
  ASSERT_TRUE(store_->Delete(a_.ID));
  ASSERT_TRUE(store_->SetEnabled(b_.ID, true));
  EXPECT_TRUE(store_->ClaimLease("batch_1", "/d/a.md", b_.ID, 600)) << "its batches are free";
}

TEST_F(Leases, ReleaseByIdAndByBatch) {
  auto l = store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 600);
  ASSERT_TRUE(l);
  auto foreign = store_->ReleaseLease(l->ID, b_.ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "没有有效租约");
  EXPECT_EQ(store_->Leases().size(), 1u);
  ASSERT_TRUE(store_->ReleaseLease(l->ID, a_.ID));
  EXPECT_TRUE(store_->Leases().empty());
  // Releasing is not idempotent: a second release of the same ID is an error.
  EXPECT_TRUE(base::Is(ErrorOf(store_->ReleaseLease(l->ID, a_.ID)), ErrNoLease));

  ASSERT_TRUE(store_->ClaimLease("batch_2", "/d/a.md", a_.ID, 600));
  // The batch alone is not enough; the lease must also belong to the agent named.
  EXPECT_TRUE(base::Is(ErrorOf(store_->ReleaseLeaseByBatch("batch_2", b_.ID)), ErrNoLease));
  ASSERT_TRUE(store_->ReleaseLeaseByBatch("batch_2", a_.ID));
  EXPECT_EQ(readJSON("leases.json")["leases"], Json::array());
}

TEST_F(Leases, StartKeepsOnlyWholeLiveLeases) {
  // lease_1 has no usable time to live, lease_2 lacks its agent, lease_3 expires exactly at kNow
  // and so has already run out, and lease_4 names an agent the registry does not know. Only the
  // second and third are dropped.
  put("leases.json", fmt::format(R"({{"leases": [
      {{"id": "lease_1", "batch_id": "batch_1", "agent_id": "{0}", "ttl_sec": 0, "expires_at": {1}}},
      {{"id": "lease_2", "batch_id": "batch_2", "ttl_sec": 60, "expires_at": {1}}},
      {{"id": "lease_3", "batch_id": "batch_3", "agent_id": "{0}", "ttl_sec": 60, "expires_at": {2}}},
      {{"id": "lease_4", "batch_id": "batch_4", "agent_id": "agt_gone", "ttl_sec": 60, "expires_at": {1}}}
    ]}})",
                                 a_.ID, kNow + 100, kNow));
  auto o = open();
  EXPECT_EQ(o.err, std::nullopt);
  auto leases = store_->Leases();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].ID, "lease_1");
  // A stored zero is read like a zero in a claim and becomes the default.
  EXPECT_EQ(leases[0].TTLSec, 900);
  EXPECT_EQ(leases[1].ID, "lease_4") << "a lease of an agent no longer here runs out by itself";
  const Json onDisk = readJSON("leases.json")["leases"];
  ASSERT_EQ(onDisk.size(), 2u) << "rewritten without the dropped entries";
  EXPECT_EQ(onDisk[0]["ttl_sec"], 900);
}

TEST_F(Leases, OneOfManyConcurrentClaimersWins) {
  std::vector<AgentProfile> agents = {a_, b_};
  for (int i = 0; i < 6; ++i) agents.push_back(create("并发" + std::to_string(i)));
  std::atomic<int> won{0}, refused{0};
  {
    // Leaving the inner block destroys this vector, which joins the threads, so the counters are
    // final when they are checked.
    std::vector<std::jthread> claimers;
    for (const auto& p : agents) {
      // The ID is copied into each thread because p names another agent on the next pass.
      claimers.emplace_back([&, id = p.ID] {
        auto l = store_->ClaimLease("batch_1", "/d/a.md", id, 600);
        if (l) {
          ++won;
        } else {
          ++refused;
          EXPECT_NE(base::As<LeaseConflictError>(l.error()), nullptr);
        }
        // The result does not matter; the call mixes status reads with the claims of other
        // threads.
        store_->LeaseStatus("batch_1", id);
      });
    }
  }
  // Two agents from SetUp and six more make eight different claimers, none of them renewing: one
  // wins and seven are refused.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(store_->Leases().size(), 1u);
  EXPECT_EQ(readJSON("leases.json")["leases"].size(), 1u);
}

TEST_F(Leases, RandomSourceFailureRefusesTheLease) {
  // The source must be replaced before open(), which builds the new store with it. a_ was created
  // by the store from SetUp, while random bytes were still to be had.
  random_ = [](size_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("random source failed"));
  };
  open();
  auto l = store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 600);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "random source failed");
  EXPECT_TRUE(store_->Leases().empty());
}

}  // namespace
}  // namespace qo::agent
