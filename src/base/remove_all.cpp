/*
 * Removes a tree depth first: RemoveAll handles the top path by name, and clearDir empties a
 * folder through its open descriptor, calling itself on each subfolder before unlinking it. The
 * first failure ends the whole removal and travels up as a RemoveFault; what was removed before it
 * stays removed. One descriptor is held open for each level being emptied, so depth is bounded by
 * the process's descriptor limit.
 */
#include "base/remove_all.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace qo::base {

namespace {

using Removed = std::expected<void, RemoveFault>;

// Closes the folder it holds when it goes.
class openDir {
 public:
  openDir(Env& env, int fd) : env_(env), fd_(fd) {}
  // A copy would close the same descriptor a second time.
  openDir(const openDir&) = delete;
  openDir& operator=(const openDir&) = delete;
  ~openDir() { env_.Close(fd_); }
  int get() const { return fd_; }

 private:
  Env& env_;
  int fd_;
};

// Empties the folder open as fd.
Removed clearDir(Env& env, int fd, const std::string& path) {
  std::vector<std::string> names;
  if (int e = env.ReadDir(fd, names); e != 0)
    return std::unexpected(RemoveFault{e, "open " + path});
  for (const auto& name : names) {
    std::string full = path + "/" + name;
    struct stat st;
    if (int e = env.StatAt(fd, name, st, false); e != 0) {
      // The entry can vanish after the listing; gone is what was wanted, so go on.
      if (e == ENOENT) continue;
      return std::unexpected(RemoveFault{e, "lstat " + full});
    }
    const bool dir = S_ISDIR(st.st_mode);
    if (dir) {
      int subFd = -1;
      // O_NOFOLLOW makes the open fail if the entry has become a link since StatAt.
      if (int e = env.OpenAt(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, subFd); e != 0) {
        if (e == ENOENT) continue;
        return std::unexpected(RemoveFault{e, "open " + full});
      }
      // Closes at the end of this block, before the folder itself is unlinked, and on the early
      // return too.
      openDir sub(env, subFd);
      if (auto r = clearDir(env, sub.get(), full); !r) return r;
    }
    if (int e = env.UnlinkAt(fd, name, dir); e != 0 && e != ENOENT) {
      return std::unexpected(RemoveFault{e, "unlinkat " + full});
    }
  }
  return {};
}

}  // namespace

Removed RemoveAll(Env& env, const std::string& path) {
  struct stat st;
  if (int e = env.Stat(path, st, false); e != 0) {
    if (e == ENOENT) return {};
    return std::unexpected(RemoveFault{e, "lstat " + path});
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (dir) {
    int rawFd = -1;
    if (int e = env.Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, rawFd); e != 0) {
      return std::unexpected(RemoveFault{e, "open " + path});
    }
    openDir fd(env, rawFd);
    if (auto r = clearDir(env, fd.get(), path); !r) return r;
  }
  const int e = dir ? env.Rmdir(path) : env.Unlink(path);
  if (e != 0 && e != ENOENT) {
    return std::unexpected(RemoveFault{e, std::string(dir ? "rmdir " : "unlink ") + path});
  }
  return {};
}

}  // namespace qo::base
