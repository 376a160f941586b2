#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/base.h"

namespace qo::base {

namespace {

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Writes tmp completely and durably, then moves it over path.
Result<void> writeAndRename(const std::string& tmp, const std::string& path,
                            std::string_view data, mode_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open " + tmp, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod " + tmp, errno));
  if (auto r = writeAll(fd, data, tmp); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(SysError("fsync " + tmp, errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(SysError("close " + tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename " + tmp, e));
  }
  return {};
}

}  // namespace

namespace {

Result<std::string> readOpen(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(SysError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  return readOpen(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO returns at once; fstat then decides.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error::New(path + ": not a regular file"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return readOpen(fd, path);
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), ++counter);
  return writeAndRename(tmp, path, data, mode);
}

Result<void> WriteFileViaTmp(const std::string& path, std::string_view data, mode_t mode) {
  return writeAndRename(path + ".tmp", path, data, mode);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::New(fmt::format("mkdir {}: not a directory", path)));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir " + path, errno));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(SysError("open " + path, errno));
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = name;
    struct stat st;
    std::string full = path + "/" + name;
    if (::lstat(full.c_str(), &st) == 0) {
      de.is_symlink = S_ISLNK(st.st_mode);
      de.is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qo::base
