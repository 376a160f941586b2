// The agent REST API's long polls against the real route table on
// 127.0.0.1, on a clock the test moves: the time-limit table, "decided" the
// moment the reviewer's verdicts land, "withdrawn", rounds, revision waits,
// and waits whose clients go away.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "controller/agents.h"
#include "review/review.h"
#include "testing/clock.h"
#include "testing/raw_http.h"
#include "testing/threads.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::AgentCred;
using testing::BatchDoc;
using testing::Bearer;
using testing::CreateAgent;
using testing::ExpectV1;
using testing::GrantDoc;
using testing::LiveAPI;
using testing::MakeBatch;
using testing::Q;
using testing::Reply;

constexpr int64_t kStart = 1700000000;

class AgentWait : public ::testing::Test {
 protected:
  AgentWait() : clock(qo::testing::ManualClockAt(kStart)), api(Config{.Clock = clock}) {
    agent = CreateAgent(api, "alpha");
    d = MakeBatch(api, "doc.md", 2);
    GrantDoc(api, d.doc, agent.id);
    Json changes = Json::array();
    for (int i = 0; i < 2; ++i) {
      changes.push_back({{"opinion_id", d.opinions[i]},
                         {"line", i + 2},
                         {"quote", "line " + std::to_string(i + 2)},
                         {"replace", "LINE " + std::to_string(i + 2)},
                         {"reason", "按批注改写"}});
    }
    Reply r = api.Post("/api/agent/v1/propose", {{"batch_id", d.batch}, {"changes", changes}},
                       Bearer(agent.token));
    EXPECT_EQ(r.code(), 0) << r.body;
    proposal = r.data().value("proposal_id", "");
  }

  std::future<Reply> waitAsync(const std::string& query) {
    return std::async(std::launch::async, [this, query] {
      return api.Get("/api/agent/v1/proposal/wait?proposal_id=" + proposal + query,
                     Bearer(agent.token));
    });
  }
  // Until n waits are suspended, each after a look-up that found nothing to
  // answer.
  void waitersAsleep(size_t n) {
    ASSERT_TRUE(api.server().WaitFor([&](const auto& c) { return c.suspended >= n; }));
  }
  // The times a wait was suspended so far.
  uint64_t suspensions() const { return api.server().counts().suspensions.load(); }
  // Until the waits have looked again since `since` suspensions, and are
  // suspended anew.
  void lookedAgain(uint64_t since, size_t n) {
    ASSERT_TRUE(api.server().WaitFor(
        [&](const auto& c) { return c.suspensions > since && c.suspended >= n; }));
  }
  std::vector<std::string> blockIDs() {
    auto p = api.services().review->FindProposal(proposal);
    std::vector<std::string> out;
    if (p) {
      for (const auto& b : p->Changes) out.push_back(b.ID);
    }
    return out;
  }
  // The reviewer's verdicts through the page's route: reasons reject.
  Reply decide(const std::vector<std::pair<std::string, std::string>>& verdicts) {
    Json refs = Json::array();
    for (const auto& [change, reason] : verdicts) {
      refs.push_back({{"proposal_id", proposal}, {"change_id", change}, {"reject_reason", reason}});
    }
    return api.Post("/api/review/proposal/apply",
                    {{"path", d.doc}, {"author", "u_reviewer"}, {"refs", refs}});
  }

  std::shared_ptr<qo::testing::ManualClock> clock;
  LiveAPI api;
  AgentCred agent;
  BatchDoc d;
  std::string proposal;
};

TEST_F(AgentWait, TimeLimitTable) {
  // At once: nothing decided, so a normal timeout.
  for (const char* timeout : {"0", "abc", "-5"}) {
    Reply r = waitAsync(std::string("&timeout=") + timeout).get();
    ExpectV1(r, 200, "ok");
    EXPECT_EQ(r.data()["status"], "timeout") << timeout;
    EXPECT_EQ(r.data()["waited_sec"], 0) << timeout;
  }
  struct Case {
    std::string query;
    int64_t limit;
  };
  for (const Case& c : {Case{"", 60}, Case{"&timeout=%20", 60}, Case{"&timeout=5000", 900},
                        Case{"&timeout=7", 7}}) {
    auto pending = waitAsync(c.query);
    waitersAsleep(1);
    clock->Advance(std::chrono::seconds(c.limit - 1));
    waitersAsleep(1);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << c.query << " answered before its limit";
    clock->Advance(std::chrono::seconds(1));
    Reply r = pending.get();
    ExpectV1(r, 200, "ok");
    EXPECT_EQ(r.data()["status"], "timeout") << c.query;
    EXPECT_EQ(r.data()["waited_sec"], c.limit) << c.query;
  }
}

