// The file channel's management routes against the live server: handing a
// batch to a file agent, scanning the outboxes, the scanner's status, and
// the notices of what the scan found.
#include <gtest/gtest.h>

#include <string>

#include "agent/agent.h"
#include "agentskill/agentskill.h"
#include "controller/agents.h"
#include "notice/notice.h"
#include "review/review.h"
#include "testing/clock.h"
#include "testing/fault_env.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::LiveAPI;
using testing::Q;
using testing::Reply;

constexpr int64_t kNow = 1700000000;
constexpr const char* kText = "# Plan\n\nWe start monday.\n\nThe team is small.\n";

// The clock is shared, so a test that keeps its own pointer can watch the same clock the server
// sleeps on. The data folder is not set here; a test that calls Configure itself must fill it in.
Config onClock(std::shared_ptr<qo::testing::ManualClock> clock) {
  Config cfg;
  cfg.Clock = std::move(clock);
  cfg.Env = qo::testing::RealDisk();
  return cfg;
}

// A live server on a clock that stands still (the scanner's task never
// ticks), with a document whose batch holds two opinions ready for an agent
// and a file agent that may work on it.
class FileChannel : public ::testing::Test {
 protected:
  FileChannel() {
    testing::FileAgentWork work =
        testing::MakeFileAgentWork(api, "plan.md", kText, {{3, "monday"}, {5, "small"}});
    doc = work.doc;
    day = work.opinions[0];
    team = work.opinions[1];
    batch = work.batch;
    agent = work.agent;
  }

  // The document is fixed to the fixture's; an empty batchID stands for the fixture's batch.
  Reply handoff(const std::string& agentID, const std::string& batchID = "") {
    return api.Post(
        "/api/agent/handoff",
        {{"path", doc}, {"batch_id", batchID.empty() ? batch : batchID}, {"agent_id", agentID}});
  }

  // Writes a file into the agent's outbox, made a minute older than the clock.
  std::string drop(const std::string& outbox, const std::string& name, const std::string& text) {
    const std::string path = outbox + "/" + name;
    // The age is counted from kNow, where the server's clock stands, because the time the disk
    // would give a new file has no relation to that clock.
    qo::testing::writeRawAt(path, text, kNow - 60);
    return path;
  }

  // Must stay above api: members are initialised in the order they are declared, and the
  // initialiser of api reads clock.
  std::shared_ptr<qo::testing::ManualClock> clock = qo::testing::ManualClockAt(kNow);
  LiveAPI api{onClock(clock)};
  std::string doc, day, team, batch;
  agent::AgentProfile agent;
};

TEST_F(FileChannel, HandoffWritesTheWorkOrderIntoTheInbox) {
  Reply r = handoff(agent.ID);
  ASSERT_EQ(r.code(), 0) << r.body;
  const Json& d = r.data();
  // The profile holds its channel folders relative to the data folder, while the reply gives full
  // paths.
  const std::string inbox = api.dataDir() + "/" + agent.Channel.Inbox;
  const std::string outbox = api.dataDir() + "/" + agent.Channel.Outbox;
  EXPECT_EQ(d["handoff"], inbox + "/" + batch + "_handoff.md");
  EXPECT_EQ(d["schema"], inbox + "/" + batch + "_proposal.schema.json");
  EXPECT_EQ(d["batch_id"], batch);
  // One block for each of the batch's two opinions, with none left out.
  EXPECT_EQ(d["blocks"], 2);
  EXPECT_EQ(d["skipped"], 0);
  EXPECT_EQ(d["outbox"], outbox);
  EXPECT_EQ(d["expected_proposal"], batch + "_proposal.json");
  ASSERT_TRUE(d["checksum"].is_string());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // digest itself open.
  EXPECT_EQ(d["checksum"].get<std::string>().rfind("sha256:", 0), 0u);

  const std::string order = qo::testing::readAll(d["handoff"].get<std::string>());
  EXPECT_TRUE(order.starts_with("# 改稿送达单\n\n你好，校对助手。")) << order;
  // A row of the order carries the opinion's id, line, quoted text and comment. The id is what a
  // proposal must repeat as opinion_id.
  EXPECT_NE(order.find("| `" + day + "` | \u2014 | 3 | monday | c | \u2014 |\n"), std::string::npos)
      << order;
  // The schema file is byte for byte what Schema gives for a limit of 20, the default number of
  // opinions an agent takes at once.
  EXPECT_EQ(qo::testing::readAll(d["schema"].get<std::string>()), agentskill::Schema(20));
  // Only the owner may read or write the order, since it quotes the document.
  EXPECT_EQ(qo::testing::modeOf(d["handoff"].get<std::string>()), 0600u);
}

