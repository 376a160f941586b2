// The index of a Go target: lookups, selectors across the target's packages,
// scopes, syntax errors, the summary and the build limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "base/json.h"
#include "codeindex/helpers.h"
#include "codeindex/internal.h"
#include "testing/clock.h"
#include "testing/fault_env.h"

namespace qo::codeindex {
namespace {

using testing::At;
using testing::CopyFixture;
using testing::FixturePath;
using testing::Slurp;
using testing::TempDir;

std::shared_ptr<const Index> BuildAt(const std::string& root, Options opts = DefaultOptions()) {
  auto t = reviewtarget::ResolveGo(root, base::DefaultEnv());
  EXPECT_TRUE(t.has_value()) << root;
  if (!t) return nullptr;
  return build(*t, opts, base::SystemClock(), base::DefaultEnv());
}

// The id of the object declared at the marked place.
std::string IdAt(const std::string& root, const std::string& rel, std::string_view needle,
                 int nth = 1) {
  int64_t off = At(Slurp(root + "/" + rel), needle, nth);
  EXPECT_GE(off, 0) << needle;
  return rel + ":" + std::to_string(off);
}

class ShopIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = FixturePath("shop");
    idx_ = BuildAt(root_);
    ASSERT_NE(idx_, nullptr);
    main_ = Slurp(root_ + "/cmd/app/main.go");
    util_ = Slurp(root_ + "/internal/util/util.go");
  }
  std::string DefAt(const std::string& rel, std::string_view needle, int nth = 1) {
    std::string text = Slurp(root_ + "/" + rel);
    auto s = idx_->Definition(rel, At(text, needle, nth));
    return s ? s->ID : std::string();
  }
  std::string root_;
  std::shared_ptr<const Index> idx_;
  std::string main_, util_;
};

TEST_F(ShopIndex, FindsTheDefinitionFromAnyByteOfAUse) {
  const std::string parse = IdAt(root_, "internal/util/util.go", "func |Parse");
  int64_t use = At(main_, "util.|Parse");
  for (int64_t off : {use, use + 1, use + 4}) {
    auto s = idx_->Definition("cmd/app/main.go", off);
    ASSERT_TRUE(s.has_value()) << off;
    EXPECT_EQ(s->ID, parse);
  }
  // One past the identifier is outside it.
  EXPECT_FALSE(idx_->Definition("cmd/app/main.go", use + 5).has_value());
}

TEST_F(ShopIndex, LooksUpAtTheEndOfTheFileAndNowhereBeyond) {
  const std::string rel = "cmd/app/main.go";
  int64_t size = static_cast<int64_t>(main_.size());
  EXPECT_FALSE(idx_->Definition(rel, size).has_value());  // allowed, but no identifier there
  EXPECT_FALSE(idx_->Definition(rel, size + 1).has_value());
  EXPECT_FALSE(idx_->Definition(rel, -1).has_value());
  EXPECT_FALSE(idx_->Definition("cmd/app/none.go", 0).has_value());

  // A file whose last identifier ends the file: its last byte finds it, the
  // offset equal to the size (one past it) finds nothing.
  TempDir dir;
  dir.write("m/a.go", "package a\n\nvar Last = 1\n\nvar _ = Last");
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  auto s = idx->Definition("a.go", 36);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, "a.go:15");
  EXPECT_FALSE(idx->Definition("a.go", 37).has_value());
}

TEST_F(ShopIndex, ReportsADefinitionInAnotherFileOfThePackage) {
  // util.go calls clean, declared in clean.go.
  auto s = idx_->Definition("internal/util/util.go", At(util_, "Name: |clean(s)"));
  ASSERT_TRUE(s.has_value());
  std::string clean = Slurp(root_ + "/internal/util/clean.go");
  int64_t off = At(clean, "func |clean");
  EXPECT_EQ(s->ID, "internal/util/clean.go:" + std::to_string(off));
  EXPECT_EQ(s->Rel, "internal/util/clean.go");
  EXPECT_EQ(s->File, root_ + "/internal/util/clean.go");
  EXPECT_EQ(s->Line, 5);
  EXPECT_EQ(s->Column, 6);
  EXPECT_EQ(s->EndLine, 5);
  EXPECT_EQ(s->EndColumn, 11);
  EXPECT_EQ(s->Name, "clean");
  EXPECT_EQ(s->Kind, "func");
  EXPECT_EQ(s->Package, "util");
  // The id is the one the object is stored under: asking at the definition
  // itself gives the same symbol.
  auto again = idx_->Definition("internal/util/clean.go", off);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, s->ID);
}

