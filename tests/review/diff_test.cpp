#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "review/blocks.h"

namespace qo::review {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The apply rule written out plainly, apart from the engine's helpers: a
// block's line range (L-1 line feeds in; its end at the line feed that ends
// line E, or the text's end), the first match of its quote in that range
// with CR LF read as LF, a deletion that starts a line and does not end
// with a line break taking the break after it, and of overlapping spans (sorted by start, then end)
// the one that starts first, or at an equal start ends first, landing.
struct Span {
  size_t from, to;
  std::string replace;
};

std::optional<Span> locate(const std::string& text, const ChangeInput& c) {
  if (c.Line < 1 || c.EndLine < c.Line) return std::nullopt;
  size_t start = 0;
  for (int64_t l = 1; l < c.Line; ++l) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) return std::nullopt;
    start = lf + 1;
  }
  size_t end = start;
  for (int64_t l = c.Line; l <= c.EndLine; ++l) {
    size_t lf = text.find('\n', end);
    if (lf == std::string::npos) {
      end = text.size();
      break;
    }
    end = l == c.EndLine ? lf : lf + 1;
  }
  if (c.Quote.empty()) {
    if (!text.empty()) return std::nullopt;
    return Span{0, 0, c.Replace};
  }
  // Walk the range byte by byte, skipping the CR of each CR LF, and match
  // the quote (its CR LF read as LF) against what is left.
  std::string quote;
  for (size_t i = 0; i < c.Quote.size(); ++i) {
    if (c.Quote[i] == '\r' && i + 1 < c.Quote.size() && c.Quote[i + 1] == '\n') continue;
    quote += c.Quote[i];
  }
  std::string plain;
  std::vector<size_t> at;  // offset in text of each byte of plain
  for (size_t i = start; i < end; ++i) {
    if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') continue;
    plain += text[i];
    at.push_back(i);
  }
  size_t m = plain.find(quote);
  if (m == std::string::npos) return std::nullopt;
  size_t from = m == 0 ? start : at[m - 1] + 1;
  size_t to = at[m + quote.size() - 1] + 1;
  // A range that already ends with a line break takes no second one.
  if (c.Replace.empty() && (from == 0 || text[from - 1] == '\n') && text[to - 1] != '\n') {
    if (to < text.size() && text[to] == '\n') {
      to += 1;
    } else if (to + 1 < text.size() && text[to] == '\r' && text[to + 1] == '\n') {
      to += 2;
    }
  }
  return Span{from, to, c.Replace};
}

// The text after landing blocks; dropped counts the blocks left out as
// overlapping a block that landed.
std::string land(std::string text, const std::vector<ChangeInput>& blocks, int* dropped = nullptr) {
  std::vector<Span> spans;
  for (const auto& b : blocks) {
    auto s = locate(text, b);
    EXPECT_TRUE(s) << b.Line << "-" << b.EndLine << " " << b.Quote;
    if (!s) return text;
    spans.push_back(*s);
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
    return x.from != y.from ? x.from < y.from : x.to < y.to;
  });
  std::vector<Span> kept;
  for (const auto& s : spans) {
    if (kept.empty() || s.from >= kept.back().to) {
      kept.push_back(s);
    } else if (dropped != nullptr) {
      ++*dropped;
    }
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    text.replace(it->from, it->to - it->from, it->replace);
  }
  return text;
}

void expectBlock(const ChangeInput& c, int64_t line, int64_t endLine, std::string_view quote,
                 std::string_view replace, std::string_view reason) {
  EXPECT_EQ(c.Line, line);
  EXPECT_EQ(c.EndLine, endLine);
  EXPECT_EQ(c.Quote, quote);
  EXPECT_EQ(c.Replace, replace);
  EXPECT_EQ(c.Reason, reason);
  EXPECT_EQ(c.OpinionID, "");
  EXPECT_EQ(c.File, "");
}

// ---------------------------------------------------------------- line endings

TEST(MatchEOL, FollowsTheCurrentTextsStyleAndLeavesLoneCarriageReturns) {
  EXPECT_EQ(matchEOL("a\r\nb\nc\r", "x\r\ny"), "a\r\nb\r\nc\r");
  EXPECT_EQ(matchEOL("a\r\nb\nc\r", "x\ny"), "a\nb\nc\r");
  EXPECT_EQ(matchEOL("a\nb", "only\ra lone CR"), "a\nb");
  EXPECT_EQ(matchEOL("", "x\r\n"), "");
}

