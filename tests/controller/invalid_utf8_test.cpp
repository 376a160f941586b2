// Strings that are not valid UTF-8, on every road into the stores: a REST
// proposal, an outbox file, an opinion's comment and a saved file. Each is
// refused as malformed, and nothing of it is stored or written.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "agent/agent.h"
#include "controller/agents.h"
#include "review/review.h"
#include "testing/temp_dir.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::AgentCred;
using testing::BatchDoc;
using testing::Bearer;
using testing::CreateAgent;
using testing::GrantDoc;
using testing::LiveAPI;
using testing::MakeBatch;
using testing::Q;
using testing::Reply;

// Bytes that no UTF-8 text holds: a lone continuation pair, a cut sequence,
// an overlong "/" and a surrogate written out.
const std::vector<std::string> kBroken = {"\xff\xfe", "\xe4\xb8", "\xc0\xaf", "\xed\xa0\x80"};

// body with a string's value spelt out as raw bytes (nlohmann would not
// write them).
std::string withRaw(const Json& body, const std::string& marker, const std::string& bytes) {
  // Puts the bytes in after the dump, within the quotes of the string: "X@@RAW@@Y" becomes X, the
  // bytes, Y. Only the first marker is replaced. If there is none, replace() throws, because the
  // position is then past the end of the text.
  std::string text = base::DumpJSON(body, -1);
  const size_t at = text.find(marker);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, marker.size(), bytes);
}

// Plain ASCII with nothing that JSON escapes, so it appears in the dumped text just as it is here.
const std::string kMark = "@@RAW@@";

// Each test gets a server of its own, so an empty list at the end speaks for that test alone.
class InvalidUtf8 : public ::testing::Test {
 protected:
  LiveAPI api;
};

