// A temporary folder tree on disk for the review-target tests, removed again
// when the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/base.h"

namespace qo::testing {

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qo-target-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes rel (making its folders) and returns its absolute path.
  std::string write(const std::string& rel, std::string_view content = "") const {
    std::string p = path(rel);
    EXPECT_TRUE(base::MkdirAll(base::DirName(p), 0755));
    // No fsync: the trees are scratch, and some tests write hundreds of files.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
    return p;
  }
  // A file of the given size that takes no disk space.
  std::string sparse(const std::string& rel, int64_t size) const {
    std::string p = write(rel);
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  }
  std::string mkdir(const std::string& rel) const {
    std::string p = path(rel);
    EXPECT_TRUE(base::MkdirAll(p, 0755));
    return p;
  }
  void symlink(const std::string& target, const std::string& rel) const {
    EXPECT_TRUE(base::MkdirAll(base::DirName(path(rel)), 0755));
    EXPECT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
  }

 private:
  std::string root_;
};

}  // namespace qo::testing
