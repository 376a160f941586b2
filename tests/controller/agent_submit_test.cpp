// The agent REST API's submissions against the real route table on
// 127.0.0.1: proposals (propose, read, withdraw), author-driven revisions and
// the agent's report per opinion, with their checks, texts and notices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/agents.h"
#include "review/review.h"
#include "testing/clock.h"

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

// Start of the manual clock. Expected expiries are written as offsets from it, such as kStart +
// 700 in the lease check.
constexpr int64_t kStart = 1700000000;
// Propose answers with this bare text, while the revision and result routes put "doc_not_granted："
// in front of it.
const std::string kNotGranted = "该文档未授权给此智能体";

// A block that rewrites line `line` of a MakeBatch document.
Json block(const std::string& opinion, int line, const std::string& replace = "") {
  const std::string quote = "line " + std::to_string(line);
  return {{"opinion_id", opinion},
          {"line", line},
          {"quote", quote},
          {"replace", replace.empty() ? "LINE " + std::to_string(line) : replace},
          {"reason", "按批注改写"}};
}

// The helpers play two parts. get, post and propose send an agent's bearer token, while decide and
// newestNotice send none and so act as the reviewer's page. Tests usually create an agent, make a
// batch and grant the document before they submit.
class AgentSubmit : public ::testing::Test {
 protected:
  // clock is declared ahead of api and so is ready when the config copies it; swapping the two
  // members would hand over a pointer that is not yet constructed.
  AgentSubmit() : clock(qo::testing::ManualClockAt(kStart)), api(Config{.Clock = clock}) {}

  Reply get(const std::string& target, const AgentCred& a) {
    return api.Get(target, Bearer(a.token));
  }
  Reply post(const std::string& path, const Json& body, const AgentCred& a) {
    return api.Post(path, body, Bearer(a.token));
  }
  // extra is merged last, so it can add fields such as proposal_id or lease_id and would also
  // override batch_id or changes. Of the BatchDoc only the batch id is sent.
  Reply propose(const AgentCred& a, const BatchDoc& d, Json changes, Json extra = Json::object()) {
    Json body = {{"batch_id", d.batch}, {"changes", std::move(changes)}};
    body.update(extra);
    return post("/api/agent/v1/propose", body, a);
  }
  // The reviewer's verdicts: reasons reject, empty ones accept.
  Reply decide(const BatchDoc& d, const std::string& proposal,
               const std::vector<std::pair<std::string, std::string>>& verdicts) {
    Json refs = Json::array();
    // Each pair is a change id and a reason. {id, "换个说法"} rejects that block, {id, ""} accepts it.
    for (const auto& [change, reason] : verdicts) {
      refs.push_back({{"proposal_id", proposal}, {"change_id", change}, {"reject_reason", reason}});
    }
    return api.Post("/api/review/proposal/apply",
                    {{"path", d.doc}, {"author", "u_reviewer"}, {"refs", refs}});
  }
  // The newest notice as the page lists it, less its id and time (checked here).
  Json newestNotice() {
    // The list is newest first, so index 0 is the notice caused by the latest action of the test.
    Reply r = api.Get("/api/notices");
    EXPECT_EQ(r.code(), 0) << r.body;
    Json n = r.data()["notices"][0];
    EXPECT_TRUE(n.value("id", "").starts_with("ntc_")) << n.dump();
    // Compared with the clock as it stands now, so call this before advancing the clock past the
    // action that raised the notice.
    EXPECT_EQ(n.value("at", int64_t{0}), clock->UnixSeconds()) << n.dump();
    // The id cannot be predicted and the time is already checked. With both removed, callers can
    // compare the whole object, which also catches a key that should not be there.
    n.erase("id");
    n.erase("at");
    return n;
  }

  std::shared_ptr<qo::testing::ManualClock> clock;
  LiveAPI api;
};

