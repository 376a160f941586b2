#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include "reviewfile/reviewfile.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

using qo::testing::LogCapture;
using qo::testing::modeOf;
using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::TempDir;
using qo::testing::writeRaw;
using std::chrono::milliseconds;

// A rename that fails a number of times before it does the real thing, and
// records what it was asked and how long it was told to wait.
struct FlakyRename {
  int failures = 0;
  int calls = 0;
  std::vector<std::string> froms;
  std::vector<milliseconds> waits;
  FileHooks hooks() {
    FileHooks h;
    h.rename = [this](const std::string& from, const std::string& to, bool) {
      ++calls;
      froms.push_back(from);
      if (calls <= failures) return EBUSY;
      return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    h.sleep = [this](milliseconds d) { waits.push_back(d); };
    return h;
  }
};

TEST(RenameWithRetry, SucceedsOnTheFifthAttemptAfterGrowingWaits) {
  TempDir tmp;
  writeRaw(tmp / "from", "new");
  FlakyRename flaky{.failures = 4};
  ASSERT_TRUE(renameWithRetry(tmp / "from", tmp / "to", flaky.hooks()));
  EXPECT_EQ(flaky.calls, 5);
  EXPECT_EQ(flaky.waits, (std::vector<milliseconds>{milliseconds(10), milliseconds(20),
                                                    milliseconds(30), milliseconds(40)}));
  EXPECT_EQ(readAll(tmp / "to"), "new");
}

TEST(RenameWithRetry, GivesUpAfterFiveAttempts) {
  TempDir tmp;
  writeRaw(tmp / "from", "new");
  FlakyRename flaky{.failures = 5};
  auto r = renameWithRetry(tmp / "from", tmp / "to", flaky.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(flaky.calls, 5);
  EXPECT_EQ(flaky.waits.size(), 5u);
  EXPECT_EQ(flaky.waits.back(), milliseconds(50));
  EXPECT_NE(r.error().message().find(std::strerror(EBUSY)), std::string::npos);
}

TEST(WriteFileAtomic, WritesThroughNumberedTempWithModeAndPrivateFolders) {
  TempDir tmp;
  const std::string path = tmp / "a/b/file.bin";
  FlakyRename spy;
  ASSERT_TRUE(writeFileAtomic(path, "one", 0600, spy.hooks()));
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600, spy.hooks()));
  EXPECT_EQ(readAll(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  EXPECT_EQ(namesIn(tmp / "a/b"), std::vector<std::string>{"file.bin"});

  ASSERT_EQ(spy.froms.size(), 2u);
  std::regex form(std::regex_replace(path, std::regex(R"([.])"), R"(\.)") + R"(\.tmp-)" +
                  std::to_string(::getpid()) + R"(-(\d+))");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(spy.froms[0], m1, form)) << spy.froms[0];
  ASSERT_TRUE(std::regex_match(spy.froms[1], m2, form)) << spy.froms[1];
  EXPECT_LT(std::stoull(m1[1]), std::stoull(m2[1]));
}

TEST(WriteFileAtomic, FailedRenameKeepsOldContentAndRemovesTemp) {
  TempDir tmp;
  const std::string path = tmp / "file.bin";
  writeRaw(path, "old");
  FlakyRename flaky{.failures = 5};
  ASSERT_FALSE(writeFileAtomic(path, "new", 0600, flaky.hooks()));
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"file.bin"});
}

class BackupCorruptTest : public ::testing::Test {
 protected:
  // 2024-03-05 06:07:08 in local time, whatever the zone.
  static std::chrono::system_clock::time_point localTime() {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 6;
    tm.tm_min = 7;
    tm.tm_sec = 8;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  TempDir tmp_;
  base::ManualClock clock_{localTime()};
};

TEST_F(BackupCorruptTest, MovesAsideUnderLocalTimeStamp) {
  LogCapture log;
  writeRaw(tmp_ / "ops.bin", "damaged");
  auto moved = backupCorrupt(tmp_ / "ops.bin", clock_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, tmp_ / "ops.bin.corrupt-20240305-060708");
  EXPECT_EQ(readAll(*moved), "damaged");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ops.bin"));
  EXPECT_TRUE(log.Contains("[review] 检测到损坏文件，已留底: " + *moved));
}

TEST_F(BackupCorruptTest, TwoBackupsInOneSecondKeepBoth) {
  writeRaw(tmp_ / "ops.bin", "first damage");
  auto a = backupCorrupt(tmp_ / "ops.bin", clock_);
  writeRaw(tmp_ / "ops.bin", "second damage");
  auto b = backupCorrupt(tmp_ / "ops.bin", clock_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*b, tmp_ / "ops.bin.corrupt-20240305-060708-2");
  EXPECT_EQ(readAll(*a), "first damage");
  EXPECT_EQ(readAll(*b), "second damage");
}

TEST_F(BackupCorruptTest, FailureIsLoggedAndReturned) {
  LogCapture log;
  auto r = backupCorrupt(tmp_ / "missing.bin", clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.Contains("[review] 损坏文件备份失败 " + tmp_ / "missing.bin" + ": "));
}

}  // namespace
}  // namespace qo::reviewfile
