// The file-system seam. Every file-system call of the program's stores and
// file operations goes through an Env: DefaultEnv() makes the real calls, and
// a test wraps it (tests/testing/fault_env.h) to fail a call as a full disk, a
// read-only volume or a racing rename would, or to change what a later call
// finds. The calls are the system's own, one for one: each returns 0 or the
// errno value of its failure and leaves errno alone.
//
// On top of it, base offers the whole-file helpers (files.h: ReadFile,
// WriteFileAtomic, MkdirAll, ListDir, ...) and, here, the one atomic write
// with its options and the rename that never replaces.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qo::base {

class Env {
 public:
  virtual ~Env() = default;

  // ---- descriptors; O_CLOEXEC is always added
  virtual int Open(const std::string& path, int flags, mode_t mode, int& fd) = 0;
  // openat(2) below an open folder.
  virtual int OpenAt(int dirFd, const std::string& name, int flags, int& fd) = 0;
  // Up to size bytes; got is 0 at the end. EINTR is retried.
  virtual int Read(int fd, char* buf, size_t size, size_t& got) = 0;
  // All of data; short writes and EINTR are retried.
  virtual int Write(int fd, std::string_view data) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Chmod(int fd, mode_t mode) = 0;
  virtual int FStat(int fd, struct stat& st) = 0;
  virtual int Close(int fd) = 0;
  // The names in an open folder (fd stays open and keeps its place), without
  // "." and "..", in the order the system gives them.
  virtual int ReadDir(int dirFd, std::vector<std::string>& names) = 0;

  // ---- paths
  // stat(2), or lstat(2) when follow is unset.
  virtual int Stat(const std::string& path, struct stat& st, bool follow) = 0;
  virtual int StatAt(int dirFd, const std::string& name, struct stat& st, bool follow) = 0;
  virtual int Mkdir(const std::string& path, mode_t mode) = 0;
  // rename(2); with replace unset, a rename that fails with EEXIST instead of
  // replacing (EINVAL or ENOSYS where the file system cannot do that; see
  // RenameNoReplace for the complete form).
  virtual int Rename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual int Link(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Rmdir(const std::string& path) = 0;
  // unlinkat(2) below an open folder; dir removes an empty folder.
  virtual int UnlinkAt(int dirFd, const std::string& name, bool dir) = 0;
  virtual int ReadLink(const std::string& path, std::string& target) = 0;
  virtual int RealPath(const std::string& path, std::string& out) = 0;

  // ---- the account
  // The home folder that the password database gives the process's user;
  // "" when there is none.
  virtual std::string AccountHome() = 0;
};

// The real file system (POSIX; env_posix.cpp).
Env& DefaultEnv();

// ---------------------------------------------------------------- atomic writes

// How WriteFileAtomic writes. The defaults: a fresh "<path>.tmp-<pid>-<n>",
// mode 0600 set against the umask, flushed, renamed over path.
struct AtomicWrite {
  mode_t mode = 0600;
  // The temporary file is path + tempSuffix, with "<pid>-<counter>" after it
  // when unique is set (each write in flight gets a name of its own).
  std::string_view tempSuffix = ".tmp-";
  bool unique = true;
  // O_EXCL on the temporary file: an old file or a link planted under its name
  // is never written through; a taken name moves on to the next counter.
  bool exclusive = false;
  // Sets mode again once the file is open, so that the umask cannot take bits
  // away; unset, a new file gets mode as the umask leaves it.
  bool chmod = true;
  bool sync = true;
  // Unset: never replaces an existing path, also one that appears meanwhile
  // (RenameNoReplace; EEXIST).
  bool replace = true;
  // The final rename is tried this often; between tries (and after the last
  // failed one) the writer waits 10 ms times the attempt on clock.
  int renameAttempts = 1;
  const Clock* clock = nullptr;  // nullptr: the system clock
};

// The step that failed in WriteFileAtomic ("open", "chmod", "write", "fsync",
// "close", "rename"), its errno and the temporary file's name: the record of
// every error it returns, for callers that answer each failure their own way.
struct WriteFault {
  std::string_view step;
  int err = 0;
  std::string temp;
};

// Writes data to a temporary file next to path and moves it over path; a
// reader sees the old or the new content only. The temporary file is removed
// on every failure. Errors read "<step> <temp>: <strerror>".
Result<void> WriteFileAtomic(Env& env, const std::string& path, std::string_view data,
                             const AtomicWrite& opts);

// A rename that never replaces an existing path, also one that appears
// meanwhile: the no-replace rename, else (a file system without it) a hard
// link and an unlink for a file, a plain rename for a folder (which can only
// replace an empty folder). 0 or the errno (EEXIST when to is taken).
int RenameNoReplace(Env& env, const std::string& from, const std::string& to);

// Reads an open descriptor to its end, but never more than max bytes; path
// names it in errors ("read <path>: ..."). sizeHint, the file's size when the
// caller knows it, is room taken at once.
Result<std::string> ReadAll(Env& env, int fd, const std::string& path,
                            size_t max = static_cast<size_t>(-1), size_t sizeHint = 0);

}  // namespace qo::base