TEST_F(AgentSubmit, ProposeStoresTheProfileAsSubmitterAndOpensRoundOne) {
  const AgentCred a = CreateAgent(api, "alpha");
  const BatchDoc d = MakeBatch(api, "doc.md", 2);
  GrantDoc(api, d.doc, a.id);

  // The body claims another agent's names. The stored proposal must still carry the profile behind
  // the token, so these two fields have no effect, while the note is kept and read back later.
  Reply r = propose(a, d, Json::array({block(d.opinions[0], 2)}),
                    {{"agent", "impostor"}, {"agent_name", "冒名"}, {"note", "第一轮"}});
  ExpectV1(r, 200, "ok");
  const std::string id = r.data().value("proposal_id", "");
  EXPECT_TRUE(id.starts_with("prop_")) << r.body;
  EXPECT_EQ(r.data()["round"], 1);
  EXPECT_EQ(r.data()["accepted"], 1);
  EXPECT_EQ(r.data()["rejected"], 0);
  // With nothing rejected the list is still present, as an empty array.
  EXPECT_EQ(r.data()["rejections"], Json::array());
  EXPECT_EQ(r.data()["agent_id"], a.id);
  EXPECT_EQ(r.data()["batch_id"], d.batch);
  EXPECT_EQ(r.data()["base_version"], 1);

  // Read from the review store, because the answer to the agent shows its id but not the names
  // recorded as submitter.
  auto stored = api.services().review->FindProposal(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Agent, "alpha");
  EXPECT_EQ(stored->AgentName, "alpha");
  EXPECT_EQ(stored->AgentID, a.id);

  EXPECT_EQ(newestNotice(), (Json{{"kind", "proposal"},
                                  {"title", "收到智能体提案"},
                                  {"detail", "alpha · 1 块"},
                                  {"doc_id", d.doc},
                                  {"ref_id", id},
                                  {"read", false}}));
  Reply me = api.Get("/api/agent/list");
  // Counts the matches so that the check inside the loop cannot be skipped unnoticed when the
  // agent is missing from the list.
  int listed = 0;
  for (const auto& p : me.data()["agents"]) {
    if (p["id"] != a.id) continue;
    ++listed;
    EXPECT_EQ(p["stats"]["proposals"], 1) << me.body;
  }
  EXPECT_EQ(listed, 1) << me.body;

  // The read by id and by batch show the same summary, counted over all rounds.
  Reply byID = get("/api/agent/v1/proposal?proposal_id=" + id, a);
  ExpectV1(byID, 200, "ok");
  EXPECT_EQ(byID.data()["pending"], 1);
  // Nothing has landed in the document yet, which is what keeps a proposal open to withdrawal; the
  // withdraw test covers the other case.
  EXPECT_EQ(byID.data()["withdrawable"], true);
  EXPECT_EQ(byID.data()["note"], "第一轮");
  EXPECT_EQ(byID.data()["changes"].size(), 1u);
  Reply byBatch = get("/api/agent/v1/proposal?batch_id=" + d.batch, a);
  ExpectV1(byBatch, 200, "ok");
  ASSERT_EQ(byBatch.data()["proposals"].size(), 1u);
  // The entry found through the batch is the full summary, changes included, and not a shortened
  // form of the read by id.
  EXPECT_EQ(byBatch.data()["proposals"][0], byID.data());
  ExpectV1(get("/api/agent/v1/proposal", a), 400, "缺少 proposal_id 或 batch_id");
}

TEST_F(AgentSubmit, SecondRoundAnswersTheRejectedBlocks) {
  const AgentCred a = CreateAgent(api, "alpha");
  const BatchDoc d = MakeBatch(api, "doc.md", 2);
  GrantDoc(api, d.doc, a.id);
  // Two blocks, one for each opinion. Only the second will be rejected, so the next round has
  // something to answer while the first block stays undecided.
  Reply first = propose(a, d, Json::array({block(d.opinions[0], 2), block(d.opinions[1], 3)}));
  ExpectV1(first, 200, "ok");
  const std::string id = first.data()["proposal_id"];
  // While nothing is rejected there is no next round.
  Reply early =
      propose(a, d, Json::array({block(d.opinions[1], 3, "again")}), {{"proposal_id", id}});
  ExpectV1(early, 409, "提案不再受理");

  auto p = api.services().review->FindProposal(id);
  ASSERT_TRUE(p);
  // Changes[1] is the block for the second opinion. Its id is taken from the store, and the reason
  // given with it turns the verdict into a rejection, which opens the proposal for another round.
  Reply rejected = decide(d, id, {{p->Changes[1].ID, "换个说法"}});
  ASSERT_EQ(rejected.code(), 0) << rejected.body;
  Reply second =
      propose(a, d, Json::array({block(d.opinions[1], 3, "LINE three")}), {{"proposal_id", id}});
  ExpectV1(second, 200, "ok");
  // A further round extends the same proposal: the id stays and only the round number goes up.
  EXPECT_EQ(second.data()["proposal_id"], id);
  EXPECT_EQ(second.data()["round"], 2);
  // The notice counts the blocks of all rounds: two from the first and one from the second make 3.
  EXPECT_EQ(newestNotice(), (Json{{"kind", "proposal"},
                                  {"title", "收到智能体提案"},
                                  {"detail", "alpha · 3 块"},
                                  {"doc_id", d.doc},
                                  {"ref_id", id},
                                  {"read", false}}));
  Reply read = get("/api/agent/v1/proposal?proposal_id=" + id, a);
  // Pending are the undecided block of round one and the new block of round two. The rejected
  // block remains in the count beside its replacement, so the totals are 2 and 1.
  EXPECT_EQ(read.data()["pending"], 2);
  EXPECT_EQ(read.data()["rejected"], 1);
}