TEST_F(ShopIndex, ResolvesSelectorsOnTheTargetsOwnPackages) {
  const std::string parse = IdAt(root_, "internal/util/util.go", "func |Parse");
  // By the module path, a trailing comment on the module line notwithstanding.
  EXPECT_EQ(DefAt("cmd/app/main.go", "util.|Parse"), parse);
  // From outside the module, by the last element of the path: the external
  // test package beside util does not count as a second util.
  EXPECT_EQ(DefAt("cmd/app/main.go", "ext.|Parse"), parse);
  // The external test package itself imports util by its import path.
  EXPECT_EQ(DefAt("internal/util/util_ext_test.go", "util.|Parse"), parse);
  // An import that names no package of the target gives nothing.
  EXPECT_EQ(DefAt("cmd/app/main.go", "zzz.|Parse"), "");

  auto refs = idx_->References("internal/util/util.go", At(util_, "func |Parse"));
  ASSERT_TRUE(refs.has_value());
  ASSERT_EQ(refs->References.size(), 3u);
  // Sorted by file, then line, then column; selector uses carry no object.
  EXPECT_EQ(refs->References[0].Rel, "cmd/app/main.go");
  EXPECT_EQ(refs->References[0].Line, 10);
  EXPECT_EQ(refs->References[1].Line, 11);
  EXPECT_EQ(refs->References[2].Rel, "internal/util/util_ext_test.go");
  const Location& l = refs->References[0];
  EXPECT_EQ(l.Name, "");
  EXPECT_EQ(l.Kind, "");
  EXPECT_EQ(l.EndColumn, l.Column);
  EXPECT_EQ(l.Package, "main");
}

TEST_F(ShopIndex, FollowsScopesAndShadowing) {
  const std::string rel = "cmd/app/main.go";
  // a, err := ... then other, err := ...: the second err is a use of the first.
  EXPECT_EQ(DefAt(rel, "other, |err"), IdAt(root_, rel, "cfg, |err"));
  // x := x + 1 in an inner block: the right side is the outer x.
  EXPECT_EQ(DefAt(rel, "x := |x + 1"), IdAt(root_, rel, "|x := 1"));
  EXPECT_EQ(DefAt(rel, "_ = |x"), IdAt(root_, rel, "|x := x + 1"));
  // util := util.Default: the right side still names the package.
  EXPECT_EQ(DefAt(rel, "util.|Default"), IdAt(root_, "internal/util/util.go", "var |Default"));
  EXPECT_EQ(DefAt(rel, "err, |util"), IdAt(root_, rel, "|util := util.Default"));
  // A definition answers for itself.
  EXPECT_EQ(DefAt(rel, "|cfg, err"), IdAt(root_, rel, "|cfg, err"));
}

TEST_F(ShopIndex, SummarisesTheTarget) {
  Summary s = idx_->Summary();
  EXPECT_EQ(s.Root, root_);
  EXPECT_EQ(s.Name, "shop");
  EXPECT_EQ(s.Kind, "go");
  EXPECT_EQ(s.GoMod, root_ + "/go.mod");
  ASSERT_EQ(s.Files.size(), 4u);
  EXPECT_EQ(s.Files[0].Rel, "cmd/app/main.go");
  EXPECT_EQ(s.Files[0].Package, "main");
  EXPECT_EQ(s.Files[3].Rel, "internal/util/util_ext_test.go");
  EXPECT_EQ(s.Files[3].Package, "util_test");
  EXPECT_EQ(s.PackageCount, 3);  // main, util, util_test
  EXPECT_TRUE(s.Warnings.empty());
  // Every object answers at its own definition, and its uses add up to the count.
  const auto& d = idx_->data();
  EXPECT_EQ(s.SymbolCount, static_cast<int64_t>(d.objects.size()));
  int64_t refs = 0;
  for (const auto& o : d.objects) {
    auto r = idx_->References(d.relOf(o.file), o.offset);
    ASSERT_TRUE(r.has_value());
    refs += static_cast<int64_t>(r->References.size());
  }
  EXPECT_EQ(s.ReferenceCount, refs);
  EXPECT_GT(s.BuiltAt, 0);
}

TEST(IndexBuild, CountsLinesAndPackagesAndWritesNullForNoReferences) {
  TempDir dir;
  dir.write("m/a/x.go", "package util\nvar Unused = 1\n");
  dir.write("m/b/y.go", "package util\n");
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  Summary s = idx->Summary();
  ASSERT_EQ(s.Files.size(), 2u);
  EXPECT_EQ(s.Files[0].Lines, 3);  // two lines ending with LF count an empty third
  EXPECT_EQ(s.Files[1].Lines, 2);
  EXPECT_EQ(s.PackageCount, 1);  // two folders, one package name

  auto refs = idx->References("a/x.go", 17);
  ASSERT_TRUE(refs.has_value());
  base::Json j = *refs;
  EXPECT_TRUE(j["references"].is_null());
  EXPECT_EQ(j["definition"]["id"], "a/x.go:17");
  EXPECT_EQ(j["definition"]["kind"], "var");
  base::Json sj = s;
  EXPECT_FALSE(sj.contains("warnings"));
  EXPECT_FALSE(sj.contains("go_mod"));
  EXPECT_EQ(sj["files"][0]["lines"], 3);
}