// The limit counts the time that passes: steps of the wall clock, forward
// past the limit and back before the start, neither end a wait nor stretch
// it, and the time waited leaves them out.
TEST_F(AgentWait, StepsOfTheWallClockMoveNoLimit) {
  auto pending = waitAsync("&timeout=30");
  waitersAsleep(1);
  for (auto step : {std::chrono::hours(2), -std::chrono::hours(4)}) {
    clock->Step(step);
    waitersAsleep(1);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "a step of " << step.count() << " h ended the wait";
  }
  clock->Advance(std::chrono::seconds(29));
  waitersAsleep(1);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->Advance(std::chrono::seconds(1));
  Reply r = pending.get();
  ExpectV1(r, 200, "ok");
  EXPECT_EQ(r.data()["status"], "timeout");
  EXPECT_EQ(r.data()["waited_sec"], 30);
}

TEST_F(AgentWait, DecidedTheMomentTheReviewerAnswers) {
  auto pending = waitAsync("&timeout=900");
  waitersAsleep(1);
  const auto ids = blockIDs();
  ASSERT_EQ(ids.size(), 2u);
  // One verdict leaves the round open; the clock never moves.
  const uint64_t before = suspensions();
  ASSERT_EQ(decide({{ids[1], "保留原文"}}).code(), 0);
  lookedAgain(before, 1);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Reply applied = decide({{ids[0], ""}});
  ASSERT_EQ(applied.code(), 0) << applied.body;
  const int64_t version = applied.data()["version"]["no"];

  Reply r = pending.get();
  ExpectV1(r, 200, "ok");
  const Json& w = r.data();
  EXPECT_EQ(w["status"], "decided");
  EXPECT_EQ(w["proposal_id"], proposal);
  EXPECT_EQ(w["round"], 1);
  EXPECT_EQ(w["since_round"], 0);
  EXPECT_EQ(w["waited_sec"], 0);
  EXPECT_EQ(w["applied_version"], version);
  EXPECT_EQ(w["counts"], (Json{{"accepted", 1}, {"pending", 0}, {"rejected", 1}}));
  ASSERT_EQ(w["results"].size(), 2u);
  EXPECT_EQ(w["results"][0]["change_id"], ids[0]);
  EXPECT_EQ(w["results"][0]["status"], "accepted");
  EXPECT_EQ(w["results"][0]["verdict"], "accepted");
  EXPECT_EQ(w["results"][0]["applied_version"], version);
  EXPECT_EQ(w["results"][0]["round"], 1);
  EXPECT_EQ(w["results"][1]["status"], "rejected");
  EXPECT_EQ(w["results"][1]["reason"], "保留原文");
  EXPECT_EQ(w["results"][1]["quote"], "line 3");
  EXPECT_EQ(w["results"][1]["replace"], "LINE 3");

  // The round has been consumed: a wait since it times out.
  Reply again = waitAsync("&timeout=0&since_round=1").get();
  EXPECT_EQ(again.data()["status"], "timeout");
  EXPECT_EQ(again.data()["since_round"], 1);
  EXPECT_EQ(waitAsync("&timeout=0&since_round=-3").get().data()["since_round"], 0);
}

TEST_F(AgentWait, NewRoundIsWaitedForSinceTheLastOne) {
  const auto ids = blockIDs();
  ASSERT_EQ(decide({{ids[0], "不对"}, {ids[1], "也不对"}}).code(), 0);
  Reply resubmit = api.Post("/api/agent/v1/propose",
                            {{"batch_id", d.batch},
                             {"proposal_id", proposal},
                             {"changes",
                              {{{"opinion_id", d.opinions[0]},
                                {"line", 2},
                                {"quote", "line 2"},
                                {"replace", "第二行"},
                                {"reason", "再改"}}}}},
                            Bearer(agent.token));
  ASSERT_EQ(resubmit.code(), 0) << resubmit.body;
  auto pending = waitAsync("&since_round=1");
  waitersAsleep(1);
  const auto now = blockIDs();
  ASSERT_EQ(now.size(), 3u);
  ASSERT_EQ(decide({{now[2], "还是不对"}}).code(), 0);
  Reply r = pending.get();
  EXPECT_EQ(r.data()["status"], "decided") << r.body;
  EXPECT_EQ(r.data()["round"], 2);
  EXPECT_EQ(r.data()["counts"], (Json{{"accepted", 0}, {"pending", 0}, {"rejected", 1}}));
  ASSERT_EQ(r.data()["results"].size(), 1u) << "only the current round";
  EXPECT_EQ(r.data()["results"][0]["round"], 2);
}

