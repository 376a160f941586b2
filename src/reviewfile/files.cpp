// Atomic replacement of files with the retried rename, reading files that
// may be missing, and moving damaged files aside.
#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "base/base.h"
#include "base/env.h"
#include "reviewfile/disk.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

namespace disk {

Result<std::optional<std::string>> readIfExists(base::Env& env, const std::string& path) {
  int fd = -1;
  if (int e = env.Open(path, O_RDONLY, 0, fd); e != 0) {
    if (e == ENOENT) return std::optional<std::string>();
    return Fail(base::SysError("open " + path, e));
  }
  auto data = base::ReadAll(env, fd, path);
  env.Close(fd);
  if (!data) return Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

bool exists(base::Env& env, const std::string& path) {
  struct stat st;
  return env.Stat(path, st, true) == 0;
}

}  // namespace disk

namespace {

std::string localStamp(const base::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<void> writeFileAtomic(base::Env& env, const std::string& path, std::string_view data,
                             mode_t mode, const base::Clock& clock) {
  if (auto r = base::MkdirAll(base::DirName(path), 0700, env); !r) return r;
  auto w = base::WriteFileAtomic(
      env, path, data, base::AtomicWrite{.mode = mode, .renameAttempts = 5, .clock = &clock});
  if (!w) {
    // The rename's failure names both ends.
    if (const auto* f = w.error().Record<base::WriteFault>(); f != nullptr && f->step == "rename") {
      return Fail(base::SysError(fmt::format("rename {} {}", f->temp, path), f->err));
    }
  }
  return w;
}

Result<std::string> backupCorrupt(base::Env& env, const std::string& path,
                                  const base::Clock& clock) {
  // Never over an earlier backup: two damaged saves within one second would
  // otherwise keep only the second.
  const std::string stem = path + ".corrupt-" + localStamp(clock);
  std::string target = stem;
  int err = 0;
  for (int n = 2;; ++n) {
    err = base::RenameNoReplace(env, path, target);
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
