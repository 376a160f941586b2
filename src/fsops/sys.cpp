// System-call plumbing: the failure hook, guarded opening and bounded reads.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "fsops/internal.h"

namespace qo::fsops::internal {

namespace {
std::mutex hookMu;
FailHook hook;
}  // namespace

void SetFailHook(FailHook h) {
  std::lock_guard lock(hookMu);
  hook = std::move(h);
}

int Injected(std::string_view call, const std::string& path) {
  FailHook h;
  {
    std::lock_guard lock(hookMu);
    if (!hook) return 0;
    h = hook;
  }
  return h(call, path);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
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

void openForReading(const std::string& path, Opened& out) {
  if (int e = Injected("open", path)) {
    out.err = e;
    return;
  }
  // O_NONBLOCK: opening a pipe without a writer must not wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return;
  }
  out.fd.reset(fd);
  if (::fstat(fd, &out.st) != 0) {
    out.err = errno;
    out.fd.reset();
    return;
  }
  if (!S_ISREG(out.st.st_mode)) {
    out.special = true;
    out.fd.reset();
  }
}

Result<std::string> readBounded(int fd, int64_t limit, const std::string& path) {
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    size_t want = std::min(sizeof buf, cap - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace qo::fsops::internal
