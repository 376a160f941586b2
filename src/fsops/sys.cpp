// System-call plumbing: guarded opening and bounded reads.
#include <fcntl.h>

#include <algorithm>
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

Result<std::string> readBounded(Env& env, int fd, int64_t limit, const std::string& path,
                                int64_t sizeHint) {
  const size_t max = static_cast<size_t>(limit) + 1;
  std::string out;
  // One byte beyond the expected size, so that the end is seen in the same
  // read; a file that grew meanwhile makes the buffer grow. The buffer is
  // never zeroed first: the reads fill it.
  size_t want = std::min(max, static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1);
  size_t have = 0;
  int err = 0;
  bool end = false;
  for (;;) {
    // The callback's own size may be the string's grown room, past the bound:
    // only `want` bytes are asked for.
    out.resize_and_overwrite(want, [&](char* buf, size_t) {
      while (have < want) {
        size_t got = 0;
        if ((err = env.Read(fd, buf + have, want - have, got)) != 0) break;
        if (got == 0) {
          end = true;
          break;
        }
        have += got;
      }
      return have;
    });
    if (err != 0) return base::Fail(base::SysError("read " + path, err));
    if (end || have >= max) return out;
    want = std::min(max, std::max<size_t>(want * 2, 65536));
  }
}

}  // namespace qo::fsops::internal
