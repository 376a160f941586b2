// A temporary folder per test, removed again when the test ends, and small
// readers and writers of files for assertions.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder itself (its real path: no link on the way).
  const std::string& root() const { return root_; }
  // root() + "/" + rel; root() for an empty rel.
  std::string path(std::string_view rel = "") const;
  std::string operator/(std::string_view rel) const { return path(rel); }

  // Writes rel (making its folders, 0755) and returns its absolute path. No
  // fsync: the trees are scratch, and some tests write hundreds of files.
  std::string write(std::string_view rel, std::string_view content = "") const;
  // A file of the given size that takes no disk space.
  std::string sparse(std::string_view rel, int64_t size) const;
  std::string mkdir(std::string_view rel) const;
  void symlink(const std::string& target, std::string_view rel) const;

 private:
  std::string root_;
};

// The file's bytes, or "" when it cannot be read.
std::string readAll(const std::string& path);
// Writes path atomically with mode 0600, its missing folders with 0700.
void writeRaw(const std::string& path, std::string_view data);
// writeRaw with the file's access and modification times set to the second
// given: a file that has settled, as a scanner wants it.
void writeRawAt(const std::string& path, std::string_view data, int64_t unixSeconds);
// The permission bits of path (links followed); 0 when it does not exist.
mode_t modeOf(const std::string& path);
// The names in a folder in byte order; empty when it cannot be listed.
std::vector<std::string> namesIn(const std::string& dir);

}  // namespace qo::testing
