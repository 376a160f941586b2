#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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
  const std::vector<std::string> pieces = {" ",    "\u3000", "\u00a0",     "\u2029",
                                           "a",    "\xff",   "\x80",       "\xe3\x80",
                                           "\xc2", "全",     "\U0001F600", "\n"};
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
  EXPECT_EQ(RuneCount("a\xff"
                      "b"),
            3u);  // an invalid byte counts as one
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

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Character by character, as RuneWidth defines a well-formed text.
bool validByRunes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const size_t w = RuneWidth(p, end);
    if (w == 0) return false;
    p += w;
  }
  return true;
}

// Long texts are checked a block of 32 bytes at a time: every broken and every
// edge-of-range sequence, at every offset across three blocks and cut short
// at every length, must be judged as the character-by-character reading does.
TEST(Text, ValidUTF8AgreesWithTheRuneReadingAtEveryOffset) {
  const std::vector<std::string> pieces = {"\x80",
                                           "\xbf",
                                           "\xc0\x80",
                                           "\xc1\xbf",
                                           "\xc2\x80",
                                           "\xdf\xbf",
                                           "\xe0\x80\x80",
                                           "\xe0\x9f\xbf",
                                           "\xe0\xa0\x80",
                                           "\xed\x9f\xbf",
                                           "\xed\xa0\x80",
                                           "\xef\xbf\xbf",
                                           "\xf0\x8f\xbf\xbf",
                                           "\xf0\x90\x80\x80",
                                           "\xf4\x8f\xbf\xbf",
                                           "\xf4\x90\x80\x80",
                                           "\xf5\x80\x80\x80",
                                           "\xff",
                                           "\xe4\xb8",
                                           "\xf0\x9f\x98",
                                           "\xe4\xb8\xad\x80",
                                           "\xc3\xa9\xa9",
                                           "\xe2\x80\xa8",
                                           "中",
                                           "😀"};
  const std::string filler = "评审 text 中文, ASCII 与汉字混排；";
  int vectorChecked = 0;
  for (const std::string& piece : pieces) {
    for (size_t at = 0; at <= 100; ++at) {
      std::string s;
      while (s.size() < at) s += filler;
      s.resize(at);  // may cut a character of the filler: the reference sees it too
      s += piece;
      while (s.size() < 110) s += filler;
      for (size_t cut : {s.size(), at + piece.size(), at + 1, size_t{64}, size_t{96}}) {
        const std::string_view t = std::string_view(s).substr(0, std::min(cut, s.size()));
        ASSERT_EQ(ValidUTF8(t), validByRunes(t))
            << "piece " << hex(piece) << " at " << at << " cut " << t.size();
        vectorChecked += t.size() >= 64;
      }
    }
  }
  EXPECT_GT(vectorChecked, 1000) << "long texts took the block path";
}

// Random damage to long mixed texts, with a fixed seed: one changed byte
// anywhere is judged as the rune reading judges it.
TEST(Text, ValidUTF8AgreesWithTheRuneReadingOnDamagedTexts) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> chars = {"a", " ", "\n",     "中", "文",
                                          "é", "😀", "\u2028", "ß",  "\x7f"};
  int broken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const size_t want = 40 + rng() % 300;
    while (s.size() < want) s += chars[rng() % chars.size()];
    const size_t hits = rng() % 3;
    for (size_t k = 0; k < hits; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    const bool want_valid = validByRunes(s);
    broken += !want_valid;
    ASSERT_EQ(ValidUTF8(s), want_valid) << "round " << round;
  }
  EXPECT_GT(broken, 500);
}

TEST(Text, SplitAndJoin) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, "；"), "a；b");
}

}  // namespace
}  // namespace qo::base
