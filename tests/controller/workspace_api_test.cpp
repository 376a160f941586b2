// The workspace routes against the live server: roots, the last folder, the
// files that reading and saving record, and the state file.
#include <gtest/gtest.h>

#include "controller/api.h"

namespace qo::controller {
namespace {

using testing::LiveAPI;
using testing::Q;
using testing::Reply;

// Keeps the order of the list, so the tests check which entry comes first as well as which are
// there.
std::vector<std::string> pathsOf(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& it : list) out.push_back(it["path"].get<std::string>());
  return out;
}

class WorkspaceAPI : public ::testing::Test {
 protected:
  // Reads the state file without going through the routes. A missing file and one that does not
  // parse both give JSON null, which a test can compare with to show that nothing was stored.
  base::Json stored() const {
    auto text = base::ReadFile(api_.dataDir() + "/workspace.json", base::DefaultEnv());
    if (!text) return nullptr;
    auto j = base::ParseJSONValue(*text);
    return j ? *j : nullptr;
  }
  LiveAPI api_;
};

TEST_F(WorkspaceAPI, StartsEmpty) {
  Reply r = api_.Get("/api/workspace/state");
  // The whole text is compared, so the key order, the empty lists (not null) and the closing line
  // feed count too.
  EXPECT_EQ(r.body,
            "{\"code\":0,\"data\":{\"roots\":[],\"recent\":[],\"lastDir\":\"\",\"lastFile\":\"\","
            "\"updatedAt\":0},\"msg\":\"ok\"}\n");
}

TEST_F(WorkspaceAPI, RootsAreAddedInFrontMovedAndRemovedByExactPath) {
  Reply a = api_.Post("/api/workspace/add-root", {{"path", "/w/Alpha"}});
  ASSERT_EQ(a.code(), 0) << a.body;
  EXPECT_EQ(a.data()["roots"][0]["name"], "Alpha");
  // The query path is taken before the body's.
  Reply b = api_.PostRaw("/api/workspace/add-root?path=" + Q("/w/beta"), "{\"path\":\"/w/x\"}");
  ASSERT_EQ(b.code(), 0) << b.body;
  EXPECT_EQ(pathsOf(b.data()["roots"]), (std::vector<std::string>{"/w/beta", "/w/Alpha"}));

  // Adding a root that is already there moves it to the front instead of listing it twice: [beta,
  // Alpha] becomes [Alpha, beta].
  Reply again = api_.Post("/api/workspace/add-root", {{"path", "/w/Alpha"}});
  EXPECT_EQ(pathsOf(again.data()["roots"]), (std::vector<std::string>{"/w/Alpha", "/w/beta"}));
  // Letter case matters: another spelling is another root.
  Reply cased = api_.Post("/api/workspace/add-root", {{"path", "/w/alpha"}});
  EXPECT_EQ(pathsOf(cased.data()["roots"]),
            (std::vector<std::string>{"/w/alpha", "/w/Alpha", "/w/beta"}));

  Reply removed = api_.Post("/api/workspace/remove-root", {{"path", "/w/Alpha"}});
  ASSERT_EQ(removed.code(), 0);
  EXPECT_EQ(pathsOf(removed.data()["roots"]), (std::vector<std::string>{"/w/alpha", "/w/beta"}));
  EXPECT_EQ(pathsOf(stored()["roots"]), (std::vector<std::string>{"/w/alpha", "/w/beta"}));
  // The reply to the change, the file and a later read must all agree.
  EXPECT_EQ(api_.Get("/api/workspace/state").data(), removed.data());
}

TEST_F(WorkspaceAPI, TouchDirRecordsTheLastFolder) {
  Reply r = api_.Post("/api/workspace/touch-dir", {{"path", "/w/last"}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["lastDir"], "/w/last");
  EXPECT_GT(r.data()["updatedAt"].get<int64_t>(), 0);
  EXPECT_EQ(stored()["lastDir"], "/w/last");
}

TEST_F(WorkspaceAPI, EveryChangeNeedsAPath) {
  for (const char* route : {"add-root", "remove-root", "touch-dir"}) {
    for (const char* body : {"{}", "", "{\"path\":\"\"}", "not json", "{\"path\":3}"}) {
      SCOPED_TRACE(std::string(route) + " " + body);
      // The query's empty path counts as none, so the body is asked next, and it fails here in
      // five ways. A body that does not decode gets the same answer as one without a path.
      Reply r = api_.PostRaw(std::string("/api/workspace/") + route + "?path=", body);
      EXPECT_EQ(r.body, "{\"code\":400,\"msg\":\"缺少 path\"}\n");
    }
  }
  // Fifteen refused requests have left no state behind.
  EXPECT_EQ(stored(), nullptr);
}

TEST_F(WorkspaceAPI, ReadingAndSavingRecordTheFileAndItsFolder) {
  const std::string a = api_.files().write("docs/a.md", "a");
  const std::string b = api_.files().write("docs/deeper/b.md", "b");
  // The file is asked for as docs/./a.md but must be recorded as docs/a.md, the spelling write
  // gave; otherwise one file could be listed under two paths.
  ASSERT_EQ(api_.Get("/api/fs/read?path=" + Q(api_.files().path("docs/./a.md"))).code(), 0);
  Reply st = api_.Get("/api/workspace/state");
  EXPECT_EQ(pathsOf(st.data()["recent"]), (std::vector<std::string>{a}));
  EXPECT_EQ(st.data()["lastFile"], a);
  EXPECT_EQ(st.data()["lastDir"], api_.files().path("docs"));

  // Saving b puts it ahead of a, and the last folder follows it into docs/deeper.
  ASSERT_EQ(api_.Post("/api/fs/save", {{"path", b}, {"content", "B"}}).code(), 0);
  st = api_.Get("/api/workspace/state");
  EXPECT_EQ(pathsOf(st.data()["recent"]), (std::vector<std::string>{b, a}));
  EXPECT_EQ(st.data()["lastDir"], api_.files().path("docs/deeper"));

  // A failed read or save records nothing.
  EXPECT_NE(api_.Get("/api/fs/read?path=" + Q(api_.files().path("none.md"))).code(), 0);
  EXPECT_NE(api_.Post("/api/fs/save", {{"path", ""}, {"content", "x"}}).code(), 0);
  EXPECT_EQ(pathsOf(api_.Get("/api/workspace/state").data()["recent"]),
            (std::vector<std::string>{b, a}));
}

}  // namespace
}  // namespace qo::controller