TEST_F(InvalidUtf8, RestProposalIsRefusedAndNothingIsStored) {
  const AgentCred a = CreateAgent(api, "alpha");
  const BatchDoc d = MakeBatch(api, "doc.md", 1);
  GrantDoc(api, d.doc, a.id);
  for (const std::string& bad : kBroken) {
    const Json body = {{"batch_id", d.batch},
                       {"changes",
                        {{{"opinion_id", d.opinions[0]},
                          {"line", 2},
                          {"quote", "line 2"},
                          {"replace", "X" + kMark + "Y"},
                          {"reason", "按批注改写"}}}}};
    // Sent raw, because a Json value could not carry these bytes through its own dump.
    Reply r = api.PostRaw("/api/agent/v1/propose", withRaw(body, kMark, bad), "application/json",
                          Bearer(a.token));
    // This route gives 400 as the HTTP status as well as in the body.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), 400);
    EXPECT_TRUE(r.msg().starts_with("请求体解析失败: ")) << r.msg();
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
  // One read after the loop covers all four attempts, as a proposal stored by any of them would
  // still be listed.
  Reply state = api.Get("/api/review/get?path=" + Q(d.doc));
  ASSERT_EQ(state.code(), 0) << state.body;
  EXPECT_TRUE(state.data()["proposals"].empty()) << state.body;
}

TEST_F(InvalidUtf8, OpinionCommentIsRefusedAndNothingIsStored) {
  const std::string doc = api.files().write("notes.md", "# 标题\n第一段\n");
  // Commits the document first, so that the opinion is aimed at a text the review store already
  // has.
  ASSERT_EQ(api.Post("/api/review/commit", {{"path", doc}, {"content", "# 标题\n第一段\n"}}).code(),
            0);
  for (const std::string& bad : kBroken) {
    const Json body = {{"path", doc},
                       {"line", 2},
                       {"end_line", 2},
                       {"quote", "第一段"},
                       {"comment", "坏" + kMark}};
    Reply r = api.PostRaw("/api/review/opinion/add", withRaw(body, kMark, bad));
    EXPECT_EQ(r.code(), 400) << r.body;
    EXPECT_TRUE(r.msg().starts_with("请求体解析失败: ")) << r.msg();
  }
  Reply state = api.Get("/api/review/get?path=" + Q(doc));
  ASSERT_EQ(state.code(), 0) << state.body;
  EXPECT_TRUE(state.data()["opinions"].empty()) << state.body;
}

TEST_F(InvalidUtf8, SaveIsRefusedAndTheFileIsNotWritten) {
  // Two targets, since a save can do harm in two ways: kept.md exists and could be overwritten or
  // cut short, while fresh.md is only a path and could be created.
  const std::string kept = api.files().write("kept.md", "# 原文\n");
  const std::string fresh = api.files().path("fresh.md");
  for (const std::string& bad : kBroken) {
    for (const std::string& p : {kept, fresh}) {
      SCOPED_TRACE(p);
      Reply r = api.PostRaw("/api/fs/save",
                            withRaw({{"path", p}, {"content", "新" + kMark + "\n"}}, kMark, bad));
      EXPECT_EQ(r.code(), 400) << r.body;
      EXPECT_TRUE(r.msg().starts_with("请求体解析失败: ")) << r.msg();
    }
  }
  EXPECT_EQ(qo::testing::readAll(kept), "# 原文\n");
  EXPECT_FALSE(base::PathExists(fresh, base::DefaultEnv()));
}

TEST_F(InvalidUtf8, OutboxFileIsRejectedWithItsRecord) {
  const BatchDoc d = MakeBatch(api, "doc.md", 1);
  // An agent on the "file" channel hands in its proposals through an outbox folder and not by
  // request. The grant lets it work on this document.
  auto agent = api.services().agents->Create("校对助手", "file");
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE(api.services().agents->SetGrant(d.doc, agent->ID, true));
  // The outbox is stored relative to the data folder, so the two are joined here.
  const std::string outbox = api.dataDir() + "/" + agent->Channel.Outbox;
  for (size_t i = 0; i < kBroken.size(); ++i) {
    // Without a request around it, the file has to name its document itself through "doc_id".
    const Json proposal = {{"doc_id", d.doc},
                           {"batch_id", d.batch},
                           {"changes",
                            {{{"opinion_id", d.opinions[0]},
                              {"line", 2},
                              {"quote", "line 2"},
                              {"replace", "X" + kMark},
                              {"reason", "按批注改写"}}}}};
    // The index keeps the names apart, from b0_proposal.json to b3_proposal.json, so that one scan
    // meets all four files.
    const std::string file = outbox + "/b" + std::to_string(i) + "_proposal.json";
    // Written a while ago: the scanner leaves files that may still be written.
    qo::testing::writeRawAt(file, withRaw(proposal, kMark, kBroken[i]), ::time(nullptr) - 120);
  }
  Reply scan = api.Post("/api/agent/scan", Json::object());
  ASSERT_EQ(scan.code(), 0) << scan.body;
  EXPECT_EQ(scan.data()["accepted"], 0) << scan.body;
  // Each file is counted on its own: one bad file does not stop the scan from reaching the next.
  EXPECT_EQ(scan.data()["rejected"], static_cast<int>(kBroken.size())) << scan.body;
  for (const Json& f : scan.data()["files"]) {
    EXPECT_EQ(f["status"], "rejected");
    EXPECT_EQ(f["code"], "invalid_json");
    EXPECT_TRUE(f["message"].get<std::string>().starts_with("提案文件不是合法 JSON: "));
    std::string record = f["file"].get<std::string>();
    // The record lies beside the rejected file and differs only in its ending: "x.rejected.json"
    // leads to "x.error.json".
    record.replace(record.size() - std::string(".rejected.json").size(), std::string::npos,
                   ".error.json");
    auto written = base::ParseJSONValue(qo::testing::readAll(record));
    ASSERT_TRUE(written) << record;
    EXPECT_EQ((*written)["code"], "invalid_json");
  }
  Reply state = api.Get("/api/review/get?path=" + Q(d.doc));
  ASSERT_EQ(state.code(), 0) << state.body;
  EXPECT_TRUE(state.data()["proposals"].empty()) << state.body;
}

}  // namespace
}  // namespace qo::controller
