/*
 * Sends requests to the review routes of a running server and checks the envelope that comes back,
 * for review targets, a document's loaded state, opinions and their threads, insertions, pending
 * revisions and stored versions. The fixture writes one Markdown file and pins the local
 * reviewer's name; a test then acts through HTTP and, where state matters, reads it back with
 * snapshot(), so that refusals can be shown to have stored nothing. Commits, the agent's status
 * and author revisions are put straight into the review service behind the server.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "controller/api.h"
#include "review/review.h"
#include "testing/env_guard.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;

using testing::LiveAPI;
using testing::Q;
using testing::Reply;

constexpr const char* kText = "# 标题\n\n第一段文字。\n\n第二段文字。\n";

// Keeps the order of iteration, so a comparison also fails when members are swapped: the folder
// entries come as path, rel, name, size, mtime, which isn't alphabetical. A value that isn't an
// object yields no names.
std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// One review API session on a real server with one Markdown file to review.
// The local reviewer is fixed so that author defaults are predictable.
class ReviewDocs : public ::testing::Test {
 protected:
  // The document goes into notes/ so that the folder test can ask for that folder and find just
  // this file and its own additions. The variables are set after the server member is built, which
  // works because the name is read when a request comes in.
  ReviewDocs() {
    ::setenv("USERNAME", "Rita.Reviewer", 1);
    ::unsetenv("USER");
    doc = api.files().write("notes/doc.md", kText);
  }

  // A new open opinion on line 3; its id.
  std::string addOpinion(const std::string& comment = "说得更清楚些") {
    Reply r = api.Post(
        "/api/review/opinion/add",
        {{"path", doc}, {"line", 3}, {"end_line", 3}, {"quote", "第一段"}, {"comment", comment}});
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data().value("id", "");
  }

  base::Json snapshot() {
    Reply r = api.Get("/api/review/get?path=" + Q(doc));
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data();
  }

  // The HTTP status stays 200 for a refusal; the outcome is in the envelope's code. The data
  // member must be absent, so a null there fails too.
  static void expectRefused(const Reply& r, int64_t code, const std::string& msg) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), code) << r.body;
    EXPECT_EQ(r.msg(), msg) << r.body;
    EXPECT_FALSE(r.env.contains("data")) << r.body;
  }

  // Declared before api so that the guards are built before the constructor body touches the
  // variables and are destroyed after the server.
  EnvGuard username_{"USERNAME"};
  EnvGuard user_{"USER"};
  LiveAPI api;
  std::string doc;
};

// ---------------------------------------------------------------- targets

TEST_F(ReviewDocs, TargetOfAMarkdownFileHasNoMembers) {
  Reply r = api.Get("/api/review/target?path=" + Q(doc));
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(keysOf(r.data()), (std::vector<std::string>{"files", "id", "kind", "name", "root"}));
  EXPECT_EQ(r.data()["kind"], "file");
  EXPECT_EQ(r.data()["id"], doc);
  EXPECT_EQ(r.data()["root"], doc);
  EXPECT_EQ(r.data()["name"], "doc.md");
  EXPECT_TRUE(r.data()["files"].is_null()) << r.body;
}

TEST_F(ReviewDocs, TargetOfAFolderListsItsMarkdownMembers) {
  api.files().write("notes/b.md", "b\n");
  api.files().write("notes/skip.txt", "not reviewed\n");
  const std::string dir = api.files().path("notes");
  // The trailing slash has to be cleaned off, or the id would differ from the plain path that is
  // compared below.
  Reply r = api.Get("/api/review/target?path=" + Q(dir + "/"));
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["kind"], "dir");
  EXPECT_EQ(r.data()["id"], dir) << "the id is the cleaned path";
  EXPECT_EQ(r.data()["name"], "notes");
  const auto& files = r.data()["files"];
  ASSERT_TRUE(files.is_array()) << r.body;
  ASSERT_EQ(files.size(), 2u);
  // b.md comes first although doc.md was written earlier, so the list doesn't follow the order of
  // creation.
  EXPECT_EQ(files[0]["rel"], "b.md");
  EXPECT_EQ(files[1]["rel"], "doc.md");
  EXPECT_EQ(files[1]["path"], doc);
  EXPECT_EQ(files[1]["size"], std::string(kText).size());
  EXPECT_EQ(keysOf(files[1]), (std::vector<std::string>{"path", "rel", "name", "size", "mtime"}));
}

TEST_F(ReviewDocs, TargetOfAGoTreeLeavesOutGoMod) {
  api.files().write("svc/go.mod", "module example.com/svc\n");
  const std::string mainGo = api.files().write("svc/main.go", "package main\n");
  // Asks for a source file beside go.mod, not for the folder or go.mod itself. The answer is a Go
  // target with a member array, in contrast to a single Markdown file, and go.mod isn't reported
  // in a member of its own.
  Reply r = api.Get("/api/review/target?path=" + Q(mainGo));
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["kind"], "go");
  EXPECT_FALSE(r.data().contains("go_mod")) << r.body;
  ASSERT_TRUE(r.data()["files"].is_array()) << r.body;
  EXPECT_EQ(keysOf(r.data()), (std::vector<std::string>{"files", "id", "kind", "name", "root"}));
}

TEST_F(ReviewDocs, TargetRefusals) {
  api.files().write("plain.txt", "x\n");
  api.files().mkdir("empty");
  // Bytes that are not UTF-8 could not come back unchanged from a review.
  const std::string latin1 = api.files().write("latin1.md", "caf\xe9\nsecond\n");
  // A valid neighbour, so that the refusal of the folder is down to b.md alone; the expected
  // message names that member and not the folder.
  api.files().write("mixed/a.md", "fine\n");
  // In UTF-8 the byte E9 opens a three-byte sequence, which the line feed breaks off, so the text
  // is invalid. The escape ends at the backslash that follows; a hex digit right after it would be
  // read as part of it.
  const std::string member = api.files().write("mixed/b.md", "caf\xe9\n");
  struct Case {
    std::string query;
    int64_t code;
    std::string msg;
  };
  // The code tells the kinds apart: 400 for a missing path or an unsuitable target, 404 for a file
  // that isn't there and 415 for text that can't be decoded. Two encoded blanks count as a path at
  // first and are refused with another message than an empty one.
  const std::vector<Case> cases = {
      {"", 400, "缺少 path"},
      {"?path=", 400, "缺少 path"},
      {"?path=" + Q(api.files().path("gone.md")), 404, "评审对象不存在"},
      {"?path=" + Q(api.files().path("plain.txt")), 400, "只支持 Markdown 文件或评审目录"},
      {"?path=" + Q(api.files().path("empty")), 400, "目录下没有可评审的 Markdown 文件"},
      {"?path=%20%20", 400, "评审对象路径不能为空"},
      {"?path=" + Q(latin1), 415, "评审对象不是有效的 UTF-8 文本: " + latin1},
      {"?path=" + Q(api.files().path("mixed")), 415, "评审对象不是有效的 UTF-8 文本: " + member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    expectRefused(api.Get("/api/review/target" + c.query), c.code, c.msg);
  }
}

// ---------------------------------------------------------------- get, acquire, release

TEST_F(ReviewDocs, GetOfANewDocumentHasEveryKeyAndNoBatches) {
  Reply r = api.Get("/api/review/get?path=" + Q(doc));
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(keysOf(r.data()), (std::vector<std::string>{"batches", "doc_id", "meta", "opinions",
                                                        "proposals", "revisions", "versions"}));
  EXPECT_EQ(r.data()["doc_id"], doc);
  // Batches is null for a new document while opinions and versions are empty arrays, so a reader
  // has to cope with both. Having no version yet shows as current_version 0.
  EXPECT_TRUE(r.data()["batches"].is_null());
  EXPECT_EQ(r.data()["opinions"], base::Json::array());
  EXPECT_EQ(r.data()["versions"], base::Json::array());
  EXPECT_EQ(r.data()["meta"]["current_version"], 0);
}

TEST_F(ReviewDocs, GetAnswersTheDocIdAsSent) {
  addOpinion();
  const std::string sent = " " + doc + " ";
  Reply r = api.Get("/api/review/get?path=" + Q(sent));
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["doc_id"], sent) << "the store trims; the reply does not";
  EXPECT_EQ(r.data()["opinions"].size(), 1u) << "the same document as the trimmed path";
}

TEST_F(ReviewDocs, GetKeepsTheStateAcrossAcquireAndRelease) {
  Reply a = api.Post("/api/review/acquire", {{"path", doc}});
  ASSERT_EQ(a.code(), 0) << a.body;
  EXPECT_EQ(a.data(), (base::Json{{"acquired", true}, {"path", doc}}));
  EXPECT_EQ(a.body.find("{\"code\":0,\"data\":{\"acquired\":true,\"path\":"), 0u) << a.body;

  const std::string id = addOpinion();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(snapshot()["opinions"][0]["id"], id);

  // The query form of the path, with no body at all.
  Reply rel = api.PostRaw("/api/review/release?path=" + Q(doc), "");
  ASSERT_EQ(rel.code(), 0) << rel.body;
  EXPECT_EQ(rel.data(), (base::Json{{"path", doc}, {"released", true}}));

  // The last reference is gone: the document was saved and unloaded, and a
  // later read loads it again from the repository.
  auto snap = snapshot();
  // The opinion was added between acquire and release, so finding it here with its id and comment
  // shows that the unloading lost nothing.
  ASSERT_EQ(snap["opinions"].size(), 1u) << snap.dump();
  EXPECT_EQ(snap["opinions"][0]["id"], id);
  EXPECT_EQ(snap["opinions"][0]["comment"], "说得更清楚些");
}

TEST_F(ReviewDocs, AcquireAndReleaseRefusals) {
  for (const char* route : {"/api/review/acquire", "/api/review/release"}) {
    SCOPED_TRACE(route);
    // An empty body, one that isn't JSON and an empty path give the same answer here: what can't
    // be read counts as no path. The opinion routes report a parse error for the first two.
    expectRefused(api.PostRaw(route, ""), 400, "缺少 path");
    expectRefused(api.PostRaw(route, "{not json"), 400, "缺少 path");
    expectRefused(api.Post(route, {{"path", ""}}), 400, "缺少 path");
    // An empty query path falls through to the body's.
    Reply r = api.Post(std::string(route) + "?path=", {{"path", doc}});
    EXPECT_EQ(r.code(), 0) << r.body;
    EXPECT_EQ(r.data()["path"], doc);
  }
  // A path of blanks passes the handler's check and is the store's to refuse.
  expectRefused(api.Post("/api/review/acquire", {{"path", "   "}}), 400, "docId 不能为空");
  expectRefused(api.Get("/api/review/get"), 400, "缺少 path");
}

TEST_F(ReviewDocs, AClosedStoreAnswersTheStoreRoutesWith500) {
  // Closes the services under the running server. The requests below are well-formed, so the
  // closed store decides the answer: version 1 was not committed, yet asking for its content gives
  // 500 and not 404.
  Close(api.services());
  const std::string closed = "审阅数据存储已关闭";
  expectRefused(api.Post("/api/review/acquire", {{"path", doc}}), 500, closed);
  expectRefused(api.Post("/api/review/release", {{"path", doc}}), 500, closed);
  expectRefused(api.Get("/api/review/get?path=" + Q(doc)), 500, closed);
  expectRefused(api.Get("/api/review/version/content?path=" + Q(doc) + "&no=1"), 500, closed);
  expectRefused(
      api.Post("/api/review/opinion/add",
               {{"path", doc}, {"line", 1}, {"end_line", 1}, {"quote", "#"}, {"comment", "c"}}),
      500, closed);
}

// ---------------------------------------------------------------- opinions

TEST_F(ReviewDocs, AddOpinionStoresAnOpenOpinionWithTheLocalReviewer) {
  Reply r = api.Post("/api/review/opinion/add", {{"path", doc},
                                                 {"version", 0},
                                                 {"line", 3},
                                                 {"end_line", 5},
                                                 {"quote_index", 1},
                                                 {"quote", "文字"},
                                                 {"comment", "太长"},
                                                 {"suggest", "短些"}});
  ASSERT_EQ(r.code(), 0) << r.body;
  const auto& op = r.data();
  // rfind with position 0 can match at the start alone, so a result of 0 means that the id begins
  // with "op_".
  EXPECT_EQ(op["id"].get<std::string>().rfind("op_", 0), 0u) << r.body;
  EXPECT_EQ(op["doc_id"], doc);
  EXPECT_EQ(op["line"], 3);
  EXPECT_EQ(op["end_line"], 5);
  EXPECT_EQ(op["quote_index"], 1);
  EXPECT_EQ(op["quote"], "文字");
  EXPECT_EQ(op["comment"], "太长");
  EXPECT_EQ(op["suggest"], "短些");
  EXPECT_EQ(op["status"], "open");
  EXPECT_EQ(op["author"], "u_rita.reviewer");
  EXPECT_EQ(op["author_name"], "Rita.Reviewer");
  EXPECT_EQ(snapshot()["opinions"][0]["id"], op["id"]);
}

TEST_F(ReviewDocs, AddOpinionRefusals) {
  const base::Json good = {
      {"path", doc}, {"line", 3}, {"end_line", 3}, {"quote", "第一段"}, {"comment", "c"}};
  auto with = [&](const char* key, base::Json v) {
    base::Json b = good;
    b[key] = std::move(v);
    return b;
  };
  // An empty path is caught by the handler; a path of blanks gets past it and is refused by the
  // store, hence two messages. A line of 0 and a comment of blanks both fall under the general
  // message.
  expectRefused(api.Post("/api/review/opinion/add", with("path", "")), 400, "缺少 path");
  expectRefused(api.Post("/api/review/opinion/add", with("path", "   ")), 400, "docId 不能为空");
  expectRefused(api.Post("/api/review/opinion/add", with("line", 0)), 400, "参数不合法");
  expectRefused(api.Post("/api/review/opinion/add", with("comment", "  ")), 400, "参数不合法");
  // A fraction isn't rounded to a line number: it fails while the body is decoded, before the
  // fields are checked.
  Reply bad = api.Post("/api/review/opinion/add", with("line", 1.5));
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.msg().rfind("请求体解析失败: ", 0), 0u) << bad.body;
  Reply empty = api.PostRaw("/api/review/opinion/add", "");
  EXPECT_EQ(empty.msg().rfind("请求体解析失败: ", 0), 0u) << empty.body;
  // A JSON null is an empty request, not a parse error.
  expectRefused(api.PostRaw("/api/review/opinion/add", "null"), 400, "缺少 path");
  EXPECT_EQ(snapshot()["opinions"], base::Json::array()) << "nothing was stored";
}

TEST_F(ReviewDocs, UpdateOpinionChangesAnOpenOpinionOnly) {
  const std::string id = addOpinion();
  Reply r = api.Post("/api/review/opinion/update",
                     {{"path", doc}, {"id", id}, {"comment", "新的意见"}, {"suggest", "建议"}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["id"], id);
  EXPECT_EQ(r.data()["comment"], "新的意见");
  EXPECT_EQ(r.data()["suggest"], "建议");

  expectRefused(api.Post("/api/review/opinion/update", {{"path", doc}, {"comment", "x"}}), 400,
                "缺少 path 或 id");
  expectRefused(api.Post("/api/review/opinion/update", {{"id", id}, {"comment", "x"}}), 400,
                "缺少 path 或 id");
  expectRefused(
      api.Post("/api/review/opinion/update", {{"path", doc}, {"id", "op_nope"}, {"comment", "x"}}),
      404, "记录不存在");

  // Resolving the opinion closes it for editing. The next update gets 400, not the 409 that a
  // reply to a resolved opinion gets, and the earlier text stays.
  ASSERT_EQ(
      api.Post("/api/review/opinion/status", {{"path", doc}, {"id", id}, {"status", "resolved"}})
          .code(),
      0);
  expectRefused(
      api.Post("/api/review/opinion/update", {{"path", doc}, {"id", id}, {"comment", "再改"}}), 400,
      "参数不合法");
  EXPECT_EQ(snapshot()["opinions"][0]["comment"], "新的意见");
}

TEST_F(ReviewDocs, SetOpinionStatusResolvesAndReopens) {
  const std::string id = addOpinion();
  Reply res =
      api.Post("/api/review/opinion/status", {{"path", doc}, {"id", id}, {"status", "resolved"}});
  ASSERT_EQ(res.code(), 0) << res.body;
  EXPECT_EQ(res.data()["status"], "resolved");
  // review_status follows status: resolving sets it to "accepted" and reopening brings it back to
  // "open".
  EXPECT_EQ(res.data()["review_status"], "accepted");

  Reply open =
      api.Post("/api/review/opinion/status", {{"path", doc}, {"id", id}, {"status", "open"}});
  ASSERT_EQ(open.code(), 0) << open.body;
  EXPECT_EQ(open.data()["status"], "open");
  EXPECT_EQ(open.data()["review_status"], "open");

  expectRefused(
      api.Post("/api/review/opinion/status", {{"path", doc}, {"id", id}, {"status", "done"}}), 400,
      "参数不合法");
  expectRefused(api.Post("/api/review/opinion/status", {{"path", doc}, {"status", "open"}}), 400,
                "缺少 path 或 id");
  expectRefused(
      api.Post("/api/review/opinion/status", {{"path", doc}, {"id", "op_x"}, {"status", "open"}}),
      404, "记录不存在");
}

TEST_F(ReviewDocs, DeleteOpinionRemovesItUnlessAnAgentFixedIt) {
  const std::string gone = addOpinion("删掉我");
  const std::string fixed = addOpinion("智能体改过");
  Reply r = api.Post("/api/review/opinion/delete", {{"path", doc}, {"id", gone}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data(), (base::Json{{"deleted", true}, {"id", gone}}));
  auto ops = snapshot()["opinions"];
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["id"], fixed);

  // Sets the agent's state in the service. Once it is "fixed" the reviewer can't delete the
  // opinion any more and gets 409, while the one already deleted gets 404.
  ASSERT_TRUE(
      api.services().review->SetAgentStatus(doc, {review::AgentStatusItem{fixed, "fixed", ""}}));
  expectRefused(api.Post("/api/review/opinion/delete", {{"path", doc}, {"id", fixed}}), 409,
                "智能体已处理，这条批注不能删除");
  expectRefused(api.Post("/api/review/opinion/delete", {{"path", doc}, {"id", gone}}), 404,
                "记录不存在");
  expectRefused(api.Post("/api/review/opinion/delete", {{"path", doc}}), 400, "缺少 path 或 id");
  EXPECT_EQ(snapshot()["opinions"].size(), 1u);
}

TEST_F(ReviewDocs, ReplyOpinionAppendsToTheThreadUntilResolved) {
  const std::string id = addOpinion();
  Reply r =
      api.Post("/api/review/opinion/reply", {{"path", doc}, {"id", id}, {"text", "补充一句"}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["agent_status"], "pending");
  const auto& thread = r.data()["thread"];
  ASSERT_EQ(thread.size(), 1u) << r.body;
  EXPECT_EQ(thread[0]["role"], "human");
  EXPECT_EQ(thread[0]["text"], "补充一句");
  EXPECT_EQ(thread[0]["author"], "u_rita.reviewer");
  EXPECT_EQ(thread[0]["author_name"], "Rita.Reviewer");

  // The reply route trims before its check; opinion add does not.
  expectRefused(api.Post("/api/review/opinion/reply", {{"path", "  "}, {"id", id}, {"text", "x"}}),
                400, "缺少 path 或 id");
  expectRefused(api.Post("/api/review/opinion/reply", {{"path", doc}, {"id", " "}, {"text", "x"}}),
                400, "缺少 path 或 id");

  ASSERT_EQ(
      api.Post("/api/review/opinion/status", {{"path", doc}, {"id", id}, {"status", "resolved"}})
          .code(),
      0);
  expectRefused(
      api.Post("/api/review/opinion/reply", {{"path", doc}, {"id", id}, {"text", "还有"}}), 409,
      "意见已处理完成，不能再回复");
  EXPECT_EQ(snapshot()["opinions"][0]["thread"].size(), 1u);
}

// The checks of opinion completion, in their order: each case fails exactly
// one check and passes every check before it.
struct CompleteCase {
  // Also becomes part of the test's name, so it has to be unique and free of blanks and dashes.
  const char* name;
  // The cases are built before a fixture exists, so path and opinion id can't be known yet; "$id"
  // is replaced when the test runs, just as "$doc" is. A body that is a JSON string is sent as raw
  // text.
  base::Json body;  // "$doc" stands for the document's path
  int64_t code;
  std::string msg;
};

// GoogleTest finds this through the argument's namespace and prints the name for a case, so it has
// to stay in the namespace of the struct.
void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

// The base fixture derives from testing::Test, so the parameter comes in through the separate
// interface. A case gets its own server, document and opinion.
class CompleteOrder : public ReviewDocs, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteOrder, ChecksInOrder) {
  const std::string id = addOpinion();
  base::Json body = GetParam().body;
  if (body.is_object()) {
    // The default "" leaves bodies without the key as they are; a path of blanks doesn't match and
    // is sent unchanged.
    if (body.value("path", "") == "$doc") body["path"] = doc;
    if (body.value("id", "") == "$id") body["id"] = id;
  }
  Reply r = body.is_string() ? api.PostRaw("/api/review/opinion/complete", body.get<std::string>())
                             : api.Post("/api/review/opinion/complete", body);
  EXPECT_EQ(r.code(), GetParam().code) << r.body;
  // A message that ends in a blank is compared as a prefix, because decoding errors carry further
  // text after "请求体解析失败: ". The others must match whole.
  if (GetParam().msg.back() == ' ') {
    EXPECT_EQ(r.msg().rfind(GetParam().msg, 0), 0u) << r.body;
  } else {
    EXPECT_EQ(r.msg(), GetParam().msg) << r.body;
  }
  EXPECT_FALSE(r.env.contains("data")) << r.body;
  EXPECT_EQ(snapshot()["opinions"][0]["status"], "open") << "a refusal changes nothing";
}

// Taken together the cases fix the order: decoding, path, verdict, reason, ids, then the store.
// "VerdictBeforeIds" shows how: with the verdict "later" and no id, the answer is about the
// verdict. "NoIds" sends no verdict and gets past that check, so an absent one is allowed.
// "IdsWinOverId" carries a good id and still gets 404 for the unknown one in ids.
INSTANTIATE_TEST_SUITE_P(
    Complete, CompleteOrder,
    ::testing::Values(
        CompleteCase{"BodyNotJSON", "{\"path\":", 400, "请求体解析失败: "},
        CompleteCase{"VerdictNotText", {{"path", "$doc"}, {"verdict", 1}}, 400, "请求体解析失败: "},
        CompleteCase{"PathFirst", {{"verdict", "Accept"}, {"reason", ""}}, 400, "缺少 path"},
        CompleteCase{"VerdictCaseCounts",
                     {{"path", "$doc"}, {"verdict", "Accept"}, {"id", "$id"}},
                     400,
                     "verdict 只能是 accept 或 reject"},
        CompleteCase{"VerdictBeforeIds",
                     {{"path", "$doc"}, {"verdict", "later"}},
                     400,
                     "verdict 只能是 accept 或 reject"},
        CompleteCase{"RejectNeedsAReason",
                     {{"path", "$doc"}, {"verdict", "reject"}, {"reason", " \t "}, {"id", "$id"}},
                     400,
                     "否决必须填写原因"},
        CompleteCase{
            "ReasonBeforeIds", {{"path", "$doc"}, {"verdict", "reject"}}, 400, "否决必须填写原因"},
        CompleteCase{"NoIds", {{"path", "$doc"}}, 400, "缺少 id 或 ids"},
        CompleteCase{
            "EmptyIdAndIds",
            {{"path", "$doc"}, {"verdict", "accept"}, {"id", ""}, {"ids", base::Json::array()}},
            400,
            "缺少 id 或 ids"},
        CompleteCase{
            "BlankPathReachesTheStore", {{"path", "  "}, {"id", "$id"}}, 400, "docId 不能为空"},
        CompleteCase{"IdsWinOverId",
                     {{"path", "$doc"}, {"id", "$id"}, {"ids", base::Json::array({"op_nope"})}},
                     404,
                     "记录不存在"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReviewDocs, CompleteOpinionResolvesAndWritesTheWorkOrder) {
  const std::string first = addOpinion("一");
  const std::string second = addOpinion("二");
  // "ids" counts, so the bogus "id" is ignored.
  Reply r = api.Post(
      "/api/review/opinion/complete",
      {{"path", doc}, {"id", "op_nope"}, {"ids", base::Json::array({first})}, {"verdict", ""}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["opinion"]["id"], first);
  EXPECT_EQ(r.data()["opinion"]["status"], "resolved");
  EXPECT_EQ(r.data()["opinion"]["verdict"], "accept");
  EXPECT_FALSE(r.data()["file"].get<std::string>().empty()) << r.body;

  // Uses the single id this time. The reason is stored without its outer blanks, and a rejected
  // opinion ends up resolved as well.
  Reply rej =
      api.Post("/api/review/opinion/complete",
               {{"path", doc}, {"id", second}, {"verdict", "reject"}, {"reason", " 不改 "}});
  ASSERT_EQ(rej.code(), 0) << rej.body;
  EXPECT_EQ(rej.data()["opinion"]["verdict"], "reject");
  EXPECT_EQ(rej.data()["opinion"]["reject_reason"], "不改");

  auto ops = snapshot()["opinions"];
  ASSERT_EQ(ops.size(), 2u);
  for (const auto& op : ops) EXPECT_EQ(op["status"], "resolved") << op.dump();
}

// ---------------------------------------------------------------- human-only routes

TEST_F(ReviewDocs, OpinionRoutesRefuseAnAgentCredential) {
  const std::string id = addOpinion();
  // "loaded_at" is the time of each read, which may fall in the next second.
  const auto unchanged = [this] {
    base::Json s = snapshot();
    s["meta"].erase("loaded_at");
    return s;
  };
  const base::Json before = unchanged();
  const std::vector<std::pair<std::string, base::Json>> calls = {
      {"/api/review/opinion/add",
       {{"path", doc}, {"line", 1}, {"end_line", 1}, {"quote", "#"}, {"comment", "c"}}},
      {"/api/review/opinion/update", {{"path", doc}, {"id", id}, {"comment", "agent"}}},
      {"/api/review/opinion/status", {{"path", doc}, {"id", id}, {"status", "resolved"}}},
      {"/api/review/opinion/delete", {{"path", doc}, {"id", id}}},
      {"/api/review/opinion/complete", {{"path", doc}, {"id", id}}},
      {"/api/review/opinion/reply", {{"path", doc}, {"id", id}, {"text", "agent"}}},
  };
  for (const auto& [route, body] : calls) {
    SCOPED_TRACE(route);
    // Either header is enough on its own for the 403, and both get the same message.
    expectRefused(api.Post(route, body, {{"Authorization", "Bearer not-checked"}}), 403,
                  std::string(kHumanOnlyMessage));
    expectRefused(api.Post(route, body, {{"X-Quillorbit-Token", "t"}}), 403,
                  std::string(kHumanOnlyMessage));
  }
  EXPECT_EQ(unchanged(), before);
  // Insertions are not human-only.
  Reply ins =
      api.Post("/api/revision/add",
               {{"path", doc}, {"start", 0}, {"end", 1}, {"line", 1}, {"col", 1}, {"text", "x"}},
               {{"Authorization", "Bearer t"}});
  EXPECT_EQ(ins.code(), 0) << ins.body;
}

// ---------------------------------------------------------------- author defaults

TEST_F(ReviewDocs, AuthorDefaultsFillOnlyWhatIsEmpty) {
  const std::string id = addOpinion();
  struct Case {
    const char* name;
    base::Json sent;  // author keys only
    std::string author, authorName;
  };
  // The four combinations of two keys. Author and name are filled apart from each other, so
  // "AuthorOnly" ends with u_other beside Rita.Reviewer.
  const std::vector<Case> cases = {
      {"Neither", base::Json::object(), "u_rita.reviewer", "Rita.Reviewer"},
      {"AuthorOnly", {{"author", "u_other"}}, "u_other", "Rita.Reviewer"},
      {"NameOnly", {{"author_name", "Otto"}}, "u_rita.reviewer", "Otto"},
      {"Both", {{"author", "u_x"}, {"author_name", "X"}}, "u_x", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json op = {{"path", doc}, {"line", 1}, {"end_line", 1}, {"quote", "#"}, {"comment", "c"}};
    op.update(c.sent);
    Reply a = api.Post("/api/review/opinion/add", op);
    ASSERT_EQ(a.code(), 0) << a.body;
    EXPECT_EQ(a.data()["author"], c.author);
    EXPECT_EQ(a.data()["author_name"], c.authorName);

    base::Json reply = {{"path", doc}, {"id", id}, {"text", c.name}};
    reply.update(c.sent);
    Reply rp = api.Post("/api/review/opinion/reply", reply);
    ASSERT_EQ(rp.code(), 0) << rp.body;
    // The replies go to one opinion and pile up, so the newest is at the end: by the fourth case
    // the thread has four entries.
    const auto& last = rp.data()["thread"].back();
    EXPECT_EQ(last["author"], c.author);
    EXPECT_EQ(last["author_name"], c.authorName);

    base::Json ins = {{"path", doc}, {"start", 0}, {"end", 1},
                      {"line", 1},   {"col", 1},   {"text", "x"}};
    ins.update(c.sent);
    Reply rv = api.Post("/api/revision/add", ins);
    ASSERT_EQ(rv.code(), 0) << rv.body;
    EXPECT_EQ(rv.data()["author"], c.author);
    EXPECT_EQ(rv.data()["author_name"], c.authorName);
  }
}

TEST_F(ReviewDocs, WithoutAUserNameTheReviewerIsTheLocalFallback) {
  ::unsetenv("USERNAME");
  ::setenv("USER", "   ", 1);
  // The variables change after the server has started, so the name must be worked out per request.
  // A USER of blanks counts as no name, which leaves the fixed fallback; the id is that text after
  // "u_".
  Reply r =
      api.Post("/api/review/opinion/add",
               {{"path", doc}, {"line", 1}, {"end_line", 1}, {"quote", "#"}, {"comment", "c"}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["author_name"], "本机用户");
  EXPECT_EQ(r.data()["author"], "u_本机用户");
}

// ---------------------------------------------------------------- insertions

TEST_F(ReviewDocs, InsertionsAreAddedAndDeleted) {
  Reply a = api.Post("/api/revision/add", {{"path", doc},
                                           {"kind", "insert"},
                                           {"origin", "preview"},
                                           {"version", 0},
                                           {"start", 4},
                                           {"end", 6},
                                           {"line", 1},
                                           {"col", 5},
                                           {"text", "新增"}});
  ASSERT_EQ(a.code(), 0) << a.body;
  const std::string id = a.data()["id"];
  EXPECT_EQ(id.rfind("rev_", 0), 0u) << a.body;
  EXPECT_EQ(a.data()["doc_id"], doc);
  EXPECT_EQ(a.data()["start"], 4);
  EXPECT_EQ(a.data()["end"], 6);
  EXPECT_EQ(a.data()["col"], 5);
  EXPECT_EQ(a.data()["text"], "新增");
  EXPECT_EQ(a.data()["author"], "u_rita.reviewer");
  EXPECT_EQ(snapshot()["revisions"][0]["id"], id);

  Reply d = api.Post("/api/revision/delete", {{"path", doc}, {"id", id}});
  ASSERT_EQ(d.code(), 0) << d.body;
  // The whole body is compared, with member order and final newline. The path is put in as it is,
  // so this holds for a path that needs no JSON escaping.
  EXPECT_EQ(d.body, "{\"code\":0,\"data\":{\"deleted\":true,\"id\":\"" + id + "\",\"path\":\"" +
                        doc + "\"},\"msg\":\"ok\"}\n");
  EXPECT_EQ(snapshot()["revisions"], base::Json::array());
}

TEST_F(ReviewDocs, InsertionRefusals) {
  const base::Json good = {{"path", doc}, {"start", 0}, {"end", 1},
                           {"line", 1},   {"col", 1},   {"text", "x"}};
  auto with = [&](const char* key, base::Json v) {
    base::Json b = good;
    b[key] = std::move(v);
    return b;
  };
  expectRefused(api.Post("/api/revision/add", with("path", "")), 400, "缺少 path");
  expectRefused(api.Post("/api/revision/add", with("path", " ")), 400, "docId 不能为空");
  // The good request starts at 0, so an end of 0 makes an empty range, which is refused.
  expectRefused(api.Post("/api/revision/add", with("end", 0)), 400, "参数不合法");
  expectRefused(api.Post("/api/revision/add", with("kind", "delete")), 400, "参数不合法");
  expectRefused(api.Post("/api/revision/delete", {{"path", doc}}), 400, "缺少 path 或 id");
  expectRefused(api.Post("/api/revision/delete", {{"id", "rev_x"}}), 400, "缺少 path 或 id");
  expectRefused(api.Post("/api/revision/delete", {{"path", doc}, {"id", "rev_x"}}), 404,
                "记录不存在");
  // Valid JSON, but an array where an object is expected: reported as a decoding failure and not
  // as a missing path.
  Reply bad = api.PostRaw("/api/revision/delete", "[1]");
  EXPECT_EQ(bad.msg().rfind("请求体解析失败: ", 0), 0u) << bad.body;
  EXPECT_EQ(snapshot()["revisions"], base::Json::array());
}

// ---------------------------------------------------------------- pending revisions

TEST_F(ReviewDocs, RevisionsWithNonePendingAreNull) {
  // No query, an empty path and a path with nothing pending get the same body, with revisions as
  // null and not as an empty array.
  for (const std::string& query : std::vector<std::string>{"", "?path=", "?path=" + Q(doc)}) {
    SCOPED_TRACE(query);
    Reply r = api.Get("/api/review/revisions" + query);
    EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"count\":0,\"revisions\":null},\"msg\":\"ok\"}\n");
  }
}

TEST_F(ReviewDocs, RevisionsListThePendingOnes) {
  ASSERT_TRUE(api.services().review->Commit(doc, kText, "u_a", "A", "first"));
  // Hands over the full new text instead of single changes. How many blocks that makes is left to
  // the store, so the check below asks for at least one pending.
  review::RevisionSubmitParams p{
      .DocID = doc,
      .Agent = "model-x",
      .AgentName = "Writer",
      .Summary = "改写第一段",
      .FullContent = std::string("# 标题\n\n新的第一段。\n\n第二段文字。\n")};
  auto sub = api.services().review->SubmitRevision(p);
  ASSERT_TRUE(sub) << sub.error().message();

  const std::string other = api.files().write("other.md", "x\n");
  // Without a path the listing isn't limited to one document; with one it is narrowed down, and a
  // leading blank makes no difference. The other file has nothing pending and gets count 0.
  for (const std::string& query : {std::string(), "?path=" + Q(doc), "?path=" + Q(" " + doc)}) {
    SCOPED_TRACE(query);
    Reply r = api.Get("/api/review/revisions" + query);
    ASSERT_EQ(r.code(), 0) << r.body;
    EXPECT_EQ(r.data()["count"], 1);
    ASSERT_EQ(r.data()["revisions"].size(), 1u) << r.body;
    EXPECT_EQ(r.data()["revisions"][0]["proposal_id"], sub->ID);
    EXPECT_EQ(r.data()["revisions"][0]["doc_id"], doc);
    EXPECT_GE(r.data()["revisions"][0]["pending"], 1);
  }
  Reply none = api.Get("/api/review/revisions?path=" + Q(other));
  EXPECT_EQ(none.data(), (base::Json{{"count", 0}, {"revisions", nullptr}})) << none.body;
}

// ---------------------------------------------------------------- version content

TEST_F(ReviewDocs, VersionContentReturnsTheStoredText) {
  ASSERT_TRUE(api.services().review->Commit(doc, kText, "u_a", "A", "first"));
  Reply r = api.Get("/api/review/version/content?path=" + Q(doc) + "&no=1");
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data(), (base::Json{{"content", kText}, {"no", 1}}));
  // %2B is an encoded plus sign, so the server sees "+1" and takes it as 1. An unencoded plus in a
  // query is commonly read as a blank.
  Reply plus = api.Get("/api/review/version/content?path=" + Q(doc) + "&no=%2B1");
  EXPECT_EQ(plus.data()["no"], 1) << plus.body;
  expectRefused(api.Get("/api/review/version/content?path=" + Q(doc) + "&no=2"), 404, "记录不存在");
}

TEST_F(ReviewDocs, VersionContentRefusesAMissingPathOrABadNumber) {
  // With version 1 in the store, reading "1x" as 1 would find a record and fail the test, so the
  // number has to be checked to its end.
  ASSERT_TRUE(api.services().review->Commit(doc, kText, "u_a", "A", "first"));
  const std::string p = "path=" + Q(doc);
  // Versions count from 1, so 0 and -1 are refused like text, and a missing path shares the
  // message.
  for (const std::string& query :
       std::vector<std::string>{"?" + p + "&no=0", "?" + p + "&no=-1", "?" + p + "&no=x",
                                "?" + p + "&no=1x", "?" + p, "?no=1", "?path=&no=1"}) {
    SCOPED_TRACE(query);
    expectRefused(api.Get("/api/review/version/content" + query), 400, "缺少 path 或 no 非法");
  }
}

}  // namespace
}  // namespace qo::controller
