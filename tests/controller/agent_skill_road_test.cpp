// An agent that follows the skill to the letter: the skill's example
// proposal, its placeholders filled from a real work order, dropped into the
// outbox is accepted; a checksum that is no checksum is refused as such on
// both roads (outbox and REST), never reported as a changed text.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "agent/agent.h"
#include "agentskill/agentskill.h"
#include "controller/agents.h"
#include "review/review.h"
#include "testing/clock.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::Bearer;
using testing::LiveAPI;
using testing::Reply;

constexpr int64_t kNow = 1700000000;
constexpr const char* kText = "# Plan\n\nWe start monday.\n";

// The value of a work order's table row: "| label | `value` |".
std::string orderValue(const std::string& order, const std::string& label) {
  std::smatch m;
  const std::regex row("\\| " + label + " \\| `([^`]*)` \\|");
  EXPECT_TRUE(std::regex_search(order, m, row)) << label << "\n" << order;
  return m.size() > 1 ? m[1].str() : "";
}

// The JSON example under "## proposal.json 的样子".
std::string skillExample() {
  auto skill = agentskill::Render("generic");
  EXPECT_TRUE(skill) << skill.error().message();
  if (!skill) return "";
  const size_t section = skill->find("## proposal.json 的样子");
  const size_t from = skill->find("```json\n", section);
  const size_t to = skill->find("```", from + 8);
  EXPECT_NE(section, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  return skill->substr(from + 8, to - from - 8);
}

// A live server on a clock that stands still (the scanner's task never
// ticks), with a one-opinion batch handed to a file agent.
class SkillRoad : public ::testing::Test {
 protected:
  SkillRoad() {
    testing::FileAgentWork work =
        testing::MakeFileAgentWork(api, "plan.md", kText, {{3, "monday"}}, "大写");
    doc = work.doc;
    opinion = work.opinions.front();
    batch = work.batch;
    agent = work.agent;
    Reply handed = api.Post("/api/agent/handoff",
                            {{"path", doc}, {"batch_id", batch}, {"agent_id", agent.ID}});
    EXPECT_EQ(handed.code(), 0) << handed.body;
    order = qo::testing::readAll(handed.data().value("handoff", ""));
    outbox = handed.data().value("outbox", "");
  }

  // Writes a file into the outbox a minute older than the clock (settled).
  void drop(const std::string& name, const std::string& text) {
    const std::string path = outbox + "/" + name;
    qo::testing::writeRawAt(path, text, kNow - 60);
  }

  Json scanOne() {
    Reply scan = api.Post("/api/agent/scan", Json::object());
    EXPECT_EQ(scan.code(), 0) << scan.body;
    EXPECT_EQ(scan.data().value("scanned", 0), 1) << scan.body;
    return scan.data()["files"].is_array() && !scan.data()["files"].empty()
               ? scan.data()["files"][0]
               : Json();
  }

  std::shared_ptr<qo::testing::ManualClock> clock = qo::testing::ManualClockAt(kNow);
  LiveAPI api{Config{.Clock = clock}};
  std::string doc, opinion, batch, order, outbox;
  agent::AgentProfile agent;
};

TEST_F(SkillRoad, TheSkillsExampleFilledFromTheWorkOrderIsAccepted) {
  const std::string checksum = orderValue(order, "基准校验");
  ASSERT_TRUE(checksum.starts_with("sha256:")) << checksum;
  // What an agent writes for each placeholder, read as it says.
  const std::map<std::string, std::string> fill = {
      {"原样复制送达单里的完整路径", orderValue(order, "完整路径")},
      {"原样复制送达单里的批次号", orderValue(order, "批次")},
      {"送达单「基准校验」里 sha256: 之后的 64 位十六进制", checksum.substr(7)},
      {"整体说明：跳过了哪些批注、为什么", "全部处理"},
      {"送达单里的批注 ID", opinion},
      {"目录目标才写：成员相对路径", ""},
      {"源文中被替换的原文", "monday"},
      {"替换后的文字", "Monday"},
      {"一句话说明修改理由", "星期名首字母大写"},
  };
  std::string text = skillExample();
  const std::regex placeholder("<([^<>]*)>");
  std::string filled;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    filled.append(last, (*it)[0].first);
    const auto value = fill.find((*it)[1].str());
    ASSERT_NE(value, fill.end()) << "a placeholder no agent was told how to fill: " << (*it)[1];
    filled += value->second;
    last = (*it)[0].second;
  }
  filled.append(last, text.cend());
  auto proposal = base::ParseJSONValue(filled);
  ASSERT_TRUE(proposal) << filled;
  Json& change = (*proposal)["changes"][0];
  change.erase("file");  // a single-file target, as the placeholder says
  change["line"] = change["end_line"] = 3;
  EXPECT_EQ((*proposal)["base_checksum"], checksum);

  drop(orderValue(order, "输出文件名"), base::DumpJSON(*proposal, 2));
  const Json result = scanOne();
  EXPECT_EQ(result.value("status", ""), "accepted") << result.dump();
}

TEST_F(SkillRoad, AChecksumThatIsNoChecksumIsRefusedAsMalformed) {
  const std::string doubled = "sha256:" + orderValue(order, "基准校验");
  const Json changes = {{{"opinion_id", opinion},
                         {"line", 3},
                         {"end_line", 3},
                         {"quote", "monday"},
                         {"replace", "Monday"},
                         {"reason", "星期名首字母大写"}}};
  drop(
      batch + "_proposal.json",
      base::DumpJSON(Json{
          {"doc_id", doc}, {"batch_id", batch}, {"base_checksum", doubled}, {"changes", changes}}));
  const Json result = scanOne();
  EXPECT_EQ(result.value("status", ""), "rejected") << result.dump();
  EXPECT_EQ(result.value("code", ""), "submit_failed");
  EXPECT_EQ(result.value("message", ""), std::string(review::ErrBadChecksum.message))
      << result.dump();

  const testing::AgentCred rest = testing::CreateAgent(api, "接口", "rest");
  testing::GrantDoc(api, doc, rest.id);
  Reply r = api.Post("/api/agent/v1/propose",
                     {{"batch_id", batch}, {"base_checksum", doubled}, {"changes", changes}},
                     Bearer(rest.token));
  testing::ExpectV1(r, 400, std::string(review::ErrBadChecksum.message));
}

}  // namespace
}  // namespace qo::controller
