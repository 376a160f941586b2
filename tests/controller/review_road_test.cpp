// One document's whole review over the live HTTP API, as the page drives it:
// open, annotate, resolve, commit, annotate again, export a batch, let an
// agent propose, decide its blocks, save the new text and read it back.
#include <gtest/gtest.h>

#include <string>

#include "controller/api.h"
#include "review/review.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::LiveAPI;
using testing::Q;
using testing::Reply;

constexpr const char* kText = "# Plan\n\nWe start monday.\n\nThe team is small.\n";
constexpr const char* kLanded = "# Plan\n\nWe start on Monday.\n\nThe team is small.\n";

Json dataOf(const Reply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.code(), 0) << r.body;
  return r.data();
}

TEST(ReviewRoad, FromFirstOpinionsToTheSavedSecondVersion) {
  LiveAPI api;
  const std::string doc = api.files().write("plan.md", kText);
  const std::string author = "u_reviewer";

  // Open the file as the page does: read it, resolve the target, take a reference.
  Json opened = dataOf(api.Get("/api/fs/read?path=" + Q(doc)));
  ASSERT_EQ(opened["content"], kText);
  const int64_t mtime = opened["mtime"].get<int64_t>();
  EXPECT_EQ(dataOf(api.Get("/api/review/target?path=" + Q(doc)))["kind"], "file");
  dataOf(api.Post("/api/review/acquire", {{"path", doc}}));

  auto addOpinion = [&](int64_t version, int64_t line, const std::string& quote,
                        const std::string& comment) {
    Json op = dataOf(api.Post("/api/review/opinion/add", {{"path", doc},
                                                          {"version", version},
                                                          {"line", line},
                                                          {"end_line", line},
                                                          {"quote", quote},
                                                          {"comment", comment}}));
    return op.value("id", "");
  };

  // Two opinions on the text as it is, resolved, then the first version.
  const std::string first = addOpinion(0, 1, "Plan", "title ok?");
  const std::string second = addOpinion(0, 5, "small", "how small?");
  for (const auto& id : {first, second}) {
    EXPECT_EQ(dataOf(api.Post("/api/review/opinion/status",
                              {{"path", doc}, {"id", id}, {"status", "resolved"}}))["status"],
              "resolved");
  }
  Json v1 = dataOf(api.Post("/api/review/commit",
                            {{"path", doc}, {"content", opened["content"]}, {"author", author}}));
  ASSERT_EQ(v1["no"], 1);

  // Two opinions on version 1, frozen into a batch for the agent.
  const std::string day = addOpinion(1, 3, "monday", "say on Monday");
  const std::string team = addOpinion(1, 5, "small", "give the number");
  Json exported = dataOf(api.Post(
      "/api/review/export", {{"path", doc}, {"save_path", api.files().path("plan.batch.md")}}));
  const std::string batch = exported.value("batch", "");
  ASSERT_EQ(exported["count"], 2);
  // The reviewer accepts both, so that the agent may act on them.
  Json completed = dataOf(api.Post("/api/review/opinion/complete",
                                   {{"path", doc}, {"ids", {day, team}}, {"verdict", "accept"}}));
  ASSERT_EQ(completed["opinions"].size(), 2u) << completed.dump();

  // The agent's proposal, as the agent API will hand it to the store.
  auto proposal = api.services().review->SubmitProposal(
      review::ProposalParams{.DocID = doc,
                             .BatchID = batch,
                             .Agent = "model-x",
                             .AgentName = "Helper",
                             .AgentID = "agt_0000abcd",
                             .BaseChecksum = "sha256:" + exported["checksum"].get<std::string>(),
                             .Changes = {{.OpinionID = day,
                                          .Line = 3,
                                          .EndLine = 3,
                                          .Quote = "monday",
                                          .Replace = "on Monday",
                                          .Reason = "weekday names are capitalised"},
                                         {.OpinionID = team,
                                          .Line = 5,
                                          .EndLine = 5,
                                          .Quote = "small",
                                          .Replace = "five people",
                                          .Reason = "a number is clearer"}}});
  ASSERT_TRUE(proposal) << proposal.error().message();
  ASSERT_EQ(proposal->Changes.size(), 2u);
  const std::string pid = proposal->ID;
  const std::string dayBlock = proposal->Changes[0].ID;
  const std::string teamBlock = proposal->Changes[1].ID;
  Json pending = dataOf(api.Get("/api/review/get?path=" + Q(doc)));
  ASSERT_EQ(pending["proposals"].size(), 1u);
  EXPECT_EQ(pending["proposals"][0]["changes"][1]["status"], "pending");

  // One block accepted, one rejected.
  Json applied = dataOf(api.Post(
      "/api/review/proposal/apply",
      {{"path", doc},
       {"author", author},
       {"author_name", "Reviewer"},
       {"note", "take the weekday"},
       {"refs",
        {{{"proposal_id", pid}, {"change_id", dayBlock}},
         {{"proposal_id", pid}, {"change_id", teamBlock}, {"reject_reason", "keep it vague"}}}}}));
  ASSERT_EQ(applied["version"]["no"], 2) << applied.dump();
  EXPECT_EQ(applied["applied"], (Json{dayBlock}));
  ASSERT_EQ(applied["rejected"].size(), 1u);
  EXPECT_EQ(applied["rejected"][0]["change_id"], teamBlock);
  ASSERT_EQ(applied["content"], kLanded);
  EXPECT_EQ(dataOf(api.Get("/api/fs/read?path=" + Q(doc)))["content"], kText)
      << "the review store never writes the reviewed file";

  // The page saves the returned text.
  Json saved = dataOf(api.Post("/api/fs/save", {{"path", doc},
                                                {"content", applied["content"]},
                                                {"baseMtime", mtime},
                                                {"lineEnding", opened["lineEnding"]}}));
  EXPECT_EQ(saved["path"], doc);

  // The file and version 2 agree.
  EXPECT_EQ(dataOf(api.Get("/api/fs/read?path=" + Q(doc)))["content"], kLanded);
  Json v2 = dataOf(api.Get("/api/review/version/content?path=" + Q(doc) + "&no=2"));
  EXPECT_EQ(v2["content"], kLanded);
  EXPECT_EQ(v2["no"], 2);

  Json state = dataOf(api.Get("/api/review/get?path=" + Q(doc)));
  ASSERT_EQ(state["versions"].size(), 2u);
  EXPECT_EQ(state["versions"][1]["author"], author);
  EXPECT_EQ(state["versions"][1]["applied_changes"], (Json{dayBlock}));
  EXPECT_EQ(state["meta"]["current_version"], 2);
  const Json& blocks = state["proposals"][0]["changes"];
  EXPECT_EQ(blocks[0]["status"], "accepted");
  EXPECT_EQ(blocks[0]["applied_version"], 2);
  EXPECT_EQ(blocks[1]["status"], "rejected");
  EXPECT_EQ(blocks[1]["reject_reason"], "keep it vague");

  // The decision is in the message list, already read.
  Json notices = dataOf(api.Get("/api/notices"));
  EXPECT_EQ(notices["unread"], 0);
  ASSERT_EQ(notices["notices"].size(), 1u) << notices.dump();
  EXPECT_EQ(notices["notices"][0]["title"], "已接受提案");
  EXPECT_EQ(notices["notices"][0]["detail"], "2.0 · 1 块");

  dataOf(api.Post("/api/review/release", {{"path", doc}}));
}

}  // namespace
}  // namespace qo::controller
