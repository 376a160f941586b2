/*
 * Checks the rules for relative member paths. Two parameterised suites feed RelCase rows to
 * expectRule, which calls the validator it is handed and compares both the verdict and the error.
 * The plain tests after them check Rel, which turns a root and a file path into a relative path,
 * and FindRel, which looks up a member of a resolved folder. Only the FindRel test builds files on
 * disk.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "reviewtarget/reviewtarget.h"
#include "testing/temp_dir.h"

namespace qo::reviewtarget {
namespace {

using qo::testing::TempDir;

// The name becomes part of the gtest test name through caseName, so it must be unique within its
// suite and hold only letters, digits and underscores.
struct RelCase {
  const char* name;
  const char* rel;
  bool ok;
};

// gtest finds this by argument-dependent lookup, so it must stay in RelCase's namespace. Without
// it a failing row would be printed as raw bytes, which here are mostly pointers.
void PrintTo(const RelCase& c, std::ostream* os) { *os << '"' << c.rel << '"'; }

std::string caseName(const ::testing::TestParamInfo<RelCase>& info) { return info.param.name; }

// Pins the message as well as the error's identity, so rewording ErrBadRel fails the refusing rows
// of both suites.
void expectRule(Result<void> (*validate)(std::string_view), const RelCase& c) {
  auto r = validate(c.rel);
  EXPECT_EQ(r.has_value(), c.ok) << '"' << c.rel << '"';
  if (!r) {
    EXPECT_TRUE(base::Is(r.error(), ErrBadRel)) << c.rel;
    EXPECT_EQ(r.error().message(), "文件必须位于评审对象内且类型合法");
  }
}

class ValidateSetRelTest : public ::testing::TestWithParam<RelCase> {};

TEST_P(ValidateSetRelTest, FollowsTheRelativePathRules) { expectRule(ValidateSetRel, GetParam()); }

// Parent elements are refused before cleaning: "a/../b.md" would clean to "b.md" and still fails.
// The extension is judged after cleaning and without regard to case, so "a//b/./c.MD" and "a.md/"
// pass while "docs/" fails. Backslashes count as separators and drive prefixes are refused on this
// platform too.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateSetRelTest,
    ::testing::Values(
        RelCase{"Nested", "docs/a.md", true}, RelCase{"BackSlash", "docs\\a.md", true},
        RelCase{"DotElement", "./a.md", true}, RelCase{"SurroundingBlanks", "  a.md\t", true},
        RelCase{"UncleanUpperCaseExt", "a//b/./c.MD", true},
        RelCase{"MarkdownExt", "deep/x.markdown", true}, RelCase{"MdxExt", "a.mdx", true},
        RelCase{"TrailingSlashCleansAway", "a.md/", true}, RelCase{"LeadingSlash", "/a.md", false},
        RelCase{"LeadingBackSlash", "\\a.md", false},
        RelCase{"ShareName", "\\\\server\\share\\a.md", false},
        RelCase{"DriveWithSlash", "C:/a.md", false},
        RelCase{"DriveWithBackSlash", "c:\\docs\\a.md", false},
        RelCase{"DriveRelative", "C:a.md", false}, RelCase{"ParentFirst", "../a.md", false},
        RelCase{"ParentInsideThatCleansAway", "a/../b.md", false},
        RelCase{"ParentInsideBackSlashed", "a\\..\\b.md", false},
        RelCase{"ParentLast", "docs/..", false}, RelCase{"ParentAlone", "..", false},
        RelCase{"DotAlone", ".", false}, RelCase{"DotSlash", "./", false},
        RelCase{"Empty", "", false}, RelCase{"Blanks", "   ", false},
        RelCase{"TextFile", "a.txt", false}, RelCase{"Folder", "docs/", false},
        RelCase{"GoFile", "a.go", false}),
    caseName);

class ValidateGoRelTest : public ::testing::TestWithParam<RelCase> {};

TEST_P(ValidateGoRelTest, FollowsTheRelativePathRules) { expectRule(ValidateGoRel, GetParam()); }

// Shares the path rules with the Markdown suite and differs in the extension. Just the last one
// counts, so "x.go.txt" is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateGoRelTest,
    ::testing::Values(RelCase{"Plain", "main.go", true},
                      RelCase{"BackSlashUpperExt", "cmd\\tool\\Main.GO", true},
                      RelCase{"DotElement", "./pkg/x.go", true}, RelCase{"Markdown", "a.md", false},
                      RelCase{"Parent", "../x.go", false}, RelCase{"Absolute", "/x.go", false},
                      RelCase{"GoInTheMiddle", "x.go.txt", false},
                      RelCase{"DriveRelative", "D:x.go", false}, RelCase{"Empty", "", false}),
    caseName);

TEST(Rel, GivesTheSlashSeparatedPathOfAGoFileBelowRoot) {
  struct Case {
    const char* root;
    const char* file;
    const char* want;  // nullptr: refused with err
    const ErrorDef* err;
  };
  // Being below root is decided by whole elements after cleaning: "/src/modx/a.go" shares the text
  // "/src/mod" but is outside, and "/src/mod/sub/../../a.go" cleans to "/src/a.go".
  const Case cases[] = {
      {"/src/mod", "/src/mod/sub/x.go", "sub/x.go", nullptr},
      {" /src/mod/ ", "/src/mod//sub/./y.GO", "sub/y.GO", nullptr},
      {"/src/mod", "/src/mod/a.go", "a.go", nullptr},
      {"/src/mod", "/src/mod", nullptr, &ErrBadRel},
      {"/src/mod", "/src/mod/", nullptr, &ErrBadRel},
      {"/src/mod", "/src/other/a.go", nullptr, &ErrBadRel},
      {"/src/mod", "/src/modx/a.go", nullptr, &ErrBadRel},
      {"/src/mod", "/src/mod/sub/../../a.go", nullptr, &ErrBadRel},
      {"/src/mod", "/src/mod/readme.md", nullptr, &ErrBadRel},
      {"  ", "/src/mod/a.go", nullptr, &ErrTargetEmpty},
      {"/src/mod", "", nullptr, &ErrTargetEmpty},
  };
  for (const auto& c : cases) {
    auto r = Rel(c.root, c.file);
    if (c.want != nullptr) {
      ASSERT_TRUE(r) << c.root << " " << c.file << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      // The streamed operands are evaluated only when the assertion fails, so *r is read only when
      // r holds a value.
      ASSERT_FALSE(r) << c.root << " " << c.file << " gave " << *r;
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << c.root << " " << c.file;
    }
  }
}

TEST(Find, MembersAreFoundByRel) {
  TempDir tree;
  tree.write("a.md", "a");
  tree.write("sub/b.md", "b");
  auto t = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();

  struct Case {
    std::string query;
    const char* want;  // nullptr: not found
  };
  // A query is trimmed and its backslashes become slashes, then it must equal a member's Rel
  // exactly. A path that ValidateSetRel accepts, such as "./a.md", can therefore still find
  // nothing here.
  const Case byRel[] = {
      {"sub/b.md", "sub/b.md"}, {" \tsub\\b.md \n", "sub/b.md"},
      {"a.md", "a.md"},         {"SUB\\B.MD", nullptr},  // names are case-sensitive here
      {"./a.md", nullptr},                               // no cleaning
      {"sub//b.md", nullptr},   {"sub/./b.md", nullptr},
      {"/a.md", nullptr},       {"", nullptr},
  };
  for (const auto& c : byRel) {
    auto f = t->FindRel(c.query);
    if (c.want == nullptr) {
      EXPECT_FALSE(f) << c.query;
    } else {
      ASSERT_TRUE(f) << c.query;
      EXPECT_EQ(f->Rel, c.want);
      EXPECT_EQ(f->Path, tree.path(c.want));
    }
  }
}

}  // namespace
}  // namespace qo::reviewtarget