// Each request gets past the checks tested before it and fails at a later one, so the sequence
// shows which refusal wins when several could apply. Moving a check in the handler can change the
// answers expected here.
TEST_F(AgentSubmit, ProposeRefusalsInTheirOrder) {
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred b = CreateAgent(api, "beta");
  const BatchDoc d = MakeBatch(api, "doc.md", 1);
  const BatchDoc other = MakeBatch(api, "other.md", 1);
  GrantDoc(api, d.doc, a.id);
  GrantDoc(api, other.doc, a.id);
  const Json one = Json::array({block(d.opinions[0], 2)});

  // Sent raw because the JSON helper could not produce a broken body. Here the HTTP status itself
  // is 400, while the management routes answer 200 with the code in the envelope.
  Reply broken = api.PostRaw("/api/agent/v1/propose", "{", "application/json", Bearer(a.token));
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.msg().starts_with("请求体解析失败: ")) << broken.body;
  ExpectV1(post("/api/agent/v1/propose", {{"batch_id", "  "}, {"changes", one}}, a), 400,
           "缺少 batch_id");
  // A null and an empty array are treated alike.
  for (const Json& changes : {Json(), Json::array()}) {
    ExpectV1(post("/api/agent/v1/propose", {{"batch_id", d.batch}, {"changes", changes}}, a), 400,
             "提案至少要有 1 个变更块");
  }
  // Only the batch id is filled in, as propose uses nothing else of it. The batch must exist
  // before a grant on its document can be judged, hence 404 here and 403 for beta on a real batch.
  ExpectV1(propose(a, BatchDoc{.batch = "batch_0000000000000000"}, one), 404, "记录不存在");
  ExpectV1(propose(b, d, one), 403, kNotGranted);

  // A block whose quote is not in its range: 409 with every rejection.
  Reply bad = propose(a, d, Json::array({block(d.opinions[0], 2), block(d.opinions[0], 3)}));
  // The first block is fine by itself and is accepted further down as part of `one`. Together with
  // a bad block it is refused, so a submission is taken as a whole or not at all.
  EXPECT_EQ(bad.status, 409) << bad.body;
  EXPECT_EQ(bad.data()["rejected"], bad.data()["rejections"].size());
  ASSERT_GE(bad.data()["rejections"].size(), 1u) << bad.body;
  // A block that names no opinion of the batch: 400.
  Reply foreign = propose(a, d, Json::array({block("op_0000000000000000", 2)}));
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  // The index counts from zero and refers to the position in the submitted changes, so the agent
  // can tell which block to correct.
  EXPECT_EQ(foreign.data()["rejections"][0]["index"], 0) << foreign.body;

  // Leases: another batch's lease is refused and still extended; none is needed.
  Reply lease = post("/api/agent/v1/claim", {{"batch_id", other.batch}, {"ttl_sec", 600}}, a);
  ASSERT_EQ(lease.code(), 0) << lease.body;
  // Moves time on so that an extended lease can be told from an untouched one: without an
  // extension it would still end at kStart + 600.
  clock->Advance(std::chrono::seconds(100));
  Reply wrong = propose(a, d, one, {{"lease_id", lease.data()["lease_id"]}});
  ExpectV1(wrong, 409, "no_lease：租约不存在、已过期或不属于该批次");
  // Besides the readable message, the data carries the bare code, which an agent can test without
  // parsing text.
  EXPECT_EQ(wrong.data(), (Json{{"code", "no_lease"}}));
  Reply leases = api.Get("/api/agent/leases");
  // The refused call came at kStart + 100 and the ttl is 600, so the renewed lease ends at kStart
  // + 700.
  EXPECT_EQ(leases.data()["leases"][0]["expires_at"], kStart + 700) << leases.body;
  ExpectV1(propose(a, d, one), 200, "ok");

  // Closed: the grant is checked first, so a stranger learns nothing of it.
  auto closed = api.services().review->CloseBatch(d.doc, d.batch);
  // Closed directly in the review store; the test needs only the resulting state, not the page's
  // route to it.
  ASSERT_TRUE(closed) << closed.error().message();
  ExpectV1(propose(b, d, one), 403, kNotGranted);
  Reply shut = propose(a, d, one);
  ExpectV1(shut, 409, "batch_closed：批次已关闭");
  EXPECT_EQ(shut.data(), (Json{{"code", "batch_closed"}}));
}