struct NoDiffCase {
  const char* name;
  const char* current;
  const char* next;
};
void PrintTo(const NoDiffCase& c, std::ostream* os) { *os << c.name; }

class NoDiffTest : public ::testing::TestWithParam<NoDiffCase> {};

TEST_P(NoDiffTest, GivesErrNoDiff) {
  auto r = diffChanges(GetParam().current, GetParam().next);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoDiff));
  EXPECT_EQ(r.error().message(), "新正文与当前正文没有差异");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoDiffTest,
    ::testing::Values(NoDiffCase{"Identical", "a\nb\n", "a\nb\n"},
                      NoDiffCase{"NewInLfCurrentInCrlf", "a\r\nb\r\n", "a\nb\n"},
                      NoDiffCase{"NewInCrlfCurrentInLf", "a\nb\n", "a\r\nb\r\n"},
                      NoDiffCase{"BothEmpty", "", ""},
                      NoDiffCase{"EmptyCurrentBlankNew", "", " \n\t\r\n  \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- edges: empty texts, CRLF, final breaks, ties

TEST(DiffChanges, NewDocumentIsOneBlockOnLineOne) {
  auto r = diffChanges("", "abc");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 1, 1, "", "abc", "整篇导入：新建正文");
}

TEST(DiffChanges, ClearedDocumentQuotesTheWholeText) {
  auto r = diffChanges("a\nb\n", "");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 1, 3, "a\nb\n", "", "整篇导入：清空正文");
  EXPECT_EQ(land("a\nb\n", *r), "");
}

TEST(DiffChanges, CrlfCurrentTextGivesBlocksInCrlf) {
  const std::string current = "a\r\nb\r\nc\r\nd\r\n";
  auto r = diffChanges(current, "a\nX\nY\nd\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 2, 3, "b\r\nc\r", "X\r\nY\r", "整篇导入：替换第 2–3 行");
  EXPECT_EQ(land(current, *r), "a\r\nX\r\nY\r\nd\r\n");
}

TEST(DiffChanges, InsertionsBeforeAndAfterAnUnchangedFirstLineBothQuoteIt) {
  auto r = diffChanges("x", "a\nx\nb");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  expectBlock((*r)[0], 1, 1, "x", "a\nx", "整篇导入：在文首插入 1 行");
  expectBlock((*r)[1], 1, 1, "x", "x\nb", "整篇导入：在第 1 行后插入 1 行");
}

TEST(DiffChanges, AddedFinalLineBreakIsAnInsertionAfterTheLine) {
  auto r = diffChanges("a", "a\n");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 1, 1, "a", "a\n", "整篇导入：在第 1 行后插入 1 行");
}

TEST(DiffChanges, TieTakesTheNewLineFirst) {
  auto r = diffChanges("x\ny", "y\nx");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  expectBlock((*r)[0], 1, 1, "x", "y\nx", "整篇导入：在文首插入 1 行");
  expectBlock((*r)[1], 2, 2, "y", "", "整篇导入：替换第 2–2 行");
  EXPECT_EQ(land("x\ny", *r), "y\nx\n")
      << "deleting the last line of a text without a final break keeps the break before it";
}

TEST(DiffChanges, InsertionAfterAnEmptyLineFallsBackToTheWholeRegion) {
  auto r = diffChanges("a\n\nc", "a\n\nb\nc");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 2, 3, "\nc", "\nb\nc", "整篇导入：替换第 2–3 行");
  EXPECT_EQ(land("a\n\nc", *r), "a\n\nb\nc");
}

TEST(DiffChanges, DeletingTheLastLinesOfATextWithoutFinalBreakLeavesOneBreak) {
  auto r = diffChanges("a\nb", "a");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 2, 2, "b", "", "整篇导入：替换第 2–2 行");
  EXPECT_EQ(land("a\nb", *r), "a\n");
}

