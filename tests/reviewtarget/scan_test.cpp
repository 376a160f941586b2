/*
 * Checks which files a folder scan takes as members, in what order, and when it refuses the
 * folder. Each test builds a temporary tree, resolves it with ResolveDir and in places ResolveGo,
 * and compares the Rel values or the error. The limits on member count and total bytes apply to
 * the whole tree, and going over either refuses the target instead of shortening the list.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "reviewtarget/reviewtarget.h"
#include "testing/temp_dir.h"

namespace qo::reviewtarget {
namespace {

using qo::testing::TempDir;

std::vector<std::string> relsOf(const Target& t) {
  std::vector<std::string> out;
  for (const auto& f : t.Files) out.push_back(f.Rel);
  return out;
}

TEST(Scan, FiveHundredMembersResolveAndOneMoreIsRefusedWhole) {
  TempDir tree;
  // The files are spread over seven folders, so the limit of 500 has to be counted across the tree
  // and not for each folder.
  for (int i = 0; i < 500; ++i) tree.write(fmt::format("d{}/f{:03}.md", i % 7, i));
  // Files that are not members do not count.
  tree.write("readme.txt");
  tree.write("main.go");
  auto full = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Files.size(), 500u);

  tree.write("z/extra.md");
  auto over = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTargetTooLarge));
  EXPECT_EQ(over.error().message(), "评审目录超出上限");
}

TEST(Scan, MemberBytesAreLimitedTo32MiB) {
  constexpr int64_t kLimit = 33554432;
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    bool ok;
  };
  // The limit is inclusive and applies to the sum: four files of kLimit / 4 bytes reach it
  // exactly, and the fifth, of one byte, goes over.
  const Case cases[] = {
      {"one file at the limit", {kLimit}, true},
      {"one file a byte over", {kLimit + 1}, false},
      {"sum at the limit", {kLimit - 1, 1}, true},
      {"sum a byte over", {kLimit - 1, 2}, false},
      {"many small over", {kLimit / 4, kLimit / 4, kLimit / 4, kLimit / 4, 1}, false},
  };
  for (const auto& c : cases) {
    // A new tree for each row, since files left from an earlier row would add to the sum.
    TempDir tree;
    for (size_t i = 0; i < c.sizes.size(); ++i) tree.sparse(fmt::format("m{}.md", i), c.sizes[i]);
    // Non-members are never counted, however large.
    tree.sparse("huge.bin", 4 * kLimit);
    auto t = ResolveDir(tree.root(), base::DefaultEnv());
    if (c.ok) {
      ASSERT_TRUE(t) << c.name << ": " << t.error().message();
      EXPECT_EQ(t->Files.size(), c.sizes.size()) << c.name;
    } else {
      ASSERT_FALSE(t) << c.name;
      EXPECT_TRUE(base::Is(t.error(), ErrTargetTooLarge)) << c.name;
    }
  }
}

TEST(Scan, SkippedFoldersAreNotEntered) {
  TempDir tree;
  // Skipped names match without regard to case and at any depth, as "docs/build" shows, and
  // folders starting with a dot are skipped too.
  for (const char* dir : {"node_modules", "NODE_MODULES", "Build", "vendor", "Vendor", "dist",
                          "target", "TARGET", ".git", ".hidden", "docs/.cache", "docs/build"}) {
    tree.write(std::string(dir) + "/skipped.md");
  }
  // Names that only resemble a skipped one are entered, as are hidden files.
  for (const char* rel :
       {"builds/a.md", "vendored/b.md", "my.dist/c.md", "docs/d.md", ".hidden-file.md"}) {
    tree.write(rel);
  }
  auto t = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(relsOf(*t), (std::vector<std::string>{".hidden-file.md", "builds/a.md", "docs/d.md",
                                                  "my.dist/c.md", "vendored/b.md"}));

  // The tree holds no Go file, so the Go form finds no members in the same root.
  auto code = ResolveGo(tree.root(), base::DefaultEnv());
  ASSERT_FALSE(code);
  EXPECT_TRUE(base::Is(code.error(), ErrNoGoFiles));
}

TEST(Scan, RootIsScannedWhateverItsName) {
  TempDir tree;
  // The skip rule applies to folders met below the root. A root the user names is scanned even
  // when it would be skipped as a subfolder.
  for (const char* root : {".config", "vendor", "node_modules", "Build"}) {
    tree.write(std::string(root) + "/a.md");
    tree.write(std::string(root) + "/a.go");
    auto t = ResolveDir(tree.path(root), base::DefaultEnv());
    ASSERT_TRUE(t) << root << ": " << t.error().message();
    EXPECT_EQ(relsOf(*t), (std::vector<std::string>{"a.md"})) << root;
    EXPECT_EQ(t->Name, root);
    auto code = ResolveGo(tree.path(root) + "/a.go", base::DefaultEnv());
    ASSERT_TRUE(code) << root << ": " << code.error().message();
    EXPECT_EQ(relsOf(*code), (std::vector<std::string>{"a.go"})) << root;
  }
}

TEST(Scan, MembersComeInByteOrderOfRel) {
  TempDir tree;
  // The walk meets a/z.md before a-b.md and a.md; the order must not follow it.
  for (const char* rel : {"a.md", "a/z.md", "B.md", "a-b.md", "中.md", "_x.md", "a/B.md"}) {
    tree.write(rel);
  }
  auto t = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  // In bytes "-" (0x2D) comes before "." (0x2E) and "/" (0x2F), which gives "a-b.md", "a.md",
  // "a/B.md". Capitals sort before "_" and small letters. "中" starts with 0xE4, so it comes last
  // only if bytes are compared as unsigned.
  EXPECT_EQ(relsOf(*t), (std::vector<std::string>{"B.md", "_x.md", "a-b.md", "a.md", "a/B.md",
                                                  "a/z.md", "中.md"}));
}

TEST(Scan, LinksNeitherEscapeTheRootNorHideTheirSize) {
  TempDir outside;
  outside.write("secret.md", "outside\n");
  outside.write("dir/inner.md", "outside\n");
  // At 64 MiB this is twice the byte limit, so counting it through "big-link.md" would refuse the
  // whole tree.
  outside.sparse("big.md", 64 * 1024 * 1024);

  TempDir tree;
  tree.write("real.md", "0123456789");
  tree.write("docs/kept.md", "kept\n");
  tree.symlink(outside.path("secret.md"), "leak.md");
  tree.symlink(outside.path("big.md"), "big-link.md");
  tree.symlink(outside.path("dir"), "outdir");
  // This link stays inside the root, but linked folders are not entered; otherwise
  // "docs-again/kept.md" would list the same file twice.
  tree.symlink(tree.path("docs"), "docs-again");
  tree.symlink(tree.path("missing.md"), "dangling.md");
  tree.symlink("real.md", "alias.md");
  ASSERT_EQ(mkfifo(tree.path("pipe.md").c_str(), 0644), 0);

  auto t = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  // Links that leave the root, the dangling link and the pipe are dropped without an error. Only
  // "alias.md", a link to a file inside the root, is kept.
  ASSERT_EQ(relsOf(*t), (std::vector<std::string>{"alias.md", "docs/kept.md", "real.md"}));
  // A link inside the root counts the size of the file a read will see.
  EXPECT_EQ(t->Files[0].Size, 10);
  // Path stays the link's own path and is not replaced by that of its target.
  EXPECT_EQ(t->Files[0].Path, tree.path("alias.md"));
}

TEST(Scan, LinkedBytesCountTowardsTheLimit) {
  TempDir tree;
  tree.sparse("data/big.md", 20 * 1024 * 1024);
  // The link counts a second time: 20 MiB and 20 MiB make 40 MiB, over the limit of 32 MiB.
  // Counted by its own few bytes, the tree would pass.
  tree.symlink("data/big.md", "copy.md");
  auto t = ResolveDir(tree.root(), base::DefaultEnv());
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrTargetTooLarge));
}

}  // namespace
}  // namespace qo::reviewtarget
