// A temporary folder per test, with HOME pointed into it so that no test can
// reach the real home folder, and a file system (env_) that a test can make
// fail: the runner is root, so permission bits alone cannot.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fsops/fsops.h"
#include "fsops/internal.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::fsops::testing {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    std::filesystem::create_directories(home_);
  }

  // Every call of the operations under test that env_ sees passes hook first.
  void failWhen(qo::testing::FaultEnv::Hook hook) { env_.SetHook(std::move(hook)); }

  std::string path(std::string_view rel) const { return dir_ + "/" + std::string(rel); }

  void put(std::string_view rel, std::string_view content) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream out(path(rel), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << rel;
  }

  std::string get(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A file of the given size without writing its bytes (reads as zeros).
  void sized(std::string_view rel, off_t size) const {
    int fd = ::open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  mode_t modeOf(std::string_view rel) const {
    struct stat st;
    if (::lstat(path(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  bool isLink(std::string_view rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  bool exists(std::string_view rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }

  void setMtime(std::string_view rel, int64_t ms) const {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
    ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), ts, 0), 0);
  }

  // Names in a folder of the test (to spot leftover temporary files).
  std::vector<std::string> names(std::string_view rel = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(rel.empty() ? dir_ : path(rel))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  qo::testing::TempDir tmp_;
  const std::string dir_ = tmp_.root();
  const std::string home_ = dir_ + "/users/me";
  qo::testing::EnvGuard homeVar_{"HOME", home_};
  qo::testing::FaultEnv env_;
};

}  // namespace qo::fsops::testing
