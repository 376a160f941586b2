/*
 * Exercises the file helpers on real files through DefaultEnv: whole-file writes and their modes,
 * folder creation, reading and listing. Every test gets its own temporary folder, so a count of
 * directory entries also shows whether a write left its temporary file behind.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/env.h"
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
  // The first text is longer than the second, so writing over it in place without truncation would
  // leave a tail behind "second".
  ASSERT_TRUE(WriteFileAtomic(p, "first version, rather long", 0600, base::DefaultEnv()));
  ASSERT_TRUE(WriteFileAtomic(p, "second", 0600, base::DefaultEnv()));
  EXPECT_EQ(*ReadFile(p, base::DefaultEnv()), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteFileViaTmp(p, "third", 0644, base::DefaultEnv()));
  EXPECT_EQ(*ReadFile(p, base::DefaultEnv()), "third");
  EXPECT_EQ(modeOf(p), 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(ListDir(dir_, base::DefaultEnv())->size(), 1u);
}

TEST_F(FilesTest, FreshWriteGetsItsModeAtCreationOnly) {
  const std::string p = dir_ + "/secret";
  // A stale temporary file wider than asked for, and a link where the next
  // one would go: neither lends the new file anything.
  ASSERT_TRUE(WriteFileAtomic(p + ".tmp", "stale", 0644, base::DefaultEnv()));
  // The umask turns 0640 into 0600. It belongs to the whole process, so it is put back before the
  // first assertion can leave the test.
  const mode_t old = ::umask(0077);
  auto first = WriteFileFresh(p, "one", 0640, base::DefaultEnv());
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(modeOf(p), 0600u) << "the umask narrows; nothing widens it again";
  // The link's target does not exist; a write that followed the link would create it, and the
  // check for "/target" would see that.
  std::filesystem::create_symlink(dir_ + "/target", p + ".tmp");
  ASSERT_TRUE(WriteFileFresh(p, "two", 0600, base::DefaultEnv()));
  EXPECT_EQ(*ReadFile(p, base::DefaultEnv()), "two");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
  EXPECT_EQ(ListDir(dir_, base::DefaultEnv())->size(), 1u);
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsCleanly) {
  auto r = WriteFileAtomic(dir_ + "/missing/x", "data", 0600, base::DefaultEnv());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing"), std::string::npos);
  EXPECT_FALSE(ReadFile(dir_ + "/missing/x", base::DefaultEnv()));
}

TEST_F(FilesTest, MkdirAllAppliesModeAtEachLevel) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700, base::DefaultEnv()));
  EXPECT_TRUE(IsDir(deep, base::DefaultEnv()));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700, base::DefaultEnv()));  // existing is fine
  // A regular file in the path cannot serve as a parent, unlike the existing folder accepted
  // above.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "", 0600, base::DefaultEnv()));
  EXPECT_FALSE(MkdirAll(dir_ + "/file/sub", 0700, base::DefaultEnv()));
}

TEST_F(FilesTest, ReadAllTakesTheWholeFileWhateverItsSizeHint) {
  // Sizes around the first room and past the huge-page size; hints that
  // are right, short, long or missing; a limit below and above the size.
  struct Case {
    size_t size;
    size_t hint;
    size_t max;
  };
  // The largest size_t stands for no limit.
  const size_t none = static_cast<size_t>(-1);
  const Case cases[] = {
      {0, 0, none},
      {1, 1, none},
      {65535, 0, none},
      {65536, 65536, none},
      {65537, 65536, none},
      {65537, 1, none},
      {100000, 900000, none},
      {5 << 20, 5 << 20, none},
      {5 << 20, 0, none},
      {5 << 20, 4096, none},
      {100000, 100000, 70000},
      {100000, 0, 100000},
      {5 << 20, 5 << 20, 3 << 20},
  };
  const std::string p = dir_ + "/f";
  for (const Case& k : cases) {
    std::string data(k.size, '\0');
    // The alphabet skips one letter every 777 bytes: byte 776 is 'w' and byte 777 is 'y'. The
    // shift helps a block that was repeated, lost or put in the wrong place to show up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i / 777 + i) % 26);
    ASSERT_TRUE(WriteFileAtomic(p, data, 0600, base::DefaultEnv()));
    Env& env = DefaultEnv();
    int fd = -1;
    ASSERT_EQ(env.Open(p, O_RDONLY, 0, fd), 0);
    auto got = ReadAll(env, fd, p, k.max, k.hint);
    // ReadAll leaves the descriptor to its caller, so it is closed here, ahead of the assertion
    // that could end the test.
    env.Close(fd);
    ASSERT_TRUE(got) << k.size;
    // A limit below the size gives the first bytes and no error: size 100000 with max 70000 yields
    // 70000 bytes.
    const std::string want = data.substr(0, std::min(k.size, k.max));
    // Compared as a bool, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(*got == want) << "size " << k.size << " hint " << k.hint << " max " << k.max
                              << ": got " << got->size() << " bytes";
  }
  // The last case left 5 MiB in the file, of which its limited read took only 3 MiB.
  EXPECT_EQ(ReadRegularFile(p, base::DefaultEnv())->size(), size_t{5} << 20);
}

TEST_F(FilesTest, ListDirSortsByBytes) {
  for (const char* n : {"b", "B", "a", "中", "_"})
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + n, "", 0600, base::DefaultEnv()));
  ASSERT_TRUE(MkdirAll(dir_ + "/dir", 0700, base::DefaultEnv()));
  auto list = ListDir(dir_, base::DefaultEnv());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.name);
  // Byte order puts 'B' (0x42) before '_' (0x5f) and 'a' (0x61); "中" starts with 0xe4 and comes
  // last. Folders are sorted among the files, which places "dir" at index 4.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b", "dir", "中"}));
  EXPECT_TRUE((*list)[4].is_dir);
  EXPECT_FALSE(ListDir(dir_ + "/nope", base::DefaultEnv()));
}

}  // namespace
}  // namespace qo::base
