// System-call plumbing: guarded opening and bounded reads.
#include <fcntl.h>

#include <cerrno>

#include "fsops/internal.h"

namespace qo::fsops::internal {

void Fd::reset(int fd) {
  if (fd_ >= 0) env_.Close(fd_);
  fd_ = fd;
}

int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool isPermission(int err) { return err == EACCES || err == EPERM; }

base::Error statError(const std::string& path, int err) {
  if (err == ENOENT) return base::Error(ErrPathNotFound);
  return base::SysError("stat " + path, err);
}

void openForReading(Env& env, const std::string& path, Opened& out) {
  // O_NONBLOCK: opening a pipe without a writer must not wait for one.
  int fd = -1;
  if (int e = env.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd); e != 0) {
    out.err = e;
    return;
  }
  out.fd.reset(fd);
  if (int e = env.FStat(fd, out.st); e != 0) {
    out.err = e;
    out.fd.reset();
    return;
  }
  if (!S_ISREG(out.st.st_mode)) {
    out.special = true;
    out.fd.reset();
  }
}

Result<std::string> readBounded(Env& env, int fd, int64_t limit, const std::string& path) {
  return base::ReadAll(env, fd, path, static_cast<size_t>(limit) + 1);
}

}  // namespace qo::fsops::internal
