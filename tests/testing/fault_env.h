// A file system that fails when a test says so: FaultEnv passes every call to
// a real Env (DefaultEnv unless told) unless a rule or the hook fails it
// first. Rules describe the usual faults (a full disk on the third write to
// "meta.json", a read-only volume for every rename); the hook sees each call
// before it is made and may act on the disk meanwhile (create the file that a
// racing program would create) or fail it. Clear() makes the disk well again.
// Thread-safe; a rule or hook runs on the caller's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"

namespace qo::testing {

// The calls of Env as a test names them. Open is told apart by its flags:
// O_CREAT is kCreate, O_DIRECTORY kOpenDir, writing without O_CREAT
// kOpenWrite, the rest kOpen.
enum class FsOp {
  kOpen,
  kOpenWrite,
  kCreate,
  kOpenDir,
  kRead,
  kWrite,
  kSync,
  kChmod,
  kFStat,
  kClose,
  kReadDir,
  kStat,
  kMkdir,
  kRename,           // rename(2), replacing
  kRenameNoReplace,  // the rename that refuses an existing target
  kLink,
  kUnlink,
  kRmdir,
  kReadLink,
  kRealPath,
};

// "open", "create", "write", "rename", ...
std::string_view OpName(FsOp op);

// The real file system, in the shared form the records that hold one take
// (controller::Config::Env, agentruntime::Options::env); it is never freed.
std::shared_ptr<base::Env> RealDisk();

struct FsCall {
  FsOp op;
  std::string path;  // the path, or the file a descriptor was opened on
  std::string to;    // the target of a rename or link
};

class FaultEnv : public base::Env {
 public:
  explicit FaultEnv(base::Env& real = base::DefaultEnv()) : real_(real) {}

  // One kind of failure: calls of op whose path contains pathHas ("" for
  // every path) fail with err, after the first skip of them went through,
  // times times (-1: for as long as the rule stands).
  struct Rule {
    FsOp op;
    int err;
    std::string pathHas;
    int skip = 0;
    int times = -1;
  };
  void Fail(Rule rule);
  // Sees every call before it is made; a non-zero result fails the call
  // with that errno and the real call is not made. Rules come after it.
  using Hook = std::function<int(const FsCall&)>;
  void SetHook(Hook hook);
  // No rules and no hook any more: every call reaches the disk again.
  void Clear();
  // What AccountHome answers (nullopt: the real password database).
  void SetAccountHome(std::optional<std::string> home);

  // The calls seen so far, failed ones included.
  std::vector<FsCall> Calls() const;
  size_t Count(FsOp op, std::string_view pathHas = "") const;

  int Open(const std::string& path, int flags, mode_t mode, int& fd) override;
  int OpenAt(int dirFd, const std::string& name, int flags, int& fd) override;
  int Read(int fd, char* buf, size_t size, size_t& got) override;
  int Write(int fd, std::string_view data) override;
  int Sync(int fd) override;
  int Chmod(int fd, mode_t mode) override;
  int FStat(int fd, struct stat& st) override;
  int Close(int fd) override;
  int ReadDir(int dirFd, std::vector<std::string>& names) override;
  int Stat(const std::string& path, struct stat& st, bool follow) override;
  int StatAt(int dirFd, const std::string& name, struct stat& st, bool follow) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int Rename(const std::string& from, const std::string& to, bool replace) override;
  int Link(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Rmdir(const std::string& path) override;
  int UnlinkAt(int dirFd, const std::string& name, bool dir) override;
  int ReadLink(const std::string& path, std::string& target) override;
  int RealPath(const std::string& path, std::string& out) override;
  std::string AccountHome() override;

 private:
  // Records the call and decides: 0 lets it through.
  int check(FsOp op, const std::string& path, const std::string& to = "");
  std::string pathOf(int fd) const;
  std::string below(int dirFd, const std::string& name) const;
  void opened(int fd, const std::string& path);

  base::Env& real_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<int> seen_;  // per rule: matching calls so far
  Hook hook_;
  std::optional<std::string> home_;
  std::map<int, std::string> fds_;
  std::vector<FsCall> calls_;
};

}  // namespace qo::testing