// Both agents hold a grant on the document, so the refusals here come from who owns the proposal
// and not from access to the document.
TEST_F(AgentSubmit, AnotherAgentsProposalIsNotFoundForReadWaitAndWithdraw) {
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred b = CreateAgent(api, "beta");
  const BatchDoc d = MakeBatch(api, "doc.md", 1);
  GrantDoc(api, d.doc, a.id);
  GrantDoc(api, d.doc, b.id);
  const std::string id =
      propose(a, d, Json::array({block(d.opinions[0], 2)})).data()["proposal_id"];

  // Another agent's proposal answers "提案不存在", an id that was never issued "记录不存在". Both are 404,
  // but the texts differ and both are fixed by this test.
  ExpectV1(get("/api/agent/v1/proposal?proposal_id=" + id, b), 404, "提案不存在");
  // timeout=0 keeps the wait route from holding the request open while the test runs.
  ExpectV1(get("/api/agent/v1/proposal/wait?timeout=0&proposal_id=" + id, b), 404, "提案不存在");
  ExpectV1(post("/api/agent/v1/withdraw", {{"proposal_id", id}}, b), 404, "提案不存在");
  // Reading by batch is allowed for any agent with the grant, but the list is limited to the
  // caller's own proposals, so beta gets an empty array instead of an error.
  Reply batch = get("/api/agent/v1/proposal?batch_id=" + d.batch, b);
  EXPECT_EQ(batch.data()["proposals"], Json::array()) << batch.body;
  const std::string never = "prop_0123456789abcdef";
  ExpectV1(get("/api/agent/v1/proposal?proposal_id=" + never, a), 404, "记录不存在");
  ExpectV1(get("/api/agent/v1/proposal/wait?timeout=0&proposal_id=" + never, a), 404, "记录不存在");
  ExpectV1(post("/api/agent/v1/withdraw", {{"proposal_id", never}}, a), 404, "记录不存在");
  EXPECT_TRUE(api.services().review->FindProposal(id)) << "nothing was withdrawn";
}

TEST_F(AgentSubmit, WithdrawTakesTheQueryAndEndsWithANotice) {
  const AgentCred a = CreateAgent(api, "alpha");
  const BatchDoc d = MakeBatch(api, "doc.md", 2);
  GrantDoc(api, d.doc, a.id);
  const std::string id =
      propose(a, d, Json::array({block(d.opinions[0], 2)})).data()["proposal_id"];
  // Neither a body nor a query names the proposal; this is the case in which the fallback to the
  // query finds nothing.
  ExpectV1(api.PostRaw("/api/agent/v1/withdraw", "", "application/json", Bearer(a.token)), 400,
           "缺少 proposal_id");
  // A body that does not decode leaves the query.
  Reply r = api.PostRaw("/api/agent/v1/withdraw?proposal_id=" + id, "not json", "application/json",
                        Bearer(a.token));
  ExpectV1(r, 200, "ok");
  EXPECT_EQ(r.data(), (Json{{"proposal_id", id}, {"withdrawn", true}}));
  EXPECT_EQ(newestNotice(), (Json{{"kind", "withdraw"},
                                  {"title", "智能体撤回提案"},
                                  {"doc_id", d.doc},
                                  {"ref_id", id},
                                  {"read", false}}))
      << "no detail";
  // Withdrawing removes the record itself and does not just mark it, so the proposal can no longer
  // be looked up.
  EXPECT_FALSE(api.services().review->FindProposal(id));

  // Once a block has landed the proposal stays.
  const std::string landed =
      propose(a, d, Json::array({block(d.opinions[1], 3)})).data()["proposal_id"];
  auto p = api.services().review->FindProposal(landed);
  ASSERT_TRUE(p);
  // The empty reason accepts the block, which writes it into the document. From then on a
  // withdrawal gets 409, even for the proposal's owner.
  ASSERT_EQ(decide(d, landed, {{p->Changes[0].ID, ""}}).code(), 0);
  ExpectV1(post("/api/agent/v1/withdraw", {{"proposal_id", landed}}, a), 409, "提案不再受理");
}

