// The scanner's background task on the test's clock: its turns over the
// agents, and stopping it.
#include <gmock/gmock.h>

#include <future>

#include "agent/outbox.h"
#include "testing/gate.h"

namespace qo::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A review service that takes every proposal, optionally holding each one
// at a gate first.
struct HeldReview : ReviewService {
  qo::testing::Gate* gate = nullptr;
  Result<model::Proposal> SubmitProposal(const review::ProposalParams& p) override {
    if (gate) gate->Pass(false);
    return model::Proposal{.ID = "prop_00000000000000aa", .DocID = p.DocID};
  }
  Result<model::Proposal> SubmitRevision(const review::RevisionSubmitParams&) override {
    return base::Fail(base::Error::New("not here"));
  }
  Result<std::vector<model::Proposal>> ListProposals(const std::string&,
                                                     const std::string&) override {
    return std::vector<model::Proposal>{};
  }
};

TEST_F(Outbox, EachTickScansTheNextAgentInTurn) {
  const AgentProfile second = create("二号", "file");
  const AgentProfile third = create("三号", "file");
  for (const AgentProfile* p : {static_cast<const AgentProfile*>(&agent_), &second, &third}) {
    drop("x_proposal.json", "{oops", 60, p);
  }
  makeScanner(std::make_shared<HeldReview>());
  scanner_->Start();
  scanner_->Start();  // a second start does nothing

  for (size_t tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(*clock_, 1, 1s));
    ASSERT_TRUE(waitResults(tick));
  }
  // Back asleep: the third scan has been added to the report.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  std::vector<std::string> order;
  for (const auto& r : results()) order.push_back(r.ProfileID);
  EXPECT_THAT(order, ElementsAre(agent_.ID, second.ID, third.ID));
  const ScanReport last = scanner_->Last();
  EXPECT_EQ(last.Rejected, 3);
  EXPECT_EQ(last.At, kNow + 3);
  ASSERT_EQ(last.Files.size(), 3u);
  EXPECT_EQ(last.Files[0].ProfileID, third.ID) << "the newest first";
  scanner_->Stop();
}

TEST_F(Outbox, StopReturnsWithinThreeSecondsWhileAScanIsHeld) {
  qo::testing::Gate gate;
  auto held = std::make_shared<HeldReview>();
  held->gate = &gate;
  base::Json p = proposal();
  drop("a_proposal.json", base::DumpJSON(p));
  makeScanner(held);
  scanner_->Start();
  ASSERT_TRUE(qo::testing::AdvanceWhenAsleep(*clock_, 1, 1s));
  ASSERT_TRUE(gate.WaitEntered(1));

  auto stopped = std::async(std::launch::async, [&] { scanner_->Stop(); });
  // Stop waits on the clock: until 3 s have passed there, it has not returned.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  clock_->Advance(3s);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopped.get();

  gate.Open();
  scanner_.reset();  // joins the scan, which ends once it passes the gate
  EXPECT_EQ(gate.Finished(), 1);
}

TEST_F(Outbox, StopOfAnIdleOrUnstartedScannerReturnsAtOnce) {
  makeScanner(std::make_shared<HeldReview>());
  scanner_->Stop();  // never started: nothing to wait for
  scanner_->Start();
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  scanner_->Stop();  // the task ends at once, before the clock moves
  EXPECT_EQ(clock_->Sleepers(), 0u);
  scanner_->Start();  // never restarted
  EXPECT_EQ(clock_->Sleepers(), 0u);
  drop("a_proposal.json", "{oops");
  EXPECT_EQ(scanner_->ScanOnce().Rejected, 1) << "a scan on request still works";
}

}  // namespace
}  // namespace qo::agent
