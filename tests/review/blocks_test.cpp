/*
 * Follows a proposed change block from the line numbers it names to its acceptance or refusal.
 * Line numbers become half-open byte ranges, a quote is searched for inside such a range, and the
 * matched span may be widened to take its line break before deletion. Further on, targets and
 * files are resolved on a temporary tree, and whole blocks are run through the validator, whose
 * refusals are then gathered into one error and written as JSON. Pure text functions are driven by
 * tables of named rows. The block checks share one fixture built on first use, so tests must leave
 * that fixture unchanged.
 */
#include "review/blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using qo::testing::TempDir;

// The count is in copies, not bytes or characters: four copies of a three-byte character give 12
// bytes. Zero copies give an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// GoogleTest appends the returned text to the test's name, so each row's name must be unique
// within its suite and hold only letters, digits and underscores.
template <typename P>
std::string paramName(const ::testing::TestParamInfo<P>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------- line ranges

struct RangeCase {
  const char* name;
  std::string text;
  // Both are line numbers counted from one, and endLine is inclusive. They are signed so that rows
  // can also pass zero.
  int64_t line, endLine;
  // The end offset is exclusive and leaves out the last line's break. An empty optional means the
  // range is refused.
  std::optional<ByteRange> want;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class LineRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(LineRangeTest, GivesByteOffsets) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(lineRangeOffsets(c.text, c.line, c.endLine), c.want);
}

// Runs the same rows through the prebuilt index, so a row added to the table binds both ways of
// finding a range.
TEST_P(LineRangeTest, LineIndexGivesTheSame) {
  const RangeCase& c = GetParam();
  EXPECT_EQ(LineIndex(c.text).range(c.line, c.endLine), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineRangeTest,
    ::testing::Values(RangeCase{"FirstLine", "a\nb\n", 1, 1, ByteRange{0, 1}},
                      RangeCase{"SecondLine", "a\nb\n", 2, 2, ByteRange{2, 3}},
                      RangeCase{"EmptyLineAfterFinalBreakStartsAtTheEnd", "a\nb\n", 3, 3,
                                ByteRange{4, 4}},
                      RangeCase{"LinePastThatDoesNotExist", "a\nb\n", 4, 4, std::nullopt},
                      RangeCase{"EndLinePastTheEndRunsToTheEnd", "a\nb\n", 1, 99, ByteRange{0, 4}},
                      RangeCase{"LastLineWithoutBreak", "a\nbc", 2, 2, ByteRange{2, 4}},
                      RangeCase{"NoLineAfterUnterminatedLast", "a\nbc", 3, 3, std::nullopt},
                      RangeCase{"CarriageReturnStaysInside", "a\r\nb", 1, 1, ByteRange{0, 2}},
                      RangeCase{"EmptyTextHasLineOne", "", 1, 1, ByteRange{0, 0}},
                      RangeCase{"LineZero", "a\n", 0, 1, std::nullopt},
                      RangeCase{"EndBeforeLine", "a\nb\n", 2, 1, std::nullopt}),
    paramName<RangeCase>);

// Every line of a long text, the empty line after its final break, and an
// end line at the top of the integer range.
TEST(LineRange, LongText) {
  std::string text;
  std::vector<int64_t> starts;
  for (int i = 0; i < 1000; ++i) {
    starts.push_back(static_cast<int64_t>(text.size()));
    text += std::string(i % 13, 'x') + "\n";
  }
  const auto size = static_cast<int64_t>(text.size());
  const auto lines = static_cast<int64_t>(starts.size());
  for (int64_t line = 1; line <= lines; ++line) {
    const int64_t start = starts[line - 1];
    // The parentheses around ByteRange are needed because the preprocessor would otherwise split
    // the macro's arguments at the comma inside the braces.
    ASSERT_EQ(lineRangeOffsets(text, line, line), (ByteRange{start, start + (line - 1) % 13}))
        << line;
  }
  // The text ends with a break, so one more empty line exists at its very end. The line after that
  // one does not exist.
  EXPECT_EQ(lineRangeOffsets(text, lines + 1, lines + 1), (ByteRange{size, size}));
  EXPECT_EQ(lineRangeOffsets(text, lines + 2, lines + 2), std::nullopt);
  EXPECT_EQ(lineRangeOffsets(text, 10, INT64_MAX), (ByteRange{starts[9], size}));
}

// The index agrees with the scan on every range of a text with empty lines,
// carriage returns and no final break, and at the ends of the integer range.
TEST(LineRange, IndexAgreesWithScan) {
  // This text has seven lines: "a", an empty one, "bc\r", two more empty ones, "def" and "xyz".
  const std::string text = "a\n\nbc\r\n\n\ndef\nxyz";
  const LineIndex index(text);
  const std::vector<int64_t> edges = {INT64_MIN, -1, 0, INT64_MAX - 1, INT64_MAX};
  std::vector<int64_t> lines = edges;
  for (int64_t l = 1; l <= 9; ++l) lines.push_back(l);
  for (int64_t line : lines) {
    for (int64_t end : lines) {
      ASSERT_EQ(index.range(line, end), lineRangeOffsets(text, line, end)) << line << ".." << end;
    }
  }
}

// One cache gives each of its texts its own index, made once.
TEST(LineRange, CacheKeepsAnIndexPerText) {
  FileTextCache cache(base::DefaultEnv());
  // This reference is used again after the second emplace, so the cache must not move its stored
  // texts when it grows.
  const std::string& a = cache.emplace("a", "x\ny\n").first->second;
  const std::string& b = cache.emplace("b", "one\ntwo\nthree").first->second;
  const LineIndex& ia = cache.linesOf(a);
  // Comparing addresses shows that the second call returns the same index object; comparing ranges
  // alone would not notice a rebuilt one.
  EXPECT_EQ(&cache.linesOf(a), &ia);
  EXPECT_EQ(cache.linesOf(a).range(2, 2), (ByteRange{2, 3}));
  // In the second text "three" fills bytes 8 to 12, after two words of three letters and their
  // breaks. It has no final break, so a fourth line does not exist.
  EXPECT_EQ(cache.linesOf(b).range(3, 3), (ByteRange{8, 13}));
  EXPECT_EQ(cache.linesOf(b).range(4, 4), std::nullopt);
}

TEST(MoreCharsThan, CountsCodePoints) {
  // The limit itself is still allowed: four characters are not more than four.
  EXPECT_FALSE(moreCharsThan("abcd", 4));
  EXPECT_TRUE(moreCharsThan("abcde", 4));
  EXPECT_FALSE(moreCharsThan(repeat("字", 4), 4));  // 12 bytes, 4 characters
  EXPECT_TRUE(moreCharsThan(repeat("字", 5), 4));
  EXPECT_FALSE(moreCharsThan(repeat("\U0001F600", 4), 4));  // 16 bytes, 4 characters
  // A UTF-8 character takes at most four bytes, so 17 bytes are more than four characters whatever
  // they hold. The 16 bytes of the row above sit exactly on that edge and need a real count.
  EXPECT_TRUE(moreCharsThan(std::string(17, 'a'), 4));
  EXPECT_TRUE(moreCharsThan(std::string(5, '\xff'), 4));  // invalid bytes count one each
}

// ---------------------------------------------------------------- quote search

struct QuoteCase {
  const char* name;
  std::string text;
  // Byte offsets that bound the search, with end exclusive. The wanted range is also counted from
  // the start of the text, not from start.
  int64_t start, end;
  std::string quote;
  std::optional<ByteRange> want;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class FindQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

// A CRLF in the text matches a plain LF in the quote, yet the result counts the original bytes.
// The three-byte quote "x\ny" thus gives 0 to 4, four bytes with the carriage return. The quote
// "x" ends at 1, but "x\n" ends at 3, because the carriage return belongs to the break. A range
// reaching past the text finds nothing; it is not cut back as an end line is.
TEST_P(FindQuoteTest, MapsTheMatchBackToTheTextsBytes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(findQuote(c.text, c.start, c.end, c.quote), c.want);
}

// "x\r\ny\r\nz": x=0 CR=1 LF=2 y=3 CR=4 LF=5 z=6.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindQuoteTest,
    ::testing::Values(
        QuoteCase{"LfQuoteOverCrlfText", "x\r\ny\r\nz", 0, 7, "x\ny", ByteRange{0, 4}},
        QuoteCase{"MatchAfterACrlf", "x\r\ny\r\nz", 0, 7, "y\nz", ByteRange{3, 7}},
        QuoteCase{"ClosingBreakTakesItsCarriageReturn", "x\r\ny\r\nz", 0, 7, "x\n",
                  ByteRange{0, 3}},
        QuoteCase{"LineWithoutItsBreak", "x\r\ny\r\nz", 0, 7, "x", ByteRange{0, 1}},
        QuoteCase{"CrlfQuoteStartingWithTheBreak", "x\r\ny\r\nz", 0, 7, "\r\ny", ByteRange{1, 4}},
        QuoteCase{"InsideALaterRange", "x\r\ny\r\nz", 3, 7, "z", ByteRange{6, 7}},
        QuoteCase{"LoneCarriageReturnIsAnOrdinaryByte", "a\rb", 0, 3, "b", ByteRange{2, 3}},
        QuoteCase{"LoneCarriageReturnItself", "a\rb", 0, 3, "\r", ByteRange{1, 2}},
        // The range ends before the line feed: its carriage return is lone.
        QuoteCase{"CarriageReturnAtRangeEnd", "a\r\nb", 0, 2, "a\r", ByteRange{0, 2}},
        QuoteCase{"OutsideTheRange", "a\nb\n", 0, 1, "b", std::nullopt},
        QuoteCase{"WholeLineWithBreakNotInOneLineRange", "a\nb\n", 0, 1, "a\n", std::nullopt},
        QuoteCase{"WholeLineWithBreakInTwoLineRange", "a\nb\n", 0, 3, "a\n", ByteRange{0, 2}},
        QuoteCase{"FirstOccurrence", "ab ab", 0, 5, "ab", ByteRange{0, 2}},
        QuoteCase{"SurroundingBlanksAreSearchedToo", "a b", 0, 3, " b", ByteRange{1, 3}},
        QuoteCase{"EmptyQuote", "a", 0, 1, "", std::nullopt},
        QuoteCase{"RangeBeyondTheText", "a", 0, 5, "a", std::nullopt}),
    paramName<QuoteCase>);

// ---------------------------------------------------------------- whole-line deletion

struct DeletionCase {
  const char* name;
  std::string text;
  // The range to delete runs from from up to to, exclusive; want is the end that the deletion
  // should use instead of to.
  int64_t from, to, want;
};
void PrintTo(const DeletionCase& c, std::ostream* os) { *os << c.name; }

class DeletionEndTest : public ::testing::TestWithParam<DeletionCase> {};

// The end moves past the following break only if the range starts at a line start, stops right
// before a break and does not already end with one. Ranges that are negative, reversed or too long
// get their to back unchanged.
TEST_P(DeletionEndTest, TakesTheLineBreakOnlyForWholeLines) {
  const DeletionCase& c = GetParam();
  EXPECT_EQ(deletionEndWithBreak(c.text, c.from, c.to), c.want);
}

// In "a\nb\n" the range 2 to 3 covers the whole second line, so its end becomes 4. In "ab\n" the
// range 1 to 2 leaves the "a" standing, and taking the break would join that rest to the next
// line. A CRLF is taken whole: 0 to 1 in "a\r\nb" ends at 3.
INSTANTIATE_TEST_SUITE_P(Cases, DeletionEndTest,
                         ::testing::Values(DeletionCase{"SecondLine", "a\nb\n", 2, 3, 4},
                                           DeletionCase{"FirstLine", "a\nb\n", 0, 1, 2},
                                           DeletionCase{"StartsInsideALine", "ab\n", 1, 2, 2},
                                           DeletionCase{"EndsInsideALine", "ab\n", 0, 1, 1},
                                           DeletionCase{"EndOfTextWithoutBreak", "a\nb", 2, 3, 3},
                                           DeletionCase{"CrlfAfterTheRange", "a\r\nb", 0, 1, 3},
                                           DeletionCase{"RangeAlreadyEndsWithItsBreak", "x\n\ny", 0,
                                                        2, 2},
                                           DeletionCase{"RangeEndsWithCrlf", "x\r\n\r\ny", 0, 3, 3},
                                           DeletionCase{"NegativeFrom", "a\n", -1, 1, 1},
                                           DeletionCase{"ToBeforeFrom", "a\nb\n", 2, 1, 1},
                                           DeletionCase{"ToBeyondTheText", "a\n", 0, 5, 5}),
                         paramName<DeletionCase>);

// Quoting a line with its break must not delete the empty line after it.
TEST(DeletionEnd, KeepsTheUnquotedEmptyLineAfterAQuotedBreak) {
  std::string text = "x\n\ny";
  auto range = lineRangeOffsets(text, 1, 2);
  ASSERT_TRUE(range);
  auto span = findQuote(text, range->start, range->end, "x\n");
  ASSERT_TRUE(span);
  EXPECT_EQ(*span, (ByteRange{0, 2}));
  // The deletion end is an offset while erase wants a length, hence the subtraction. An end of 3
  // instead of 2 would swallow the empty line and leave just "y".
  text.erase(span->start, deletionEndWithBreak(text, span->start, span->end) - span->start);
  EXPECT_EQ(text, "\ny");
}

// ---------------------------------------------------------------- targets

TEST(ProposalTarget, TakesOnlyMarkdownFilesAndFolders) {
  TempDir tree;
  tree.write("doc.md", "x\n");
  tree.write("book/a.md", "a\n");
  // This folder exists and has files but no Markdown, so it is refused as invalid and not as
  // missing.
  tree.write("code/go.mod", "module m\n");
  tree.write("code/main.go", "package main\n");
  tree.write("notes.txt", "t\n");

  auto file = proposalTarget(tree.path("doc.md"), base::DefaultEnv());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Kind, reviewtarget::kKindFile);
  auto dir = proposalTarget(tree.path("book"), base::DefaultEnv());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->Kind, reviewtarget::kKindDir);

  struct Refused {
    std::string path;
    // Errors are compared by the address of their definition, so the test does not depend on the
    // message text.
    const base::ErrorDef* want;
  };
  const std::vector<Refused> refused = {
      {tree.path("missing.md"), &ErrNotFound},
      {tree.path("code/main.go"), &ErrInvalid},
      {tree.path("code"), &ErrInvalid},
      {tree.path("notes.txt"), &ErrInvalid},
      {"   ", &ErrInvalid},
  };
  for (const Refused& r : refused) {
    auto got = proposalTarget(r.path, base::DefaultEnv());
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().def(), r.want) << r.path << ": " << got.error().message();
  }
}