// Two shapes that landing would otherwise get wrong. Deleted lines that end
// with an empty line: the block quotes the break before them (after them at
// the top), since a range that ends with its break takes no further one.
// Lines replaced by one empty line: an empty replacement would read as a
// deletion, so a neighbouring line goes into quote and replacement.
TEST(DiffChanges, BlocksAroundEmptyLinesLandExactly) {
  struct Case {
    const char* current;
    const char* next;
    int64_t line, endLine;
    const char* quote;
    const char* replace;
  };
  const std::vector<Case> cases = {
      {"para1\n\npara2\n\npara3\n", "para1\n\npara3\n", 2, 4, "\npara2\n", ""},
      {"x\n\ny", "y", 1, 3, "x\n\n", ""},
      {"a\nx\n", "a", 1, 3, "\nx\n", ""},
      {"a\nb\nc", "a\n\nc", 1, 2, "a\nb", "a\n"},
      {"b\nc", "\nc", 1, 2, "b\nc", "\nc"},
  };
  for (const Case& c : cases) {
    auto r = diffChanges(c.current, c.next);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.current;
    expectBlock((*r)[0], c.line, c.endLine, c.quote, c.replace,
                fmt::format("整篇导入：替换第 {}–{} 行", c.line, c.endLine));
    EXPECT_EQ(land(c.current, *r), c.next);
  }
}

// The break before a deletion lies on line 1, which an insertion before line 1
// already quotes: the whole region becomes one block instead.
TEST(DiffChanges, DeletionThatWouldOverlapFallsBackToTheWholeRegion) {
  auto r = diffChanges("x\nd\n\ny", "n\nx\ny");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], 1, 4, "x\nd\n\ny", "n\nx\ny", "整篇导入：替换第 1–4 行");
  EXPECT_EQ(land("x\nd\n\ny", *r), "n\nx\ny");
}

// Where the fallback region is a single empty line, the block quotes a
// neighbouring line as well, so that its quote is not empty.
struct FallbackCase {
  const char* name;
  const char* current;
  const char* next;
  int64_t line, endLine;
  const char* quote;
};
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class EmptyFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(EmptyFallbackTest, QuotesANeighbouringLine) {
  const FallbackCase& c = GetParam();
  auto r = diffChanges(c.current, c.next);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  expectBlock((*r)[0], c.line, c.endLine, c.quote, c.next,
              fmt::format("整篇导入：替换第 {}–{} 行", c.line, c.endLine));
  EXPECT_EQ(land(c.current, *r), c.next);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyFallbackTest,
                         ::testing::Values(
                             // Everything old is prefix; the addition starts with an empty line.
                             FallbackCase{"AfterFinalBreak", "a\n", "a\n\nb", 1, 2, "a\n"},
                             // The old text stays whole at the end and begins with an empty line.
                             FallbackCase{"BeforeLeadingEmptyLine", "\nx", "y\n\nx", 1, 2, "\nx"},
                             FallbackCase{"OnlyLineBreaks", "\n", "\n\nz", 1, 2, "\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- landing gives the new text

// Random pairs of texts from a few short lines, both ending in a line break
// (so that no deletion reaches an unterminated last line): landing the
// blocks must give the new text, in LF and in CRLF.
TEST(DiffChanges, LandingTheBlocksGivesTheNewText) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> pool = {"a", "b", "c", "", "d d"};
  auto text = [&](std::string_view eol) {
    std::string t;
    const size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) t += pool[rng() % pool.size()] + std::string(eol);
    return t;
  };
  int landed = 0, overlapping = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string_view eol = round % 2 ? "\r\n" : "\n";
    const std::string current = text(eol);
    const std::string next = text(eol);
    auto r = diffChanges(current, next);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrNoDiff)) << r.error().message();
      EXPECT_TRUE(current == next || (current.empty() && base::IsBlank(next)))
          << "current=" << current << " next=" << next;
      continue;
    }
    if (!current.empty()) {
      for (const auto& c : *r) EXPECT_FALSE(c.Quote.empty()) << "current=" << current;
    }
    int dropped = 0;
    const std::string once = land(current, *r, &dropped);
    if (dropped == 0) {
      EXPECT_EQ(once, matchEOL(next, current)) << "current=" << current << " next=" << next;
      ++landed;
      continue;
    }
    // Two insertions around line 1 overlap: one lands, the other is left
    // out, and the difference that remains lands in a second round.
    ++overlapping;
    EXPECT_EQ(dropped, 1) << "current=" << current << " next=" << next;
    auto rest = diffChanges(once, next);
    ASSERT_TRUE(rest) << "current=" << current << " next=" << next;
    int again = 0;
    EXPECT_EQ(land(once, *rest, &again), matchEOL(next, once))
        << "current=" << current << " next=" << next;
    EXPECT_EQ(again, 0);
  }
  EXPECT_GT(landed, 2000);
  EXPECT_GT(overlapping, 0) << "the inputs cover the overlapping insertions";
}

