// The code-index routes against the live server over a small Go module
// written to a temporary folder: target, index, reindex, definition and
// references, their input checks and their error codes.
#include <gtest/gtest.h>

#include "codeindex/codeindex.h"
#include "controller/api.h"
#include "testing/clock.h"

namespace qo::controller {
namespace {

using testing::LiveAPI;
using testing::Q;
using testing::Reply;

constexpr std::string_view kMain =
    "package main\n"
    "\n"
    "import \"example.com/calc/mathx\"\n"
    "\n"
    "func main() {\n"
    "\ttotal := mathx.Add(1, 2)\n"
    "\ttotal = mathx.Add(total, 3)\n"
    "\t_ = total\n"
    "}\n";

constexpr std::string_view kMathx =
    "package mathx\n"
    "\n"
    "// Add returns the sum of a and b.\n"
    "func Add(a, b int) int {\n"
    "\treturn a + b\n"
    "}\n";

constexpr std::string_view kBadRel = "文件必须位于评审对象内且类型合法";
constexpr std::string_view kMissingLookup = "缺少 root / file / offset";

// The byte offset marked by "|" in needle within text; -1 when absent.
int64_t At(std::string_view text, std::string_view needle) {
  // The needle must hold a bar, since its second half starts at bar + 1. "mathx.|Add" splits at 6
  // and becomes "mathx.Add", first found at byte 71 of kMain, which gives 77.
  auto bar = needle.find('|');
  std::string plain = std::string(needle.substr(0, bar)) + std::string(needle.substr(bar + 1));
  auto pos = text.find(plain);
  return pos == std::string_view::npos ? -1 : static_cast<int64_t>(pos + bar);
}

class CodeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = api_.files().mkdir("calc");
    // The module path plus the folder name must equal the import in kMain,
    // "example.com/calc/mathx", or the call could not be tied to mathx.go.
    api_.files().write("calc/go.mod", "module example.com/calc\n\ngo 1.22\n");
    main_ = api_.files().write("calc/main.go", kMain);
    mathx_ = api_.files().write("calc/mathx/mathx.go", kMathx);
    outside_ = api_.files().write("other/x.go", "package x\n\nvar X = 1\n");
  }

  // The query goes in as given, so callers pass paths through Q and add plain names such as
  // main.go directly.
  Reply lookup(const std::string& route, const std::string& query) {
    return api_.Get("/api/code/" + route + "?" + query);
  }
  // The needle's start picks the text: "func |Add" is searched in kMathx, anything else in kMain.
  // A needle that is not there yields "-1", which the lookup routes refuse with 400, so a typo
  // shows up as a failed code check.
  std::string at(std::string_view needle) const {
    return std::to_string(At(needle.starts_with("func |Add") ? kMathx : kMain, needle));
  }

  LiveAPI api_;
  std::string root_, main_, mathx_, outside_;
};

TEST_F(CodeAPI, FindsTheDefinitionInAnotherPackage) {
  const std::string off = at("mathx.|Add");
  // The folder may be the module root or any Go file of it, by "path" or by
  // "root"; the file absolute or relative to the module root.
  const std::string queries[] = {
      "path=" + Q(root_) + "&file=" + Q(main_) + "&offset=" + off,
      "root=" + Q(root_) + "&file=" + Q(main_) + "&offset=" + off,
      "path=" + Q(mathx_) + "&file=" + Q(main_) + "&offset=" + off,
      "path=" + Q(root_) + "&file=main.go&offset=" + off,
      "path=" + Q(root_ + "/mathx") + "&file=" + Q(root_ + "/mathx/mathx.go") +
          "&offset=" + at("func |Add"),
  };
  for (std::size_t i = 0; i < std::size(queries) - 1; ++i) {
    SCOPED_TRACE(queries[i]);
    Reply r = lookup("definition", queries[i]);
    ASSERT_EQ(r.code(), 0) << r.body;
    const auto& loc = r.data()["location"];
    // The id is the relative name, a colon and the byte offset of the name: "mathx/mathx.go:55".
    EXPECT_EQ(loc["id"], "mathx/mathx.go:" + at("func |Add"));
    EXPECT_EQ(loc["file"], mathx_);
    EXPECT_EQ(loc["rel"], "mathx/mathx.go");
    EXPECT_EQ(loc["line"], 4);
    EXPECT_EQ(loc["column"], 6);
    EXPECT_EQ(loc["end_line"], 4);
    // One past the last letter: Add fills columns 6 to 8.
    EXPECT_EQ(loc["end_column"], 9);
    EXPECT_EQ(loc["name"], "Add");
    EXPECT_EQ(loc["kind"], "func");
    EXPECT_EQ(loc["package"], "mathx");
  }
  // The "mathx" folder alone is a target of its own, with its own relative names.
  Reply own = lookup("definition", queries[std::size(queries) - 1]);
  ASSERT_EQ(own.code(), 0) << own.body;
  // A folder is taken as the root as it stands, even with go.mod one level up, whereas the file
  // mathx.go in the third query led to the module root.
  EXPECT_EQ(own.data()["location"]["rel"], "mathx.go");

  // The record keeps its declared key order.
  Reply r = lookup("definition", queries[0]);
  EXPECT_NE(
      r.body.find("{\"location\":{\"id\":\"mathx/mathx.go:" + at("func |Add") + "\",\"file\":"),
      std::string::npos)
      << r.body;
}

