// The reviewer's decisions over the real server: commits, batch export,
// close and import, proposal apply and withdraw, revision verdicts and
// release, with the notices they leave behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "controller/api.h"
#include "notice/notice.h"
#include "review/review.h"
#include "testing/env_guard.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;

using base::Json;
using testing::LiveAPI;
using testing::Q;
using testing::Reply;

// Line 3, 5 and 7 carry the text the blocks change.
constexpr const char* kText = "# Title\n\nalpha line\n\nbeta line\n\ngamma line\n";

// These texts are compared whole with the reply's message, so a change of wording on the server
// has to be made here too. The first two come with code 409, the last with 500.
constexpr const char* kUnresolved = "还有未处理的批注，全部处理完成后才能提交";
constexpr const char* kStale = "原文已变化，提案基于的快照已过期";
constexpr const char* kClosedStore = "审阅数据存储已关闭";

// Gives the member names in the order Json iterates them, which is the order of the reply: the
// export test expects "file" before "batch", so sorted members would fail it. A value that isn't
// an object gives an empty list, and the comparison then reports the mismatch.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

review::ChangeInput block(std::string opinionID, int64_t line, std::string quote,
                          std::string replace) {
  return review::ChangeInput{.OpinionID = std::move(opinionID),
                             .Line = line,
                             .EndLine = line,
                             .Quote = std::move(quote),
                             .Replace = std::move(replace),
                             .Reason = "clearer"};
}

// One Markdown file under review on a live server; the local reviewer is
// fixed so that author defaults are predictable. Review state that the
// agent API would bring is put straight into the server's review store.
class Decisions : public ::testing::Test {
 protected:
  // The members, the server among them, are already built when this body runs, so the names set
  // here take effect because the server looks at the environment later, when it handles a request.
  Decisions() {
    ::setenv("USERNAME", "Ada.Lovelace", 1);
    ::unsetenv("USER");
    doc = api.files().write("doc.md", kText);
  }

  // A refusal travels in the envelope: the HTTP status stays 200, code and message say what went
  // wrong, and the data member is absent rather than null.
  static void expectRefused(const Reply& r, int64_t code, const std::string& msg) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), code) << r.body;
    EXPECT_EQ(r.msg(), msg) << r.body;
    EXPECT_FALSE(r.env.contains("data")) << r.body;
  }

  // Reports a failed code together with the raw body but still returns, because GoogleTest's
  // ASSERT macros can't be used in a function that returns a value.
  Json okData(const Reply& r) {
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data();
  }

  Reply commit(const std::string& content) {
    return api.Post("/api/review/commit", {{"path", doc}, {"content", content}});
  }

  // Puts an opinion on a single line straight into the store and returns its id, or an empty
  // string after a failure. It starts open, which is enough for a commit to be refused.
  std::string opinion(int64_t version, int64_t line, const std::string& quote) {
    auto op = api.services().review->AddOpinion(doc, model::OpinionParams{.Version = version,
                                                                          .Line = line,
                                                                          .EndLine = line,
                                                                          .Quote = quote,
                                                                          .Comment = "reword",
                                                                          .Author = "u_x",
                                                                          .AuthorName = "X"});
    // The error is streamed only when the check fails, so error() isn't reached on a good result.
    EXPECT_TRUE(op) << op.error().message();
    return op ? op->ID : "";
  }

  void resolve(const std::string& id) {
    auto r = api.services().review->SetStatus(doc, id, "resolved");
    EXPECT_TRUE(r) << r.error().message();
  }

  std::string exportBatch() {
    Json d = okData(
        api.Post("/api/review/export", {{"path", doc}, {"save_path", api.files().path("b.md")}}));
    return d.value("batch", "");
  }

  // Version 1 with two accepted opinions on lines 3 and 5, frozen into an
  // open batch, and an agent's proposal with one block for each.
  struct Proposed {
    // An empty proposal id means the submission failed, so tests check it before they use the
    // block ids. The batch and opinion ids are filled in before that.
    std::string batch, proposal, blockAlpha, blockBeta, opAlpha, opBeta;
  };
  Proposed proposeTwoBlocks() {
    Proposed p;
    EXPECT_EQ(commit(kText).code(), 0);
    p.opAlpha = opinion(1, 3, "alpha");
    p.opBeta = opinion(1, 5, "beta");
    resolve(p.opAlpha);
    resolve(p.opBeta);
    p.batch = exportBatch();
    auto prop = api.services().review->SubmitProposal(review::ProposalParams{
        .DocID = doc,
        .BatchID = p.batch,
        .Agent = "model-x",
        .AgentName = "Helper",
        .AgentID = "agt_0000abcd",
        .Changes = {block(p.opAlpha, 3, "alpha", "ALPHA"), block(p.opBeta, 5, "beta", "BETA")}});
    EXPECT_TRUE(prop) << prop.error().message();
    if (!prop) return p;
    p.proposal = prop->ID;
    p.blockAlpha = prop->Changes.at(0).ID;
    p.blockBeta = prop->Changes.at(1).ID;
    return p;
  }

  // An author-driven revision with one block on each of lines 3, 5 and 7.
  struct Revised {
    std::string proposal;
    std::vector<std::string> blocks;
  };
  // Submits without a batch and with blocks that name no opinion, which sets a revision apart from
  // the agent's proposal above. The tests call it after version 1 is committed, and the quotes
  // match that text.
  Revised reviseThreeBlocks() {
    auto rev = api.services().review->SubmitRevision(review::RevisionSubmitParams{
        .DocID = doc,
        .Agent = "model-x",
        .AgentName = "Writer",
        .Summary = "polish",
        .Changes = {block("", 3, "alpha", "ALPHA"), block("", 5, "beta", "BETA"),
                    block("", 7, "gamma", "GAMMA")}});
    EXPECT_TRUE(rev) << rev.error().message();
    Revised out;
    if (!rev) return out;
    out.proposal = rev->ID;
    for (const auto& b : rev->Changes) out.blocks.push_back(b.ID);
    return out;
  }

  // Reads the store instead of the last reply, so a test sees what was kept. On failure it returns
  // an empty proposal with no blocks, and the failed check names the error.
  model::Proposal proposalNow(const std::string& id) {
    auto p = api.services().review->GetProposal(doc, id);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : model::Proposal{};
  }

  Json snapshot() { return okData(api.Get("/api/review/get?path=" + Q(doc))); }

  // The newest notice comes first: in the release test index 0 is the release, although the
  // acceptance was decided earlier.
  std::vector<notice::Notice> notices() { return api.services().notices->List(200).first; }

  // Members are built in this order and destroyed in reverse. Both guards therefore exist before
  // the constructor body changes the variables, and they outlive the server, so keep them above
  // api.
  EnvGuard username_{"USERNAME"};
  EnvGuard user_{"USER"};
  LiveAPI api;
  std::string doc;
};

