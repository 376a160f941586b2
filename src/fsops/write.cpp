// Saving text in place: conflict test, line endings, temporary file, rename.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "fsops/internal.h"

namespace qo::fsops {

using base::Error;
using base::Fail;
using namespace internal;

namespace {

// The file a save must replace: path itself, or, when path is a symbolic
// link, the file at the end of its chain, so that the link survives the
// rename. A missing path (or link target) is returned as it is.
Result<std::string> saveTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(base::SysError("lstat " + cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
    if (n < 0) return Fail(base::SysError("readlink " + cur, errno));
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's real folder; ".." in it then
    // means what the kernel means by it.
    std::string dir = base::DirName(cur);
    if (char* real = ::realpath(dir.c_str(), nullptr)) {
      dir = real;
      std::free(real);
    }
    cur = base::IsAbs(target) ? base::CleanPath(target) : base::JoinPath({dir, target});
  }
  return Fail(base::SysError("stat " + path, ELOOP));
}

// The present line ending of an existing regular file, read in chunks so
// that a large file costs no memory; empty when it cannot be read.
std::string presentEnding(const std::string& path) {
  Opened f;
  openForReading(path, f);
  if (!f.fd.ok()) return "";
  LineEndingScanner scan;
  char buf[65536];
  while (!scan.Settled()) {
    ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    scan.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  return scan.Result();
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  if (int e = Injected("write", path)) return Fail(base::SysError("write " + path, e));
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

// Saves in flight in this process each get a temporary name of their own.
std::atomic<uint64_t> tmpCounter{0};

// Creates a fresh temporary file next to target. O_EXCL: an old file of that
// name (or a link planted there) is never written through.
Result<std::pair<int, std::string>> createTemp(const std::string& target, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = fmt::format("{}.quillorbit-tmp-{}-{}", target, ::getpid(), ++tmpCounter);
    int e = Injected("create", tmp);
    int fd = -1;
    if (e == 0) {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) return std::pair{fd, tmp};
      e = errno;
    }
    if (e == EEXIST && attempt < 100) continue;
    if (isPermission(e)) return Fail(ErrDenied);
    return Fail(base::SysError("open " + tmp, e));
  }
}

}  // namespace

Result<SaveResult> WriteFile(std::string_view path, std::string_view content, int64_t expectedMtime,
                             std::string_view ending, bool overwrite) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;

  if (expectedMtime > 0) {
    if (::stat(p->c_str(), &st) == 0) {
      if (mtimeMillis(st) != expectedMtime) return Fail(ErrFileChanged);
    } else if (errno != ENOENT) {
      return Fail(base::SysError("stat " + *p, errno));
    }
  }
  if (!overwrite && ::stat(p->c_str(), &st) == 0) {
    return Fail(Error::New(fmt::format("文件已存在: {}", *p)));
  }

  auto target = saveTarget(*p);
  if (!target) return Fail(target.error());
  const bool exists = ::stat(target->c_str(), &st) == 0;

  std::string eol(ending);
  if (eol.empty() && exists && S_ISREG(st.st_mode)) eol = presentEnding(*target);
  const std::string bytes = ApplyLineEnding(content, eol);
  const mode_t mode = exists ? (st.st_mode & 0777) : 0644;

  if (auto r = base::MkdirAll(base::DirName(*target), 0755); !r) return Fail(r.error());

  auto temp = createTemp(*target, mode);
  if (!temp) return Fail(temp.error());
  auto [rawFd, tmp] = std::move(*temp);
  Fd fd(rawFd);
  auto discard = [&tmp](Error err) {
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // The umask must not take permissions away from a file being replaced.
  if (exists && ::fchmod(fd.get(), mode) != 0) {
    return discard(base::SysError("chmod " + tmp, errno));
  }
  if (auto r = writeAll(fd.get(), bytes, tmp); !r) return discard(r.error());
  int e = Injected("fsync", tmp);
  if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
  if (e != 0) return discard(base::SysError("sync " + tmp, e));
  if (::close(fd.release()) != 0) return discard(base::SysError("close " + tmp, errno));

  if (!overwrite) {
    e = renameNoReplace(tmp, *target);
  } else if ((e = Injected("rename", tmp)) == 0 && ::rename(tmp.c_str(), target->c_str()) != 0) {
    e = errno;
  }
  if (e != 0) {
    if (isPermission(e)) return discard(ErrDenied);
    if (!overwrite && e == EEXIST) return discard(Error::New(fmt::format("文件已存在: {}", *p)));
    return discard(base::SysError(fmt::format("rename {} {}", tmp, *target), e));
  }

  if (::stat(p->c_str(), &st) != 0) return Fail(base::SysError("stat " + *p, errno));
  SaveResult out;
  out.Path = *p;
  out.Size = static_cast<int64_t>(st.st_size);
  out.Mtime = mtimeMillis(st);
  out.Written = static_cast<int64_t>(bytes.size());
  return out;
}

}  // namespace qo::fsops
