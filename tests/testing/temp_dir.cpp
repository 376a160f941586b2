/*
 * Makes a uniquely named folder under /tmp, fills it with files, folders and links on request, and
 * deletes the whole tree in the destructor. The members take names relative to that folder and
 * resolve them through path(), while the free functions take full paths. Failed set-up steps are
 * reported as gtest failures at the spot.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/path.h"

namespace qo::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qo-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // realpath allocates its result, hence the free; if it fails, the unresolved name is used.
  char* real = ::realpath(tmpl, nullptr);
  root_ = real != nullptr ? real : tmpl;
  std::free(real);
}

TempDir::~TempDir() {
  // An empty root_ means mkdtemp failed and there is nothing to remove.
  if (root_.empty()) return;
  // With an error code remove_all reports failure without a filesystem_error, which must not leave
  // a destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string TempDir::path(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ + "/" + std::string(rel);
}

std::string TempDir::write(std::string_view rel, std::string_view content) const {
  std::string p = path(rel);
  EXPECT_TRUE(base::MkdirAll(base::DirName(p), 0755, base::DefaultEnv()));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << p;
  if (fd >= 0) {
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  return p;
}

std::string TempDir::sparse(std::string_view rel, int64_t size) const {
  // The file starts empty and truncate extends it, so its content is a hole that reads as zeros.
  std::string p = write(rel);
  EXPECT_EQ(::truncate(p.c_str(), size), 0);
  return p;
}

std::string TempDir::mkdir(std::string_view rel) const {
  std::string p = path(rel);
  EXPECT_TRUE(base::MkdirAll(p, 0755, base::DefaultEnv()));
  return p;
}

void TempDir::symlink(const std::string& target, std::string_view rel) const {
  EXPECT_TRUE(base::MkdirAll(base::DirName(path(rel)), 0755, base::DefaultEnv()));
  EXPECT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
}

std::string readAll(const std::string& path) {
  auto r = base::ReadFile(path, base::DefaultEnv());
  return r ? *r : std::string();
}

void writeRaw(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700, base::DefaultEnv()));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0600, base::DefaultEnv()));
}

void writeRawAt(const std::string& path, std::string_view data, int64_t unixSeconds) {
  writeRaw(path, data);
  struct timespec t[2];
  // Entry 0 is the access time and entry 1 the modification time; they are set after the write,
  // which would otherwise renew them.
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(unixSeconds);
  t[0].tv_nsec = t[1].tv_nsec = 0;
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = base::ListDir(dir, base::DefaultEnv())) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

}  // namespace qo::testing