// ---------------------------------------------------------------- request checks

TEST_F(Decisions, EveryRouteAnswersAnUndecodableBodyFirst) {
  // Ten routes with three bodies make 30 requests. The reject route is among them although it asks
  // for a reason before it looks at the path, so decoding has to come before that check too.
  for (const char* route :
       {"/api/review/commit", "/api/review/export", "/api/review/batch/close",
        "/api/review/batch/sync", "/api/review/proposal/apply", "/api/review/proposal/withdraw",
        "/api/review/revision/apply", "/api/review/revision/accept", "/api/review/revision/reject",
        "/api/review/version/release"}) {
    SCOPED_TRACE(route);
    // An empty body, a cut-off object and valid JSON with a number where the path's text belongs:
    // the wrong type is treated as a decoding failure, not as a missing path.
    for (const char* body : {"", "{", "{\"path\":5}"}) {
      Reply r = api.PostRaw(route, body);
      EXPECT_EQ(r.code(), 400) << r.body;
      EXPECT_TRUE(r.msg().starts_with("请求体解析失败: ")) << r.body;
      EXPECT_FALSE(r.env.contains("data")) << r.body;
    }
  }
}

TEST_F(Decisions, RequestChecksInOrderWithTheirMessages) {
  // Well-formed but unknown ids: enough to make refs non-empty, so the cases that carry this entry
  // fail on the path or the author instead.
  const Json ref = {{"proposal_id", "prop_x"}, {"change_id", "chg_x"}};
  struct Case {
    const char* name;
    const char* route;
    Json body;
    int64_t code;
    std::string msg;
  };
  // Blanks are not handled alike. Commit lets a path of two blanks through and the store refuses
  // it as an empty docId, while proposal apply, withdraw, revision apply and release report a
  // missing path. An absent change_ids gets as far as the proposal lookup and its 404, but a list
  // of blanks is refused with 400 before that. Reject asks for its reason first, so an empty
  // object is told about the reason and not the path.
  const std::vector<Case> cases = {
      {"CommitWithoutPath", "/api/review/commit", Json::object(), 400, "缺少 path"},
      {"CommitPathOfBlanksReachesTheStore",
       "/api/review/commit",
       {{"path", "  "}},
       400,
       "docId 不能为空"},
      {"ExportWithoutPath", "/api/review/export", {{"batch_id", "batch_0011"}}, 400, "缺少 path"},
      {"ExportRelativeSavePath",
       "/api/review/export",
       {{"path", doc}, {"save_path", "b.md"}},
       400,
       "保存路径不能为空或不是绝对路径"},
      {"CloseWithoutBatch",
       "/api/review/batch/close",
       {{"path", doc}},
       400,
       "缺少 path 或 batch_id"},
      {"CloseWithoutPath",
       "/api/review/batch/close",
       {{"batch_id", "batch_0011"}},
       400,
       "缺少 path 或 batch_id"},
      {"SyncWithoutPath", "/api/review/batch/sync", {{"manual", true}}, 400, "缺少 path"},
      {"ApplyPathOfBlanks",
       "/api/review/proposal/apply",
       {{"path", " \t"}, {"refs", Json::array({ref})}},
       400,
       "缺少 path"},
      {"ApplyWithoutRefs", "/api/review/proposal/apply", {{"path", doc}}, 400, "缺少 refs"},
      {"ApplyEmptyRefs",
       "/api/review/proposal/apply",
       {{"path", doc}, {"refs", Json::array()}},
       400,
       "缺少 refs"},
      {"ApplyKeepsAnEmptyAuthor",
       "/api/review/proposal/apply",
       {{"path", doc}, {"refs", Json::array({ref})}},
       400,
       "参数不合法"},
      {"WithdrawIdOfBlanks",
       "/api/review/proposal/withdraw",
       {{"path", doc}, {"proposal_id", "  "}},
       400,
       "缺少 path 或 proposal_id"},
      {"WithdrawPathOfBlanks",
       "/api/review/proposal/withdraw",
       {{"path", "  "}, {"proposal_id", "prop_x"}},
       400,
       "缺少 path 或 proposal_id"},
      {"RevisionApplyWithoutRefs",
       "/api/review/revision/apply",
       {{"path", doc}},
       400,
       "缺少 path 或 refs"},
      {"RevisionApplyPathOfBlanks",
       "/api/review/revision/apply",
       {{"path", " "}, {"refs", Json::array({ref})}},
       400,
       "缺少 path 或 refs"},
      {"AcceptWithoutAnything", "/api/review/revision/accept", Json::object(), 400, "参数不合法"},
      {"AcceptBlankChangeIds",
       "/api/review/revision/accept",
       {{"path", doc}, {"proposal_id", "prop_x"}, {"change_ids", {" ", ""}}},
       400,
       "参数不合法"},
      {"AcceptUnknownProposal",
       "/api/review/revision/accept",
       {{"path", doc}, {"proposal_id", "prop_x"}},
       404,
       "记录不存在"},
      {"RejectWithoutReasonBeforeAnythingElse", "/api/review/revision/reject", Json::object(), 400,
       "否决必须填写原因"},
      {"RejectReasonOfBlanks",
       "/api/review/revision/reject",
       {{"path", doc}, {"proposal_id", "prop_x"}, {"change_ids", {"chg_x"}}, {"reason", " \n"}},
       400,
       "否决必须填写原因"},
      {"RejectWithoutProposal",
       "/api/review/revision/reject",
       {{"path", doc}, {"reason", "no"}},
       400,
       "参数不合法"},
      {"ReleasePathOfBlanks", "/api/review/version/release", {{"path", "   "}}, 400, "缺少 path"},
      {"ReleaseWithNothingToRelease",
       "/api/review/version/release",
       {{"path", doc}},
       409,
       "没有待放行的修订"},
      {"SyncWithoutBatches",
       "/api/review/batch/sync",
       {{"path", doc}, {"manual", true}},
       404,
       "还没有可读取的批次，请先导出批注"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(api.Post(c.route, c.body), c.code, c.msg);
  }
  // The cases ran against one server, so a refusal that stored something would show here. The
  // empty list of versions is an array, not null.
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(snapshot()["versions"], Json::array());
}

// ---------------------------------------------------------------- commit

TEST_F(Decisions, CommitFillsTheLocalReviewerAndKeepsASentAuthor) {
  // Author and name come from USERNAME: "Ada.Lovelace" is kept as the name, and the id is its
  // lower-case form after "u_".
  Json v1 = okData(commit(kText));
  EXPECT_EQ(v1["no"], 1);
  EXPECT_EQ(v1["author"], "u_ada.lovelace");
  EXPECT_EQ(v1["author_name"], "Ada.Lovelace");
  EXPECT_EQ(v1["formal"], 1);
  EXPECT_EQ(keysOf(v1).front(), "no") << "the version record in its own field order";

  Json v2 = okData(api.Post(
      "/api/review/commit",
      {{"path", doc}, {"content", "# Title\n"}, {"author", "u_grace"}, {"note", "short"}}));
  EXPECT_EQ(v2["no"], 2);
  EXPECT_EQ(v2["author"], "u_grace");
  EXPECT_EQ(v2["author_name"], "Ada.Lovelace") << "only the empty one is filled";
  EXPECT_EQ(v2["note"], "short");

  Json content = okData(api.Get("/api/review/version/content?path=" + Q(doc) + "&no=2"));
  EXPECT_EQ(content["content"], "# Title\n");
  EXPECT_TRUE(notices().empty()) << "a commit leaves no notice";
}

TEST_F(Decisions, CommitIsRefusedWhileAnOpinionIsOpen) {
  ASSERT_EQ(commit(kText).code(), 0);
  opinion(1, 3, "alpha");
  // The new text differs from version 1, and the refusal must come before it is stored: the
  // snapshot still counts one version.
  expectRefused(commit("changed\n"), 409, kUnresolved);
  EXPECT_EQ(snapshot()["versions"].size(), 1u);
}

// ---------------------------------------------------------------- batches

TEST_F(Decisions, ExportCloseAndImportABatch) {
  ASSERT_EQ(commit(kText).code(), 0);
  const std::string a = opinion(1, 3, "alpha");
  const std::string b = opinion(1, 5, "beta");
  // The list goes into a subfolder while doc.md stays above it, so the result file written later
  // is found only if the import looks in the list's folder and not in the document's.
  const std::string savePath = api.files().path("out/list.md");
  const std::string batchID = "batch_0123456789abcdef";

  Json ex = okData(api.Post("/api/review/export",
                            {{"path", doc}, {"save_path", savePath}, {"batch_id", batchID}}));
  EXPECT_EQ(keysOf(ex),
            (std::vector<std::string>{"file", "batch", "count", "checksum", "batch_record"}));
  EXPECT_EQ(ex["file"], savePath);
  EXPECT_EQ(ex["batch"], batchID) << "a well-formed proposed id is kept";
  EXPECT_EQ(ex["count"], 2);
  EXPECT_EQ(ex["batch_record"]["opinion_ids"], (Json{a, b}));
  auto written = base::ReadFile(savePath, base::DefaultEnv());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_NE(written->find(a), std::string::npos);

  // Closing waits for every opinion of the batch.
  expectRefused(api.Post("/api/review/batch/close", {{"path", doc}, {"batch_id", batchID}}), 409,
                "批次还有未处理的批注，全部处理完成后才能关闭");

  // A manual import names the missing result file.
  Reply missing =
      api.Post("/api/review/batch/sync", {{"path", doc}, {"batch_id", batchID}, {"manual", true}});
  EXPECT_EQ(missing.code(), 404) << missing.body;
  EXPECT_TRUE(missing.msg().starts_with("未找到处理结论文件")) << missing.body;
  EXPECT_FALSE(missing.env.contains("data"));

  // The result file beside the batch list resolves both opinions.
  api.files().write("out/" + batchID + "_result.md",
                    "| 批注 ID | 状态 | 结论 |\n|---|---|---|\n| " + a + " | 已处理 | 接受 |\n| " +
                        b + " | 已处理 | 接受 |\n");
  // Names no batch this time and still picks up the one exported: one batch checked, one result
  // file read, and two rows that move their opinions from open to resolved.
  Json synced = okData(api.Post("/api/review/batch/sync", {{"path", doc}, {"manual", true}}));
  EXPECT_EQ(synced["checked"], 1);
  EXPECT_EQ(synced["files"], 1);
  EXPECT_EQ(synced["updated"], 2);
  ASSERT_EQ(synced["opinions"].size(), 2u) << synced.dump();
  EXPECT_EQ(synced["opinions"][0]["status"], "resolved");
  EXPECT_EQ(synced["opinions"][1]["status"], "resolved");

  Reply closed = api.Post("/api/review/batch/close", {{"path", doc}, {"batch_id", batchID}});
  Json c = okData(closed);
  EXPECT_EQ(keysOf(c), (std::vector<std::string>{"batches", "meta", "opinions", "versions"}));
  ASSERT_EQ(c["batches"].size(), 1u) << closed.body;
  // The close time varies from run to run, so it is only compared with zero. Closing adds no
  // version.
  EXPECT_GT(c["batches"][0]["closed_at"].get<int64_t>(), 0);
  EXPECT_EQ(c["versions"].size(), 1u);
  EXPECT_EQ(c["meta"]["current_version"], 1);

  // An id of the right form that names no batch gives 404, which tells it apart from the 409 for a
  // batch with open work.
  expectRefused(api.Post("/api/review/batch/close", {{"path", doc}, {"batch_id", "batch_ffff00"}}),
                404, "记录不存在");
  EXPECT_TRUE(notices().empty()) << "batch work leaves no notice";
}

// Covers the other branch of the proposed id: an empty one counts as not sent. The prefix is
// checked because the rest is chosen by the server, and the snapshot must hold the id that the
// reply names.
TEST_F(Decisions, ExportWithAnEmptyBatchIdMakesItsOwn) {
  ASSERT_EQ(commit(kText).code(), 0);
  opinion(1, 3, "alpha");
  Json ex =
      okData(api.Post("/api/review/export",
                      {{"path", doc}, {"save_path", api.files().path("b.md")}, {"batch_id", ""}}));
  const std::string id = ex.value("batch", "");
  EXPECT_TRUE(id.starts_with("batch_")) << id;
  EXPECT_EQ(snapshot()["batches"][0]["id"], id);
}

// ---------------------------------------------------------------- proposals

TEST_F(Decisions, ApplyRejectingEveryBlockCommitsNothingAndAddsNoNotice) {
  // A reject_reason on a ref turns it into a rejection. With both refs rejected nothing lands, so
  // the reply has a version number of 0, empty content and applied as null, not as an empty array.
  const Proposed p = proposeTwoBlocks();
  ASSERT_FALSE(p.proposal.empty());
  Json res = okData(api.Post(
      "/api/review/proposal/apply",
      {{"path", doc},
       {"author", "u_ada"},
       {"refs",
        {{{"proposal_id", p.proposal}, {"change_id", p.blockAlpha}, {"reject_reason", "no"}},
         {{"proposal_id", p.proposal}, {"change_id", p.blockBeta}, {"reject_reason", "nope"}}}}}));
  EXPECT_EQ(res["version"]["no"], 0);
  EXPECT_EQ(res["content"], "");
  EXPECT_TRUE(res["applied"].is_null()) << res.dump();
  ASSERT_EQ(res["rejected"].size(), 2u) << res.dump();
  EXPECT_EQ(res["rejected"][0]["code"], "rejected_by_user");

  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(snapshot()["versions"].size(), 1u);
  const model::Proposal now = proposalNow(p.proposal);
  EXPECT_EQ(now.Changes[0].Status, "rejected");
  EXPECT_EQ(now.Changes[0].RejectReason, "no");
  EXPECT_EQ(now.Changes[1].RejectReason, "nope");
}

TEST_F(Decisions, ApplyLandingABlockAddsAReadNotice) {
  const Proposed p = proposeTwoBlocks();
  ASSERT_FALSE(p.proposal.empty());
  Json res = okData(api.Post(
      "/api/review/proposal/apply",
      {{"path", doc},
       {"author", "u_ada"},
       {"author_name", "Ada"},
       {"note", "take one"},
       {"refs",
        {{{"proposal_id", p.proposal}, {"change_id", p.blockAlpha}},
         {{"proposal_id", p.proposal}, {"change_id", p.blockBeta}, {"reject_reason", "keep"}}}}}));
  EXPECT_FALSE(res.contains("proposal_ids")) << "a single proposal";
  EXPECT_EQ(res["proposal_id"], p.proposal);
  EXPECT_EQ(res["version"]["no"], 2);
  EXPECT_EQ(res["version"]["author"], "u_ada");
  EXPECT_EQ(res["applied"], (Json{p.blockAlpha}));
  EXPECT_EQ(res["content"], "# Title\n\nALPHA line\n\nbeta line\n\ngamma line\n");

  const auto list = notices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Kind, "accepted");
  EXPECT_EQ(list[0].Title, "已接受提案");
  // Detail is the version label and the number of landed blocks. A proposal opens a new formal
  // version, hence 2.0 after version 1, and the rejected block isn't counted. A revision moves the
  // second figure instead and gives 1.1.
  EXPECT_EQ(list[0].Detail, "2.0 · 1 块");
  EXPECT_EQ(list[0].DocID, doc);
  EXPECT_EQ(list[0].RefID, p.proposal);
  EXPECT_TRUE(list[0].Read);
  EXPECT_FALSE(list[0].ID.empty());
  EXPECT_GT(list[0].At, 0);
}

