/*
 * Checks path cleaning, relative paths and path splitting against fixed expected strings; no files
 * are created for the inputs. Cleaning runs as a parameterized suite with one test per table row,
 * while relative paths loop over a local table and the splitting helpers are checked call by call.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace qo::base {
namespace {

struct CleanCase {
  const char* in;
  const char* want;
};

class CleanPathTest : public ::testing::TestWithParam<CleanCase> {};

// A ".." cancels the name before it. "abc/def/../../.." uses two on "def" and "abc" and keeps the
// third, giving "..", while the rooted "/abc/def/../../.." stops at "/".
TEST_P(CleanPathTest, MatchesGoClean) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().want); }

// Cases from Go's filepath.Clean behaviour.
INSTANTIATE_TEST_SUITE_P(
    Go, CleanPathTest,
    ::testing::Values(CleanCase{"", "."}, CleanCase{"abc", "abc"}, CleanCase{"abc/def", "abc/def"},
                      CleanCase{".", "."}, CleanCase{"..", ".."}, CleanCase{"../..", "../.."},
                      CleanCase{"/", "/"}, CleanCase{"abc/", "abc"}, CleanCase{"//abc", "/abc"},
                      CleanCase{"abc//def//ghi", "abc/def/ghi"}, CleanCase{"abc/./def", "abc/def"},
                      CleanCase{"/./abc/def", "/abc/def"}, CleanCase{"abc/def/..", "abc"},
                      CleanCase{"abc/def/../..", "."}, CleanCase{"/abc/def/../..", "/"},
                      CleanCase{"abc/def/../../..", ".."}, CleanCase{"/abc/def/../../..", "/"},
                      CleanCase{"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
                      CleanCase{"/../abc", "/abc"}, CleanCase{"abc/../../././../def", "../../def"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Path, RelMatchesGoRel) {
  struct Case {
    const char *base, *targ, *want;
  } cases[] = {
      {"a/b", "a/b", "."},        {"a/b/.", "a/b", "."},       {"a/b", "a/b/c", "c"},
      {"a/b", "a", ".."},         {"a/b/c", "a/c/d", "../../c/d"}, {"/a/b", "/a/c", "../c"},
      {"/", "/a/b", "a/b"},       {".", "a/b", "a/b"},          {"../a", "../a/b", "b"},
  };
  for (const auto& c : cases) {
    auto r = RelPath(c.base, c.targ);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(r) << c.base << " " << c.targ;
    EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
  }
  // A rooted base and an unrooted target have no common starting point.
  EXPECT_FALSE(RelPath("/a", "b"));
  // Getting from ".." back down would need the current folder's name, which the text does not
  // give.
  EXPECT_FALSE(RelPath("..", "a"));
}

TEST(Path, PartsOfAPath) {
  EXPECT_EQ(BaseName("/a/b.md"), "b.md");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(DirName("/a/b.md"), "/a");
  EXPECT_EQ(DirName("b.md"), ".");
  EXPECT_EQ(DirName("/b.md"), "/");
  EXPECT_EQ(Ext("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("/a.d/b"), "");
  // The empty element adds no separator, and "b/../c" collapses to "c" after joining.
  EXPECT_EQ(JoinPath({"/a", "", "b/../c"}), "/a/c");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  // The prefix depends on the working directory, so only rootedness and the last name are checked.
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_TRUE(IsAbs(*abs));
  EXPECT_EQ(BaseName(*abs), "y");
}

}  // namespace
}  // namespace qo::base