TEST(TargetSnapshotText, FileBytesUnchangedFolderJoined) {
  TempDir tree;
  // The text starts with a byte order mark and holds a CRLF, two things a text-cleaning read would
  // change. The hex escape stops at the "t"; a word beginning with a to f would be read as part of
  // the escape.
  const std::string bom = "\xEF\xBB\xBFtitle\r\nbody";
  const std::string path = tree.write("doc.md", bom);
  tree.write("book/a.md", "x");
  tree.write("book/sub/b.md", "y\n");

  auto file = proposalTarget(path, base::DefaultEnv());
  ASSERT_TRUE(file);
  auto text = targetSnapshotText(*file, base::DefaultEnv());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, bom);

  auto dir = proposalTarget(tree.path("book"), base::DefaultEnv());
  ASSERT_TRUE(dir);
  auto joined = targetSnapshotText(*dir, base::DefaultEnv());
  ASSERT_TRUE(joined) << joined.error().message();
  // Each member follows a marker line with its path relative to the folder. "x" has no final break
  // and gets one, so the next marker starts on its own line; "y\n" already has one and gets no
  // second.
  EXPECT_EQ(*joined, "<!-- file: a.md -->\nx\n<!-- file: sub/b.md -->\ny\n");

  // The target was resolved while the file existed. Removing it now shows that the text is read
  // from disk at each call and not kept in the target.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto gone = targetSnapshotText(*file, base::DefaultEnv());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().def(), &ErrNotFound);
}