TEST_F(Decisions, ApplyOnAChangedFileIsRefusedAsStale) {
  const Proposed p = proposeTwoBlocks();
  ASSERT_FALSE(p.proposal.empty());
  // Replaces the file on disk after the proposal was made, while the store still holds the
  // committed text. The apply must notice the difference, answer 409 and leave the block pending.
  api.files().write("doc.md", "edited elsewhere\n");
  expectRefused(api.Post("/api/review/proposal/apply",
                         {{"path", doc},
                          {"author", "u_ada"},
                          {"refs", {{{"proposal_id", p.proposal}, {"change_id", p.blockAlpha}}}}}),
                409, kStale);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(proposalNow(p.proposal).Changes[0].Status, "pending");
}

TEST_F(Decisions, WithdrawRemovesTheProposalUntilABlockLands) {
  Proposed p = proposeTwoBlocks();
  ASSERT_FALSE(p.proposal.empty());
  // No block has been decided yet, so the proposal may go. Its opinions stay and their
  // agent_status reads "pending", so they can be answered again; the second submission below does
  // that for alpha.
  Reply r = api.Post("/api/review/proposal/withdraw", {{"path", doc}, {"proposal_id", p.proposal}});
  EXPECT_EQ(okData(r), (Json{{"proposal_id", p.proposal}}));
  Json snap = snapshot();
  EXPECT_EQ(snap["proposals"], Json::array());
  ASSERT_EQ(snap["opinions"].size(), 2u) << snap["opinions"].dump();
  for (const auto& op : snap["opinions"]) EXPECT_EQ(op["agent_status"], "pending") << op.dump();
  expectRefused(
      api.Post("/api/review/proposal/withdraw", {{"path", doc}, {"proposal_id", p.proposal}}), 404,
      "记录不存在");

  // A proposal with a landed block stays.
  auto again = api.services().review->SubmitProposal(
      review::ProposalParams{.DocID = doc,
                             .BatchID = p.batch,
                             .Agent = "model-x",
                             .Changes = {block(p.opAlpha, 3, "alpha", "ALPHA")}});
  ASSERT_TRUE(again) << again.error().message();
  Reply landed =
      api.Post("/api/review/proposal/apply",
               {{"path", doc},
                {"author", "u_ada"},
                {"refs", {{{"proposal_id", again->ID}, {"change_id", again->Changes[0].ID}}}}});
  ASSERT_EQ(landed.code(), 0) << landed.body;
  EXPECT_EQ(landed.data()["version"]["author_name"], "") << "a proposal apply fills no author";
  expectRefused(
      api.Post("/api/review/proposal/withdraw", {{"path", doc}, {"proposal_id", again->ID}}), 409,
      "提案不再受理");
  EXPECT_EQ(snapshot()["proposals"].size(), 1u);
}

