/*
 * Checks how a review target, a single file or a folder, is turned into one text, and how that
 * text is counted in lines and hashed. A folder is first resolved to a list of members, whose
 * bodies are then joined, each under a header line with its relative path; a single file skips the
 * joining. The cases with a temporary tree go through the disk, while the joining cases mostly
 * pass a reader of their own, so that bodies and failures can be chosen exactly. The last cases
 * fix the checksum format and how a checksum typed in another form is brought to it.
 */
#include "review/target_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using qo::testing::TempDir;

// The body "x" has no final line break and gets one, so the next header starts on its own line;
// "y\n" already ends in one and gets nothing more.
TEST(TargetText, FolderJoinsMembersUnderHeaderLines) {
  TempDir tree;
  tree.write("a.md", "x");
  tree.write("sub/b.md", "y\n");
  auto text = targetText(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "<!-- file: a.md -->\n"
            "x\n"
            "<!-- file: sub/b.md -->\n"
            "y\n");
}

// A single file gets no header and no added final break, whatever its extension. The CRLF pairs
// and the byte order mark in mid-text would show up any conversion.
TEST(TargetText, FileIsItsBytesUnchanged) {
  TempDir tree;
  for (const char* name : {"doc.md", "notes.txt", "main.go"}) {
    std::string p = tree.write(name, "a\r\nb\r\n\xEF\xBB\xBF no final break");
    auto text = targetText(p, base::DefaultEnv());
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_EQ(*text, "a\r\nb\r\n\xEF\xBB\xBF no final break") << name;
  }
}

// Go sources get a "//" header instead of an HTML comment, and go.mod is not a member. Paths in
// the headers are relative to svc, the folder asked for, not to the tree root.
TEST(TargetText, FolderWithoutMarkdownIsReadAsGoSources) {
  TempDir tree;
  tree.write("svc/go.mod", "module svc\n");
  tree.write("svc/main.go", "package main\n");
  tree.write("svc/api/api.go", "package api");
  auto text = targetText(tree.path("svc"), base::DefaultEnv());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "// file: api/api.go\n"
            "package api\n"
            "// file: main.go\n"
            "package main\n");

  // Once it holds a Markdown member, the same folder is a Markdown target.
  tree.write("svc/README.md", "# svc\n");
  // One Markdown file is enough to switch the kind: main.go and api.go drop out entirely instead
  // of being mixed in.
  text = targetText(tree.path("svc"), base::DefaultEnv());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "<!-- file: README.md -->\n# svc\n");
}

TEST(TargetText, FailuresAreReturnedNotPapered) {
  TempDir tree;
  // Nothing there: the file system's own error, not the target one.
  auto missing = targetText(tree.path("missing.md"), base::DefaultEnv());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(base::Is(missing.error(), reviewtarget::ErrTargetMissing));

  // Neither Markdown nor Go: the Go scan's error is the answer.
  tree.write("plain/notes.txt", "x");
  auto plain = targetText(tree.path("plain"), base::DefaultEnv());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(base::Is(plain.error(), reviewtarget::ErrNoGoFiles));

  // A Markdown folder over the limit stays refused; its Go sources must not
  // stand in for it.
  tree.write("big/main.go", "package main\n");
  // The bound is inclusive, so this writes kMaxMembers + 1 files, one more than the limit allows.
  for (size_t i = 0; i <= reviewtarget::kMaxMembers; ++i) {
    tree.write("big/docs/" + std::to_string(i) + ".md");
  }
  auto big = targetText(tree.path("big"), base::DefaultEnv());
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), reviewtarget::ErrTargetTooLarge));
}