TEST(IndexBuild, ResolvesByTheLastElementWithoutAModule) {
  std::string root = FixturePath("flat");
  auto idx = BuildAt(root);
  ASSERT_NE(idx, nullptr);
  std::string app = Slurp(root + "/app/main.go");
  // No go.mod: internal/util has the import path internal/util/util, and the
  // import "anything/at/all/util" finds it as the only group ending in util.
  auto s = idx->Definition("app/main.go", At(app, "util.|Parse"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, IdAt(root, "internal/util/util.go", "func |Parse"));

  // A second group ending in util makes the last element ambiguous.
  TempDir dir;
  std::string copy = CopyFixture("flat", dir);
  dir.write("flat/other/util/u.go", "package util\n\nfunc Parse() {}\n");
  auto two = BuildAt(copy);
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(two->Definition("app/main.go", At(app, "util.|Parse")).has_value());
}

TEST(IndexBuild, KeepsTheFoldersPackageWhenATestTwinComesLater) {
  // The twin sorts after the package's own files and shares its folder.
  TempDir dir;
  dir.write("m/go.mod", "module example.com/m\n");
  dir.write("m/util/a.go", "package util\n\nfunc Parse() {}\n");
  dir.write("m/util/z_test.go",
            "package util_test\n\nimport \"example.com/m/util\"\n\nfunc f() { util.Parse() }\n");
  dir.write("m/main.go",
            "package main\n\nimport \"example.com/m/util\"\n\nfunc main() { util.Parse() }\n");
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  std::string mainsrc = Slurp(dir.path() + "/m/main.go");
  auto s = idx->Definition("main.go", At(mainsrc, "util.|Parse"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, "util/a.go:19");
}

TEST(IndexBuild, KeysFilesByTheirExactPath) {
  TempDir dir;
  dir.write("m/A.go", "package m\n\nvar Upper = 1\n");
  dir.write("m/a.go", "package m\n\nvar lower = Upper\n");
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->Summary().Files.size(), 2u);
  auto s = idx->Definition("a.go", 23);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ID, "A.go:15");
  EXPECT_EQ(s->File, dir.path() + "/m/A.go");
  EXPECT_EQ(idx->data().byAbs.size(), 2u);
}