// ---------------------------------------------------------------- revisions

TEST_F(Decisions, RejectRecordsTheTrimmedReasonOnBlocksAndNotice) {
  ASSERT_EQ(commit(kText).code(), 0);
  const Revised rev = reviseThreeBlocks();
  ASSERT_EQ(rev.blocks.size(), 3u);
  // Names one block of three; the check on index 1 shows that its neighbour isn't touched. A
  // rejection alone stores no version, which shows as number 0.
  Json res = okData(api.Post("/api/review/revision/reject", {{"path", doc},
                                                             {"proposal_id", rev.proposal},
                                                             {"change_ids", {rev.blocks[0]}},
                                                             {"reason", "  重复了  "}}));
  EXPECT_EQ(res["version"]["no"], 0);
  EXPECT_EQ(proposalNow(rev.proposal).Changes[0].Status, "rejected");
  EXPECT_EQ(proposalNow(rev.proposal).Changes[0].RejectReason, "重复了");
  EXPECT_EQ(proposalNow(rev.proposal).Changes[1].Status, "pending");

  const auto list = notices();
  // Rejecting through this route does leave a notice, with the reason as its detail. The same
  // decision sent as a reject_reason to an apply route leaves none.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Kind, "rejected");
  EXPECT_EQ(list[0].Title, "已否决修订");
  EXPECT_EQ(list[0].Detail, "重复了");
  EXPECT_EQ(list[0].RefID, rev.proposal);
  EXPECT_EQ(list[0].DocID, doc);
  EXPECT_TRUE(list[0].Read);
  EXPECT_EQ(snapshot()["versions"].size(), 1u);
}