TEST_F(CodeAPI, FindsEveryReference) {
  Reply r = lookup("references",
                   "path=" + Q(root_) + "&file=" + Q(mathx_) + "&offset=" + at("func |Add"));
  ASSERT_EQ(r.code(), 0) << r.body;
  const auto& d = r.data();
  EXPECT_EQ(d["definition"]["name"], "Add");
  EXPECT_EQ(d["definition"]["rel"], "mathx/mathx.go");
  const auto& refs = d["references"];
  // The two calls in main.go; the declaration is reported under "definition" and does not count as
  // a use.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0]["rel"], "main.go");
  EXPECT_EQ(refs[0]["file"], main_);
  EXPECT_EQ(refs[0]["line"], 6);
  // Columns count from 1 and a tab is one column: byte 77 less the line start 61, plus 1.
  EXPECT_EQ(refs[0]["column"], 17);
  EXPECT_EQ(refs[1]["line"], 7);
  EXPECT_FALSE(refs[0].contains("id"));

  // From a use, the same answer.
  Reply fromUse =
      lookup("references", "path=" + Q(root_) + "&file=main.go&offset=" + at("total = mathx.|Add"));
  ASSERT_EQ(fromUse.code(), 0) << fromUse.body;
  EXPECT_EQ(fromUse.data(), d);
}

TEST_F(CodeAPI, AnswersNullOffAnyIdentifier) {
  const std::string space = std::to_string(At(kMain, "func main() {\n|"));
  Reply refs = lookup("references", "path=" + Q(root_) + "&file=" + Q(main_) + "&offset=" + space);
  ASSERT_EQ(refs.code(), 0) << refs.body;
  EXPECT_EQ(refs.body, "{\"code\":0,\"data\":null,\"msg\":\"ok\"}\n");

  Reply def = lookup("definition", "path=" + Q(root_) + "&file=" + Q(main_) + "&offset=" + space);
  ASSERT_EQ(def.code(), 0) << def.body;
  // Where references sets the whole data to null, definition keeps an object with a null inside,
  // so a client has to test a different place for each route.
  EXPECT_EQ(def.body, "{\"code\":0,\"data\":{\"location\":null},\"msg\":\"ok\"}\n");

  // A missing or unreadable offset looks at the first byte ("package").
  for (const std::string tail : {"", "&offset=", "&offset=abc"}) {
    SCOPED_TRACE(tail);
    Reply r = lookup("definition", "path=" + Q(root_) + "&file=" + Q(main_) + tail);
    ASSERT_EQ(r.code(), 0) << r.body;
    // A keyword has no definition, hence the null. Code 0 also shows that these offsets are
    // accepted, while -1 is refused in the next test.
    EXPECT_TRUE(r.data()["location"].is_null());
  }
}

