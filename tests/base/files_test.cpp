#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.h"

namespace qo::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  qo::testing::TempDir tmp_;
  const std::string dir_ = tmp_.root();
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first version, rather long", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*ReadFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteFileViaTmp(p, "third", 0644));
  EXPECT_EQ(*ReadFile(p), "third");
  EXPECT_EQ(modeOf(p), 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(ListDir(dir_)->size(), 1u);
}

TEST_F(FilesTest, FreshWriteGetsItsModeAtCreationOnly) {
  const std::string p = dir_ + "/secret";
  // A stale temporary file wider than asked for, and a link where the next
  // one would go: neither lends the new file anything.
  ASSERT_TRUE(WriteFileAtomic(p + ".tmp", "stale", 0644));
  const mode_t old = ::umask(0077);
  auto first = WriteFileFresh(p, "one", 0640);
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(p), 0600u) << "the umask narrows; nothing widens it again";
  std::filesystem::create_symlink(dir_ + "/target", p + ".tmp");
  ASSERT_TRUE(WriteFileFresh(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
  EXPECT_EQ(ListDir(dir_)->size(), 1u);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsCleanly) {
  auto r = WriteFileAtomic(dir_ + "/missing/x", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing"), std::string::npos);
  EXPECT_FALSE(ReadFile(dir_ + "/missing/x"));
}

TEST_F(FilesTest, MkdirAllAppliesModeAtEachLevel) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "", 0600));
  EXPECT_FALSE(MkdirAll(dir_ + "/file/sub", 0700));
}

TEST_F(FilesTest, ListDirSortsByBytes) {
  for (const char* n : {"b", "B", "a", "中", "_"})
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + n, "", 0600));
  ASSERT_TRUE(MkdirAll(dir_ + "/dir", 0700));
  auto list = ListDir(dir_);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b", "dir", "中"}));
  EXPECT_TRUE((*list)[4].is_dir);
  EXPECT_FALSE(ListDir(dir_ + "/nope"));
}

}  // namespace
}  // namespace qo::base