// ---------------------------------------------------------------- block files

class BlockFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp, and GoogleTest then skips the test body, so no test runs on
  // unresolved targets.
  void SetUp() override {
    tree_.write("folder/docs/a.md", "alpha\r\nbeta\n");
    tree_.write("folder/docs/b.md", "bee\n");
    tree_.write("folder/notes.txt", "not a member\n");
    single_ = tree_.write("single.md", "one\n");
    auto dir = reviewtarget::Resolve(tree_.path("folder"), base::DefaultEnv());
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    auto file = reviewtarget::Resolve(single_, base::DefaultEnv());
    ASSERT_TRUE(file) << file.error().message();
    file_ = *file;
  }

  // GoogleTest builds a new fixture object for each test, so a file rewritten or removed by one
  // test is back for the next.
  TempDir tree_;
  std::string single_;
  reviewtarget::Target dir_;
  reviewtarget::Target file_;
};

TEST_F(BlockFileTest, FolderMembersAreFoundExactlyAfterLexicalCleaning) {
  struct Case {
    std::string file;
    // An empty string means that the name matches no member of the folder.
    std::string want;
  };
  // Cleaning trims blanks, turns backslashes into slashes and resolves "." and ".." in the text
  // alone. The row "docs/../../folder/docs/a.md" would reach a real member on disk, but cleaned it
  // still begins with "..", so it is refused. Absolute paths are refused even when they point at a
  // member.
  const std::vector<Case> cases = {
      {"docs/a.md", "docs/a.md"},
      {"docs\\a.md", "docs/a.md"},
      {"  docs//./a.md ", "docs/a.md"},
      {"docs/../docs/a.md", "docs/a.md"},
      {"DOCS/a.md", ""},  // paths are case-sensitive here
      {"../a.md", ""},
      {"docs/../../folder/docs/a.md", ""},
      {tree_.path("folder/docs/a.md"), ""},
      {"notes.txt", ""},
      {"docs/c.md", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeBlockFile(dir_, c.file), c.want) << '"' << c.file << '"';
  }
  EXPECT_EQ(normalizeBlockFile(file_, "docs/a.md"), "") << "a single file needs no name";
}

