// Atomic replacement of files with the retried rename, reading files that
// may be missing, moving damaged files aside and clearing the temporary
// files of writes that never finished.
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/path.h"
#include "reviewfile/disk.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

namespace disk {

Result<std::optional<std::string>> readIfExists(base::Env& env, const std::string& path,
                                                Links links) {
  // A FIFO, socket or device under a record's name is never opened: a FIFO
  // would hold the repository (and every request waiting on it) until
  // someone writes to it. O_NONBLOCK covers one swapped in after the status,
  // O_NOFOLLOW a link.
  const Error odd(ErrNotRegular, path + " " + std::string(ErrNotRegular.message));
  const bool follow = links == Links::kFollow;
  struct stat st {};
  if (int e = env.Stat(path, st, follow); e != 0) {
    if (e == ENOENT) return std::optional<std::string>();
    return Fail(base::SysError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) return Fail(odd);
  int fd = -1;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  if (int e = env.Open(path, flags, 0, fd); e != 0) {
    if (e == ENOENT) return std::optional<std::string>();
    if (e == ELOOP && !follow) return Fail(odd);
    return Fail(base::SysError("open " + path, e));
  }
  Result<std::string> data = Fail(odd);
  if (int e = env.FStat(fd, st); e != 0) {
    data = Fail(base::SysError("stat " + path, e));
  } else if (S_ISREG(st.st_mode)) {
    data = base::ReadAll(env, fd, path, static_cast<size_t>(-1), static_cast<size_t>(st.st_size));
  }
  env.Close(fd);
  if (!data) return Fail(data.error());
  return std::optional<std::string>(std::move(*data));
}

bool exists(base::Env& env, const std::string& path) {
  struct stat st;
  return env.Stat(path, st, true) == 0;
}

Result<mode_t> typeOf(base::Env& env, const std::string& path) {
  struct stat st {};
  if (int e = env.Stat(path, st, false); e != 0) {
    if (e == ENOENT) return mode_t{0};
    return Fail(base::SysError("lstat " + path, e));
  }
  return static_cast<mode_t>(st.st_mode & S_IFMT);
}

Result<void> syncDir(base::Env& env, const std::string& folder) {
  int fd = -1;
  int e = env.Open(folder, O_RDONLY | O_DIRECTORY, 0, fd);
  if (e == 0) {
    e = env.Sync(fd);
    env.Close(fd);
  }
  if (e != 0) return Fail(base::SysError("fsync " + folder, e));
  return {};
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

namespace {

// The process id in a name that ends in ".tmp-<pid>-<n>", or 0.
pid_t tempWriter(std::string_view name) {
  const size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + 5);
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size() || dash > 9) return 0;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return 0;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

bool processRuns(pid_t pid) {
  if (pid == ::getpid()) return true;
  // EPERM: it runs, under another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void removeStaleTemps(base::Env& env, const std::string& folder) {
  auto entries = base::ListDir(folder, env);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const pid_t pid = tempWriter(e.name);
    if (pid <= 0 || processRuns(pid)) continue;
    const std::string path = base::JoinPath({folder, e.name});
    if (int err = env.Unlink(path); err != 0 && err != ENOENT) {
      base::Logf("[review] 无法删除中断写入的临时文件 {}: {}", path,
                 base::SysError("unlink", err).message());
    }
  }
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