TEST_F(CodeAPI, RefusesALookupWithoutFolderFileOrOffset) {
  const std::string p = "path=" + Q(root_);
  const std::string f = "&file=" + Q(main_);
  // In order: no folder, no file, an empty file, both folder names empty, a negative offset, and
  // no query. substr(1) drops the leading "&" of f.
  const std::string queries[] = {
      f.substr(1) + "&offset=3",       p + "&offset=3",      p + "&file=&offset=3",
      "path=&root=" + f + "&offset=3", p + f + "&offset=-1", "",
  };
  for (const char* route : {"definition", "references"}) {
    for (const auto& q : queries) {
      SCOPED_TRACE(std::string(route) + "?" + q);
      Reply r = lookup(route, q);
      // The HTTP status stays 200; the error is carried by the code in the body.
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.code(), 400);
      EXPECT_EQ(r.msg(), kMissingLookup);
    }
  }
}

TEST_F(CodeAPI, AFileOutsideTheTargetIs403) {
  // The first two name the same file, since "../other/x.go" is taken from root_. The offset sent
  // is 0, which is accepted, so the refusal comes from the file alone.
  const std::string files[] = {
      Q(outside_),           // another folder
      Q("../other/x.go"),    // relative, climbing out
      Q(root_ + "/go.mod"),  // inside, but not Go source
      Q(root_),              // the root itself
  };
  for (const char* route : {"definition", "references"}) {
    for (const auto& file : files) {
      SCOPED_TRACE(std::string(route) + " " + file);
      Reply r = lookup(route, "path=" + Q(root_) + "&file=" + file + "&offset=0");
      EXPECT_EQ(r.code(), 403);
      EXPECT_EQ(r.msg(), kBadRel);
      EXPECT_FALSE(r.env.contains("data"));
    }
  }
}

TEST_F(CodeAPI, TargetErrorsGoThroughTheCodeTable) {
  api_.files().mkdir("empty");
  api_.files().write("notes/readme.md", "# notes\n");
  struct Case {
    std::string folder;
    int64_t code;
    std::string msg;
  };
  // A folder of three spaces does not count as missing: it gets past the "缺少 path" check and
  // receives a message of its own.
  const Case cases[] = {
      {api_.files().path("missing"), 404, "评审对象不存在"},
      {api_.files().path("missing.go"), 404, "评审对象不存在"},
      {api_.files().path("empty"), 400, "目录下没有可评审的 Go 文件"},
      {api_.files().path("notes/readme.md"), 400, "只支持 Markdown 文件或评审目录"},
      {"   ", 400, "评审对象路径不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string q = "path=" + Q(c.folder);
    // main_ lies outside these folders, yet the lookups answer with the target's error and not
    // with 403: the target is resolved before the file is checked.
    const Reply replies[] = {
        api_.Get("/api/code/target?" + q),
        api_.Post("/api/code/index", {{"path", c.folder}}),
        api_.Post("/api/code/reindex", {{"root", c.folder}}),
        lookup("definition", q + "&file=" + Q(main_) + "&offset=1"),
        lookup("references", q + "&file=main.go&offset=1"),
    };
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.code(), c.code) << r.body;
      EXPECT_EQ(r.msg(), c.msg);
      EXPECT_FALSE(r.env.contains("data"));
    }
  }
}

TEST_F(CodeAPI, ResolvesTheGoTarget) {
  for (const std::string& folder : {root_, main_, mathx_}) {
    SCOPED_TRACE(folder);
    Reply r = api_.Get("/api/code/target?path=" + Q(folder));
    ASSERT_EQ(r.code(), 0) << r.body;
    const auto& t = r.data();
    EXPECT_EQ(t["kind"], "go");
    EXPECT_EQ(t["root"], root_);
    EXPECT_EQ(t["id"], root_);
    EXPECT_EQ(t["name"], "calc");
    EXPECT_EQ(t["go_mod"], root_ + "/go.mod");
    ASSERT_EQ(t["files"].size(), 2u);
    EXPECT_EQ(t["files"][0]["rel"], "main.go");
    EXPECT_EQ(t["files"][1]["rel"], "mathx/mathx.go");
  }
  // Without go.mod in reach the folder is its own root, and "go_mod" is left out.
  Reply other = api_.Get("/api/code/target?root=" + Q(api_.files().path("other")));
  ASSERT_EQ(other.code(), 0) << other.body;
  EXPECT_FALSE(other.data().contains("go_mod"));

  Reply none = api_.Get("/api/code/target");
  EXPECT_EQ(none.code(), 400);
  EXPECT_EQ(none.msg(), "缺少 path");
}

