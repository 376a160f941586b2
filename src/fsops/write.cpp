// Saving text in place: conflict test, line endings, temporary file, rename.
#include <fmt/format.h>

#include <cerrno>

#include "base/path.h"
#include "fsops/internal.h"

namespace qo::fsops {

using base::Error;
using base::Fail;
using namespace internal;

namespace {

// The file a save must replace: path itself, or, when path is a symbolic
// link, the file at the end of its chain, so that the link survives the
// rename. A missing path (or link target) is returned as it is.
Result<std::string> saveTarget(Env& env, const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (int e = env.Stat(cur, st, false); e != 0) {
      if (e == ENOENT) return cur;
      return Fail(base::SysError("lstat " + cur, e));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string target;
    if (int e = env.ReadLink(cur, target); e != 0) {
      return Fail(base::SysError("readlink " + cur, e));
    }
    // A relative target counts from the link's real folder; ".." in it then
    // means what the kernel means by it.
    std::string dir = base::DirName(cur);
    if (std::string real; env.RealPath(dir, real) == 0) dir = std::move(real);
    cur = base::IsAbs(target) ? base::CleanPath(target) : base::JoinPath({dir, target});
  }
  return Fail(base::SysError("stat " + path, ELOOP));
}

// The present line ending of an existing regular file, read in chunks so
// that a large file costs no memory; empty when it cannot be read.
std::string presentEnding(Env& env, const std::string& path) {
  Opened f(env);
  openForReading(env, path, f);
  if (!f.fd.ok()) return "";
  LineEndingScanner scan;
  char buf[65536];
  while (!scan.Settled()) {
    size_t n = 0;
    if (env.Read(f.fd.get(), buf, sizeof buf, n) != 0) return "";
    if (n == 0) break;
    scan.Feed(std::string_view(buf, n));
  }
  return scan.Result();
}

}  // namespace

Result<SaveResult> WriteFile(std::string_view path, std::string_view content, int64_t expectedMtime,
                             std::string_view ending, bool overwrite, Env& env) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;

  if (expectedMtime > 0) {
    if (int e = env.Stat(*p, st, true); e == 0) {
      if (mtimeMillis(st) != expectedMtime) return Fail(ErrFileChanged);
    } else if (e != ENOENT) {
      return Fail(base::SysError("stat " + *p, e));
    }
  }
  if (!overwrite && env.Stat(*p, st, true) == 0) {
    return Fail(Error::New(fmt::format("文件已存在: {}", *p)));
  }

  auto target = saveTarget(env, *p);
  if (!target) return Fail(target.error());
  const bool exists = env.Stat(*target, st, true) == 0;

  std::string eol(ending);
  if (eol.empty() && exists && S_ISREG(st.st_mode)) eol = presentEnding(env, *target);
  const std::string bytes = ApplyLineEnding(content, eol);
  const mode_t mode = exists ? (st.st_mode & 0777) : 0644;

  if (auto r = base::MkdirAll(base::DirName(*target), 0755, env); !r) return Fail(r.error());

  // A fresh temporary file (O_EXCL: an old file of that name, or a link
  // planted there, is never written through). The umask must not take
  // permissions away from a file being replaced; a new one gets 0644 as the
  // umask leaves it.
  auto written = base::WriteFileAtomic(env, *target, bytes,
                                       base::AtomicWrite{.mode = mode,
                                                         .tempSuffix = ".quillorbit-tmp-",
                                                         .exclusive = true,
                                                         .chmod = exists,
                                                         .replace = overwrite});
  if (!written) {
    const auto* fault = written.error().Record<base::WriteFault>();
    if (fault == nullptr) return Fail(written.error());
    const int e = fault->err;
    if (fault->step == "open" || fault->step == "rename") {
      if (isPermission(e)) return Fail(ErrDenied);
    }
    if (fault->step == "fsync") return Fail(base::SysError("sync " + fault->temp, e));
    if (fault->step == "rename") {
      if (!overwrite && e == EEXIST) return Fail(Error::New(fmt::format("文件已存在: {}", *p)));
      return Fail(base::SysError(fmt::format("rename {} {}", fault->temp, *target), e));
    }
    return Fail(written.error());
  }

  if (int e = env.Stat(*p, st, true); e != 0) return Fail(base::SysError("stat " + *p, e));
  SaveResult out;
  out.Path = *p;
  out.Size = static_cast<int64_t>(st.st_size);
  out.Mtime = mtimeMillis(st);
  out.Written = static_cast<int64_t>(bytes.size());
  return out;
}

}  // namespace qo::fsops
