// A throw-away world for the data-folder tests: a temporary folder with its
// own home and roaming folders, the environment pointed at them, and the
// log lines captured. Everything is put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::appdata::testing {

// Member order matters: tmp_ is built from dir_, the other paths from tmp_, and the guards from
// those paths. Destruction runs backwards, so the guards go before the temporary folder does.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(home_, 0755, base::DefaultEnv()));
    ASSERT_TRUE(base::MkdirAll(config_, 0755, base::DefaultEnv()));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    // The sink holds a pointer to this fixture, and the default logger outlives it; TearDown
    // therefore has to remove the sink.
    base::Logger::Default().SetSink([this](const std::string& l) { log_.push_back(l); });
  }

  void TearDown() override {
    base::Logger::Default().SetSink(nullptr);
    // A test may have moved into the temporary folder, so the old working directory is restored
    // before dir_ is destroyed.
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
  }

  static void setOrUnset(const char* name, const std::optional<std::string>& v) {
    if (v) {
      // The 1 overwrites an existing value, which is needed because the guards have already set
      // HOME and XDG_CONFIG_HOME.
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  static void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755, base::DefaultEnv()));
    ASSERT_TRUE(base::WriteFileViaTmp(path, data, 0644, base::DefaultEnv()));
  }

  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path, base::DefaultEnv());
    // The marker lets a comparison fail with a readable text when the file is absent.
    return r ? *r : std::string("<missing>");
  }

  // Looks at a link itself instead of its target, and gives 0 when nothing is there.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  // Every path below root, relative and sorted, folders marked with a "/".
  static std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    // A missing root gives the same empty list as an empty folder, so a test that needs the folder
    // checks for it separately.
    if (!base::IsDir(root, base::DefaultEnv())) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      std::string rel = std::filesystem::relative(e.path(), root).string();
      // is_directory follows links, so the second test keeps a link to a folder from being marked
      // as one.
      if (e.is_directory() && !e.is_symlink()) rel += "/";
      out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  size_t logCount(const std::string& part) const {
    size_t n = 0;
    // Adds one per line that contains the part, however often it occurs in that line.
    for (const auto& l : log_) n += l.find(part) != std::string::npos;
    return n;
  }

  qo::testing::TempDir dir_;
  std::string tmp_ = dir_.root(), home_ = tmp_ + "/home", config_ = tmp_ + "/config", cwd_;
  std::vector<std::string> log_;

 private:
  qo::testing::EnvGuard homeVar_{"HOME", home_};
  qo::testing::EnvGuard configVar_{"XDG_CONFIG_HOME", config_};
  qo::testing::EnvGuard dataVar_{"QUILLORBIT_HOME", std::nullopt};
};

}  // namespace qo::appdata::testing
