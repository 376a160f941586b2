/*
 * Builds the starting state of agent tests through HTTP calls on a LiveAPI: CreateAgent yields the
 * id that GrantDoc takes, and MakeBatch yields the document path and batch to work on. Checks use
 * EXPECT, so a failed one is recorded without ending the helper at that line.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/agents.h"
#include "review/review.h"

namespace qo::controller::testing {

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

AgentCred CreateAgent(LiveAPI& api, const std::string& name, const std::string& kind) {
  AgentCred out;
  Reply created = api.Post("/api/agent/create", {{"name", name}, {"kind", kind}});
  EXPECT_EQ(created.code(), 0) << created.body;
  out.id = created.data()["agent"].value("id", "");
  out.name = name;
  Reply token = api.Get("/api/agent/token?id=" + Q(out.id));
  EXPECT_EQ(token.code(), 0) << token.body;
  out.token = token.data().value("token", "");
  return out;
}

void GrantDoc(LiveAPI& api, const std::string& path, const std::string& agentID, bool allow) {
  Reply r = api.Post("/api/agent/grant", {{"path", path}, {"agent_id", agentID}, {"allow", allow}});
  EXPECT_EQ(r.code(), 0) << r.body;
}

BatchDoc MakeBatch(LiveAPI& api, const std::string& name, int opinions, int lines) {
  BatchDoc out;
  std::string text = "# " + name + "\n";
  for (int i = 2; i <= std::max(lines, opinions + 1); ++i)
    text += "line " + std::to_string(i) + "\n";
  out.doc = api.files().write(name, text);
  Reply commit = api.Post("/api/review/commit", {{"path", out.doc}, {"content", text}});
  EXPECT_EQ(commit.code(), 0) << commit.body;
  for (int i = 2; i < opinions + 2; ++i) {
    auto op =
        reviewStore->AddOpinion(out.doc, model::OpinionParams{.Version = 1,
                                                              .Line = i,
                                                              .EndLine = i,
                                                              .Quote = "line " + std::to_string(i),
                                                              .Comment = "reword"});
    EXPECT_TRUE(op) << op.error().message();
    // A refused opinion has no ID to read, so opinions can end up shorter than the count asked
    // for.
    if (!op) continue;
    EXPECT_TRUE(reviewStore->SetStatus(out.doc, op->ID, "resolved"));
    out.opinions.push_back(op->ID);
  }
  Reply ex =
      api.Post("/api/review/export", {{"path", out.doc}, {"save_path", out.doc + ".batch.md"}});
  EXPECT_EQ(ex.code(), 0) << ex.body;
  out.batch = ex.data().value("batch", "");
  return out;
}

void ExpectV1(const Reply& r, int status, const std::string& msg) {
  EXPECT_EQ(r.status, status) << r.body;
  // Status 200 maps to code 0 and "ok", so msg matters only for other statuses: 404 with "x"
  // expects code 404 and "x".
  EXPECT_EQ(r.code(), status == 200 ? 0 : status) << r.body;
  EXPECT_EQ(r.msg(), status == 200 ? "ok" : msg) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace qo::controller::testing
