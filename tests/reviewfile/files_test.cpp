/*
 * Drives the atomic file write and the setting aside of damaged files against real temporary
 * folders. The write tests go through FlakyRename, whose fault environment makes the first renames
 * fail and whose stepping clock records the waits, so retries are checked without real sleeping;
 * the recorded calls then show which temporary names were renamed. The backup tests use the
 * default file system with a preset clock, which makes the stamp in the new name predictable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "reviewfile/reviewfile.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

using qo::testing::FsOp;
using qo::testing::LogCapture;
using qo::testing::modeOf;
using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::TempDir;
using qo::testing::writeRaw;
using std::chrono::milliseconds;

// A file system whose renames fail a number of times before they do the real
// thing, and a clock that records the waits between attempts instead of
// sleeping them.
struct FlakyRename {
  explicit FlakyRename(int failures) {
    if (failures > 0) env.Fail({.op = FsOp::kRename, .err = EBUSY, .times = failures});
  }
  size_t calls() const { return env.Count(FsOp::kRename); }
  // Gives the source path of each rename attempt, which for an atomic write is the temporary file
  // and not the target.
  std::vector<std::string> froms() const {
    std::vector<std::string> out;
    for (const auto& c : env.Calls()) {
      if (c.op == FsOp::kRename) out.push_back(c.path);
    }
    return out;
  }
  std::vector<milliseconds> waits() const {
    std::vector<milliseconds> out;
    // The cast drops fractions, so a wait of 10.9 ms would still compare equal to 10 ms.
    for (auto d : clock->Sleeps()) out.push_back(std::chrono::duration_cast<milliseconds>(d));
    return out;
  }
  Result<void> write(const std::string& path, std::string_view data) {
    return writeFileAtomic(env, path, data, 0600, *clock);
  }
  qo::testing::FaultEnv env;
  std::shared_ptr<qo::testing::SteppingClock> clock = qo::testing::SteppingClock::AtUnix(0);
};

TEST(RenameWithRetry, SucceedsOnTheFifthAttemptAfterGrowingWaits) {
  TempDir tmp;
  FlakyRename flaky(4);
  ASSERT_TRUE(flaky.write(tmp / "to", "new"));
  EXPECT_EQ(flaky.calls(), 5u);
  // Four EBUSY failures mean four waits, each 10 ms longer than the one before, 100 ms in total;
  // the successful fifth rename is followed by none.
  EXPECT_EQ(flaky.waits(), (std::vector<milliseconds>{milliseconds(10), milliseconds(20),
                                                      milliseconds(30), milliseconds(40)}));
  EXPECT_EQ(readAll(tmp / "to"), "new");
}

TEST(RenameWithRetry, GivesUpAfterFiveAttempts) {
  TempDir tmp;
  FlakyRename flaky(5);
  auto r = flaky.write(tmp / "to", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(flaky.calls(), 5u);
  // A wait follows the last failure too, so five failed attempts leave five waits, ending with 50
  // ms, before the error is returned.
  EXPECT_EQ(flaky.waits().size(), 5u);
  EXPECT_EQ(flaky.waits().back(), milliseconds(50));
  EXPECT_NE(r.error().message().find(std::strerror(EBUSY)), std::string::npos);
  // The division binds tighter than the plus, so the path is joined first. The text stops at
  // "tmp-" because the process id and number after it vary.
  EXPECT_NE(r.error().message().find("rename " + tmp / "to.tmp-"), std::string::npos)
      << r.error().message();
}

TEST(WriteFileAtomic, WritesThroughNumberedTempWithModeAndPrivateFolders) {
  TempDir tmp;
  const std::string path = tmp / "a/b/file.bin";
  FlakyRename spy(0);
  ASSERT_TRUE(spy.write(path, "one"));
  // Writing again covers replacing an existing file and yields a second temporary name to compare
  // with the first.
  ASSERT_TRUE(spy.write(path, "two"));
  EXPECT_EQ(readAll(path), "two");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  EXPECT_EQ(namesIn(tmp / "a/b"), std::vector<std::string>{"file.bin"});

  const auto froms = spy.froms();
  ASSERT_EQ(froms.size(), 2u);
  // The path's dots are escaped to match literally, "file.bin" becoming "file\.bin". What remains
  // is the process id and a captured run of digits.
  std::regex form(std::regex_replace(path, std::regex(R"([.])"), R"(\.)") + R"(\.tmp-)" +
                  std::to_string(::getpid()) + R"(-(\d+))");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(froms[0], m1, form)) << froms[0];
  ASSERT_TRUE(std::regex_match(froms[1], m2, form)) << froms[1];
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_LT(std::stoull(m1[1]), std::stoull(m2[1]));
}

TEST(WriteFileAtomic, FailedRenameKeepsOldContentAndRemovesTemp) {
  TempDir tmp;
  const std::string path = tmp / "file.bin";
  writeRaw(path, "old");
  // Five failures use up every attempt, so the target must keep its old bytes and the temporary
  // file must be gone.
  FlakyRename flaky(5);
  ASSERT_FALSE(flaky.write(path, "new"));
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"file.bin"});
}

class BackupCorruptTest : public ::testing::Test {
 protected:
  // 2024-03-05 06:07:08 in local time, whatever the zone.
  static std::chrono::system_clock::time_point localTime() {
    std::tm tm{};
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 6;
    tm.tm_min = 7;
    tm.tm_sec = 8;
    // With -1 mktime itself works out whether daylight saving applies, so the hour stays 6 in the
    // local zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  TempDir tmp_;
  qo::testing::ManualClock clock_{localTime()};
};

TEST_F(BackupCorruptTest, MovesAsideUnderLocalTimeStamp) {
  LogCapture log;
  writeRaw(tmp_ / "ops.bin", "damaged");
  auto moved = backupCorrupt(base::DefaultEnv(), tmp_ / "ops.bin", clock_);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, tmp_ / "ops.bin.corrupt-20240305-060708");
  EXPECT_EQ(readAll(*moved), "damaged");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ops.bin"));
  EXPECT_TRUE(log.Contains("[review] 检测到损坏文件，已留底: " + *moved));
}

TEST_F(BackupCorruptTest, TwoBackupsInOneSecondKeepBoth) {
  writeRaw(tmp_ / "ops.bin", "first damage");
  auto a = backupCorrupt(base::DefaultEnv(), tmp_ / "ops.bin", clock_);
  writeRaw(tmp_ / "ops.bin", "second damage");
  auto b = backupCorrupt(base::DefaultEnv(), tmp_ / "ops.bin", clock_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Both backups see the same second, so the plain stamp is already taken and the later one gets
  // "-2" instead of overwriting the earlier.
  EXPECT_EQ(*b, tmp_ / "ops.bin.corrupt-20240305-060708-2");
  EXPECT_EQ(readAll(*a), "first damage");
  EXPECT_EQ(readAll(*b), "second damage");
}

TEST_F(BackupCorruptTest, FailureIsLoggedAndReturned) {
  LogCapture log;
  auto r = backupCorrupt(base::DefaultEnv(), tmp_ / "missing.bin", clock_);
  ASSERT_FALSE(r);
  // The match ends at the colon because the cause that follows is left open.
  EXPECT_TRUE(log.Contains("[review] 损坏文件备份失败 " + tmp_ / "missing.bin" + ": "));
}

}  // namespace
}  // namespace qo::reviewfile
