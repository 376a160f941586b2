// Helpers shared by the files of package fsops; not part of its interface.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "fsops/fsops.h"

namespace qo::fsops::internal {

// The test runner is root, so permission bits cannot make a call fail. Tests
// install a hook that sees each named call with its path before it is made;
// a non-zero result is taken as that call's errno and the call is skipped.
// Calls: "open" (reading), "append" (the write probe), "create", "write",
// "fsync", "rename", "link", "opendir", "unlink", "rmdir".
using FailHook = std::function<int(std::string_view call, const std::string& path)>;
void SetFailHook(FailHook hook);
int Injected(std::string_view call, const std::string& path);

// Trimmed, absolute and cleaned; ErrDenied when blank, not absolutisable or
// carrying a NUL byte (which would silently cut the path short).
Result<std::string> normalize(std::string_view path);
// Path identity of this platform: exact on Linux.
bool samePath(std::string_view a, std::string_view b);
// Lower-cased extension of the last element, with its dot.
std::string extOf(std::string_view path);
bool isTextExt(std::string_view ext);
bool sniffText(const std::string& path);
// IsTextFile with the path's details already known.
bool isTextFile(const std::string& path, const struct stat& st);
std::string_view stripBOM(std::string_view content);
bool writable(const std::string& path, const struct stat& st);
// $HOME, else the account's home folder; empty when neither is absolute.
std::string homeFolder();

int64_t mtimeMillis(const struct stat& st);
bool isPermission(int err);
// The status error of path: ErrPathNotFound when missing, else the system's.
base::Error statError(const std::string& path, int err);

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens path for reading only when it is a regular file. Pipes and devices
// are never waited on (non-blocking open) and never read: special is set.
struct Opened {
  Fd fd;
  int err = 0;           // errno of a failed open
  bool special = false;  // opened, but not a regular file (and closed again)
  struct stat st {};
};
void openForReading(const std::string& path, Opened& out);

// Reads to the end but never more than limit + 1 bytes, so a result longer
// than limit means "too large" whatever the status said.
Result<std::string> readBounded(int fd, int64_t limit, const std::string& path);

// Renames without ever replacing an existing path, also one that appears
// meanwhile; 0 or the errno (EEXIST when to is taken).
int renameNoReplace(const std::string& from, const std::string& to);

// Tracks line breaks across chunks of one text.
class LineEndingScanner {
 public:
  void Feed(std::string_view chunk);
  // True once a bare LF was seen: the answer is "lf" whatever follows.
  bool Settled() const { return bareLF_; }
  std::string Result() const;

 private:
  bool prevCR_ = false;
  bool crlf_ = false;
  bool bareLF_ = false;
};

}  // namespace qo::fsops::internal