TEST_F(AgentSubmit, RevisionSubmitStatusAndTheirGrant) {
  const AgentCred a = CreateAgent(api, "alpha");
  const AgentCred b = CreateAgent(api, "beta");
  const std::string text = "# doc\nline 2\nline 3\n";
  // A revision is aimed at a document, not a batch, so only doc is filled in. The commit that
  // follows sends the same text as the file, so the document is known to the review store before
  // any revision is sent.
  const BatchDoc d{.doc = api.files().write("doc.md", text)};
  ASSERT_EQ(api.Post("/api/review/commit", {{"path", d.doc}, {"content", text}}).code(), 0);
  GrantDoc(api, d.doc, a.id);
  GrantDoc(api, d.doc, b.id);
  const std::string rev = "/api/agent/v1/revision";
  const Json change = {
      {"line", 2}, {"quote", "line 2"}, {"replace", "第二行"}, {"reason", "作者要求"}};

  struct Case {
    Json body;
    std::string msg;
  };
  // In each row just one thing is wrong, so the message can be traced to one check. The braces
  // around change make an array with a single block.
  const std::vector<Case> refusals = {
      {{{"summary", "s"}, {"changes", {change}}}, "缺少 path"},
      {{{"path", d.doc}, {"summary", " "}, {"changes", {change}}}, "缺少 summary"},
      {{{"path", d.doc}, {"summary", "s"}},
       "修订至少要有 1 个变更块，或提供 content（整篇新正文）"},
      {{{"path", d.doc}, {"summary", "s"}, {"content", "x"}, {"changes", {change}}},
       "content 与 changes 只能二选一"},
  };
  for (const auto& c : refusals) ExpectV1(post(rev, c.body, a), 400, c.msg);
  // A content passes these checks whatever it holds; the store finds this one unchanged.
  ExpectV1(post(rev, {{"path", d.doc}, {"summary", "s"}, {"content", text}}, a), 400,
           "新正文与当前正文没有差异");

  Reply made = post(rev, {{"path", d.doc}, {"summary", "改第二行"}, {"changes", {change}}}, a);
  ExpectV1(made, 200, "ok");
  const std::string id = made.data()["revision_id"];
  // A revision is kept as a proposal, and both keys carry the same id.
  EXPECT_EQ(made.data()["proposal_id"], id);
  EXPECT_EQ(made.data()["kind"], "draft");
  EXPECT_EQ(made.data()["round"], 1);
  EXPECT_EQ(made.data()["summary"], "改第二行");
  EXPECT_EQ(made.data()["agent_id"], a.id);
  // Unlike the notice for a proposal, the detail puts the summary between the agent's name and the
  // block count.
  EXPECT_EQ(newestNotice(), (Json{{"kind", "revision"},
                                  {"title", "收到智能体修订"},
                                  {"detail", "alpha · 改第二行 · 1 块"},
                                  {"doc_id", d.doc},
                                  {"ref_id", id},
                                  {"read", false}}));

  Reply status = get(rev + "?path=" + Q(d.doc) + "&revision_id=" + id, a);
  ExpectV1(status, 200, "ok");
  EXPECT_EQ(status.data()["id"], id);
  EXPECT_EQ(status.data()["kind"], "draft");
  EXPECT_EQ(status.data()["changes"].size(), 1u);
  // proposal_id is accepted in place of revision_id: the answer is about the revision and not
  // about a missing parameter. Beta has a grant on the document, so only the ownership of the
  // revision stands in the way.
  ExpectV1(get(rev + "?path=" + Q(d.doc) + "&proposal_id=" + id, b), 404, "修订不存在");
  ExpectV1(get(rev + "?path=" + Q(d.doc), a), 400, "缺少 path 或 revision_id");

  // The status quotes the document: a revoked grant ends it at once.
  GrantDoc(api, d.doc, a.id, false);
  Reply revoked = get(rev + "?path=" + Q(d.doc) + "&revision_id=" + id, a);
  ExpectV1(revoked, 403, "doc_not_granted：" + kNotGranted);
  EXPECT_EQ(revoked.data(), (Json{{"code", "doc_not_granted"}}));
  // The same revoked grant also stops new submissions. The body is valid, so the 403 can only come
  // from the grant.
  Reply submit = post(rev, {{"path", d.doc}, {"summary", "s"}, {"changes", {change}}}, a);
  ExpectV1(submit, 403, "doc_not_granted：" + kNotGranted);
}

