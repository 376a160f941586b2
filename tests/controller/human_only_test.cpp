// The human-only routes of the live route table refuse every request that
// carries an agent credential, before their handlers touch any state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller/api.h"
#include "notice/notice.h"
#include "review/review.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::LiveAPI;
using testing::Q;
using testing::Reply;

constexpr const char* kText = "# Title\n\nalpha line\n\nbeta line\n";

// send() posts whatever is not "GET", and a GET carries no body, so its body here is null.
struct Route {
  const char* method;
  const char* path;
  Json body;  // a request the handler would act on
};

// A document with something for every decision to act on: an open opinion,
// an agent proposal on an open batch, a pending author revision, and an
// unread notice.
class HumanOnlyRoutes : public ::testing::Test {
 protected:
  // The steps depend on their order: the commit comes before opinions that name version 1, the
  // first opinion is resolved before the export, and the export yields the batch id that the
  // proposal needs. Fatal assertions cannot be used in a constructor, so a failed step only
  // records a failure and setup goes on; the test itself stops if the proposal or revision id is
  // empty.
  HumanOnlyRoutes() {
    doc = api.files().write("doc.md", kText);
    savePath = api.files().path("batch.md");
    EXPECT_EQ(api.Post("/api/review/commit", {{"path", doc}, {"content", kText}}).code(), 0);
    resolvedOp = addOpinion(3, "alpha");
    EXPECT_TRUE(api.services().review->SetStatus(doc, resolvedOp, "resolved"));
    Reply ex = api.Post("/api/review/export", {{"path", doc}, {"save_path", savePath}});
    batch = ex.data().value("batch", "");
    auto prop = api.services().review->SubmitProposal(
        review::ProposalParams{.DocID = doc,
                               .BatchID = batch,
                               .Agent = "model-x",
                               .Changes = {{.OpinionID = resolvedOp,
                                            .Line = 3,
                                            .EndLine = 3,
                                            .Quote = "alpha",
                                            .Replace = "ALPHA",
                                            .Reason = "r"}}});
    EXPECT_TRUE(prop) << prop.error().message();
    if (prop) {
      proposal = prop->ID;
      proposalBlock = prop->Changes[0].ID;
    }
    auto rev = api.services().review->SubmitRevision(review::RevisionSubmitParams{
        .DocID = doc,
        .Agent = "model-x",
        .Summary = "polish",
        .Changes = {{.Line = 5, .EndLine = 5, .Quote = "beta", .Replace = "BETA", .Reason = "r"}}});
    EXPECT_TRUE(rev) << rev.error().message();
    if (rev) {
      revision = rev->ID;
      revisionBlock = rev->Changes[0].ID;
    }
    // Added after the export and left open. The update, status, delete, complete and reply routes
    // all act on this opinion.
    openOp = addOpinion(5, "beta");
    // Stored straight through the service, without a route. Its id lets the test tell this notice
    // from one that a decision might add.
    notice::Notice n;
    n.Kind = "proposal";
    n.Title = "收到智能体提案";
    unreadNotice = api.services().notices->Add(n).ID;
  }

  // The opinion covers a single line, which is both start and end. If the route refuses it, the
  // failure is recorded and the id comes back empty.
  std::string addOpinion(int64_t line, const std::string& quote) {
    Reply r = api.Post("/api/review/opinion/add", {{"path", doc},
                                                   {"version", 1},
                                                   {"line", line},
                                                   {"end_line", line},
                                                   {"quote", quote},
                                                   {"comment", "reword"}});
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data().value("id", "");
  }

