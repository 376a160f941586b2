// A FIFO under a reviewed document's name, on every review route that reads
// the document, against the real route table on 127.0.0.1: each answers at
// once with the refusal, and the review store goes on serving every other
// document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "controller/agents.h"
#include "review/review.h"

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

TEST(FifoDocument, EveryReviewRouteRefusesItAtOnceAndOtherDocumentsGoOn) {
  LiveAPI api;
  const AgentCred a = CreateAgent(api, "alpha");
  const BatchDoc d = MakeBatch(api, "pipe.md", 2);
  const BatchDoc other = MakeBatch(api, "other.md", 1);
  GrantDoc(api, d.doc, a.id);
  GrantDoc(api, other.doc, a.id);
  const auto bearer = Bearer(a.token);
  Reply claim = api.Post("/api/agent/v1/claim", {{"batch_id", d.batch}}, bearer);
  ASSERT_EQ(claim.status, 200) << claim.body;
  const std::string lease = claim.data().value("lease_id", "");
  auto changes = [](const std::string& opinion) {
    return Json::array({{{"opinion_id", opinion},
                         {"line", 2},
                         {"quote", "line 2"},
                         {"replace", "LINE 2"},
                         {"reason", "按批注改写"}}});
  };
  Reply proposed = api.Post("/api/agent/v1/propose",
                            {{"batch_id", d.batch}, {"changes", changes(d.opinions[0])}}, bearer);
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  const std::string proposal = proposed.data().value("proposal_id", "");
  auto stored = api.services().review->FindProposal(proposal);
  ASSERT_TRUE(stored && !stored->Changes.empty());
  const std::string change = stored->Changes[0].ID;

  // The reviewed file is replaced by a FIFO that no one ever writes.
  std::filesystem::remove(d.doc);
  ASSERT_EQ(::mkfifo(d.doc.c_str(), 0600), 0);
  const std::string refusal = "评审对象不是普通文件: " + d.doc;

  struct Route {
    const char* name;
    std::function<Reply()> send;
  };
  const Route routes[] = {
      {"source", [&] { return api.Get("/api/agent/v1/source?path=" + Q(d.doc), bearer); }},
      {"ticket",
       [&] {
         return api.Get("/api/agent/v1/ticket?batch_id=" + Q(d.batch) + "&lease_id=" + Q(lease),
                        bearer);
       }},
      {"propose",
       [&] {
         return api.Post("/api/agent/v1/propose",
                         {{"batch_id", d.batch}, {"changes", changes(d.opinions[1])}}, bearer);
       }},
      {"revision",
       [&] {
         return api.Post("/api/agent/v1/revision",
                         {{"path", d.doc}, {"summary", "重写"}, {"content", "# new\n"}}, bearer);
       }},
      {"apply",
       [&] {
         return api.Post(
             "/api/review/proposal/apply",
             {{"path", d.doc},
              {"author", "u_reviewer"},
              {"refs", Json::array({{{"proposal_id", proposal}, {"change_id", change}}})}});
       }},
      {"export",
       [&] {
         return api.Post("/api/review/export", {{"path", d.doc}, {"save_path", d.doc + ".2.md"}});
       }},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    Reply r = route.send();
    EXPECT_EQ(r.code(), 415) << r.body;
    EXPECT_EQ(r.msg(), refusal) << r.body;
    // The store is free: another document answers, and so does this one's state.
    Reply got = api.Get("/api/review/get?path=" + Q(other.doc));
    EXPECT_EQ(got.code(), 0) << got.body;
    Reply src = api.Get("/api/agent/v1/source?path=" + Q(other.doc), bearer);
    EXPECT_EQ(src.status, 200) << src.body;
  }
  // Nothing was decided or stored on the refused routes.
  Reply snap = api.Get("/api/review/get?path=" + Q(d.doc));
  ASSERT_EQ(snap.code(), 0) << snap.body;
  ASSERT_EQ(snap.data()["proposals"].size(), 1u) << snap.body;
  EXPECT_EQ(snap.data()["proposals"][0]["changes"][0].value("status", ""), "pending");
  EXPECT_EQ(snap.data()["versions"].size(), 1u);
}

}  // namespace
}  // namespace qo::controller