TEST(IndexBuild, IndexesWhatASyntaxErrorLeaves) {
  TempDir dir;
  dir.write("m/good.go", "package m\n\nfunc Good() int { return 1 }\n");
  dir.write("m/bad.go", "package m\n\nfunc Bad() int { return Good( }\n\nvar After = Good()\n");
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  Summary s = idx->Summary();
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_EQ(s.Warnings[0], "语法错误: bad.go");
  std::string bad = Slurp(dir.path() + "/m/bad.go");
  auto after = idx->Definition("bad.go", At(bad, "= |Good()"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ID, "good.go:16");
  EXPECT_TRUE(idx->Definition("bad.go", At(bad, "func |Bad")).has_value());
}

TEST(IndexBuild, DropsAFileWithoutAPackageClause) {
  TempDir dir;
  dir.write("m/a.go", "package m\n\nvar A = 1\n");
  dir.write("m/b.go", "var B = A\n");
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  Summary s = idx->Summary();
  ASSERT_EQ(s.Warnings.size(), 1u);
  EXPECT_EQ(s.Warnings[0], "语法错误: b.go");
  ASSERT_EQ(s.Files.size(), 2u);
  EXPECT_EQ(s.Files[1].Package, "");
  EXPECT_EQ(s.PackageCount, 1);
  EXPECT_FALSE(idx->Definition("b.go", 8).has_value());
}

TEST(IndexBuild, DropsPositionsThatLineDirectivesMoveAway) {
  TempDir dir;
  dir.write("m/b.go", "package m\n\nfunc B() {}\n");
  std::string src =
      "package m\n"
      "\n"
      "func Here() {}\n"
      "//line parser.y:10\n"
      "func FromGrammar() { Here() }\n"
      "//line a.go:5\n"
      "func Back() { FromGrammar() }\n"
      "var Inline = /*line b.go:1:1*/ Back\n"
      "// line a.go:1 is no directive, and neither is this: //line a.go:1\n"
      "var After = Back\n";
  dir.write("m/a.go", src);
  auto idx = BuildAt(dir.path() + "/m");
  ASSERT_NE(idx, nullptr);
  auto def = [&](std::string_view needle) {
    auto s = idx->Definition("a.go", At(src, needle));
    return s ? s->ID : std::string();
  };
  EXPECT_EQ(def("func |Here"), "a.go:16");
  // Moved to a file outside the index: neither the definition nor the use.
  EXPECT_EQ(def("func |FromGrammar"), "");
  EXPECT_EQ(def("{ |Here() }"), "");
  // Back in this file (a relative name is taken in the file's own folder).
  std::string back = "a.go:" + std::to_string(At(src, "func |Back"));
  EXPECT_EQ(def("func |Back"), back);
  EXPECT_EQ(def("{ |FromGrammar() }"), "");  // its object was dropped
  // Moved to another indexed file, whose offsets these are not.
  EXPECT_EQ(def("var |Inline"), "a.go:" + std::to_string(At(src, "var |Inline")));
  EXPECT_EQ(def("*/ |Back"), "");
  // Comments that only look like directives change nothing: still moved.
  EXPECT_EQ(def("var |After"), "");
}

TEST(IndexBuild, StopsAtTheLimitsWithWarningsInOrder) {
  TempDir dir;
  dir.write("m/a.go", "package m\n");
  dir.write("m/b.go", "package m\n\nvar B = 1\n");
  dir.write("m/c.go", "package m\n");
  auto t = reviewtarget::ResolveGo(dir.path() + "/m", base::DefaultEnv());
  ASSERT_TRUE(t.has_value());

  auto by_files = build(*t, Options{2, 1 << 20}, base::SystemClock(), base::DefaultEnv());
  EXPECT_EQ(by_files->Summary().Files.size(), 2u);
  EXPECT_EQ(by_files->Summary().Warnings, std::vector<std::string>{"文件数超过索引上限，已截断"});

  // a.go (10 bytes) fits in 15 bytes, b.go (21 bytes) would not.
  auto by_bytes = build(*t, Options{500, 15}, base::SystemClock(), base::DefaultEnv());
  EXPECT_EQ(by_bytes->Summary().Files.size(), 1u);
  EXPECT_EQ(by_bytes->Summary().Warnings, std::vector<std::string>{"代码总量超过索引上限，已截断"});

  // A file that vanished after the scan is a warning and the loop goes on.
  t->Files[0].Path += ".gone";
  auto unreadable = build(*t, Options{2, 1 << 20}, base::SystemClock(), base::DefaultEnv());
  EXPECT_EQ(unreadable->Summary().Warnings, std::vector<std::string>{"读取失败: a.go"});
  EXPECT_EQ(unreadable->Summary().Files.size(), 2u);

  // The build reads through the file system it is given: a read that fails
  // there is the same warning.
  auto whole = reviewtarget::ResolveGo(dir.path() + "/m", base::DefaultEnv());
  ASSERT_TRUE(whole.has_value());
  qo::testing::FaultEnv env;
  env.Fail({.op = qo::testing::FsOp::kRead, .err = EIO, .pathHas = "b.go"});
  auto failing = build(*whole, DefaultOptions(), base::SystemClock(), env);
  EXPECT_EQ(failing->Summary().Warnings, std::vector<std::string>{"读取失败: b.go"});
  EXPECT_EQ(failing->Summary().Files.size(), 2u);
  EXPECT_GT(env.Count(qo::testing::FsOp::kRead, "b.go"), 0u);
}

TEST(IndexBuild, RecordsBuiltAtFromTheClock) {
  TempDir dir;
  dir.write("m/a.go", "package m\n");
  auto t = reviewtarget::ResolveGo(dir.path() + "/m", base::DefaultEnv());
  ASSERT_TRUE(t.has_value());
  auto clock = qo::testing::ManualClock::AtUnix(1700000000);
  EXPECT_EQ(build(*t, DefaultOptions(), clock, base::DefaultEnv())->Summary().BuiltAt, 1700000000);
}

// A clock whose monotonic reading moves on 1.5 s each time it is read.
class TickingClock : public qo::testing::ManualClock {
 public:
  TickingClock() : ManualClock(time_point(std::chrono::seconds(1700000000))) {}
  mono_point Monotonic() const override {
    return mono_point(std::chrono::milliseconds(1500) * ++reads_);
  }

 private:
  mutable std::atomic<int64_t> reads_ = 0;
};

TEST(IndexBuild, MeasuresItsDurationOnTheClock) {
  TempDir dir;
  dir.write("m/a.go", "package m\n");
  auto t = reviewtarget::ResolveGo(dir.path() + "/m", base::DefaultEnv());
  ASSERT_TRUE(t.has_value());
  TickingClock clock;
  const int64_t ms = build(*t, DefaultOptions(), clock, base::DefaultEnv())->Summary().DurationMs;
  EXPECT_GE(ms, 1500);
  EXPECT_EQ(ms % 1500, 0) << ms;
}

}  // namespace
}  // namespace qo::codeindex