TEST_F(BlockFileTest, ReadsTheAddressedFileAsItIs) {
  auto member = blockFileText(dir_, "docs/a.md", base::DefaultEnv());
  ASSERT_TRUE(member) << member.error().message();
  EXPECT_EQ(*member, "alpha\r\nbeta\n");
  // For a single-file target the name is ignored, so even one that matches nothing reads the
  // target itself.
  auto single = blockFileText(file_, "whatever", base::DefaultEnv());
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(*single, "one\n");
  auto none = blockFileText(dir_, "", base::DefaultEnv());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrInvalid));
}

TEST_F(BlockFileTest, CacheReadsEachFileOnceAndKeepsOnlySuccessfulReads) {
  FileTextCache cache(base::DefaultEnv());
  auto first = cachedBlockFileText(dir_, cache, "docs/b.md");
  ASSERT_TRUE(first);
  // Changing the file between the two reads is what tells a cached text from a fresh one.
  tree_.write("folder/docs/b.md", "changed on disk\n");
  auto again = cachedBlockFileText(dir_, cache, "docs/b.md");
  ASSERT_TRUE(again);
  // The first star opens the result and the second follows it to the text.
  EXPECT_EQ(**again, "bee\n");

  EXPECT_FALSE(cachedBlockFileText(dir_, cache, ""));
  ASSERT_EQ(::unlink(single_.c_str()), 0);
  EXPECT_FALSE(cachedBlockFileText(file_, cache, ""));
  // Only docs/b.md was read successfully. The refused name and the removed file must leave no
  // entry behind, or a later call could take a failure for a text.
  EXPECT_EQ(cache.size(), 1u);
}