TEST(TargetText, SameFolderTwiceGivesSameMembersAndChecksum) {
  TempDir tree;
  tree.write("b.md", "beta\n");
  tree.write("a/c.md", "gamma");
  tree.write("A.md", "");
  auto first = reviewtarget::Resolve(tree.root(), base::DefaultEnv());
  auto second = reviewtarget::Resolve(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(base::DumpJSON(*first), base::DumpJSON(*second));
  auto t1 = targetText(tree.root(), base::DefaultEnv());
  auto t2 = targetText(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(sha256Hex(*t1), sha256Hex(*t2));
  EXPECT_EQ(*t1, "<!-- file: A.md -->\n<!-- file: a/c.md -->\ngamma\n<!-- file: b.md -->\nbeta\n");
}

// A break is added just when a body is not empty and does not end in "\n". So "c\r" becomes
// "c\r\n", the empty body adds nothing after its header, and "\n\n" stays as it is, which with the
// header's own break makes three in a row.
TEST(ConcatTargetText, MembersKeepTheirBytesAndGetOneBreakAtMost) {
  reviewtarget::Target t{.Kind = reviewtarget::kKindDir,
                         .Files = {{.Path = "/r/empty.md", .Rel = "empty.md"},
                                   {.Path = "/r/crlf.md", .Rel = "crlf.md"},
                                   {.Path = "/r/cr.md", .Rel = "cr.md"},
                                   {.Path = "/r/blank.md", .Rel = "blank.md"}}};
  std::map<std::string, std::string> bodies = {{"/r/empty.md", ""},
                                               {"/r/crlf.md", "a\r\nb\r\n"},
                                               {"/r/cr.md", "c\r"},
                                               {"/r/blank.md", "\n\n"}};
  // The reader is asked by Path while the headers show Rel; at() would throw if any other string
  // were passed.
  auto read = [&](const std::string& path) -> base::Result<std::string> { return bodies.at(path); };
  auto text = concatTargetTextWith(t, "[", "]", read);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "[empty.md]\n[crlf.md]\na\r\nb\r\n[cr.md]\nc\r\n[blank.md]\n\n\n");

  // A target without members gives an empty text, not an error.
  reviewtarget::Target none{.Kind = reviewtarget::kKindDir};
  auto empty = concatTargetTextWith(none, "<!-- file: ", " -->", read);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ConcatTargetText, FirstReadErrorEndsIt) {
  static constexpr base::ErrorDef ErrGone{"gone"};
  reviewtarget::Target t{.Kind = reviewtarget::kKindDir,
                         .Files = {{.Path = "/r/a.md", .Rel = "a.md"},
                                   {.Path = "/r/b.md", .Rel = "b.md"},
                                   {.Path = "/r/c.md", .Rel = "c.md"}}};
  std::vector<std::string> asked;
  auto read = [&](const std::string& path) -> base::Result<std::string> {
    asked.push_back(path);
    if (path == "/r/b.md") return base::Fail(ErrGone);
    return std::string("ok\n");
  };
  auto text = concatTargetTextWith(t, "<!-- file: ", " -->", read);
  ASSERT_FALSE(text);
  EXPECT_TRUE(base::Is(text.error(), ErrGone));
  // Members are read in list order and c.md is never asked for, so no reading goes on after a
  // failure.
  EXPECT_EQ(asked, (std::vector<std::string>{"/r/a.md", "/r/b.md"}));

  // The default reader reads the disk; a member gone since the scan fails it.
  TempDir tree;
  tree.write("a.md", "a\n");
  tree.write("b.md", "b\n");
  // The member list is taken before b.md is removed, so it still names a file that the reader can
  // no longer open.
  auto resolved = reviewtarget::ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(resolved);
  ASSERT_EQ(::unlink(tree.path("b.md").c_str()), 0);
  auto gone = concatTargetTextWith(*resolved, "<!-- file: ", " -->", base::DefaultEnv());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::ErrNotExist));
}

TEST(LineCountOf, CountsLinesWithoutTheFinalBreak) {
  struct Case {
    std::string text;
    int64_t want;
  };
  const Case cases[] = {
      {"", 0},     {"\n", 0},     {"\n\n", 2},       {"a", 1},  {"a\n", 1},        {"a\n\n", 2},
      {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2}, {"\r", 1}, {"a\n\nb\n\n", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineCountOf(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Sha256Hex, IsLowerCaseHexOfTheBytes) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Outer blanks go first, then case, then a single prefix at the very start. What follows the
// prefix is not trimmed again, so "sha256: abcdef" keeps its inner blank, and a doubled prefix
// loses just the first one.
TEST(NormalizeChecksum, DropsCaseBlanksAndPrefix) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"SHA256:ABCDEF", "abcdef"},
      {"  sha256:abcdef\t\n", "abcdef"},
      {"abcdef", "abcdef"},
      {"sha256:", ""},
      {"sha256", "sha256"},
      {"sha256: abcdef", " abcdef"},
      {"xsha256:abc", "xsha256:abc"},
      {"sha256:sha256:abc", "sha256:abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeChecksum(c.in), c.want) << '"' << c.in << '"';

  const std::string digest = sha256Hex("text");
  std::string upper = digest;
  // toupper is undefined for negative values, and char may be signed, hence the cast to unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(normalizeChecksum("SHA256:" + upper), digest);
  EXPECT_EQ(normalizeChecksum("  sha256:" + digest + " "), digest);
  EXPECT_NE(normalizeChecksum("sha256: " + digest), digest);
}

}  // namespace
}  // namespace qo::review