  // Every route that the route table marks as human-only.
  std::vector<Route> humanRoutes() const {
    // The ids are read when this is called, so the constructor must have filled them in. A
    // revision's id also travels under the key "proposal_id".
    const Json proposalRef = {{"proposal_id", proposal}, {"change_id", proposalBlock}};
    const Json revisionRef = {{"proposal_id", revision}, {"change_id", revisionBlock}};
    // The entries are not a script to be run in order: one deletes openOp and later ones complete
    // it and reply to it. That does no harm as long as each request is refused.
    return {
        {"GET", "/api/notices", nullptr},
        {"POST", "/api/notices/read", {{"all", true}}},
        {"POST",
         "/api/review/opinion/add",
         {{"path", doc}, {"version", 1}, {"line", 3}, {"quote", "alpha"}, {"comment", "c"}}},
        {"POST", "/api/review/opinion/update", {{"path", doc}, {"id", openOp}, {"comment", "new"}}},
        {"POST",
         "/api/review/opinion/status",
         {{"path", doc}, {"id", openOp}, {"status", "resolved"}}},
        {"POST", "/api/review/opinion/delete", {{"path", doc}, {"id", openOp}}},
        {"POST",
         "/api/review/opinion/complete",
         {{"path", doc}, {"id", openOp}, {"verdict", "accept"}}},
        {"POST", "/api/review/opinion/reply", {{"path", doc}, {"id", openOp}, {"text", "why?"}}},
        {"POST", "/api/review/export", {{"path", doc}, {"save_path", savePath}}},
        {"POST", "/api/review/batch/close", {{"path", doc}, {"batch_id", batch}}},
        {"POST", "/api/review/batch/sync", {{"path", doc}, {"manual", true}}},
        {"POST", "/api/review/commit", {{"path", doc}, {"content", "other\n"}}},
        {"POST",
         "/api/review/proposal/apply",
         {{"path", doc}, {"author", "u_a"}, {"refs", Json::array({proposalRef})}}},
        {"POST", "/api/review/proposal/withdraw", {{"path", doc}, {"proposal_id", proposal}}},
        {"POST",
         "/api/review/revision/apply",
         {{"path", doc}, {"refs", Json::array({revisionRef})}}},
        {"POST", "/api/review/revision/accept", {{"path", doc}, {"proposal_id", revision}}},
        {"POST",
         "/api/review/revision/reject",
         {{"path", doc}, {"proposal_id", revision}, {"reason", "no"}}},
        {"POST", "/api/review/version/release", {{"path", doc}}},
    };
  }

  Reply send(const Route& route, const httplib::Headers& headers) {
    // The conversion to std::string makes this compare the text; two const char pointers would
    // compare addresses.
    if (std::string(route.method) == "GET") return api.Get(route.path, headers);
    return api.Post(route.path, route.body, headers);
  }

  // The document's review state; the snapshot's time is left out, since it
  // is the time of the read.
  Json reviewState() {
    Reply r = api.Get("/api/review/get?path=" + Q(doc));
    EXPECT_EQ(r.code(), 0) << r.body;
    Json data = r.data();
    // The check matters because operator[] on a mutable object would insert a null "meta", and
    // erasing a key from null throws.
    if (data.contains("meta")) data["meta"].erase("loaded_at");
    return data;
  }

  LiveAPI api;
  std::string doc, savePath, batch, resolvedOp, openOp, proposal, proposalBlock, revision,
      revisionBlock, unreadNotice;
};

// Takes one snapshot, sends 18 routes with each of 2 credentials, 36 requests in all, and then
// compares the state once. A difference shows that some request got through, but not which one.
TEST_F(HumanOnlyRoutes, AgentCredentialsAreRefusedAndChangeNothing) {
  const auto routes = humanRoutes();
  // The count is kept by hand and must change together with the list in humanRoutes().
  ASSERT_EQ(routes.size(), 18u);
  ASSERT_FALSE(proposal.empty());
  ASSERT_FALSE(revision.empty());
  const Json before = reviewState();
  ASSERT_TRUE(before.is_object());
  // Each entry holds exactly one header, which the trace below relies on for its name. The fixture
  // creates no agent, so "x" is nobody's token, and the refusal has to come from the header being
  // there.
  const std::vector<httplib::Headers> credentials = {
      {{"Authorization", "Bearer x"}},
      {{"X-Quillorbit-Token", "x"}},
  };
  for (const auto& headers : credentials) {
    SCOPED_TRACE(headers.begin()->first);
    for (const auto& route : routes) {
      SCOPED_TRACE(route.path);
      Reply r = send(route, headers);
      EXPECT_EQ(r.status, 200);
      // Compares the whole body, so an added field such as "data" would fail too. The refusal's
      // 403 is in the body, while the HTTP status is 200.
      EXPECT_EQ(r.body,
                std::string("{\"code\":403,\"msg\":\"") + std::string(kHumanOnlyMessage) + "\"}\n");
    }
  }
  EXPECT_EQ(reviewState(), before);
  // Had the read route with "all" run, unread would be 0 here.
  auto [list, unread] = api.services().notices->List(200);
  EXPECT_EQ(unread, 1) << "the notice is still unread";
  ASSERT_EQ(list.size(), 1u) << "no decision left a notice";
  EXPECT_EQ(list[0].ID, unreadNotice);

  // The same request without a credential reaches its handler.
  auto withdraw = std::find_if(routes.begin(), routes.end(), [](const Route& r) {
    return std::string(r.path) == "/api/review/proposal/withdraw";
  });
  ASSERT_NE(withdraw, routes.end());
  // The body is the one refused above, now sent without a header. Its success shows that the
  // credential caused the refusal and not a faulty request.
  Reply withdrawn = api.Post(withdraw->path, withdraw->body);
  EXPECT_EQ(withdrawn.code(), 0) << withdrawn.body;
  // Also proves that reviewState() can see a decision, without which the equality above would mean
  // little.
  EXPECT_NE(reviewState(), before);
}

}  // namespace
}  // namespace qo::controller