// ---------------------------------------------------------------- block checks

// The document "doc.md" with five lines, its opinions and the batch.
class ValidateFixture {
 public:
  ValidateFixture() {
    tree.write("doc.md", "第一行\nsecond line\n   \nfourth\r\nfifth");
    tree.write("folder/docs/a.md", "member line\n");
    auto file = reviewtarget::Resolve(tree.path("doc.md"), base::DefaultEnv());
    EXPECT_TRUE(file);
    // EXPECT does not stop the constructor, and the ASSERT macros cannot be used in one, so the
    // result is checked again before it is opened.
    if (file) fileTarget = *file;
    auto dir = reviewtarget::Resolve(tree.path("folder"), base::DefaultEnv());
    EXPECT_TRUE(dir);
    if (dir) dirTarget = *dir;

    auto opinion = [this](std::string id, std::string status, std::string verdict) {
      model::Opinion o;
      o.ID = std::move(id);
      o.Status = std::move(status);
      o.Verdict = std::move(verdict);
      doc.Opinions.push_back(o);
    };
    opinion("op_ok", model::kOpinionResolved, model::kVerdictAccept);
    opinion("op_open", model::kOpinionOpen, "");
    opinion("op_rejected", model::kOpinionResolved, model::kVerdictReject);
    opinion("op_noverdict", model::kOpinionResolved, "");
    opinion("op_outside", model::kOpinionResolved, model::kVerdictAccept);
    // The list differs from the document on both sides: op_outside exists but is not in the batch,
    // and op_ghost is in the batch but has no opinion. Each is refused with the same code.
    batch.OpinionIDs = {"op_ok", "op_open", "op_rejected", "op_noverdict", "op_ghost"};
  }

  TempDir tree;
  reviewtarget::Target fileTarget;
  reviewtarget::Target dirTarget;
  model::Doc doc;
  model::Batch batch;
};

ValidateFixture& fixture() {
  // Built on the first call and kept until the program ends. Parameterized tests get a new test
  // object per row, so a fixture member would rebuild the tree each time.
  static ValidateFixture f;
  return f;
}

// A block that passes every check on doc.md.
ChangeInput good() {
  ChangeInput c;
  // The blanks around the ID are deliberate: the block passes only if the ID is trimmed before it
  // is looked up.
  c.OpinionID = " op_ok ";
  c.Line = 2;
  c.EndLine = 2;
  c.Quote = "second";
  c.Replace = "2nd";
  c.Reason = "更清楚";
  return c;
}

// Each call edits a fresh copy of the passing block, so a refusal can only come from the fields
// that the row changes.
template <typename F>
ChangeInput with(F change) {
  ChangeInput c = good();
  change(c);
  return c;
}