// ---------------------------------------------------------------- limits

std::string alternating(size_t changes, std::string_view changedPrefix) {
  std::string t;
  for (size_t i = 0; i < changes; ++i) t += fmt::format("keep{}\n{}{}\n", i, changedPrefix, i);
  return t;
}

TEST(DiffChanges, AtMost200Blocks) {
  auto ok = diffChanges(alternating(200, "old"), alternating(200, "new"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 200u);
  EXPECT_EQ((*ok)[199].Line, 400);

  auto tooMany = diffChanges(alternating(201, "old"), alternating(201, "new"));
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(base::Is(tooMany.error(), ErrWholeImportTooLarge));
  EXPECT_EQ(tooMany.error().message(), "整篇导入拆出的变更过大，请改用补丁块分批提交");
}

struct LimitCase {
  const char* name;
  std::string current;
  std::string next;
  bool ok;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DiffLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(DiffLimitTest, CountsCharactersNotBytes) {
  auto r = diffChanges(GetParam().current, GetParam().next);
  if (GetParam().ok) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrWholeImportTooLarge)) << r.error().message();
  }
}

// "字" takes three bytes: a byte count would refuse every passing case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiffLimitTest,
    ::testing::Values(LimitCase{"Quote4000", repeat("字", 4000), "y", true},
                      LimitCase{"Quote4001", repeat("字", 4001), "y", false},
                      LimitCase{"Replace20000", "x", repeat("字", 20000), true},
                      LimitCase{"Replace20001", "x", repeat("字", 20001), false},
                      LimitCase{"NewDocument20000", "", repeat("字", 20000), true},
                      LimitCase{"NewDocument20001", "", repeat("字", 20001), false},
                      LimitCase{"Clear4000", repeat("字", 4000), "", true},
                      LimitCase{"Clear4001", repeat("字", 4001), "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// old = o, 999 × c, o; new = n, (k − 2) × c, n. Within the table cap the
// common c lines split the change into two blocks; past it the whole middle
// is one block.
std::string framed(std::string_view edge, size_t inner) {
  return fmt::format("{}\n{}{}", edge, repeat("c\n", inner), edge);
}

TEST(DiffChanges, TableCapMakesTheWholeMiddleOneBlock) {
  // 1000 × 1000 lines: exactly at the cap, diffed line by line.
  auto within = diffChanges(framed("o", 998), framed("n", 998));
  ASSERT_TRUE(within) << within.error().message();
  ASSERT_EQ(within->size(), 2u);
  expectBlock((*within)[0], 1, 1, "o", "n", "整篇导入：替换第 1–1 行");
  expectBlock((*within)[1], 1000, 1000, "o", "n", "整篇导入：替换第 1000–1000 行");

  // 1001 × 1000 lines: above the cap, no table.
  const std::string current = framed("o", 999);
  const std::string next = framed("n", 998);
  auto beyond = diffChanges(current, next);
  ASSERT_TRUE(beyond) << beyond.error().message();
  ASSERT_EQ(beyond->size(), 1u);
  expectBlock((*beyond)[0], 1, 1001, current, next, "整篇导入：替换第 1–1001 行");
}

// ---------------------------------------------------------------- long documents

// Lines 1..count: every seventh line is empty (a paragraph break), every
// other line is unique.
std::vector<std::string> paragraphs(size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t line = 1; line <= count; ++line) {
    lines.push_back(line % 7 == 0 ? std::string() : fmt::format("Sentence {} of the text.", line));
  }
  return lines;
}

std::string text(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Where the whole table fits, it decides alone: the lines shared once (A)
// would pair differently from the longest common subsequence (the B lines).
TEST(DiffChanges, SmallTextsFollowTheTableNotTheUniqueLines) {
  auto r = diffChanges("A\nB\nB\nB", "B\nB\nB\nA");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  expectBlock((*r)[0], 1, 1, "A", "", "整篇导入：替换第 1–1 行");
  expectBlock((*r)[1], 4, 4, "B", "B\nA", "整篇导入：在第 4 行后插入 1 行");
}

TEST(DiffChanges, TwoChangesFarApartGiveTwoBlocks) {
  std::vector<std::string> lines = paragraphs(1100);
  const std::string current = text(lines);
  lines[4] = "Changed near the top.";     // line 5
  lines[1005] = "Changed further down.";  // line 1006: the middle is 1002 × 1002 lines
  auto r = diffChanges(current, text(lines));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  expectBlock((*r)[0], 5, 5, "Sentence 5 of the text.", "Changed near the top.",
              "整篇导入：替换第 5–5 行");
  expectBlock((*r)[1], 1006, 1006, "Sentence 1006 of the text.", "Changed further down.",
              "整篇导入：替换第 1006–1006 行");
}

TEST(DiffChanges, LongDocumentWithSpreadChangesGivesOneBlockEach) {
  const std::vector<std::string> old = paragraphs(100000);
  std::vector<std::string> next = old;
  // From the bottom up, so that the line numbers above stay as they were.
  next.insert(next.begin() + 90006, {"The last paragraph.", ""});  // after the empty line 90006
  next.erase(next.begin() + 59999);                                // line 60000
  next.insert(next.begin() + 45003, {"A new paragraph.", ""});     // after the empty line 45003
  next.insert(next.begin() + 30001, {"Inserted one.", "Inserted two."});  // after line 30001
  next[9] = "Line 10, reworded.";
  const std::string current = text(old);
  const std::string changed = text(next);
  auto r = diffChanges(current, changed);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 5u);
  expectBlock((*r)[0], 10, 10, "Sentence 10 of the text.", "Line 10, reworded.",
              "整篇导入：替换第 10–10 行");
  expectBlock((*r)[1], 30001, 30001, "Sentence 30001 of the text.",
              "Sentence 30001 of the text.\nInserted one.\nInserted two.",
              "整篇导入：在第 30001 行后插入 2 行");
  // An insertion right after an empty line cannot be anchored there: its own
  // stretch becomes one block, as a short text's whole change would.
  expectBlock((*r)[2], 45003, 45004, "\nSentence 45004 of the text.",
              "\nA new paragraph.\n\nSentence 45004 of the text.",
              "整篇导入：替换第 45003–45004 行");
  expectBlock((*r)[3], 60000, 60000, "Sentence 60000 of the text.", "",
              "整篇导入：替换第 60000–60000 行");
  // The last change: the common end takes in the added empty line, so the
  // insertion follows the line before it, as in a short text.
  expectBlock((*r)[4], 90005, 90005, "Sentence 90005 of the text.",
              "Sentence 90005 of the text.\n\nThe last paragraph.",
              "整篇导入：在第 90005 行后插入 2 行");
  EXPECT_EQ(land(current, *r), changed);
}

// Two stretches whose blocks would share the one line between them (each
// quotes it as context) become one block, as in a short text.
TEST(DiffChanges, NeighbouringStretchesThatWouldOverlapBecomeOneBlock) {
  std::vector<std::string> old = paragraphs(3000);
  old[1499] = "";
  old[1500] = "Anchor";
  old[1501] = "";
  std::vector<std::string> next = old;
  next[4] = "Top.";  // the top and bottom edits leave no one table for all
  next[1499] = "R";
  next[1501] = "Q";
  next[2990] = "Bottom.";
  const std::string current = text(old);
  const std::string changed = text(next);
  auto r = diffChanges(current, changed);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  expectBlock((*r)[1], 1499, 1503,
              "Sentence 1499 of the text.\n\nAnchor\n\nSentence 1503 of the text.",
              "Sentence 1499 of the text.\nR\nAnchor\nQ\nSentence 1503 of the text.",
              "整篇导入：替换第 1499–1503 行");
  EXPECT_EQ(land(current, *r), changed);
}

// A table of identical rows shares no line once: the stretch from its first
// to its last changed row is diffed by one table, up to the cap, and past it
// the whole import is refused.
TEST(DiffChanges, OnlyAStretchPastTheTableCapIsRefused) {
  std::vector<std::string> old = paragraphs(100000);
  for (size_t i = 50000; i < 51200; ++i) old[i] = "| x | x |";
  auto withRows = [&](size_t first, size_t last) {
    std::vector<std::string> next = old;
    next[19] = "Far above.";
    next[50000 + first] = next[50000 + last] = "| y | y |";
    next[80000] = "Far below.";
    return text(next);
  };
  const std::string current = text(old);

  // Rows 100 and 1090: 991 × 991 lines between them fit one table.
  const std::string fits = withRows(100, 1090);
  auto ok = diffChanges(current, fits);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 4u);
  expectBlock((*ok)[0], 20, 20, "Sentence 20 of the text.", "Far above.",
              "整篇导入：替换第 20–20 行");
  // The table's own answer for the rows: on a tie the new row comes first.
  expectBlock((*ok)[1], 50100, 50100, "| x | x |", "| x | x |\n| y | y |",
              "整篇导入：在第 50100 行后插入 1 行");
  expectBlock((*ok)[2], 51090, 51091, "| x | x |\n| x | x |", "| y | y |",
              "整篇导入：替换第 51090–51091 行");
  expectBlock((*ok)[3], 80001, 80001, "Sentence 80001 of the text.", "Far below.",
              "整篇导入：替换第 80001–80001 行");
  EXPECT_EQ(land(current, *ok), fits);

  // Rows 100 and 1150: 1051 × 1051 lines, one block of them, too large.
  auto refused = diffChanges(current, withRows(100, 1150));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrWholeImportTooLarge)) << refused.error().message();
}

