// Creating, renaming and deleting files and folders.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fsops/internal.h"

namespace qo::fsops {

using base::Error;
using base::Fail;
using namespace internal;

namespace internal {

int renameNoReplace(const std::string& from, const std::string& to) {
  int e = Injected("rename", from);
  if (e == 0) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
    }
    e = errno;
  }
  if (e != EINVAL && e != ENOSYS) return e;
  // The file system does not know the flag (or a folder is moved into itself,
  // which the plain rename below refuses again).
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // A folder can replace only an empty folder, so no content can be lost.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  // A hard link refuses an existing name as atomically as the flag would.
  e = Injected("link", from);
  if (e == 0 && ::link(from.c_str(), to.c_str()) != 0) e = errno;
  if (e != 0) return e;
  if (::unlink(from.c_str()) != 0) {
    e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

}  // namespace internal

namespace {

struct SysFail {
  int err;
  std::string what;
};
using Removed = std::expected<void, SysFail>;

// Empties the folder open as fd. Links are removed, never followed, so
// nothing outside the folder is touched.
Removed clearDir(int fd, const std::string& path) {
  std::vector<std::string> names;
  {
    int e = Injected("opendir", path);
    int dup = e == 0 ? ::dup(fd) : -1;
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (d == nullptr) {
      if (e == 0) e = errno;
      if (dup >= 0) ::close(dup);
      return std::unexpected(SysFail{e, "open " + path});
    }
    while (struct dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const auto& name : names) {
    std::string full = path + "/" + name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(SysFail{errno, "lstat " + full});
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) {
        if (errno == ENOENT) continue;
        return std::unexpected(SysFail{errno, "open " + full});
      }
      if (auto r = clearDir(sub.get(), full); !r) return r;
      flags = AT_REMOVEDIR;
    }
    int e = Injected(flags != 0 ? "rmdir" : "unlink", full);
    if (e == 0 && ::unlinkat(fd, name.c_str(), flags) != 0) e = errno;
    if (e != 0 && e != ENOENT) return std::unexpected(SysFail{e, "unlinkat " + full});
  }
  return {};
}

// Removes path and everything under it; a missing path is no failure.
Removed removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysFail{errno, "lstat " + path});
  }
  if (S_ISDIR(st.st_mode)) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(SysFail{errno, "open " + path});
    if (auto r = clearDir(fd.get(), path); !r) return r;
  }
  const char* call = S_ISDIR(st.st_mode) ? "rmdir" : "unlink";
  int e = Injected(call, path);
  if (e == 0 && (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
    e = errno;
  }
  if (e != 0 && e != ENOENT) return std::unexpected(SysFail{e, std::string(call) + " " + path});
  return {};
}

std::string realPath(const std::string& p) {
  std::string out;
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  return out;
}

// Whether b lies strictly below a.
bool isAncestor(const std::string& a, const std::string& b) {
  std::string ca = base::ComparablePath(a), cb = base::ComparablePath(b);
  if (cb.size() <= ca.size() || cb.compare(0, ca.size(), ca) != 0) return false;
  return ca.back() == '/' || cb[ca.size()] == '/';
}

// The root of a mounted file system: its parent lies on another device (or
// is the folder itself, as for "/"). A link is not: only the link would go.
bool isMountPoint(const std::string& p) {
  struct stat self, parent;
  if (::lstat(p.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((p + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Folders whose removal would take the system or the user's own files with
// them: "/", the root of any mounted volume, the home folder and every folder
// above it, under each spelling that reaches them through links.
bool protectedFolder(const std::string& p) {
  std::vector<std::string> forms{p};
  if (p != "/") {
    if (std::string dir = realPath(base::DirName(p)); !dir.empty()) {
      forms.push_back(base::JoinPath({dir, base::BaseName(p)}));
    }
  }
  std::vector<std::string> homes;
  if (std::string home = homeFolder(); !home.empty()) {
    homes.push_back(home);
    if (std::string real = realPath(home); !real.empty()) homes.push_back(real);
  }
  for (const auto& f : forms) {
    if (samePath(f, "/")) return true;
    for (const auto& h : homes) {
      if (samePath(f, h) || isAncestor(f, h)) return true;
    }
  }
  return isMountPoint(p);
}

}  // namespace

Result<Entry> Create(std::string_view path, bool isDir) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) == 0) return Fail(Error::New(fmt::format("已存在: {}", *p)));
  if (isDir) {
    if (auto r = base::MkdirAll(*p, 0755); !r) return Fail(r.error());
  } else {
    if (auto r = base::MkdirAll(base::DirName(*p), 0755); !r) return Fail(r.error());
    int e = Injected("create", *p);
    if (e == 0) {
      int fd = ::open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        e = errno;
      } else {
        ::close(fd);
      }
    }
    if (isPermission(e)) return Fail(ErrDenied);
    if (e != 0) return Fail(base::SysError("open " + *p, e));
  }
  return Stat(*p);
}

Result<Entry> Rename(std::string_view path, std::string_view newPath) {
  auto from = normalize(path);
  if (!from) return Fail(from.error());
  auto to = normalize(newPath);
  if (!to) return Fail(to.error());
  auto taken = [&] { return Fail(Error::New(fmt::format("目标已存在: {}", *to))); };
  struct stat st;
  if (::stat(to->c_str(), &st) == 0) return taken();
  // The check above gives the friendly answer; the rename itself still
  // refuses a target that appeared since.
  if (int e = renameNoReplace(*from, *to); e != 0) {
    if (e == EEXIST) return taken();
    if (isPermission(e)) return Fail(ErrDenied);
    return Fail(base::SysError(fmt::format("rename {} {}", *from, *to), e));
  }
  return Stat(*to);
}

Result<void> Delete(std::string_view path, bool recursive) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::stat(p->c_str(), &st) != 0) return Fail(statError(*p, errno));
  if (S_ISDIR(st.st_mode)) {
    if (!recursive) return Fail(Error::New(fmt::format("目录需要确认后删除: {}", *p)));
    if (protectedFolder(*p)) return Fail(ErrDenied);
  }
  if (auto r = removeAll(*p); !r) {
    if (isPermission(r.error().err)) return Fail(ErrDenied);
    return Fail(base::SysError(r.error().what, r.error().err));
  }
  return {};
}

}  // namespace qo::fsops