struct CheckCase {
  const char* name;
  ChangeInput in;
  // The wanted fields below are compared only when this is set; a passing row can leave them at
  // their defaults.
  const char* code;  // nullptr: the block passes
  const char* field = "";
  const char* message = "";
  const base::ErrorDef* cause = nullptr;
  // Chooses the folder target instead of doc.md. It comes last, so a row that sets it must also
  // spell out the values before it.
  bool folder = false;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const char* const kStale = "原文已变化，提案基于的快照已过期";

class ValidateChangeBlockTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ValidateChangeBlockTest, FirstFailingCheckDecides) {
  const CheckCase& c = GetParam();
  ValidateFixture& f = fixture();
  // A new cache for each row keeps one row's file reads from affecting another.
  FileTextCache cache(base::DefaultEnv());
  auto r =
      validateChangeBlock(7, f.doc, f.batch, c.folder ? f.dirTarget : f.fileTarget, cache, c.in);
  // The result is a refusal, so an empty one means that the block passed. The return also keeps
  // the null code from being compared with a string.
  if (c.code == nullptr) {
    EXPECT_FALSE(r) << r->rejection.Code;
    return;
  }
  ASSERT_TRUE(r);
  // The validator only copies the position it was given; the proposal and change IDs stay empty at
  // this stage.
  EXPECT_EQ(r->rejection.Index, 7);
  EXPECT_EQ(r->rejection.ProposalID, "");
  EXPECT_EQ(r->rejection.ChangeID, "");
  EXPECT_EQ(r->rejection.Code, c.code);
  EXPECT_EQ(r->rejection.Field, c.field);
  EXPECT_EQ(r->rejection.Message, c.message);
  EXPECT_EQ(r->cause, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ValidateChangeBlockTest,
    ::testing::Values(
        CheckCase{"Passes", good(), nullptr},
        CheckCase{"ResolvedWithoutVerdictPasses",
                  with([](ChangeInput& c) { c.OpinionID = "op_noverdict"; }), nullptr},
        CheckCase{"MissingOpinion", with([](ChangeInput& c) { c.OpinionID = " \t"; }),
                  "missing_opinion", "opinion_id", "变更块必须关联一条批注", &ErrBlockOpinion},
        CheckCase{"OpinionOutsideTheBatch",
                  with([](ChangeInput& c) { c.OpinionID = "op_outside"; }), "opinion_not_in_batch",
                  "opinion_id", "批注不存在或不属于该批次", &ErrBlockOpinion},
        CheckCase{"BatchEntryWithoutOpinion",
                  with([](ChangeInput& c) { c.OpinionID = "op_ghost"; }), "opinion_not_in_batch",
                  "opinion_id", "批注不存在或不属于该批次", &ErrBlockOpinion},
        CheckCase{"OpinionIdComparedExactly", with([](ChangeInput& c) { c.OpinionID = "OP_OK"; }),
                  "opinion_not_in_batch", "opinion_id", "批注不存在或不属于该批次",
                  &ErrBlockOpinion},
        CheckCase{"OpinionStillOpen", with([](ChangeInput& c) { c.OpinionID = "op_open"; }),
                  "opinion_not_accepted", "opinion_id", "关联批注尚未被接受，不能作为改稿依据",
                  &ErrBlockOpinion},
        CheckCase{"OpinionRejected", with([](ChangeInput& c) { c.OpinionID = "op_rejected"; }),
                  "opinion_not_accepted", "opinion_id", "关联批注尚未被接受，不能作为改稿依据",
                  &ErrBlockOpinion},
        CheckCase{"MissingReason", with([](ChangeInput& c) { c.Reason = "  "; }), "missing_reason",
                  "reason", "变更块必须填写修改理由", &ErrBlockReason},
        CheckCase{"Reason500Passes",
                  with([](ChangeInput& c) { c.Reason = " " + repeat("理", 500) + " "; }), nullptr},
        CheckCase{"Reason501", with([](ChangeInput& c) { c.Reason = repeat("理", 501); }),
                  "invalid_reason", "reason", "修改理由过长", &ErrInvalid},
        CheckCase{"LineZero", with([](ChangeInput& c) { c.Line = 0; }), "invalid_range", "line",
                  "行号区间不合法", &ErrInvalid},
        CheckCase{"EndBeforeLine", with([](ChangeInput& c) { c.EndLine = 1; }), "invalid_range",
                  "line", "行号区间不合法", &ErrInvalid},
        CheckCase{"Quote4000PassesTheLengthCheck",
                  with([](ChangeInput& c) { c.Quote = repeat("字", 4000); }), "quote_mismatch",
                  "quote", kStale, &ErrStale},
        CheckCase{"Quote4001", with([](ChangeInput& c) { c.Quote = repeat("字", 4001); }),
                  "invalid_quote", "quote", "原文快照过长", &ErrInvalid},
        CheckCase{"Replace20000Passes",
                  with([](ChangeInput& c) { c.Replace = repeat("字", 20000); }), nullptr},
        CheckCase{"Replace20001", with([](ChangeInput& c) { c.Replace = repeat("字", 20001); }),
                  "invalid_replace", "replace", "替换文本过长", &ErrInvalid},
        CheckCase{"BlankQuoteOverBlankLine", with([](ChangeInput& c) {
                    c.Line = c.EndLine = 3;
                    c.Quote = "   ";
                  }),
                  "quote_mismatch", "quote", kStale, &ErrStale},
        CheckCase{"LineBeyondTheFile", with([](ChangeInput& c) { c.Line = c.EndLine = 6; }),
                  "invalid_range", "line", "行号超出文件范围", &ErrInvalid},
        CheckCase{"EndLineFarBeyondRunsToTheEnd", with([](ChangeInput& c) {
                    c.EndLine = 1000;
                    c.Quote = "fourth\nfifth";
                  }),
                  nullptr},
        CheckCase{"LfQuoteOverCrlfLine", with([](ChangeInput& c) {
                    c.Line = 4;
                    c.EndLine = 5;
                    c.Quote = "fourth\nfif";
                  }),
                  nullptr},
        CheckCase{"QuoteNotInRange", with([](ChangeInput& c) { c.Quote = "fourth"; }),
                  "quote_mismatch", "quote", kStale, &ErrStale},
        CheckCase{"QuoteAcrossTheRangeEnd", with([](ChangeInput& c) { c.Quote = "line\n"; }),
                  "quote_mismatch", "quote", kStale, &ErrStale},
        CheckCase{"FolderMember", with([](ChangeInput& c) {
                    // The name is cleaned to docs/a.md before it is looked up among the members.
                    c.File = "docs/../docs/a.md";
                    c.Line = c.EndLine = 1;
                    c.Quote = "member";
                  }),
                  nullptr, "", "", nullptr, true},
        CheckCase{"FolderFileOutside", with([](ChangeInput& c) { c.File = "../doc.md"; }),
                  "file_not_in_target", "file", "变更块的文件不属于本次评审对象", &ErrInvalid,
                  true},
        CheckCase{"FolderFileEmpty", with([](ChangeInput& c) { c.File = ""; }),
                  "file_not_in_target", "file", "变更块的文件不属于本次评审对象", &ErrInvalid,
                  true},
        // The order between checks.
        CheckCase{"OpinionBeforeReason", with([](ChangeInput& c) {
                    // From here on each row breaks two rules at once, and the code that comes back
                    // shows which check ran first.
                    c.OpinionID = "";
                    c.Reason = "";
                  }),
                  "missing_opinion", "opinion_id", "变更块必须关联一条批注", &ErrBlockOpinion},
        CheckCase{"ReasonBeforeRange", with([](ChangeInput& c) {
                    c.Reason = "";
                    c.Line = 0;
                  }),
                  "missing_reason", "reason", "变更块必须填写修改理由", &ErrBlockReason},
        CheckCase{"RangeBeforeQuoteLength", with([](ChangeInput& c) {
                    c.Line = 0;
                    c.Quote = repeat("q", 4001);
                  }),
                  "invalid_range", "line", "行号区间不合法", &ErrInvalid},
        CheckCase{"QuoteLengthBeforeReplaceLength", with([](ChangeInput& c) {
                    c.Quote = repeat("q", 4001);
                    c.Replace = repeat("r", 20001);
                  }),
                  "invalid_quote", "quote", "原文快照过长", &ErrInvalid},
        CheckCase{"BlankQuoteBeforeFile", with([](ChangeInput& c) {
                    // The blank quote is reported although the file is outside the folder, so this
                    // check runs before the file is looked up.
                    c.Quote = "";
                    c.File = "../doc.md";
                  }),
                  "quote_mismatch", "quote", kStale, &ErrStale, true},
        CheckCase{"FileBeforeLineBeyond", with([](ChangeInput& c) {
                    c.File = "missing.md";
                    c.Line = c.EndLine = 99;
                  }),
                  "file_not_in_target", "file", "变更块的文件不属于本次评审对象", &ErrInvalid,
                  true}),
    paramName<CheckCase>);

TEST(ValidateChangeBlock, UnreadableSingleFileIsNotInTheTarget) {
  TempDir tree;
  const std::string path = tree.write("gone.md", "second\n");
  auto target = reviewtarget::Resolve(path, base::DefaultEnv());
  ASSERT_TRUE(target);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ValidateFixture& f = fixture();
  FileTextCache cache(base::DefaultEnv());
  ChangeInput in = good();
  in.Line = in.EndLine = 1;
  auto r = validateChangeBlock(0, f.doc, f.batch, *target, cache, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rejection.Code, "file_not_in_target");
  // The failed read must not leave an empty text in the cache.
  EXPECT_TRUE(cache.empty());
}

// ---------------------------------------------------------------- refusals

TEST(ValidationError, TextAndCauseComeFromTheFirstRejection) {
  ValidateFixture& f = fixture();
  FileTextCache cache(base::DefaultEnv());
  // Block 0 passes, block 1 has a stale quote and block 2 lacks a reason.
  std::vector<ChangeInput> blocks = {good(), with([](ChangeInput& c) { c.Quote = "not there"; }),
                                     with([](ChangeInput& c) { c.Reason = ""; })};
  std::vector<blockRejection> refused;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The index is the position among all blocks sent, so the two refusals keep 1 and 2 even
    // though they are stored at 0 and 1.
    if (auto r = validateChangeBlock(static_cast<int64_t>(i), f.doc, f.batch, f.fileTarget, cache,
                                     blocks[i])) {
      refused.push_back(*r);
    }
  }
  ValidationError v = validationErrorOf(refused);
  ASSERT_EQ(v.Rejections.size(), 2u);
  EXPECT_EQ(v.Rejections[0].Index, 1);
  EXPECT_EQ(v.Rejections[1].Index, 2);
  // The message counts blocks from one, so index 1 is shown as block 2.
  EXPECT_EQ(v.Error(), "第 2 块：原文已变化，提案基于的快照已过期");

