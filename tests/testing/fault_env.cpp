/*
 * Wraps a real Env so that a file operation first passes through check, which records it, asks the
 * hook and then walks the rules; a zero answer forwards the call to real_. Calls on a descriptor
 * carry no path, so a successful open stores one in fds_, and later calls look it up to match
 * rules. The mutex guards the rules, the hook and the records but is not held while the hook or
 * the real disk works, so other threads can get in between the decision and the operation.
 */
#include "testing/fault_env.h"

#include <fcntl.h>

namespace qo::testing {

std::string_view OpName(FsOp op) {
  switch (op) {
    case FsOp::kOpen:
      return "open";
    case FsOp::kOpenWrite:
      return "open-write";
    case FsOp::kCreate:
      return "create";
    case FsOp::kOpenDir:
      return "opendir";
    case FsOp::kRead:
      return "read";
    case FsOp::kWrite:
      return "write";
    case FsOp::kSync:
      return "fsync";
    case FsOp::kChmod:
      return "chmod";
    case FsOp::kFStat:
      return "fstat";
    case FsOp::kClose:
      return "close";
    case FsOp::kReadDir:
      return "readdir";
    case FsOp::kStat:
      return "stat";
    case FsOp::kMkdir:
      return "mkdir";
    case FsOp::kRename:
      return "rename";
    case FsOp::kRenameNoReplace:
      return "rename-noreplace";
    case FsOp::kLink:
      return "link";
    case FsOp::kUnlink:
      return "unlink";
    case FsOp::kRmdir:
      return "rmdir";
    case FsOp::kReadLink:
      return "readlink";
    case FsOp::kRealPath:
      return "realpath";
  }
  return "?";
}

std::shared_ptr<base::Env> RealDisk() {
  // The empty deleter keeps the last shared_ptr from deleting an object it does not own.
  return std::shared_ptr<base::Env>(&base::DefaultEnv(), [](base::Env*) {});
}

namespace {

// The order decides: O_CREAT | O_WRONLY is a create, not an open-write. The access mode is
// compared under its mask because it is a small number, not a set of independent bits.
FsOp openOp(int flags) {
  if ((flags & O_CREAT) != 0) return FsOp::kCreate;
  if ((flags & O_DIRECTORY) != 0) return FsOp::kOpenDir;
  if ((flags & O_ACCMODE) != O_RDONLY) return FsOp::kOpenWrite;
  return FsOp::kOpen;
}

}  // namespace

void FaultEnv::Fail(Rule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(std::move(rule));
  // seen_ runs parallel to rules_, so both grow and are cleared together; check uses one index for
  // the two.
  seen_.push_back(0);
}

void FaultEnv::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FaultEnv::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  seen_.clear();
  hook_ = nullptr;
}

void FaultEnv::SetAccountHome(std::optional<std::string> home) {
  std::lock_guard lock(mu_);
  home_ = std::move(home);
}

std::vector<FsCall> FaultEnv::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t FaultEnv::Count(FsOp op, std::string_view pathHas) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_) {
    if (c.op == op && c.path.find(pathHas) != std::string::npos) ++n;
  }
  return n;
}

int FaultEnv::check(FsOp op, const std::string& path, const std::string& to) {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    // Recorded before the hook runs, so a hook that asks for Count() finds its own call included.
    calls_.push_back(FsCall{op, path, to});
    // A copy, so that SetHook or Clear, even from inside the hook, cannot destroy the function
    // while it runs.
    hook = hook_;
  }
  // The hook runs unlocked: it may act on the disk or ask for Calls().
  if (hook) {
    if (int e = hook(FsCall{op, path, to}); e != 0) return e;
  }
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < rules_.size(); ++i) {
    Rule& r = rules_[i];
    if (r.op != op || path.find(r.pathHas) == std::string::npos) continue;
    // With skip 2 and times 1, the first two matches pass and raise the counter to 2, the third
    // fails and brings times to 0, and the fourth passes. A call that passes here still goes on to
    // later rules, while one failed by the hook or an earlier rule is not counted by the later
    // ones.
    if (seen_[i]++ < r.skip) continue;
    if (r.times == 0) continue;
    if (r.times > 0) --r.times;
    return r.err;
  }
  return 0;
}

std::string FaultEnv::pathOf(int fd) const {
  std::lock_guard lock(mu_);
  auto it = fds_.find(fd);
  // A descriptor not opened through this object has an empty path, which only rules with an empty
  // pathHas match.
  return it == fds_.end() ? std::string() : it->second;
}

std::string FaultEnv::below(int dirFd, const std::string& name) const {
  return pathOf(dirFd) + "/" + name;
}

void FaultEnv::opened(int fd, const std::string& path) {
  std::lock_guard lock(mu_);
  fds_[fd] = path;
}