// Random edits spread over texts too long for one table, from unique lines
// and a few repeated ones: landing the blocks gives the new text.
TEST(DiffChanges, LandingTheBlocksOfLongTextsGivesTheNewText) {
  std::mt19937 rng(20250107);
  const std::vector<std::string> repeated = {"", "-", "| a |"};
  auto line = [&](size_t& serial) {
    return rng() % 4 == 0 ? repeated[rng() % repeated.size()] : fmt::format("u{}", serial++);
  };
  int landed = 0;
  for (int round = 0; round < 40; ++round) {
    size_t serial = 0;
    std::vector<std::string> old;
    for (int i = 0; i < 1500; ++i) old.push_back(line(serial));
    std::vector<std::string> next = old;
    for (int e = 0; e < 8; ++e) {
      // The first two edits near either end, so that no one table covers them.
      const size_t at = e == 0   ? rng() % 100
                        : e == 1 ? next.size() - 1 - rng() % 100
                                 : rng() % next.size();
      switch (rng() % 3) {
        case 0:
          next[at] = line(serial);
          break;
        case 1:
          next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), line(serial));
          break;
        default:
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
    }
    const std::string current = text(old);
    const std::string changed = text(next);
    auto r = diffChanges(current, changed);
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    bool overlap = false;
    for (size_t i = 1; i < r->size(); ++i) overlap |= (*r)[i].Line <= (*r)[i - 1].EndLine;
    if (overlap) continue;
    for (const auto& c : *r) EXPECT_FALSE(c.Quote.empty());
    EXPECT_EQ(land(current, *r), changed) << "round " << round;
    ++landed;
  }
  EXPECT_GT(landed, 30);
}

// The hunks of every region, in order.
std::vector<Hunk> diffHunks(Lines oldMid, Lines newMid) {
  std::vector<Hunk> hunks;
  for (const DiffRegion& r : diffRegions(oldMid, newMid)) {
    hunks.insert(hunks.end(), r.hunks.begin(), r.hunks.end());
  }
  return hunks;
}

TEST(DiffHunks, EdgeShapes) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> two = {"a", "b"};
  const std::vector<std::string_view> three = {"x", "b", "y"};
  EXPECT_TRUE(diffHunks(none, none).empty());
  EXPECT_EQ(diffHunks(none, two), (std::vector<Hunk>{{0, 0, 0, 2}}));
  EXPECT_EQ(diffHunks(two, none), (std::vector<Hunk>{{0, 2, 0, 0}}));
  // a→x replaced (deletion and insertion merged), b kept, y inserted.
  EXPECT_EQ(diffHunks(two, three), (std::vector<Hunk>{{0, 1, 0, 1}, {2, 2, 2, 3}}));
}

}  // namespace
}  // namespace qo::review
