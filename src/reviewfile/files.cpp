// Atomic replacement of files, the retried rename and moving damaged files
// aside.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/base.h"
#include "reviewfile/disk.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

namespace disk {

Result<std::optional<std::string>> readIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(base::SysError("open " + path, errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(base::SysError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int rename(const FileHooks& hooks, const std::string& from, const std::string& to, bool replace) {
  if (hooks.rename) return hooks.rename(from, to, replace);
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace disk

namespace {

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("write " + path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::string localStamp(const base::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<void> renameWithRetry(const std::string& from, const std::string& to,
                             const FileHooks& hooks) {
  constexpr int kAttempts = 5;
  int err = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    err = disk::rename(hooks, from, to, true);
    if (err == 0) return {};
    auto wait = std::chrono::milliseconds(10 * attempt);
    if (hooks.sleep) {
      hooks.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  return Fail(base::SysError(fmt::format("rename {} {}", from, to), err));
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             const FileHooks& hooks) {
  static std::atomic<uint64_t> counter{0};
  if (auto r = base::MkdirAll(base::DirName(path), 0700); !r) return r;
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), ++counter);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(base::SysError("open " + tmp, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask must not loosen or tighten the mode asked for.
  if (::fchmod(fd, mode) != 0) return fail(base::SysError("chmod " + tmp, errno));
  if (auto r = writeAll(fd, data, tmp); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(base::SysError("fsync " + tmp, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(base::SysError("close " + tmp, e));
  }
  if (auto r = renameWithRetry(tmp, path, hooks); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

Result<std::string> backupCorrupt(const std::string& path, const base::Clock& clock,
                                  const FileHooks& hooks) {
  // Never over an earlier backup: two damaged saves within one second would
  // otherwise keep only the second.
  const std::string stem = path + ".corrupt-" + localStamp(clock);
  std::string target = stem;
  int err = 0;
  for (int n = 2;; ++n) {
    err = disk::rename(hooks, path, target, false);
    if (err != EEXIST || n > 1000) break;
    target = fmt::format("{}-{}", stem, n);
  }
  if (err != 0) {
    Error e = base::SysError("rename " + path, err);
    base::Logf("[review] 损坏文件备份失败 {}: {}", path, e.message());
    return Fail(std::move(e));
  }
  base::Logf("[review] 检测到损坏文件，已留底: {}", target);
  return target;
}

}  // namespace qo::reviewfile
