// One running instance per user: an exclusive flock on a lock file, and a
// datagram socket beside it through which a later launch asks the running
// instance to come to the front. Every descriptor is close-on-exec: a child
// process (the web engine's helpers, a file manager) that inherited the lock
// file would hold the lock after we are gone.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/env.h"
#include "base/path.h"
#include "platform/platform.h"

namespace qo::platform {

namespace {

// The name as it may stand in a file name: letters, digits, ".", "_" and
// "-" stay, everything else becomes "_".
std::string fileSafe(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(Error::New("socket path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Asks the instance that owns the channel to come to the front. It may be
// ending, or not have made its channel yet: then the request is lost.
void signalRunning(const std::string& sockPath) {
  auto addr = socketAddress(sockPath);
  if (!addr) return;
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  const char one = 1;
  [[maybe_unused]] auto n =
      ::sendto(s, &one, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::close(s);
}

class LinuxInstance : public SingleInstance {
 public:
  LinuxInstance(base::Env& env, int lockFd, std::string sockPath)
      : env_(env), lockFd_(lockFd), sockPath_(std::move(sockPath)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    openChannel();
  }

  ~LinuxInstance() override {
    if (sock_ >= 0) {
      ::close(sock_);
      env_.Unlink(sockPath_);
    }
    if (wake_ >= 0) ::close(wake_);
    // The lock file stays: removing it would let two later launches lock two
    // different files.
    env_.Close(lockFd_);
  }

  std::optional<Error> ChannelError() const override { return channelErr_; }

  Result<bool> WaitActivation(std::stop_token stop) override {
    if (wake_ < 0 && sock_ >= 0) return base::Fail(Error::New("activation wait: no wake-up"));
    std::mutex mu;
    std::condition_variable_any cv;
    if (sock_ < 0) {
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      return false;
    }
    std::stop_callback onStop(stop, [this] {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    });
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::SysError("activation wait", errno));
      }
      if (stop.stop_requested()) {
        uint64_t drained = 0;
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
        return false;
      }
      if ((p[0].revents & POLLIN) != 0) {
        char buf[16];
        const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 0) return true;
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::Fail(base::SysError("activation wait", errno));
      }
      if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return base::Fail(Error::New("activation wait: channel failed"));
      }
    }
  }

 private:
  // A channel left by a crashed run is ours to replace: we hold the lock.
  void openChannel() {
    auto addr = socketAddress(sockPath_);
    if (!addr) {
      channelErr_ = addr.error();
      return;
    }
    if (int e = env_.Unlink(sockPath_); e != 0 && e != ENOENT) {
      channelErr_ = base::SysError("remove " + sockPath_, e);
      return;
    }
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      channelErr_ = base::SysError("socket", errno);
      return;
    }
    if (::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      channelErr_ = base::SysError("bind " + sockPath_, errno);
      ::close(s);
      return;
    }
    ::chmod(sockPath_.c_str(), 0600);
    sock_ = s;
  }

  base::Env& env_;
  int lockFd_;
  std::string sockPath_;
  int sock_ = -1;
  int wake_ = -1;
  std::optional<Error> channelErr_;
};

// The private fallback folder under /tmp: ours, a real folder, closed to others.
Result<void> ensurePrivateFolder(const std::string& dir, base::Env& env) {
  if (int e = env.Mkdir(dir, 0700); e != 0 && e != EEXIST) {
    return base::Fail(base::SysError("mkdir " + dir, e));
  }
  struct stat st {};
  if (int e = env.Stat(dir, st, false); e != 0) return base::Fail(base::SysError("stat " + dir, e));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::Fail(Error::New(
        fmt::format("{} 不是当前用户的私有目录（须为本人所有、权限 0700 的目录）", dir)));
  }
  return {};
}

}  // namespace

Result<std::string> InstanceFolder(base::Env& env) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && *rt != '\0') {
    return std::string(rt);
  }
  const std::string dir = fmt::format("/tmp/quillorbit-{}", ::getuid());
  if (auto ok = ensurePrivateFolder(dir, env); !ok) return base::Fail(ok.error());
  return dir;
}

Result<std::unique_ptr<SingleInstance>> AcquireInstance(std::string_view name,
                                                        const std::string& folder, base::Env& env,
                                                        bool bringToFront) {
  const std::string safe = fileSafe(name);
  const std::string lockPath = base::JoinPath({folder, "DesktopApp_" + safe + ".lock"});
  const std::string sockPath = base::JoinPath({folder, "DesktopApp_Activate_" + safe + ".sock"});
  int fd = -1;
  if (int e = env.Open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, fd); e != 0) {
    return base::Fail(base::SysError("open " + lockPath, e));
  }
  // The lock is the descriptor's, which no file-system call of the Env takes.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    env.Close(fd);
    if (e == EWOULDBLOCK) {
      if (bringToFront) signalRunning(sockPath);
      return base::Fail(ErrAlreadyRunning);
    }
    return base::Fail(base::SysError("flock " + lockPath, e));
  }
  return std::unique_ptr<SingleInstance>(new LinuxInstance(env, fd, sockPath));
}

}  // namespace qo::platform
