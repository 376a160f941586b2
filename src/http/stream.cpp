// The buffered stream over a connection that a thread runs.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/conn.h"

namespace qo::http {

namespace {

constexpr size_t kInitialBuffer = 16 << 10;

}  // namespace

// The head is a view into buf_, good only until the next ReadHead or read. pos_ ends just past it,
// leaving any body bytes for read.
HeadRead ConnStream::ReadHead(size_t limit, std::string_view& head) {
  // Bytes left from the last request move to the front, so that limit counts from the start of
  // this head.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  constexpr size_t kNone = std::string_view::npos;
  size_t scanned = 0;
  size_t lineEnd = kNone;  // just past the request line's line feed
  for (;;) {
    const std::string_view got(buf_.data(), std::min(len_, limit));
    if (lineEnd == kNone) {
      const size_t nl = got.find('\n', scanned);
      if (nl == kNone) {
        scanned = got.size();
      } else {
        lineEnd = nl + 1;
        // A request line ended by a bare line feed is the whole head; no header lines are awaited.
        if (nl == 0 || got[nl - 1] != '\r') {
          head = got.substr(0, lineEnd);
          pos_ = lineEnd;
          return HeadRead::kOk;
        }
        scanned = nl;
      }
    }
    if (lineEnd != kNone) {
      // The empty line: a line feed, then CR LF.
      const size_t end = got.find("\n\r\n", scanned);
      if (end != kNone) {
        head = got.substr(0, end + 3);
        pos_ = end + 3;
        return HeadRead::kOk;
      }
      // The three-byte ending may be split between two receives, so the last two bytes are
      // searched again: after 100 bytes the search resumes at 98.
      scanned = std::max(scanned, got.size() >= 2 ? got.size() - 2 : 0);
    }
    if (len_ >= limit) {
      head = got;
      pos_ = len_;
      return HeadRead::kOverflow;
    }
    if (len_ == buf_.size()) {
      buf_.resize(
          std::min(std::max(limit, kInitialBuffer), std::max(buf_.size() * 2, kInitialBuffer)));
    }
    const ssize_t n = recvSome(buf_.data() + len_, std::min(buf_.size(), limit) - len_);
    if (n <= 0) {
      head = std::string_view(buf_.data(), len_);
      const bool none = len_ == 0;
      pos_ = len_;
      return none ? HeadRead::kNone : HeadRead::kCut;
    }
    len_ += static_cast<size_t>(n);
  }
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (pos_ == len_) {
    pos_ = len_ = 0;
    // Large reads skip the buffer, but only once it is empty, or bytes would arrive out of order.
    if (size >= 4096) return recvSome(ptr, size);
    if (buf_.size() < kInitialBuffer) buf_.resize(kInitialBuffer);
    const ssize_t n = recvSome(buf_.data(), buf_.size());
    if (n <= 0) return n;
    len_ = static_cast<size_t>(n);
  }
  const size_t k = std::min(size, len_ - pos_);
  std::memcpy(ptr, buf_.data() + pos_, k);
  pos_ += k;
  return static_cast<ssize_t>(k);
}

// Changes the caller's iov as it goes. If 120 bytes go out of entries of 100 and 50, the first is
// dropped and the second advances by 20, leaving 30.
bool ConnStream::WriteAll(iovec* iov, int n) {
  while (n > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    const ssize_t k = ::sendmsg(sock_, &msg, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(k);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

ssize_t ConnStream::recvSome(char* ptr, size_t size) {
  ssize_t n;
  do {
    n = ::recv(sock_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  // An orderly close (0) sets the flag just as an error does.
  if (n <= 0) failed_ = true;
  return n;
}

}  // namespace qo::http
