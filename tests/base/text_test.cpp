#include <gtest/gtest.h>

#include "base/base.h"

namespace qo::base {
namespace {

TEST(Text, TrimSpaceUsesGoWhiteSpaceSet) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000全角\u00a0"), "全角");
  EXPECT_EQ(TrimSpace("\u2003x\u2029"), "x");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero-width space is not white space in Go
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(IsBlank("\u3000 \t"));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(Text, RuneCountAndTruncationRespectCodePoints) {
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("审阅意见"), 4u);
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(TruncateRunes("审阅意见", 2), "审阅");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateRunes("a😀b", 2), "a😀");
}

TEST(Text, LowerCaseIsPerCodePoint) {
  EXPECT_EQ(ToLower("ÄBC Ωmega Ж"), "äbc ωmega ж");
  EXPECT_EQ(ToLower("中文ABC"), "中文abc");
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(Text, ValidUTF8RejectsBrokenSequences) {
  EXPECT_TRUE(ValidUTF8("好 ok"));
  EXPECT_FALSE(ValidUTF8("\xe5\xa5"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
}

TEST(Text, SplitAndJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, "；"), "a；b");
}

}  // namespace
}  // namespace qo::base