  base::Error err = v.ToError();
  EXPECT_EQ(err.message(), v.Error());
  EXPECT_TRUE(base::Is(err, ErrStale));
  // Only the first refusal becomes the cause. The second one's error is not matched, though its
  // rejection is still in the list.
  EXPECT_FALSE(base::Is(err, ErrBlockReason));
  const ValidationError* back = AsValidationError(err);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Rejections.size(), 2u);
  EXPECT_EQ(back->Rejections[1].Code, "missing_reason");
  // A plain error with the same definition carries no list of rejections, so the conversion gives
  // a null pointer.
  EXPECT_EQ(AsValidationError(base::Error(ErrStale)), nullptr);
}

TEST(ValidationError, TextWithoutRejections) {
  ValidationError withCause;
  withCause.cause = base::Error(ErrInvalid);
  // With no rejections the text is taken from the cause, and with neither it falls back to a
  // general sentence.
  EXPECT_EQ(withCause.Error(), "参数不合法");
  ASSERT_NE(withCause.Unwrap(), nullptr);
  EXPECT_TRUE(base::Is(withCause.ToError(), ErrInvalid));

  ValidationError bare;
  EXPECT_EQ(bare.Error(), "提案校验失败");
  EXPECT_EQ(bare.Unwrap(), nullptr);
  EXPECT_EQ(bare.ToError().message(), "提案校验失败");
}

