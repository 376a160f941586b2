// Creating, renaming and deleting files and folders.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/remove_all.h"
#include "fsops/internal.h"

namespace qo::fsops {

using base::Error;
using base::Fail;
using namespace internal;

namespace {

std::string realPath(Env& env, const std::string& p) {
  std::string out;
  if (env.RealPath(p, out) != 0) out.clear();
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
bool isMountPoint(Env& env, const std::string& p) {
  struct stat self, parent;
  if (env.Stat(p, self, false) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (env.Stat(p + "/..", parent, true) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Folders whose removal would take the system, the user's own files or the
// program's data and key with them: "/", the root of any mounted volume, and
// each folder that is or holds a home folder or one of keep, under each
// spelling that reaches them through links. Both homes count: HOME can point
// anywhere (tests, sudo -E, service managers), the account's home stays.
bool protectedFolder(Env& env, const std::string& p, const std::vector<std::string>& keep) {
  std::vector<std::string> forms{p};
  if (p != "/") {
    if (std::string dir = realPath(env, base::DirName(p)); !dir.empty()) {
      forms.push_back(base::JoinPath({dir, base::BaseName(p)}));
    }
  }
  std::vector<std::string> guarded;
  auto guard = [&](const std::string& folder) {
    if (!base::IsAbs(folder)) return;
    guarded.push_back(base::CleanPath(folder));
    if (std::string real = realPath(env, folder); !real.empty()) guarded.push_back(real);
  };
  if (const char* h = std::getenv("HOME"); h != nullptr) guard(h);
  guard(env.AccountHome());
  for (const auto& k : keep) guard(k);
  for (const auto& f : forms) {
    if (samePath(f, "/")) return true;
    for (const auto& g : guarded) {
      if (samePath(f, g) || isAncestor(f, g)) return true;
    }
  }
  return isMountPoint(env, p);
}

}  // namespace

Result<Entry> Create(std::string_view path, bool isDir, Env& env) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (env.Stat(*p, st, true) == 0) return Fail(Error::New(fmt::format("已存在: {}", *p)));
  if (isDir) {
    if (auto r = base::MkdirAll(*p, 0755, env); !r) return Fail(r.error());
  } else {
    if (auto r = base::MkdirAll(base::DirName(*p), 0755, env); !r) return Fail(r.error());
    int fd = -1;
    const int e = env.Open(*p, O_WRONLY | O_CREAT | O_EXCL, 0644, fd);
    Fd made(env, fd);
    if (isPermission(e)) return Fail(ErrDenied);
    if (e != 0) return Fail(base::SysError("open " + *p, e));
  }
  return Stat(*p, env);
}

Result<Entry> Rename(std::string_view path, std::string_view newPath, Env& env) {
  auto from = normalize(path);
  if (!from) return Fail(from.error());
  auto to = normalize(newPath);
  if (!to) return Fail(to.error());
  auto taken = [&] { return Fail(Error::New(fmt::format("目标已存在: {}", *to))); };
  struct stat st;
  if (env.Stat(*to, st, true) == 0) return taken();
  // The check above gives the friendly answer; the rename itself still
  // refuses a target that appeared since.
  if (int e = base::RenameNoReplace(env, *from, *to); e != 0) {
    if (e == EEXIST) return taken();
    if (isPermission(e)) return Fail(ErrDenied);
    return Fail(base::SysError(fmt::format("rename {} {}", *from, *to), e));
  }
  return Stat(*to, env);
}

Result<void> Delete(std::string_view path, bool recursive, Env& env,
                    const std::vector<std::string>& keep) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (int e = env.Stat(*p, st, true); e != 0) return Fail(statError(*p, e));
  if (S_ISDIR(st.st_mode)) {
    if (!recursive) return Fail(Error::New(fmt::format("目录需要确认后删除: {}", *p)));
    if (protectedFolder(env, *p, keep)) return Fail(ErrDenied);
  }
  if (auto r = base::RemoveAll(env, *p); !r) {
    if (isPermission(r.error().err)) return Fail(ErrDenied);
    return Fail(base::SysError(r.error().what, r.error().err));
  }
  return {};
}

}  // namespace qo::fsops