TEST_F(FileChannel, HandoffChecksItsRequestInOrder) {
  auto mcp = api.services().agents->Create("工具", "mcp");
  ASSERT_TRUE(mcp.has_value());
  auto off = api.services().agents->Create("停用", "file");
  ASSERT_TRUE(off.has_value());
  // The grant is given before the agent is disabled, so the refusal below can come only from the
  // disabled state and not from a missing grant.
  ASSERT_TRUE(api.services().agents->SetGrant(doc, off->ID, true));
  ASSERT_TRUE(api.services().agents->SetEnabled(off->ID, false));
  // An agent of the right kind that never gets a grant, so it passes the kind check and reaches
  // the 403.
  auto stranger = api.services().agents->Create("外人", "file");
  ASSERT_TRUE(stranger.has_value());

  Reply empty = api.PostRaw("/api/agent/handoff", "");
  EXPECT_EQ(empty.code(), 400);
  // Only the fixed beginning is compared; what follows is the parser's own wording.
  EXPECT_EQ(empty.msg().rfind("请求体解析失败: ", 0), 0u) << empty.msg();

  const struct {
    Json body;
    int64_t code;
    std::string msg;
  } cases[] = {
      {{{"path", doc}, {"batch_id", batch}}, 400, "缺少 path / batch_id / agent_id"},
      {{{"path", ""}, {"batch_id", batch}, {"agent_id", agent.ID}},
       400,
       "缺少 path / batch_id / agent_id"},
      {{{"path", doc}, {"batch_id", batch}, {"agent_id", "agt_ffffffff"}}, 404, "智能体档案不存在"},
      // The kind is checked before the grant.
      {{{"path", doc}, {"batch_id", batch}, {"agent_id", mcp->ID}},
       400,
       "该智能体未启用或不是文件通道"},
      {{{"path", doc}, {"batch_id", batch}, {"agent_id", off->ID}},
       400,
       "该智能体未启用或不是文件通道"},
      {{{"path", doc}, {"batch_id", batch}, {"agent_id", stranger->ID}},
       403,
       "该文档未授权给此智能体"},
      {{{"path", doc}, {"batch_id", "batch_ffffffffffffffff"}, {"agent_id", agent.ID}},
       404,
       "记录不存在"},
  };
  // Refusals travel in the JSON code while the HTTP status stays 200, so a client that looks at
  // the status alone would take them for success.
  for (const auto& c : cases) {
    Reply r = api.Post("/api/agent/handoff", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), c.code) << c.body.dump() << " " << r.body;
    EXPECT_EQ(r.msg(), c.msg) << c.body.dump();
    EXPECT_TRUE(r.data().is_null());
  }
  // After all the refusals the inbox must hold no order for this batch: checks come before
  // writing.
  EXPECT_FALSE(base::PathExists(
      api.dataDir() + "/" + agent.Channel.Inbox + "/" + batch + "_handoff.md", base::DefaultEnv()));

  // An agent credential is refused before anything else.
  Reply guarded =
      api.Post("/api/agent/handoff", {{"path", doc}, {"batch_id", batch}, {"agent_id", agent.ID}},
               {{"Authorization", "Bearer x"}});
  // The body is the one that succeeds in the test above, so the header alone causes this refusal.
  EXPECT_EQ(guarded.code(), 403);
  EXPECT_EQ(guarded.msg(), kHumanOnlyMessage);
}