TEST_F(Decisions, AcceptWithoutChangeIdsTakesEveryPendingBlock) {
  ASSERT_EQ(commit(kText).code(), 0);
  const Revised rev = reviseThreeBlocks();
  ASSERT_EQ(rev.blocks.size(), 3u);
  ASSERT_EQ(api.Post("/api/review/revision/reject", {{"path", doc},
                                                     {"proposal_id", rev.proposal},
                                                     {"change_ids", {rev.blocks[1]}},
                                                     {"reason", "keep beta"}})
                .code(),
            0);

  Json res = okData(
      api.Post("/api/review/revision/accept", {{"path", doc}, {"proposal_id", rev.proposal}}));
  EXPECT_EQ(res["applied"], (Json{rev.blocks[0], rev.blocks[2]}));
  EXPECT_EQ(res["version"]["no"], 2);
  // A landed revision doesn't open a formal version: formal stays 1, revision goes to 1 and the
  // state is in_review until a release. The notice joins the two figures into 1.1.
  EXPECT_EQ(res["version"]["formal"], 1);
  EXPECT_EQ(res["version"]["revision"], 1);
  EXPECT_EQ(res["version"]["state"], "in_review");
  EXPECT_EQ(res["version"]["note"], "接受修订") << "the default note";
  EXPECT_EQ(res["content"], "# Title\n\nALPHA line\n\nbeta line\n\nGAMMA line\n");
  EXPECT_EQ(proposalNow(rev.proposal).Changes[1].Status, "rejected") << "a decided block stays";

  const auto list = notices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Kind, "accepted");
  EXPECT_EQ(list[0].Title, "已接受修订");
  EXPECT_EQ(list[0].Detail, "1.1 · 2 块");
  EXPECT_EQ(list[0].RefID, rev.proposal);
  EXPECT_TRUE(list[0].Read);
}

