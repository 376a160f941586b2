// The Indexer: one cached index per target root, rebuilt when the target's
// files change, and the errors of target resolution passed through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "codeindex/helpers.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using testing::At;
using testing::CopyFixture;
using testing::Slurp;
using testing::TempDir;

// Sets a file's modification time (seconds since the epoch).
void Touch(const std::string& path, time_t when) {
  // Access and modification time are both set to the same value.
  struct utimbuf t {
    when, when
  };
  // A fatal failure here returns from this helper only; the calling test carries on.
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

TEST(Indexer, ReusesTheIndexUntilAFileChanges) {
  TempDir dir;
  std::string root = CopyFixture("shop", dir);
  std::string util = root + "/internal/util/util.go";
  // A fixed time in the past makes the later Touch a certain change, with no need to wait for the
  // clock to move on.
  Touch(util, 1600000000);
  Indexer ix(DefaultOptions(), base::DefaultEnv());

  auto first = ix.Get(root);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = ix.Get(root);
  ASSERT_TRUE(second.has_value());
  // Equal addresses show that the cached index itself came back, not an equal one built again.
  EXPECT_EQ(first->get(), second->get());
  // A file path inside the target finds the same root and the same entry.
  auto by_file = ix.Get(root + "/cmd/app/main.go");
  ASSERT_TRUE(by_file.has_value());
  EXPECT_EQ(first->get(), by_file->get());

  // Only the time moves, by 100 seconds; the content stays the same, so the modification time
  // alone must trigger the rebuild.
  Touch(util, 1600000100);
  auto third = ix.Get(root);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(first->get(), third->get());
  auto fourth = ix.Get(root);
  EXPECT_EQ(third->get(), fourth->get());

  // A new file changes the signature as well.
  dir.write("shop/internal/util/extra.go", "package util\n");
  auto fifth = ix.Get(root);
  ASSERT_TRUE(fifth.has_value());
  EXPECT_NE(fourth->get(), fifth->get());
  // The count includes extra.go, so it has to change if a Go file is added to the shop fixture.
  EXPECT_EQ((*fifth)->Summary().Files.size(), 5u);
}

// No file changes in this test, so a different index at the end can only come from the dropped
// entry.
TEST(Indexer, InvalidateDropsTheEntry) {
  TempDir dir;
  std::string root = CopyFixture("shop", dir);
  Indexer ix(DefaultOptions(), base::DefaultEnv());
  auto first = ix.Get(root);
  ASSERT_TRUE(first.has_value());

  ix.Invalidate("   ");  // blank: nothing happens
  EXPECT_EQ(ix.Get(root)->get(), first->get());
  ix.Invalidate(root + "/cmd/app/main.go");  // resolves to the root
  auto rebuilt = ix.Get(root);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(rebuilt->get(), first->get());
}

// Moving the tree away makes its paths unresolvable, which leaves Invalidate only the path text to
// compare with the cached root. Renaming the root leaves the modification times of the files
// inside alone, so an entry that was kept still matches once the tree is moved back.
TEST(Indexer, InvalidateOfAVanishedPathMatchesTheCleanedRoot) {
  TempDir dir;
  std::string root = CopyFixture("shop", dir);
  Indexer ix(DefaultOptions(), base::DefaultEnv());
  auto first = ix.Get(root);
  ASSERT_TRUE(first.has_value());
  std::string moved = root + "-moved";
  ASSERT_EQ(rename(root.c_str(), moved.c_str()), 0);

  ix.Invalidate(root + "/cmd");  // does not resolve, is not the root: kept
  ASSERT_EQ(rename(moved.c_str(), root.c_str()), 0);
  EXPECT_EQ(ix.Get(root)->get(), first->get());

  ASSERT_EQ(rename(root.c_str(), moved.c_str()), 0);
  // The "." is dropped and "cmd/.." cancels out, leaving the root's own path although nothing
  // exists there at this moment.
  ix.Invalidate(root + "/./cmd/..");  // cleans to the root: removed
  ASSERT_EQ(rename(moved.c_str(), root.c_str()), 0);
  EXPECT_NE(ix.Get(root)->get(), first->get());
}

// Odd threads ask for shop and even ones for typed, five times each. Thread 0 reads typed but
// drops shop in its third round, so the entry can vanish while others are using it.
TEST(Indexer, ServesConcurrentCallers) {
  TempDir dir;
  std::string shop = CopyFixture("shop", dir);
  std::string typed = CopyFixture("typed", dir);
  Indexer ix(DefaultOptions(), base::DefaultEnv());
  // Threads count their failures here, and the test checks the total once they are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = ix.Get(i % 2 ? shop : typed);
        if (!r || (*r)->Summary().Files.empty()) ++failures;
        if (k == 2 && i == 0) ix.Invalidate(shop);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // With the threads joined, nothing invalidates shop any more, so two calls in a row must share
  // one index.
  auto a = ix.Get(shop);
  auto b = ix.Get(shop);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // settled on one cached index
}

TEST(Indexer, PassesTargetAndPathErrorsThrough) {
  TempDir dir;
  std::string root = CopyFixture("shop", dir);
  Indexer ix(DefaultOptions(), base::DefaultEnv());

  auto missing = ix.Get(dir.path() + "/nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), reviewtarget::ErrTargetMissing));
  // The file path is valid here, so the error has to come from the blank target.
  auto empty = ix.Definition("  ", root + "/cmd/app/main.go", 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), reviewtarget::ErrTargetEmpty));
  dir.write("notes.txt", "x");
  auto kind = ix.References(dir.path() + "/notes.txt", root + "/cmd/app/main.go", 0);
  ASSERT_FALSE(kind.has_value());
  EXPECT_TRUE(base::Is(kind.error(), reviewtarget::ErrTargetKind));

  // This path is absolute but lies outside the target root.
  auto outside = ix.Definition(root, dir.path() + "/other.go", 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(base::Is(outside.error(), reviewtarget::ErrBadRel));
  // go.mod lies inside the root, yet it is refused because it is not a Go source file.
  auto not_go = ix.References(root, root + "/go.mod", 0);
  ASSERT_FALSE(not_go.has_value());
  EXPECT_TRUE(base::Is(not_go.error(), reviewtarget::ErrBadRel));
}

TEST(Indexer, AnswersDefinitionsAndReferencesByAbsolutePath) {
  TempDir dir;
  std::string root = CopyFixture("shop", dir);
  Indexer ix(DefaultOptions(), base::DefaultEnv());
  std::string util = root + "/internal/util/util.go";
  std::string main = root + "/cmd/app/main.go";

  // The bar marks the "P" of Parse, so the query points at the name after the package qualifier.
  auto def = ix.Definition(root, main, At(Slurp(main), "util.|Parse"));
  ASSERT_TRUE(def.has_value());
  // The result has two layers: the outer one holds an error, the inner one is empty when the
  // offset names no symbol.
  ASSERT_TRUE(def->has_value());
  // The ID joins the path relative to the root with the byte offset of the declared name, while
  // File holds the absolute path.
  EXPECT_EQ((*def)->ID, "internal/util/util.go:" + std::to_string(At(Slurp(util), "func |Parse")));
  EXPECT_EQ((*def)->File, util);

  auto none = ix.Definition(root, main, 0);  // on the keyword "package"
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto refs = ix.References(root, util, At(Slurp(util), "type |Config"));
  ASSERT_TRUE(refs.has_value());
  ASSERT_TRUE(refs->has_value());
  EXPECT_EQ((*refs)->References.size(), 3u);
  for (const auto& l : (*refs)->References) {
    EXPECT_EQ(l.Name, "Config");
    EXPECT_EQ(l.Kind, "type");
    EXPECT_EQ(l.File, util);
  }
}

}  // namespace
}  // namespace qo::codeindex
