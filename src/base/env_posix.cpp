// The real file system: each call of Env is the POSIX call it names.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/env.h"

namespace qo::base {

namespace {

// For calls that return 0 on success. errno is read only after a failure, because a successful
// call does not reset it.
int sysResult(int r) { return r == 0 ? 0 : errno; }

// Holds no state of its own, so one object can serve all callers.
class PosixEnv final : public Env {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int& fd) override {
    // mode matters only when flags ask for a new file. On failure fd is left at -1.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    return fd < 0 ? errno : 0;
  }
  int OpenAt(int dirFd, const std::string& name, int flags, int& fd) override {
    fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC);
    return fd < 0 ? errno : 0;
  }
  int Read(int fd, char* buf, size_t size, size_t& got) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) {
        got = static_cast<size_t>(n);
        return 0;
      }
      // A signal that arrived before any byte was read only repeats the call; on other errors got
      // is left untouched.
      if (errno != EINTR) return errno;
    }
  }
  int Write(int fd, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Earlier rounds may already have written part of data, and the caller is not told how
        // much.
        return errno;
      }
      // Moves past what was taken: if 4 of 10 bytes were written, the next round offers the
      // remaining 6. Empty data makes no system call.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }
  int Sync(int fd) override { return sysResult(::fsync(fd)); }
  int Chmod(int fd, mode_t mode) override { return sysResult(::fchmod(fd, mode)); }
  int FStat(int fd, struct stat& st) override { return sysResult(::fstat(fd, &st)); }
  // Unlike Read and Write, EINTR is not retried: Linux has released the descriptor by then, and a
  // second close could hit one that another thread has just opened.
  int Close(int fd) override { return sysResult(::close(fd)); }
  int ReadDir(int dirFd, std::vector<std::string>& names) override {
    // A duplicate, so that closing the stream leaves the caller's descriptor;
    // close-on-exec like every descriptor here, so no program started
    // meanwhile keeps it.
    const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return errno;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(dup);
      return e;
    }
    ::rewinddir(d);
    int err = 0;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared before each
      // call tells them apart.
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (de == nullptr) {
        err = errno;
        break;
      }
      std::string_view name = de->d_name;
      // Names are appended: what the caller's vector held stays, and after a failure so do the
      // entries read until then.
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return err;
  }
  int Stat(const std::string& path, struct stat& st, bool follow) override {
    return sysResult(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st));
  }
  int StatAt(int dirFd, const std::string& name, struct stat& st, bool follow) override {
    return sysResult(::fstatat(dirFd, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW));
  }
  int Mkdir(const std::string& path, mode_t mode) override {
    return sysResult(::mkdir(path.c_str(), mode));
  }
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    if (replace) return sysResult(::rename(from.c_str(), to.c_str()));
    // The kernel checks and renames in one step, so no other process can create the target in
    // between.
    return sysResult(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
  }
  int Link(const std::string& from, const std::string& to) override {
    return sysResult(::link(from.c_str(), to.c_str()));
  }
  int Unlink(const std::string& path) override { return sysResult(::unlink(path.c_str())); }
  int Rmdir(const std::string& path) override { return sysResult(::rmdir(path.c_str())); }
  int UnlinkAt(int dirFd, const std::string& name, bool dir) override {
    // Without AT_REMOVEDIR the call refuses folders; with it, it refuses everything else.
    return sysResult(::unlinkat(dirFd, name.c_str(), dir ? AT_REMOVEDIR : 0));
  }
  int ReadLink(const std::string& path, std::string& target) override {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    // readlink adds no terminator and returns the length, so the unused zero bytes are cut off
    // here.
    buf.resize(static_cast<size_t>(n));
    target = std::move(buf);
    return 0;
  }
  int RealPath(const std::string& path, std::string& out) override {
    // Given a null buffer, realpath allocates the result, which must be freed once out has its
    // copy.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return errno;
    out = real;
    std::free(real);
    return 0;
  }
  std::string AccountHome() override {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no size; the fallback is then used.
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null, so
    // both are tested.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return "";
    }
    // pw_dir points into buf; the returned string copies it before buf goes away.
    return found->pw_dir;
  }
};

}  // namespace

Env& DefaultEnv() {
  static PosixEnv env;
  return env;
}

}  // namespace qo::base