TEST_F(AgentWait, WithdrawnFromAnotherConnectionWithTheLastSeenCounts) {
  ASSERT_EQ(decide({{blockIDs()[1], "不要"}}).code(), 0);
  auto pending = waitAsync("&timeout=600");
  waitersAsleep(1);
  Reply w = api.Post("/api/agent/v1/withdraw", {{"proposal_id", proposal}}, Bearer(agent.token));
  ASSERT_EQ(w.code(), 0) << w.body;
  Reply r = pending.get();
  ExpectV1(r, 200, "ok");
  EXPECT_EQ(r.data()["status"], "withdrawn");
  EXPECT_EQ(r.data()["counts"], (Json{{"accepted", 0}, {"pending", 1}, {"rejected", 1}}));
}

TEST_F(AgentWait, RevisionWaitTakesTheRevisionID) {
  const std::string text = "# rev\nline 2\n";
  const std::string doc = api.files().write("rev.md", text);
  ASSERT_EQ(api.Post("/api/review/commit", {{"path", doc}, {"content", text}}).code(), 0);
  GrantDoc(api, doc, agent.id);
  Reply made = api.Post("/api/agent/v1/revision",
                        {{"path", doc}, {"summary", "整篇"}, {"content", "# rev\nline two\n"}},
                        Bearer(agent.token));
  ASSERT_EQ(made.code(), 0) << made.body;
  const std::string id = made.data()["revision_id"];
  const std::string wait = "/api/agent/v1/revision/wait?timeout=300&revision_id=" + id;
  auto pending = std::async(std::launch::async, [&] { return api.Get(wait, Bearer(agent.token)); });
  waitersAsleep(1);
  Reply accepted = api.Post("/api/review/revision/accept", {{"path", doc}, {"proposal_id", id}});
  ASSERT_EQ(accepted.code(), 0) << accepted.body;
  Reply r = pending.get();
  ExpectV1(r, 200, "ok");
  EXPECT_EQ(r.data()["status"], "decided");
  EXPECT_EQ(r.data()["proposal_id"], id);
  ExpectV1(api.Get("/api/agent/v1/revision/wait?timeout=0", Bearer(agent.token)), 400,
           "缺少 proposal_id");
}

TEST_F(AgentWait, TwoHundredWaitsHoldNoThreadAndLeaveNothingBehindWhenAborted) {
  constexpr size_t kWaits = 200;
  const std::string head = "Authorization: Bearer " + agent.token + "\r\n";
  const std::string target = "/api/agent/v1/proposal/wait?timeout=900&proposal_id=" + proposal;
  const std::string host = "127.0.0.1:" + std::to_string(api.port());
  auto round = [&] {
    const size_t threads = qo::testing::ThreadCount();
    std::vector<std::unique_ptr<qo::testing::RawConn>> conns;
    for (size_t i = 0; i < kWaits; ++i) {
      conns.push_back(std::make_unique<qo::testing::RawConn>(api.port()));
      conns.back()->Send(qo::testing::Req("GET", target, host, head));
    }
    waitersAsleep(kWaits);
    // Threads come and go with the load, but they are not the waits'.
    EXPECT_LT(qo::testing::ThreadCount(), threads + kWaits / 4) << "the waits hold threads";
    // The page's routes answer while every wait is open.
    Reply health = api.Get("/api/health");
    EXPECT_EQ(health.body, "{\"code\":0,\"msg\":\"ok\"}\n");
    EXPECT_EQ(api.Get("/api/review/get?path=" + Q(d.doc)).code(), 0);
    conns.clear();  // every client goes away
    // Each wait ends on its client's close, with the clock standing still.
    EXPECT_TRUE(api.server().WaitFor([](const auto& c) { return c.suspended == 0; }))
        << "waits still held after their clients left";
  };
  round();
  const size_t after = qo::testing::ThreadCount();
  // The second time round the same threads serve: nothing was left behind.
  // A wait that kept its thread would leave 200; the server's spare threads
  // come and go with the machine's load, so the bound is the first round's.
  round();
  EXPECT_LT(qo::testing::ThreadCount(), after + kWaits / 4);
  EXPECT_EQ(api.Get("/api/health").body, "{\"code\":0,\"msg\":\"ok\"}\n");
  ExpectV1(waitAsync("&timeout=0").get(), 200, "ok");
}

}  // namespace
}  // namespace qo::controller