TEST_F(Decisions, AcceptAllIgnoresTheNamedChangeIds) {
  ASSERT_EQ(commit(kText).code(), 0);
  const Revised rev = reviseThreeBlocks();
  ASSERT_EQ(rev.blocks.size(), 3u);
  // Without "all" this request would land beta alone. The flag takes precedence over the list, so
  // the three pending blocks land.
  Json res = okData(api.Post("/api/review/revision/accept", {{"path", doc},
                                                             {"proposal_id", rev.proposal},
                                                             {"change_ids", {rev.blocks[1]}},
                                                             {"all", true},
                                                             {"note", "all of it"}}));
  EXPECT_EQ(res["applied"], (Json{rev.blocks[0], rev.blocks[1], rev.blocks[2]}));
  EXPECT_EQ(res["version"]["note"], "all of it");
  EXPECT_EQ(notices().at(0).Detail, "1.1 · 3 块");
}

TEST_F(Decisions, AcceptNamedChangeIdsTakesOnlyThoseTrimmed) {
  ASSERT_EQ(commit(kText).code(), 0);
  const Revised rev = reviseThreeBlocks();
  ASSERT_EQ(rev.blocks.size(), 3u);
  // The first entry loses its leading blank and matches gamma's id; the second is blank and is
  // dropped. Had nothing been left, the answer would be 400, as in the table of request checks.
  Json res =
      okData(api.Post("/api/review/revision/accept", {{"path", doc},
                                                      {"proposal_id", rev.proposal},
                                                      {"change_ids", {" " + rev.blocks[2], " "}},
                                                      {"note", " \t "}}));
  EXPECT_EQ(res["applied"], (Json{rev.blocks[2]}));
  EXPECT_EQ(proposalNow(rev.proposal).Changes[0].Status, "pending");
  EXPECT_EQ(res["version"]["note"], "接受修订") << "a note of blanks takes the default too";
}

