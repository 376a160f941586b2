#include <sys/stat.h>

#include "appdata/legacy.h"
#include "base/env.h"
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

// One entry of the walk: path is the entry, abs its absolute form (to notice
// the destination itself when it lies inside the source), target where it goes.
Result<void> walk(const std::string& path, const std::string& abs, const std::string& target,
                  const std::string& destAbs, base::Env& env) {
  struct stat st;
  if (int e = env.Stat(path, st, false); e != 0) return Fail(SysError("lstat " + path, e));
  if (S_ISREG(st.st_mode)) return copyFile(path, target, env);
  if (!S_ISDIR(st.st_mode)) return {};  // links, devices, pipes, sockets
  if (auto r = base::MkdirAll(target, 0700, env); !r) return r;
  auto entries = base::ListDir(path, env);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::string childAbs = base::JoinPath({abs, e.name});
    // A destination nested in the source would otherwise be copied into itself without end.
    if (childAbs == destAbs) continue;
    if (auto r = walk(base::JoinPath({path, e.name}), childAbs, base::JoinPath({target, e.name}),
                      destAbs, env);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

bool hasData(const std::string& folder, base::Env& env) {
  for (const char* m : kMarkers) {
    if (base::PathExists(base::JoinPath({folder, m}), env)) return true;
  }
  return false;
}

bool samePath(const std::string& a, const std::string& b) {
  auto absA = base::AbsPath(a);
  auto absB = base::AbsPath(b);
  if (!absA || !absB) return a == b;
  return *absA == *absB;
}

Result<void> copyFile(const std::string& source, const std::string& target, base::Env& env) {
  if (auto r = base::MkdirAll(base::DirName(target), 0700, env); !r) return r;
  auto data = base::ReadFile(source, env);
  if (!data) return Fail(data.error());
  // Copies are private to the user, whatever the source's mode.
  return base::WriteFileAtomic(env, target, *data, base::AtomicWrite{.mode = 0600});
}

Result<void> copyTree(const std::string& source, const std::string& destination, base::Env& env) {
  auto srcAbs = base::AbsPath(source);
  auto destAbs = base::AbsPath(destination);
  if (!srcAbs) return Fail(srcAbs.error());
  if (!destAbs) return Fail(destAbs.error());
  return walk(source, *srcAbs, destination, *destAbs, env);
}

void migrateLegacy(const std::string& destination, base::Env& env) {
  if (hasData(destination, env)) return;
  for (const char* name : kLegacyNames) {
    std::string source = legacyLegacyDir(name);
    if (source.empty() || samePath(source, destination) || !hasData(source, env)) continue;
    if (auto r = copyTree(source, destination, env); !r) {
      base::Logf("[appdata] 历史数据迁移失败（旧目录保留，不影响启动）: {}", r.error().message());
      continue;
    }
    base::Logf("[appdata] 已从历史目录复制数据: {} -> {}", source, destination);
    return;
  }
}

}  // namespace qo::appdata
