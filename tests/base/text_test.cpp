#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The trim from both ends agrees with a decode of every rune from the front,
// around invalid bytes, cut sequences and stray continuation bytes too.
TEST(Text, TrimSpaceAgreesWithAForwardScan) {
  auto forward = [](std::string_view s) {
    size_t start = 0, end = 0;
    bool leading = true;
    for (size_t i = 0; i < s.size();) {
      size_t w;
      if (!IsSpace(DecodeRune(s, i, &w))) {
        if (leading) start = i;
        leading = false;
        end = i + w;
      }
      i += w;
    }
    return leading ? s.substr(0, 0) : s.substr(start, end - start);
  };
  const std::vector<std::string> pieces = {" ", "\u3000", "\u00a0", "\u2029", "a", "\xff",
                                           "\x80", "\xe3\x80", "\xc2", "全", "\U0001F600", "\n"};
  // Every string of up to three pieces.
  std::vector<std::string> texts = {""};
  for (int len = 0; len < 3; ++len) {
    const size_t n = texts.size();
    for (size_t i = 0; i < n; ++i) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
  }
  for (const std::string& t : texts) {
    const std::string_view got = TrimSpace(t);
    const std::string_view want = forward(t);
    ASSERT_EQ(got.data() - t.data(), want.data() - t.data()) << t;
    ASSERT_EQ(got.size(), want.size()) << t;
  }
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
