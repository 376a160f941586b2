// Agents as a new user sets them up through the management API, and the
// review state they work on: a document with a batch of resolved opinions,
// or one handed to a file agent.
// Defined here, not in a fixture file, so that only the agent tests build them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "controller/api.h"
#include "review/review.h"

namespace qo::controller::testing {

struct AgentCred {
  std::string id;
  std::string name;
  std::string token;
};

// {"Authorization": "Bearer <token>"}.
inline httplib::Headers Bearer(const std::string& token);

// Creates an agent through "/api/agent/create" and reads its credential
// through "/api/agent/token".
inline AgentCred CreateAgent(LiveAPI& api, const std::string& name,
                             const std::string& kind = "mcp");
// Grants (or revokes) a document through "/api/agent/grant".
inline void GrantDoc(LiveAPI& api, const std::string& path, const std::string& agentID,
                     bool allow = true);

// A Markdown document of `lines` lines ("line 1", ...) committed as version 1,
// with one resolved opinion on each of its first `opinions` lines, frozen into
// a batch by the reviewer's export.
struct BatchDoc {
  std::string doc;
  std::string batch;
  std::vector<std::string> opinions;
};
inline BatchDoc MakeBatch(LiveAPI& api, const std::string& name, int opinions, int lines = 0);

// A file agent's work: the document name with text committed as version 1
// by "u1", an opinion with comment on each (line, quote) of opinions, frozen
// into a batch by the export and accepted, and a file agent "校对助手"
// granted on the document.
struct OpinionAt {
  int64_t line = 0;
  std::string quote;
};
struct FileAgentWork {
  std::string doc;
  std::string batch;
  std::vector<std::string> opinions;
  agent::AgentProfile agent;
};
inline FileAgentWork MakeFileAgentWork(LiveAPI& api, const std::string& name,
                                       const std::string& text,
                                       const std::vector<OpinionAt>& opinions,
                                       const std::string& comment = "c");

// A reply of the agent REST API: the HTTP status equals "code", never cached, JSON.
inline void ExpectV1(const Reply& r, int status, const std::string& msg);

// ---------------------------------------------------------------- definitions
inline httplib::Headers Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

inline AgentCred CreateAgent(LiveAPI& api, const std::string& name, const std::string& kind) {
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

inline void GrantDoc(LiveAPI& api, const std::string& path, const std::string& agentID,
                     bool allow) {
  Reply r = api.Post("/api/agent/grant", {{"path", path}, {"agent_id", agentID}, {"allow", allow}});
  EXPECT_EQ(r.code(), 0) << r.body;
}

inline BatchDoc MakeBatch(LiveAPI& api, const std::string& name, int opinions, int lines) {
  BatchDoc out;
  std::string text = "# " + name + "\n";
  for (int i = 2; i <= std::max(lines, opinions + 1); ++i)
    text += "line " + std::to_string(i) + "\n";
  out.doc = api.files().write(name, text);
  Reply commit = api.Post("/api/review/commit", {{"path", out.doc}, {"content", text}});
  EXPECT_EQ(commit.code(), 0) << commit.body;
  for (int i = 2; i < opinions + 2; ++i) {
    auto op = api.services().review->AddOpinion(
        out.doc, model::OpinionParams{.Version = 1,
                                      .Line = i,
                                      .EndLine = i,
                                      .Quote = "line " + std::to_string(i),
                                      .Comment = "reword"});
    EXPECT_TRUE(op) << op.error().message();
    if (!op) continue;
    EXPECT_TRUE(api.services().review->SetStatus(out.doc, op->ID, "resolved"));
    out.opinions.push_back(op->ID);
  }
  Reply ex =
      api.Post("/api/review/export", {{"path", out.doc}, {"save_path", out.doc + ".batch.md"}});
  EXPECT_EQ(ex.code(), 0) << ex.body;
  out.batch = ex.data().value("batch", "");
  return out;
}

inline FileAgentWork MakeFileAgentWork(LiveAPI& api, const std::string& name,
                                       const std::string& text,
                                       const std::vector<OpinionAt>& opinions,
                                       const std::string& comment) {
  FileAgentWork out;
  review::Store& store = *api.services().review;
  out.doc = api.files().write(name, text);
  EXPECT_TRUE(store.Commit(out.doc, text, "u1", "User", ""));
  for (const OpinionAt& at : opinions) {
    auto op = store.AddOpinion(out.doc, model::OpinionParams{.Version = 1,
                                                             .Line = at.line,
                                                             .EndLine = at.line,
                                                             .Quote = at.quote,
                                                             .Comment = comment});
    EXPECT_TRUE(op.has_value()) << op.error().message();
    out.opinions.push_back(op ? op->ID : "");
  }
  const std::string stem = name.substr(0, name.rfind('.'));
  auto ex = store.ExportBatch(out.doc, "", api.files().path(stem + ".batch.md"));
  EXPECT_TRUE(ex.has_value()) << ex.error().message();
  out.batch = ex ? ex->Batch : "";
  EXPECT_TRUE(store.CompleteOpinion(out.doc, out.opinions, "accept", ""));
  auto a = api.services().agents->Create("校对助手", "file");
  EXPECT_TRUE(a.has_value());
  if (a) out.agent = *a;
  EXPECT_TRUE(api.services().agents->SetGrant(out.doc, out.agent.ID, true));
  return out;
}

inline void ExpectV1(const Reply& r, int status, const std::string& msg) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.code(), status == 200 ? 0 : status) << r.body;
  EXPECT_EQ(r.msg(), status == 200 ? "ok" : msg) << r.body;
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace qo::controller::testing