TEST_F(Decisions, RevisionApplyDecidesRefsAndRefusesAgentProposals) {
  const Proposed p = proposeTwoBlocks();
  ASSERT_FALSE(p.proposal.empty());
  // The proposal and the block exist, unlike the ids in the table above, and yet the route refuses
  // them: it takes author-driven revisions, and a batch proposal has to go through proposal apply.
  expectRefused(api.Post("/api/review/revision/apply",
                         {{"path", doc},
                          {"refs", {{{"proposal_id", p.proposal}, {"change_id", p.blockAlpha}}}}}),
                400, "不是作者驱动修订");

  const Revised rev = reviseThreeBlocks();
  ASSERT_EQ(rev.blocks.size(), 3u);
  // Block 0 lands, block 1 is rejected and block 2 is left out of the request, so the reply lists
  // one block on each side.
  Json res = okData(api.Post("/api/review/revision/apply",
                             {{"path", doc},
                              {"refs",
                               {{{"proposal_id", rev.proposal}, {"change_id", rev.blocks[0]}},
                                {{"proposal_id", rev.proposal},
                                 {"change_id", rev.blocks[1]},
                                 {"reject_reason", "no"}}}}}));
  EXPECT_EQ(res["applied"], (Json{rev.blocks[0]}));
  EXPECT_EQ(res["version"]["accepted_by"], "u_ada.lovelace") << "the local reviewer decided";
  ASSERT_EQ(res["rejected"].size(), 1u);
  const auto list = notices();
  ASSERT_EQ(list.size(), 1u) << "one notice for the landing, none for the rejection";
  EXPECT_EQ(list[0].Title, "已接受修订");
  EXPECT_EQ(list[0].Detail, "1.1 · 1 块");
}