TEST(ChangeRejection, JsonKeysInOrderWithEmptyOnesLeftOut) {
  ChangeRejection r;
  r.Index = 0;
  r.Code = "quote_mismatch";
  r.Message = "原文已变化，提案基于的快照已过期";
  // Index 0 is written because it names the first block, while the empty proposal ID, change ID
  // and field are dropped. The -1 asks for compact output.
  EXPECT_EQ(base::DumpJSON(r, -1),
            R"({"index":0,"code":"quote_mismatch","message":"原文已变化，提案基于的快照已过期"})");

  r.ProposalID = "prop_1";
  r.ChangeID = "chg_1";
  r.Field = "quote";
  const std::string full = base::DumpJSON(r, -1);
  // The whole string is compared, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(full,
            R"({"proposal_id":"prop_1","index":0,"change_id":"chg_1","code":"quote_mismatch",)"
            R"("field":"quote","message":"原文已变化，提案基于的快照已过期"})");
  auto back = base::ParseJSON<ChangeRejection>(full);
  ASSERT_TRUE(back) << back.error().message();
  // Parsing and writing again must give the same bytes, which shows that no field is lost on the
  // way back.
  EXPECT_EQ(base::DumpJSON(*back, -1), full);
}

}  // namespace
}  // namespace qo::review
