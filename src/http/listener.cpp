// The listening socket that a caller binds first and Serve takes over.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {

// Resolves a host and port, tries the resulting addresses in order and keeps the first that both
// binds and listens. The Listener then owns that descriptor alone: a move empties the source,
// Release hands the descriptor to the caller, and the destructor closes whatever is still held.
// Failures come back as an Error naming host, port and cause.
Error listenError(const std::string& host, int port, int err) {
  return Error::New(fmt::format("listen tcp {}:{}: {}", host, port,
                                err != 0 ? std::strerror(err) : "bind failed"));
}

}  // namespace

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

Result<Listener> Listener::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::Fail(
        Error::New(fmt::format("listen tcp {}:{}: {}", host, port, ::gai_strerror(rc))));
  }
  // Overwritten by each failed address, so the error reports only the last one's cause.
  int lastErr = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second process bind it too.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // Saved before close, which may change errno.
      lastErr = errno;
      ::close(fd);
      continue;
    }
    const int bound = boundPort(fd);
    ::freeaddrinfo(found);
    // Port 0 lets the kernel choose: Bind(host, 0) may report 40123, read back from the socket.
    return Listener(fd, bound > 0 ? bound : port);
  }
  ::freeaddrinfo(found);
  return base::Fail(listenError(host, port, lastErr));
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

// The caller must now close the descriptor; a second call returns -1.
int Listener::Release() {
  port_ = 0;
  return std::exchange(fd_, -1);
}

}  // namespace qo::http
