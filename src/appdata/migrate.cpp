#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "appdata/legacy.h"
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"

namespace qo::appdata {

using base::Fail;
using base::Result;
using base::SysError;

namespace {

// Where earlier installations kept their data, in the order they are tried.
constexpr const char* kLegacyNames[] = {"quillorbit", "penvale"};
// Any one of these directly in a folder shows that it already holds data.
constexpr const char* kMarkers[] = {"workspace.json", "review", "records"};

std::string legacyLegacyDir(const std::string& name) {
  std::string roaming = roamingDir();
  if (roaming.empty()) return "";
  return base::JoinPath({roaming, name});
}

Result<void> writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write " + path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies every byte of in to out and makes it durable.
Result<void> copyBytes(int in, int out, const std::string& source, const std::string& tmp) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read " + source, errno));
    }
    if (n == 0) break;
    if (auto r = writeAll(out, buf, static_cast<size_t>(n), tmp); !r) return r;
  }
  if (::fsync(out) != 0) return Fail(SysError("fsync " + tmp, errno));
  return {};
}

// One entry of the walk: path is the entry, abs its absolute form (to notice
// the destination itself when it lies inside the source), target where it goes.
Result<void> walk(const std::string& path, const std::string& abs, const std::string& target,
                  const std::string& destAbs) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat " + path, errno));
  if (S_ISREG(st.st_mode)) return copyFile(path, target);
  if (!S_ISDIR(st.st_mode)) return {};  // links, devices, pipes, sockets
  if (auto r = base::MkdirAll(target, 0700); !r) return r;
  auto entries = base::ListDir(path);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::string childAbs = base::JoinPath({abs, e.name});
    // A destination nested in the source would otherwise be copied into itself without end.
    if (childAbs == destAbs) continue;
    if (auto r = walk(base::JoinPath({path, e.name}), childAbs, base::JoinPath({target, e.name}),
                      destAbs);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

bool hasData(const std::string& folder) {
  for (const char* m : kMarkers) {
    if (base::PathExists(base::JoinPath({folder, m}))) return true;
  }
  return false;
}

bool samePath(const std::string& a, const std::string& b) {
  auto absA = base::AbsPath(a);
  auto absB = base::AbsPath(b);
  if (!absA || !absB) return a == b;
  return *absA == *absB;
}

Result<void> copyFile(const std::string& source, const std::string& target) {
  if (auto r = base::MkdirAll(base::DirName(target), 0700); !r) return r;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(SysError("open " + source, errno));
  std::string tmp = target + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(SysError("open " + tmp, e));
  }
  // An old temporary file keeps its mode through O_TRUNC; set it explicitly.
  Result<void> r = {};
  if (::fchmod(out, 0600) != 0) r = Fail(SysError("chmod " + tmp, errno));
  if (r) r = copyBytes(in, out, source, tmp);
  ::close(in);
  if (::close(out) != 0 && r) r = Fail(SysError("close " + tmp, errno));
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename " + tmp, e));
  }
  return {};
}

Result<void> copyTree(const std::string& source, const std::string& destination) {
  auto srcAbs = base::AbsPath(source);
  auto destAbs = base::AbsPath(destination);
  if (!srcAbs) return Fail(srcAbs.error());
  if (!destAbs) return Fail(destAbs.error());
  return walk(source, *srcAbs, destination, *destAbs);
}

void migrateLegacy(const std::string& destination) {
  if (hasData(destination)) return;
  for (const char* name : kLegacyNames) {
    std::string source = legacyLegacyDir(name);
    if (source.empty() || samePath(source, destination) || !hasData(source)) continue;
    if (auto r = copyTree(source, destination); !r) {
      base::Logf("[appdata] 历史数据迁移失败（旧目录保留，不影响启动）: {}", r.error().message());
      continue;
    }
    base::Logf("[appdata] 已从历史目录复制数据: {} -> {}", source, destination);
    return;
  }
}

}  // namespace qo::appdata