TEST_F(CodeAPI, IndexAnswersTheTargetAndTheSummary) {
  const Reply replies[] = {
      api_.Post("/api/code/index", {{"path", root_}}),
      api_.Post("/api/code/index", {{"root", main_}}),
      api_.Post("/api/code/index?path=" + Q(root_), base::Json::object()),
  };
  for (const auto& r : replies) {
    ASSERT_EQ(r.code(), 0) << r.body;
    EXPECT_NE(r.body.find("{\"code\":0,\"data\":{\"summary\":{\"root\":"), std::string::npos)
        << r.body;
    const auto& s = r.data()["summary"];
    EXPECT_EQ(s["root"], root_);
    EXPECT_EQ(s["name"], "calc");
    EXPECT_EQ(s["kind"], "go");
    EXPECT_EQ(s["go_mod"], root_ + "/go.mod");
    ASSERT_EQ(s["files"].size(), 2u);
    EXPECT_EQ(s["files"][0]["package"], "main");
    EXPECT_EQ(s["files"][1]["package"], "mathx");
    EXPECT_EQ(s["files"][1]["lines"], 7);  // a final line feed ends an empty last line
    EXPECT_EQ(s["package_count"], 2);
    EXPECT_GT(s["symbol_count"].get<int64_t>(), 0);
    EXPECT_GT(s["reference_count"].get<int64_t>(), 0);
    EXPECT_FALSE(s.contains("warnings"));
    EXPECT_EQ(r.data()["target"]["root"], root_);
    EXPECT_EQ(r.data()["target"]["files"].size(), 2u);
  }

  // Broken JSON and null are answered like a body without a path; there is no separate parse error
  // for clients to handle.
  for (std::string body : {"", "{}", R"({"path":""})", "null", "{"}) {
    SCOPED_TRACE(body);
    for (const char* route : {"/api/code/index", "/api/code/reindex"}) {
      Reply r = api_.PostRaw(route, body);
      EXPECT_EQ(r.code(), 400);
      EXPECT_EQ(r.msg(), "缺少 path");
    }
  }
}

TEST_F(CodeAPI, ReindexRebuildsEvenWhenNothingChanged) {
  // An indexer on a clock of the test's own, so that a rebuild shows.
  auto clock = qo::testing::ManualClock::AtUnix(1700000000);
  // Takes the place of the server's own indexer. The clock is local to this body and is gone
  // before the fixture's server, which is why the last line has to drop the indexer.
  api_.services().code =
      codeindex::New(codeindex::Options{500, 33554432}, api_.services().env(), &clock);
  // EXPECT stands here because ASSERT needs a function returning void, and this lambda returns the
  // build time.
  auto builtAt = [&](const char* route) {
    Reply r = api_.Post(route, {{"path", root_}});
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data()["summary"]["built_at"].get<int64_t>();
  };

  EXPECT_EQ(builtAt("/api/code/index"), 1700000000);
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(builtAt("/api/code/index"), 1700000000);  // unchanged files: the cached index
  EXPECT_EQ(builtAt("/api/code/reindex"), 1700000030);
  clock.Advance(std::chrono::seconds(30));
  // The clock now reads 1700000060, but the index that reindex built is the cached one, so its
  // time comes back.
  EXPECT_EQ(builtAt("/api/code/index"), 1700000030);

  // A changed file is seen without a reindex, and lookups use the new text.
  api_.files().write("calc/mathx/mathx.go", std::string("\n\n") + std::string(kMathx));
  EXPECT_EQ(builtAt("/api/code/index"), 1700000060);
  Reply def = lookup("definition", "path=" + Q(root_) + "&file=main.go&offset=" + at("mathx.|Add"));
  ASSERT_EQ(def.code(), 0) << def.body;
  EXPECT_EQ(def.data()["location"]["line"], 6);
  api_.services().code.reset();  // it refers to the clock above
}

}  // namespace
}  // namespace qo::controller
