// The file channel uses only real folders inside the data folder: with the
// agent's folder, its inbox or its outbox a link to a folder elsewhere, the
// hand-off writes nothing there and the scan reads, submits and renames
// nothing there; both say why.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "agent/agent.h"
#include "controller/agents.h"
#include "review/review.h"
#include "testing/clock.h"

namespace qo::controller {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::LiveAPI;
using testing::Q;
using testing::Reply;

constexpr int64_t kNow = 1700000000;
constexpr const char* kText = "# Plan\n\nWe start monday.\n";

struct LinkCase {
  const char* name;
  const char* linked;  // "agent", "inbox" or "outbox"
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// A live server on a clock that stands still (the scanner's task never
// ticks), a document with a batch ready for a file agent, and the agent.
class ChannelLinks : public ::testing::TestWithParam<LinkCase> {
 protected:
  ChannelLinks() {
    testing::FileAgentWork work =
        testing::MakeFileAgentWork(api, "plan.md", kText, {{3, "monday"}});
    doc = work.doc;
    opinion = work.opinions.front();
    batch = work.batch;
    agent = work.agent;
  }

  std::string inbox() const { return api.dataDir() + "/" + agent.Channel.Inbox; }
  std::string outbox() const { return api.dataDir() + "/" + agent.Channel.Outbox; }

  Reply handoff() {
    return api.Post("/api/agent/handoff",
                    {{"path", doc}, {"batch_id", batch}, {"agent_id", agent.ID}});
  }

  std::shared_ptr<qo::testing::ManualClock> clock = qo::testing::ManualClockAt(kNow);
  LiveAPI api{Config{.Clock = clock}};
  qo::testing::TempDir elsewhere;
  std::string doc, opinion, batch;
  agent::AgentProfile agent;
};

TEST_P(ChannelLinks, AreRefusedByTheHandoffAndTheScan) {
  const std::string linked = GetParam().linked;
  // The folder that is replaced by a link, and where the link leads: a
  // folder outside the data folder shaped as the channel expects.
  const std::string agentDir = fs::path(inbox()).parent_path().string();
  const std::string replaced =
      linked == "agent" ? agentDir : (linked == "inbox" ? inbox() : outbox());
  const std::string target = elsewhere.path("away");
  fs::create_directories(target + (linked == "agent" ? "/outbox" : ""));
  fs::create_directories(target + (linked == "agent" ? "/inbox" : ""));
  const std::string proposal =
      base::DumpJSON(Json{{"doc_id", doc},
                          {"batch_id", batch},
                          {"changes",
                           {{{"opinion_id", opinion},
                             {"line", 3},
                             {"quote", "monday"},
                             {"replace", "Monday"},
                             {"reason", "weekday names are capitalised"}}}}});
  const std::string planted = target + (linked == "agent" ? "/outbox" : "") + "/x_proposal.json";
  if (linked != "inbox") {
    // Settled a minute before the clock, so that the scanner would take it.
    qo::testing::writeRawAt(planted, proposal, kNow - 60);
  }
  fs::remove_all(replaced);
  fs::create_directory_symlink(target, replaced);
  const std::string why = replaced + " 是链接，文件通道只使用数据目录内的真实文件夹";

  Reply h = handoff();
  EXPECT_EQ(h.code(), 500) << h.body;
  EXPECT_EQ(h.msg(), "写送达单失败: " + why);
  // The folder behind the link holds what was put there and nothing else.
  std::set<std::string> there;
  for (const auto& e : fs::recursive_directory_iterator(target)) there.insert(e.path().string());
  std::set<std::string> put;
  if (linked == "agent") put = {target + "/inbox", target + "/outbox"};
  if (linked != "inbox") put.insert(planted);
  EXPECT_EQ(there, put) << "written through the link";

  Reply scan = api.Post("/api/agent/scan", Json::object());
  ASSERT_EQ(scan.code(), 0) << scan.body;
  EXPECT_EQ(scan.data()["scanned"], 0) << scan.body;
  Reply status = api.Get("/api/agent/status");
  ASSERT_EQ(status.code(), 0) << status.body;
  if (linked == "inbox") {
    // The outbox is real: the scan goes on, and only the hand-off is refused.
    EXPECT_FALSE(status.data()["last"].contains("errors")) << status.body;
  } else {
    EXPECT_EQ(status.data()["last"]["errors"], Json::array({"校对助手 通道目录不可用: " + why}))
        << status.body;
    EXPECT_TRUE(fs::exists(planted)) << "a file behind the link was renamed";
  }
  Reply state = api.Get("/api/review/get?path=" + Q(doc));
  ASSERT_EQ(state.code(), 0);
  EXPECT_TRUE(state.data()["proposals"].empty()) << state.body;

  // Real folders again: the channel works.
  fs::remove(replaced);
  Reply again = handoff();
  EXPECT_EQ(again.code(), 0) << again.body;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(inbox())));
}

INSTANTIATE_TEST_SUITE_P(Each, ChannelLinks,
                         ::testing::Values(LinkCase{"AgentFolder", "agent"},
                                           LinkCase{"Inbox", "inbox"},
                                           LinkCase{"Outbox", "outbox"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::controller