TEST_F(Decisions, ReleaseWaitsForPendingBlocksThenAddsTheFormalNotice) {
  ASSERT_EQ(commit(kText).code(), 0);
  const Revised rev = reviseThreeBlocks();
  ASSERT_EQ(rev.blocks.size(), 3u);
  Json landed = okData(
      api.Post("/api/review/revision/accept",
               {{"path", doc}, {"proposal_id", rev.proposal}, {"change_ids", {rev.blocks[0]}}}));
  ASSERT_EQ(landed["version"]["no"], 2);
  api.files().write("doc.md", landed["content"].get<std::string>());  // as the page saves it

  expectRefused(api.Post("/api/review/version/release", {{"path", doc}}), 409,
                "还有待裁决的修订，全部处理完成后才能放行");
  // Without change_ids a rejection covers the blocks still pending, here beta and gamma, and makes
  // one notice for both.
  ASSERT_EQ(api.Post("/api/review/revision/reject",
                     {{"path", doc}, {"proposal_id", rev.proposal}, {"reason", "later"}})
                .code(),
            0);

  Json v = okData(api.Post("/api/review/version/release", {{"path", doc}, {"note", "ship"}}));
  // The plain number counts versions and reaches 3, after the commit and the landing. The formal
  // number goes 1, 1, 2: the release is what raises it.
  EXPECT_EQ(v["no"], 3);
  EXPECT_EQ(v["formal"], 2);
  EXPECT_EQ(v["state"], "released");
  EXPECT_EQ(v["author"], "u_ada.lovelace");
  EXPECT_EQ(v["author_name"], "Ada.Lovelace");

  const auto list = notices();
  ASSERT_EQ(list.size(), 3u);  // accepted, rejected, released
  EXPECT_EQ(list[0].Kind, "release");
  EXPECT_EQ(list[0].Title, "已放行正式版");
  EXPECT_EQ(list[0].Detail, "2.0");
  // For a release RefID holds the version's id, where the accepted and rejected notices hold a
  // proposal's.
  EXPECT_EQ(list[0].RefID, v["id"].get<std::string>());
  EXPECT_EQ(list[0].DocID, doc);
  EXPECT_TRUE(list[0].Read);
  EXPECT_EQ(list[1].Detail, "later") << "rejecting every pending block names them all";

  expectRefused(api.Post("/api/review/version/release", {{"path", doc}}), 409, "没有待放行的修订");
}

// ---------------------------------------------------------------- a closed store

TEST_F(Decisions, AClosedStoreAnswersEveryDecisionWith500) {
  Close(api.services());
  expectRefused(commit(kText), 500, kClosedStore);
  // No proposal "p" was stored, and still the answer is 500 and not 404: the closed store is
  // noticed before the lookup.
  expectRefused(api.Post("/api/review/proposal/withdraw", {{"path", doc}, {"proposal_id", "p"}}),
                500, kClosedStore);
  expectRefused(api.Post("/api/review/revision/accept", {{"path", doc}, {"proposal_id", "p"}}), 500,
                kClosedStore);
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace qo::controller
