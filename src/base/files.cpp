// The whole-file helpers and the one atomic write, all over the file-system
// seam.
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/path.h"

namespace qo::base {

namespace {

// Closes a descriptor of env on scope exit.
class OpenFile {
 public:
  OpenFile(Env& env, int fd) : env_(env), fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) env_.Close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's own errno.
  int close() {
    const int fd = std::exchange(fd_, -1);
    return env_.Close(fd);
  }

 private:
  Env& env_;
  int fd_;
};

Error writeFault(std::string_view step, int err, const std::string& temp) {
  return SysError(fmt::format("{} {}", step, temp), err)
      .WithRecord(WriteFault{.step = step, .err = err, .temp = temp});
}

// Saves in flight in this process each get a temporary name of their own.
std::atomic<uint64_t> tempCounter{0};

}  // namespace

// Reads straight into the string's room: a file of tens of megabytes is not
// copied through a buffer nor moved as the string doubles. With the size
// known, the room is the file and one byte more, to read its end.
Result<std::string> ReadAll(Env& env, int fd, const std::string& path, size_t max,
                            size_t sizeHint) {
  constexpr size_t kStep = 64 << 10;
  // A size hint is not trusted beyond this (a sparse file, a size that grew).
  constexpr size_t kMostHint = size_t{1} << 30;
  std::string out;
  const size_t hint = std::min(sizeHint, kMostHint);
  out.reserve(std::min(max, hint > 0 && hint < max ? hint + 1 : kStep));
  PreferHugePages(out.data(), out.capacity());
  while (out.size() < max) {
    if (out.size() == out.capacity()) {
      out.reserve(std::min(max, std::max(out.capacity() * 2, kStep)));
      PreferHugePages(out.data(), out.capacity());
    }
    const size_t at = out.size();
    const size_t room = std::min(out.capacity(), max) - at;
    size_t got = 0;
    int err = 0;
    out.resize_and_overwrite(at + room, [&](char* p, size_t) {
      err = env.Read(fd, p + at, room, got);
      return at + (err == 0 ? std::min(got, room) : 0);
    });
    if (err != 0) return Fail(SysError("read " + path, err));
    if (got == 0) break;
  }
  return out;
}

void PreferHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + n) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

Result<std::string> ReadFile(const std::string& path, Env& env) {
  int fd = -1;
  if (int e = env.Open(path, O_RDONLY, 0, fd); e != 0) return Fail(SysError("open " + path, e));
  OpenFile f(env, fd);
  return ReadAll(env, f.get(), path);
}

Result<std::string> ReadRegularFile(const std::string& path, Env& env) {
  // O_NONBLOCK so that opening a FIFO returns at once; the status then
  // decides. A regular file reads the same with it.
  int fd = -1;
  if (int e = env.Open(path, O_RDONLY | O_NONBLOCK, 0, fd); e != 0) {
    return Fail(SysError("open " + path, e));
  }
  OpenFile f(env, fd);
  struct stat st;
  if (int e = env.FStat(f.get(), st); e != 0) return Fail(SysError("stat " + path, e));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New(path + ": not a regular file"));
  return ReadAll(env, f.get(), path, static_cast<size_t>(-1), static_cast<size_t>(st.st_size));
}

