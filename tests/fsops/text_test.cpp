/*
 * Pins down how a file is judged to be text, how its extension is derived, and how line endings
 * are detected and applied. The first two go through Stat on real files; the line ending functions
 * work on strings alone. A listed extension settles the text question without a look at the
 * content; otherwise a sample of the first 4096 bytes must be free of zero bytes and valid UTF-8,
 * apart from a character cut by the sample's end.
 */
#include <string>

#include "fsops/fs_fixture.h"

using namespace std::string_literals;

namespace qo::fsops::testing {
namespace {

// Padding that puts the bytes of interest at a chosen distance from the end of the 4096-byte
// sample.
std::string repeat(char c, size_t n) { return std::string(n, c); }

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The content is a std::string so that it can hold zero bytes.
struct SniffCase {
  const char* name;
  std::string file;
  std::string content;
  bool text;
};

class SniffTest : public FsTest, public ::testing::WithParamInterface<SniffCase> {};

// For example, 4095 letters and "中" leave only E4 inside the sample; more bytes follow in the
// file, so it passes as cut. The same E4 at the end of a 4096-byte file is broken. E0 80 at the
// sample's end fails as well, since no later byte could make it valid.
TEST_P(SniffTest, JudgesTextByExtensionOrFirstBytes) {
  const auto& c = GetParam();
  put(c.file, c.content);
  auto st = fsops::Stat(path(c.file), base::DefaultEnv());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Text, c.text);
}

// "中" is E4 B8 AD; "😀" is F0 9F 98 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, SniffTest,
    ::testing::Values(
        SniffCase{"PlainWordsWithoutExtension", "notes", "plain words\n第二行\n", true},
        SniffCase{"ZeroByteInSample", "zero.bin", "abc\0def"s, false},
        SniffCase{"ZeroByteAfterSample", "late", repeat('a', 5000) + '\0', true},
        SniffCase{"EmptyFileOfAnyExtension", "empty.bin", "", true},
        SniffCase{"Latin1Byte", "latin1", "caf\xe9\n", false},
        SniffCase{"ThreeByteCharCutAfterFirstByte", "cut1", repeat('a', 4095) + "中tail", true},
        SniffCase{"ThreeByteCharCutAfterTwoBytes", "cut2", repeat('a', 4094) + "中tail", true},
        SniffCase{"FourByteCharCutAfterThreeBytes", "cut3", repeat('a', 4093) + "😀z", true},
        // The file itself ends there: the sequence is really broken.
        SniffCase{"BrokenCharAtEndOfWholeFile", "broken", repeat('a', 4095) + "\xE4", false},
        SniffCase{"BrokenCharBeforeSampleEnd", "early",
                  repeat('a', 4000) + "\xE4\xB8" + repeat('a', 200), false},
        SniffCase{"InvalidLeadAtSampleEnd", "lead", repeat('a', 4095) + "\xFF" + "aaaa", false},
        SniffCase{"InvalidSecondByteAtSampleEnd", "second", repeat('a', 4094) + "\xE0\x80" + "aa",
                  false},
        SniffCase{"ListedExtensionSkipsContent", "data.md", "\0\xff\xfe"s, true},
        SniffCase{"UpperCaseListedExtension", "README.MD", "\0"s, true},
        SniffCase{"DotFileNameIsItsExtension", ".gitignore", "\0"s, true},
        SniffCase{"UnlistedExtensionIsSniffed", "image.png", "\x89PNG\r\n\x1a\n\0\0"s, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsTest, ExtensionIsLowerCasedLastElementPart) {
  struct Case {
    const char* file;
    const char* ext;
  } cases[] = {
      {"README.MD", ".md"},      {".gitignore", ".gitignore"}, {"Makefile", ""},
      {"archive.tar.GZ", ".gz"}, {"trailing.", "."},           {"a.d\\b", ""},
      {"Über.TXT", ".txt"},
  };
  // The extension starts at the last dot of the last element, so a name that ends in a dot yields
  // "." alone. A backslash separates elements here too: "a.d\b" is judged by "b" and has none.
  for (const auto& c : cases) {
    put(c.file, "x");
    auto st = fsops::Stat(path(c.file), base::DefaultEnv());
    ASSERT_TRUE(st) << c.file;
    EXPECT_EQ(st->Ext, c.ext) << c.file;
  }
  std::filesystem::create_directory(path("folder.md"));
  auto st = fsops::Stat(path("folder.md"), base::DefaultEnv());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir);
  EXPECT_EQ(st->Ext, "");
  EXPECT_FALSE(st->Text);
}

// The answer is "crlf" only if there is at least one LF and each LF directly follows a CR; one
// bare LF makes it "lf".
TEST(LineEnding, Detects) {
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "lf"},           {"one line", "lf"},  {"a\r\nb\r\n", "crlf"},
      {"\r\n", "crlf"},     {"a\r\nb\nc", "lf"},  // mixed
      {"a\nb\r\n", "lf"},   {"a\rb\rc", "lf"},    // a lone CR is no line break
      {"a\r\r\nb", "crlf"},                       // the LF still follows a CR
      {"\n", "lf"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectLineEnding(c.content), c.want) << c.content;
}

TEST(LineEnding, Applies) {
  struct Case {
    std::string content;
    std::string ending;
    std::string want;
  } cases[] = {
      {"a\r\nb\nc", "crlf", "a\r\nb\r\nc"},
      {"a\r\nb\nc\r\n", "lf", "a\nb\nc\n"},
      {"a\r\nb\n", "", "a\nb\n"},
      {"a\r\nb\n", "CRLF", "a\nb\n"},  // only the exact word switches to CR LF
      {"a\rb\n", "crlf", "a\rb\r\n"},  // lone CRs stay
      {"x\r\r\n", "lf", "x\r\n"},
      {"x\r\r\n", "crlf", "x\r\r\n"},
      {"", "crlf", ""},
  };
  // The results match two steps: each CR LF becomes LF, then for "crlf" each LF becomes CR LF, so
  // present pairs are not doubled. Only one CR is taken per LF: "x\r\r\n" turns into "x\r\n" for
  // "lf", and comes back unchanged for "crlf".
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyLineEnding(c.content, c.ending), c.want) << c.content << " / " << c.ending;
  }
}

}  // namespace
}  // namespace qo::fsops::testing
