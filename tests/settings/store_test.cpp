/*
 * Checks how the settings store loads and saves settings.json, using files in a temporary folder.
 * Load takes the value from the file, or falls back to 0, silently if the file is missing and with
 * one log line if it cannot be read or parsed. Set changes the held value and then rewrites the
 * file by way of a .tmp neighbour. A failed Set returns the error but keeps the new value in
 * memory, so memory and disk can differ until a later Set succeeds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "settings/settings.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::settings {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Logger::Default().SetSink([this](const std::string& l) { log_.push_back(l); });
  }
  // The sink captures this and appends to log_, so it has to be removed before the fixture is
  // destroyed.
  void TearDown() override { base::Logger::Default().SetSink(nullptr); }
  // A failed Load is recorded here and gives null, which is why callers assert on the pointer
  // before using it.
  std::unique_ptr<Store> load(const std::string& dir) {
    auto s = Load(dir, base::DefaultEnv());
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
  // ASSERT_TRUE leaves only this helper, so the calling test goes on even when the write failed.
  static void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::WriteFileViaTmp(path, data, 0600, base::DefaultEnv()));
  }
  // A read error gives a marker that matches none of the expected contents, so the comparison
  // fails and shows the reason.
  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path, base::DefaultEnv());
    return r ? *r : std::string("<missing>");
  }
  // Keeps only the permission bits. A path that cannot be examined gives 0, which differs from the
  // modes the tests expect.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  std::string file() const { return dir_ + "/settings.json"; }

  qo::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.root();
  std::vector<std::string> log_;
};

TEST_F(SettingsTest, LoadNeedsAFolder) {
  auto s = Load("", base::DefaultEnv());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(base::Is(s.error(), ErrEmptyDir));
  EXPECT_EQ(s.error().message(), "设置目录不能为空");
}

TEST_F(SettingsTest, MissingFileGivesDefaultsSilentlyAndWritesNothing) {
  auto s = load(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get(), 0);
  EXPECT_EQ(s->Path(), file());
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(base::PathExists(file(), base::DefaultEnv()));
}

struct FileCase {
  const char* name;
  const char* text;
  int64_t want;
  const char* logged;  // "" for no log line, else the verb of the line
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class SettingsFile : public SettingsTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFile, LoadsValueOrFallsBackToDefaults) {
  const FileCase& c = GetParam();
  write(file(), c.text);
  auto s = load(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get(), c.want);
  if (*c.logged == '\0') {
    EXPECT_TRUE(log_.empty());
  } else {
    ASSERT_EQ(log_.size(), 1u);
    std::string prefix =
        std::string("[settings] ") + c.logged + " " + file() + " 失败，按默认设置运行: ";
    EXPECT_NE(log_[0].find(prefix), std::string::npos) << log_[0];
    // Asks for at least two characters after the prefix, so a single trailing character does not
    // pass for an error text.
    EXPECT_GT(log_[0].size(), log_[0].find(prefix) + prefix.size() + 1) << "error text missing";
  }
  // A damaged file is left as it was until the next Set.
  EXPECT_EQ(read(file()), c.text);
}

// An empty object or a null value counts as unset and is silent, while an empty file is a parse
// failure. TruncatedJSON must give 0, not the 5 already read, and Overflow is 2^63, one more than
// int64_t can hold. The names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsFile,
    ::testing::Values(FileCase{"Value", R"({"max_memory_mb": 256})", 256, ""},
                      FileCase{"UnknownKeysIgnored", R"({"theme":"dark","max_memory_mb":64})", 64,
                               ""},
                      FileCase{"EmptyObject", "{}", 0, ""},
                      FileCase{"NullValue", R"({"max_memory_mb": null})", 0, ""},
                      FileCase{"EmptyFile", "", 0, "解析"},
                      FileCase{"NotJSON", "max_memory_mb=512", 0, "解析"},
                      FileCase{"TruncatedJSON", R"({"max_memory_mb": 5)", 0, "解析"},
                      FileCase{"Array", "[512]", 0, "解析"},
                      FileCase{"WrongType", R"({"max_memory_mb": "512"})", 0, "解析"},
                      FileCase{"Fraction", R"({"max_memory_mb": 1.5})", 0, "解析"},
                      FileCase{"Overflow", R"({"max_memory_mb": 9223372036854775808})", 0, "解析"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, UnreadableFileGivesDefaultsAndLogsTheReadLine) {
  // A folder at the file's path exists but cannot be read as a file, and unlike permission bits
  // this also stops a test run as root.
  ASSERT_TRUE(
      base::MkdirAll(file(), 0700, base::DefaultEnv()));  // a folder where the file should be
  auto s = load(dir_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get(), 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("[settings] 读取 " + file() + " 失败，按默认设置运行: "),
            std::string::npos)
      << log_[0];
}

TEST_F(SettingsTest, SetWritesTheWholeRecordExactly) {
  // The extra key shows that Set writes only the known field: theme is gone from the file
  // afterwards.
  write(file(), R"({"max_memory_mb": 1, "theme": "dark"})");
  auto s = load(dir_);
  ASSERT_TRUE(s);
  auto r = s->Set(512);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 512);
  EXPECT_EQ(read(file()), "{\n  \"max_memory_mb\": 512\n}\n");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(base::PathExists(file() + ".tmp", base::DefaultEnv()));

  // Any value is kept as given; the next Load reads it back.
  for (int64_t v : {int64_t{100}, int64_t{-3}, int64_t{0}, int64_t{1} << 40}) {
    // The values include a negative one, zero and 2^40, which does not fit in 32 bits. The fresh
    // load checks the file itself, not the value held by s.
    ASSERT_TRUE(s->Set(v).has_value());
    EXPECT_EQ(s->Get(), v);
    EXPECT_EQ(load(dir_)->Get(), v);
  }
}

TEST_F(SettingsTest, SetCreatesTheFolderPrivately) {
  // Loading from a folder that does not exist works and creates nothing needed later; it is Set
  // that makes both missing levels.
  auto s = load(dir_ + "/a/b");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Set(7).has_value());
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  EXPECT_EQ(read(dir_ + "/a/b/settings.json"), "{\n  \"max_memory_mb\": 7\n}\n");
}

TEST_F(SettingsTest, FailedWriteReturnsTheErrorAndKeepsTheValue) {
  // The folder cannot be made: its parent is a file.
  write(dir_ + "/plain", "");
  auto s = load(dir_ + "/plain/data");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Set(300).has_value());
  EXPECT_EQ(s->Get(), 300);

  // The final rename fails: a folder with content sits at the file's name.
  ASSERT_TRUE(base::MkdirAll(file() + "/inner", 0700, base::DefaultEnv()));
  // Load still succeeds, since an unreadable settings.json only means defaults; the trouble
  // appears when Set tries to replace the folder.
  auto t = load(dir_);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Set(400).has_value());
  EXPECT_EQ(t->Get(), 400);
  EXPECT_FALSE(base::PathExists(file() + ".tmp", base::DefaultEnv()));

  // Once the way is clear the held value is written.
  std::filesystem::remove_all(file());
  ASSERT_TRUE(t->Set(t->Get()).has_value());
  EXPECT_EQ(read(file()), "{\n  \"max_memory_mb\": 400\n}\n");
}

TEST_F(SettingsTest, FullDiskFailsTheWriteUntilThereIsRoomAgain) {
  // The store works through this environment, so it is declared first and outlives the store. The
  // checks below read through the default one, which the fault does not touch.
  qo::testing::FaultEnv disk;
  auto loaded = Load(dir_, disk);
  ASSERT_TRUE(loaded.has_value());
  auto& s = *loaded;
  ASSERT_TRUE(s->Set(100).has_value());
  // The match is on part of the path, so it covers settings.json.tmp as well. The write fails
  // there, before the rename, and the old file keeps its 100.
  disk.Fail({.op = qo::testing::FsOp::kWrite, .err = ENOSPC, .pathHas = "settings.json"});
  auto full = s->Set(200);
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().message().find(std::strerror(ENOSPC)), std::string::npos);
  EXPECT_EQ(s->Get(), 200);
  EXPECT_EQ(read(file()), "{\n  \"max_memory_mb\": 100\n}\n") << "the old file stands";
  EXPECT_FALSE(base::PathExists(file() + ".tmp", base::DefaultEnv()));

  disk.Clear();
  // Setting the value already held is the way to retry: the store writes again even though the
  // value has not changed.
  ASSERT_TRUE(s->Set(s->Get()).has_value());
  EXPECT_EQ(read(file()), "{\n  \"max_memory_mb\": 200\n}\n");
}

}  // namespace
}  // namespace qo::settings