int FaultEnv::Open(const std::string& path, int flags, mode_t mode, int& fd) {
  fd = -1;
  if (int e = check(openOp(flags), path)) return e;
  const int e = real_.Open(path, flags, mode, fd);
  // Assignment replaces an entry left under the same number, since the system reuses descriptor
  // numbers.
  if (e == 0) opened(fd, path);
  return e;
}

int FaultEnv::OpenAt(int dirFd, const std::string& name, int flags, int& fd) {
  fd = -1;
  const std::string path = below(dirFd, name);
  if (int e = check(openOp(flags), path)) return e;
  const int e = real_.OpenAt(dirFd, name, flags, fd);
  if (e == 0) opened(fd, path);
  return e;
}

int FaultEnv::Read(int fd, char* buf, size_t size, size_t& got) {
  got = 0;
  if (int e = check(FsOp::kRead, pathOf(fd))) return e;
  return real_.Read(fd, buf, size, got);
}

int FaultEnv::Write(int fd, std::string_view data) {
  if (int e = check(FsOp::kWrite, pathOf(fd))) return e;
  return real_.Write(fd, data);
}

int FaultEnv::Sync(int fd) {
  if (int e = check(FsOp::kSync, pathOf(fd))) return e;
  return real_.Sync(fd);
}

int FaultEnv::Chmod(int fd, mode_t mode) {
  if (int e = check(FsOp::kChmod, pathOf(fd))) return e;
  return real_.Chmod(fd, mode);
}

int FaultEnv::FStat(int fd, struct stat& st) {
  if (int e = check(FsOp::kFStat, pathOf(fd))) return e;
  return real_.FStat(fd, st);
}

int FaultEnv::Close(int fd) {
  // The path is taken before the entry goes, as check needs it afterwards. The entry goes before
  // the real close: once closed, the number may be given to an open on another thread, whose new
  // entry would then be erased.
  const std::string path = pathOf(fd);
  {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
  }
  // The descriptor is closed whatever the rule says, as close(2) does.
  const int real = real_.Close(fd);
  // For a close, the hook and the rules thus run when the descriptor is already gone, and an
  // injected error hides the real result.
  if (int e = check(FsOp::kClose, path)) return e;
  return real;
}

int FaultEnv::ReadDir(int dirFd, std::vector<std::string>& names) {
  if (int e = check(FsOp::kReadDir, pathOf(dirFd))) return e;
  return real_.ReadDir(dirFd, names);
}

int FaultEnv::Stat(const std::string& path, struct stat& st, bool follow) {
  if (int e = check(FsOp::kStat, path)) return e;
  return real_.Stat(path, st, follow);
}

int FaultEnv::StatAt(int dirFd, const std::string& name, struct stat& st, bool follow) {
  if (int e = check(FsOp::kStat, below(dirFd, name))) return e;
  return real_.StatAt(dirFd, name, st, follow);
}

int FaultEnv::Mkdir(const std::string& path, mode_t mode) {
  if (int e = check(FsOp::kMkdir, path)) return e;
  return real_.Mkdir(path, mode);
}

int FaultEnv::Rename(const std::string& from, const std::string& to, bool replace) {
  // Rules match the source path only; the target is just recorded. A rule for "b" does not fail a
  // rename from "a" to "b".
  if (int e = check(replace ? FsOp::kRename : FsOp::kRenameNoReplace, from, to)) return e;
  return real_.Rename(from, to, replace);
}

int FaultEnv::Link(const std::string& from, const std::string& to) {
  if (int e = check(FsOp::kLink, from, to)) return e;
  return real_.Link(from, to);
}

int FaultEnv::Unlink(const std::string& path) {
  if (int e = check(FsOp::kUnlink, path)) return e;
  return real_.Unlink(path);
}

int FaultEnv::Rmdir(const std::string& path) {
  if (int e = check(FsOp::kRmdir, path)) return e;
  return real_.Rmdir(path);
}

int FaultEnv::UnlinkAt(int dirFd, const std::string& name, bool dir) {
  // Filed under the same operations as Unlink and Rmdir with the joined path, so one rule covers
  // both forms.
  if (int e = check(dir ? FsOp::kRmdir : FsOp::kUnlink, below(dirFd, name))) return e;
  return real_.UnlinkAt(dirFd, name, dir);
}

int FaultEnv::ReadLink(const std::string& path, std::string& target) {
  if (int e = check(FsOp::kReadLink, path)) return e;
  return real_.ReadLink(path, target);
}

int FaultEnv::RealPath(const std::string& path, std::string& out) {
  if (int e = check(FsOp::kRealPath, path)) return e;
  return real_.RealPath(path, out);
}

std::string FaultEnv::AccountHome() {
  {
    std::lock_guard lock(mu_);
    // Answered without check, so this call is neither recorded nor failed by a rule or the hook.
    if (home_) return *home_;
  }
  return real_.AccountHome();
}

}  // namespace qo::testing