TEST_F(FileChannel, HandoffRefusesBatchesWithNothingToDoOrTooMuch) {
  // Too many: 21 opinions for the default limit of 20.
  std::string text;
  // Each line contains the word "line", so the same quote fits an opinion on any of the 21 lines.
  for (int i = 1; i <= 21; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string big = api.files().write("big.md", text);
  ASSERT_TRUE(api.services().review->Commit(big, text, "u1", "User", ""));
  std::vector<std::string> ids;
  for (int i = 1; i <= 21; ++i) {
    auto op = api.services().review->AddOpinion(
        big, model::OpinionParams{
                 .Version = 1, .Line = i, .EndLine = i, .Quote = "line", .Comment = "c"});
    ASSERT_TRUE(op.has_value()) << op.error().message();
    ids.push_back(op->ID);
  }
  auto ex = api.services().review->ExportBatch(big, "", api.files().path("big.batch.md"));
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  // The opinions are accepted and the agent granted access, which leaves their number, 21 against
  // 20, as the reason for the refusal.
  ASSERT_TRUE(api.services().review->CompleteOpinion(big, ids, "accept", ""));
  ASSERT_TRUE(api.services().agents->SetGrant(big, agent.ID, true));
  Reply r = api.Post("/api/agent/handoff",
                     {{"path", big}, {"batch_id", ex->Batch}, {"agent_id", agent.ID}});
  EXPECT_EQ(r.code(), 400);
  EXPECT_EQ(r.msg(), "本批次有 21 条批注，超过该智能体的单次上限 20 条；请拆分批次后再交");

  // Nothing to do: every opinion of the batch rejected.
  ASSERT_TRUE(api.services().review->CompleteOpinion(doc, {day, team}, "reject", "not needed"));
  // The fixture's batch has both its opinions rejected by now, so the reply is a conflict with the
  // batch's state (409) rather than a bad request.
  r = handoff(agent.ID);
  EXPECT_EQ(r.code(), 409);
  EXPECT_EQ(r.msg(), "该批次没有可交给智能体的批注（可能已被否决或尚未完成）");
}

TEST_F(FileChannel, ScanTakesTheProposalAndTellsTheReviewer) {
  // Without a file agent's files the report is all zeros.
  Reply idle = api.Post("/api/agent/scan", Json::object());
  ASSERT_EQ(idle.code(), 0) << idle.body;
  // The whole object is compared, so a scan that finds nothing must also leave out the "files"
  // list. The time equals kNow because the clock stands still.
  EXPECT_EQ(idle.data(),
            Json({{"at", kNow}, {"scanned", 0}, {"accepted", 0}, {"rejected", 0}, {"skipped", 0}}));

  Reply handed = handoff(agent.ID);
  ASSERT_EQ(handed.code(), 0) << handed.body;
  const std::string outbox = handed.data()["outbox"];
  const Json proposal = {{"doc_id", doc},
                         {"batch_id", batch},
                         {"base_checksum", handed.data()["checksum"]},
                         {"changes",
                          {{{"opinion_id", day},
                            {"line", 3},
                            {"end_line", 3},
                            {"quote", "monday"},
                            {"replace", "Monday"},
                            {"reason", "weekday names are capitalised"}}}}};
  drop(outbox, handed.data()["expected_proposal"], base::DumpJSON(proposal));
  // A lone brace is unfinished JSON. Placed beside the good file, it shows that one bad file does
  // not stop the scan from taking the other.
  drop(outbox, "broken_proposal.json", "{");

  Reply scan = api.Post("/api/agent/scan", Json::object());
  ASSERT_EQ(scan.code(), 0) << scan.body;
  EXPECT_EQ(scan.data()["scanned"], 2);
  EXPECT_EQ(scan.data()["accepted"], 1);
  EXPECT_EQ(scan.data()["rejected"], 1);
  ASSERT_EQ(scan.data()["files"].size(), 2u) << scan.body;
  // In name order: the batch's file before "broken_proposal.json".
  const Json accepted = scan.data()["files"][0];
  EXPECT_EQ(accepted["status"], "accepted") << scan.body;
  EXPECT_EQ(scan.data()["files"][1]["status"], "rejected");
  const std::string pid = accepted["proposal_id"];
  // A file that was taken is renamed, with the proposal's id put before ".done.json": for batch B
  // and proposal P, "B_proposal.json" becomes "B_proposal.P.done.json".
  EXPECT_EQ(accepted["file"], outbox + "/" + batch + "_proposal." + pid + ".done.json");
  EXPECT_TRUE(base::PathExists(accepted["file"], base::DefaultEnv()));

  Reply state = api.Get("/api/review/get?path=" + Q(doc));
  ASSERT_EQ(state.code(), 0);
  ASSERT_EQ(state.data()["proposals"].size(), 1u);
  // The id in the scan's report is the one the review stores, so a reader can go from the report
  // to the proposal.
  EXPECT_EQ(state.data()["proposals"][0]["id"], pid);
  EXPECT_EQ(state.data()["proposals"][0]["agent_name"], "校对助手");
  EXPECT_EQ(state.data()["proposals"][0]["agent_id"], agent.ID);

  Reply notices = api.Get("/api/notices");
  ASSERT_EQ(notices.code(), 0);
  // One notice for each file; the earlier idle scan added none.
  EXPECT_EQ(notices.data()["unread"], 2);
  const Json& list = notices.data()["notices"];
  ASSERT_EQ(list.size(), 2u) << notices.body;
  // The test does not rely on the order of the notices. It picks them by kind, and the check of
  // bad["kind"] below confirms that the other one is the rejection.
  const Json& ok = list[0]["kind"] == "scan" ? list[0] : list[1];
  const Json& bad = list[0]["kind"] == "scan" ? list[1] : list[0];
  EXPECT_EQ(ok["title"], "文件通道收到提交");
  EXPECT_EQ(ok["detail"], "校对助手 \u00b7 " + accepted["file"].get<std::string>());
  EXPECT_EQ(ok["doc_id"], doc);
  EXPECT_EQ(ok["ref_id"], pid);
  EXPECT_EQ(ok["read"], false);
  EXPECT_EQ(bad["kind"], "scan_rejected");
  EXPECT_EQ(bad["read"], false);
  EXPECT_EQ(bad["title"], "文件通道提交被拒");
  EXPECT_EQ(bad["detail"].get<std::string>().rfind("校对助手 \u00b7 提案文件不是合法 JSON: ", 0),
            0u)
      << bad.dump();
  // No proposal came of the broken file, so the key is absent rather than empty.
  EXPECT_FALSE(bad.contains("ref_id"));
  EXPECT_FALSE(bad.contains("doc_id")) << "the broken file names no document";

  Reply status = api.Get("/api/agent/status");
  ASSERT_EQ(status.code(), 0);
  EXPECT_EQ(status.data()["running"], true);
  // The status repeats the report of the latest scan, which has replaced the idle one with its
  // zeros.
  EXPECT_EQ(status.data()["last"]["accepted"], 1);
  EXPECT_EQ(status.data()["last"]["rejected"], 1);
  EXPECT_EQ(status.data()["last"]["files"].size(), 2u);

  for (const char* path : {"/api/agent/scan", "/api/agent/status"}) {
    // The two routes take different methods, scan a POST and status a GET. The token's value does
    // not matter here: "x" is refused on both.
    Reply r = std::string(path) == "/api/agent/scan"
                  ? api.Post(path, Json::object(), {{"X-Quillorbit-Token", "x"}})
                  : api.Get(path, {{"X-Quillorbit-Token", "x"}});
    EXPECT_EQ(r.code(), 403) << path;
  }
}

TEST_F(FileChannel, WithoutAScannerScanFailsAndStatusSaysSo) {
  api.Stop();  // closes the services: the scanner has stopped
  Request req;
  Response w;
  // The server no longer listens, so the handlers are called directly on its services.
  cAgent{api.services()}.Scan(req, w);
  // The exact bytes count, including the closing newline. The error reply has no "data" key at
  // all.
  EXPECT_EQ(w.body, "{\"code\":500,\"msg\":\"扫描器未启动\"}\n");
  Response s;
  cAgent{api.services()}.Status(req, s);
  // For the status a stopped scanner is an answer and not an error: the code is 0 and "last" is
  // left out.
  EXPECT_EQ(s.body, "{\"code\":0,\"data\":{\"running\":false},\"msg\":\"ok\"}\n");
}

TEST(FileChannelWiring, EachConfigureStartsItsScannerAndCloseStopsIt) {
  qo::testing::TempDir data;
  auto clock = qo::testing::ManualClockAt(kNow);
  Config cfg = onClock(clock);
  cfg.DataDir = data.root();
  auto first = Configure(cfg);
  ASSERT_TRUE(first->scanner);
  // Waiting until the task sleeps on the clock makes sure it has really started. Otherwise the
  // count of zero after Close could come from a task that had not yet reached its first sleep.
  ASSERT_TRUE(clock->WaitForSleepers(1)) << "the scanner's task waits for its tick";
  Close(*first);
  // There is no wait here on purpose: Close must have ended the task by the time it returns.
  EXPECT_EQ(clock->Sleepers(), 0u) << "Close ended the task";
  // A restart over the same data folder has a scanner of its own.
  auto second = Configure(cfg);
  ASSERT_TRUE(second->scanner);
  EXPECT_NE(first->scanner, second->scanner);
  // The count was back at zero, so this sleeper can only belong to the second scanner.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  Close(*second);
  EXPECT_EQ(clock->Sleepers(), 0u);
}

}  // namespace
}  // namespace qo::controller