Result<void> WriteFileAtomic(Env& env, const std::string& path, std::string_view data,
                             const AtomicWrite& opts) {
  int flags = O_WRONLY | O_CREAT | (opts.exclusive ? O_EXCL : O_TRUNC);
  std::string temp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    temp = path + std::string(opts.tempSuffix);
    if (opts.unique) temp += fmt::format("{}-{}", ::getpid(), ++tempCounter);
    const int e = env.Open(temp, flags, opts.mode, fd);
    if (e == 0) break;
    if (e == EEXIST && opts.exclusive && opts.unique && attempt < 100) continue;
    return Fail(writeFault("open", e, temp));
  }
  OpenFile f(env, fd);
  auto discard = [&](std::string_view step, int err) {
    f.close();
    env.Unlink(temp);
    return Fail(writeFault(step, err, temp));
  };
  if (opts.chmod) {
    if (int e = env.Chmod(f.get(), opts.mode); e != 0) return discard("chmod", e);
  }
  if (int e = env.Write(f.get(), data); e != 0) return discard("write", e);
  if (opts.sync) {
    if (int e = env.Sync(f.get()); e != 0) return discard("fsync", e);
  }
  if (int e = f.close(); e != 0) {
    env.Unlink(temp);
    return Fail(writeFault("close", e, temp));
  }
  const Clock& clock = opts.clock != nullptr ? *opts.clock : SystemClock();
  int err = 0;
  for (int attempt = 1; attempt <= std::max(opts.renameAttempts, 1); ++attempt) {
    err = opts.replace ? env.Rename(temp, path, true) : RenameNoReplace(env, temp, path);
    if (err == 0) return {};
    if (opts.renameAttempts > 1) clock.SleepFor(std::chrono::milliseconds(10 * attempt));
  }
  env.Unlink(temp);
  return Fail(writeFault("rename", err, temp));
}

int RenameNoReplace(Env& env, const std::string& from, const std::string& to) {
  int e = env.Rename(from, to, false);
  if (e != EINVAL && e != ENOSYS) return e;
  // The file system does not know the flag (or a folder is moved into itself,
  // which the plain rename below refuses again).
  struct stat st;
  if (int s = env.Stat(from, st, false); s != 0) return s;
  if (S_ISDIR(st.st_mode)) {
    // A folder can replace only an empty folder, so no content can be lost.
    return env.Rename(from, to, true);
  }
  // A hard link refuses an existing name as atomically as the flag would.
  if (e = env.Link(from, to); e != 0) return e;
  if (e = env.Unlink(from); e != 0) {
    env.Unlink(to);
    return e;
  }
  return 0;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             Env& env) {
  return WriteFileAtomic(env, path, data, AtomicWrite{.mode = mode});
}

Result<void> WriteFileViaTmp(const std::string& path, std::string_view data, mode_t mode,
                             Env& env) {
  return WriteFileAtomic(env, path, data,
                         AtomicWrite{.mode = mode, .tempSuffix = ".tmp", .unique = false});
}

Result<void> WriteFileFresh(const std::string& path, std::string_view data, mode_t mode, Env& env) {
  env.Unlink(path + ".tmp");
  return WriteFileAtomic(
      env, path, data,
      AtomicWrite{
          .mode = mode, .tempSuffix = ".tmp", .unique = false, .exclusive = true, .chmod = false});
}

Result<void> MkdirAll(const std::string& path, mode_t mode, Env& env) {
  if (path.empty()) return {};
  struct stat st;
  if (env.Stat(path, st, true) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::New(fmt::format("mkdir {}: not a directory", path)));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode, env); !r) return r;
  }
  if (int e = env.Mkdir(path, mode); e != 0 && e != EEXIST) {
    return Fail(SysError("mkdir " + path, e));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path, Env& env) {
  int fd = -1;
  if (int e = env.Open(path, O_RDONLY | O_DIRECTORY, 0, fd); e != 0) {
    return Fail(SysError("open " + path, e));
  }
  OpenFile dir(env, fd);
  std::vector<std::string> names;
  if (int e = env.ReadDir(dir.get(), names); e != 0) return Fail(SysError("open " + path, e));
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (auto& name : names) {
    DirEntry de;
    struct stat st;
    if (env.Stat(path + "/" + name, st, false) == 0) {
      de.is_symlink = S_ISLNK(st.st_mode);
      de.is_dir = S_ISDIR(st.st_mode);
    }
    de.name = std::move(name);
    out.push_back(std::move(de));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool PathExists(const std::string& path, Env& env) {
  struct stat st;
  return env.Stat(path, st, false) == 0;
}

bool IsDir(const std::string& path, Env& env) {
  struct stat st;
  return env.Stat(path, st, true) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> ExecutablePath(Env& env) {
  std::string target;
  if (const int e = env.ReadLink("/proc/self/exe", target); e != 0) {
    return Fail(SysError("readlink /proc/self/exe", e));
  }
  return target;
}

}  // namespace qo::base
