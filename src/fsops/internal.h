// Helpers shared by the files of package fsops; not part of its interface.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/env.h"
#include "fsops/fsops.h"

// Every call of the file system goes through the Env each operation is given,
// so that tests (whose runner is root: permission bits cannot make a call
// fail) can fail any of them.
namespace qo::fsops::internal {

using base::Env;

// Trimmed, absolute and cleaned; ErrDenied when blank, not absolutisable or
// carrying a NUL byte (which would silently cut the path short).
Result<std::string> normalize(std::string_view path);
// Path identity of this platform: exact on Linux.
bool samePath(std::string_view a, std::string_view b);
// Lower-cased extension of the last element, with its dot.
std::string extOf(std::string_view path);
bool isTextExt(std::string_view ext);
bool sniffText(Env& env, const std::string& path);
// True for a listed text extension, else when the first 4096 bytes look like
// UTF-8 text. Only regular files are ever text.
bool isTextFile(Env& env, const std::string& path, const struct stat& st);
std::string_view stripBOM(std::string_view content);
bool writable(Env& env, const std::string& path, const struct stat& st);
// $HOME, else the account's home folder; empty when neither is absolute.
std::string homeFolder(Env& env);

int64_t mtimeMillis(const struct stat& st);
bool isPermission(int err);
// The status error of path: ErrPathNotFound when missing, else the system's.
base::Error statError(const std::string& path, int err);

// A file descriptor of env, closed on scope exit.
class Fd {
 public:
  explicit Fd(Env& env, int fd = -1) : env_(env), fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  Env& env_;
  int fd_;
};

// Opens path for reading only when it is a regular file. Pipes and devices
// are never waited on (non-blocking open) and never read: special is set.
struct Opened {
  explicit Opened(Env& env) : fd(env) {}
  Fd fd;
  int err = 0;           // errno of a failed open
  bool special = false;  // opened, but not a regular file (and closed again)
  struct stat st {};
};
void openForReading(Env& env, const std::string& path, Opened& out);

// Reads to the end but never more than limit + 1 bytes, so a result longer
// than limit means "too large" whatever the status said. sizeHint, the size
// the status gave, lets the text be read into its final place at once.
Result<std::string> readBounded(Env& env, int fd, int64_t limit, const std::string& path,
                                int64_t sizeHint = 0);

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