// Follows the reports from the agent through the store to the notice, with the refusals between
// them. The kind of notice depends on the statuses sent: "fixed" raises a result, "clarify" a
// question to the reviewer.
TEST_F(AgentSubmit, ResultReportsPerOpinion) {
  const AgentCred a = CreateAgent(api, "alpha");
  const BatchDoc d = MakeBatch(api, "doc.md", 2);
  GrantDoc(api, d.doc, a.id);
  const std::string res = "/api/agent/v1/result";
  // Builds one report entry. The note is always sent, empty by default, which is enough for
  // "fixed" but not for "clarify".
  auto item = [](const std::string& id, const std::string& status, const std::string& note = "") {
    return Json{{"opinion_id", id}, {"status", status}, {"note", note}};
  };

  ExpectV1(post(res, {{"path", d.doc}, {"items", Json::array()}}, a), 400, "缺少 path 或 items");
  Reply fixed = post(
      res,
      {{"path", d.doc}, {"items", {item(d.opinions[0], "fixed"), item("op_unknown", "fixed")}}}, a);
  ExpectV1(fixed, 200, "ok");
  EXPECT_EQ(fixed.data(), (Json{{"updated", 2}})) << "unknown opinions count too";
  EXPECT_EQ(newestNotice(), (Json{{"kind", "result"},
                                  {"title", "智能体回传处理结果"},
                                  {"detail", "alpha · 2 条批注"},
                                  {"doc_id", d.doc},
                                  {"read", false}}))
      << "no ref id";
  const auto snap = api.services().review->Get(d.doc);
  ASSERT_TRUE(snap);
  // The unknown id was counted as updated, so that number proves little; the opinion is looked up
  // in the snapshot, and the counter makes sure it was found exactly once.
  int found = 0;
  for (const auto& op : snap->Opinions) {
    if (op.ID != d.opinions[0]) continue;
    ++found;
    EXPECT_EQ(op.AgentStatus, "fixed");
  }
  EXPECT_EQ(found, 1);

  // A note of blanks counts as no note. A clarification without a question would leave the
  // reviewer with nothing to answer.
  ExpectV1(post(res, {{"path", d.doc}, {"items", {item(d.opinions[1], "clarify", "  ")}}}, a), 400,
           "澄清（clarify）必须附上具体问题");
  // An unknown status is the store's fault text at 500, as agents know it.
  ExpectV1(post(res, {{"path", d.doc}, {"items", {item(d.opinions[1], " Fixed ")}}}, a), 500,
           "invalid agent status: Fixed");

  Reply clarify =
      post(res, {{"path", d.doc}, {"items", {item(d.opinions[1], "clarify", "改成什么？")}}}, a);
  ExpectV1(clarify, 200, "ok");
  // The detail counts the opinions that wait for an answer, here one, and there is no ref_id
  // because a report belongs to no single proposal.
  EXPECT_EQ(newestNotice(), (Json{{"kind", "clarify"},
                                  {"title", "智能体待澄清"},
                                  {"detail", "alpha · 1 条批注需要你回答"},
                                  {"doc_id", d.doc},
                                  {"read", false}}));

  // Revoking takes effect on the next request, even for an opinion this agent has already reported
  // on.
  GrantDoc(api, d.doc, a.id, false);
  ExpectV1(post(res, {{"path", d.doc}, {"items", {item(d.opinions[0], "fixed")}}}, a), 403,
           "doc_not_granted：" + kNotGranted);
}

}  // namespace
}  // namespace qo::controller
