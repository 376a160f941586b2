/*
 * Drives a blocking TCP socket to the loopback address by hand, so a test controls the exact bytes
 * and sees how the server ends a connection. Received bytes pass through buf_: fill() appends to
 * it, and Read() cuts one reply off its front and leaves the surplus for the next. The checks for
 * a close or for readable data look at buf_ first, because bytes there have already left the
 * kernel. The two body senders stop once the server answers or hangs up.
 */
#include "testing/raw_http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace qo::testing {

RawConn::RawConn(int port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{};
  // Splits the wait into seconds and microseconds: 1500 ms gives 1 and 500000. The limit starts
  // anew with each recv.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. An error ends it silently, and MSG_NOSIGNAL
// keeps a write to a closed connection from raising SIGPIPE, which would end the test program.
void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool RawConn::fill() {
  char tmp[4096];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

void RawConn::ShutSending() { ::shutdown(fd_, SHUT_WR); }

// Takes one byte to find out; if one arrives it goes into buf_, where a later Read() still finds
// it. A reset counts as closed, a timeout does not.
bool RawConn::ClosedByServer() {
  if (!buf_.empty()) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  if (n == 0) return true;
  if (n < 0) return errno == ECONNRESET;
  buf_.push_back(c);
  return false;
}

bool RawConn::ReadsToEnd() {
  buf_.clear();
  for (;;) {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

bool RawConn::SentDelivered(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int queued = 0;
    // SIOCOUTQ counts bytes the peer's TCP has not acknowledged, so zero means they reached its
    // kernel, not that the server has read them.
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // The kernel tells nobody when its queue empties: it is looked at again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RawConn::ClosedWithin(std::chrono::milliseconds limit) {
  if (!buf_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  return ClosedByServer();
}

bool RawConn::ReadableWithin(std::chrono::milliseconds limit) {
  if (!buf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

uint64_t RawConn::SendBodyUntilReply(std::string_view head, uint64_t size, bool chunked) {
  Send(head);
  constexpr size_t kPiece = 256 << 10;
  // Chunked framing puts the length in hex before the data: a full piece of 262144 bytes starts
  // with "40000".
  auto frameOf = [chunked](size_t n) {
    const std::string data(n, 'x');
    return chunked ? fmt::format("{:x}\r\n{}\r\n", n, data) : data;
  };
  const std::string whole = frameOf(kPiece);
  uint64_t sent = 0;
  for (;;) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    // An early reply wins over more sending, even when the socket is writable too; ten seconds
    // without either also end the loop.
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    if (sent == size) {
      if (chunked) Send("0\r\n\r\n");
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - sent));
    const std::string last = n < kPiece ? frameOf(n) : std::string();
    const std::string_view frame = n < kPiece ? std::string_view(last) : std::string_view(whole);
    const ssize_t k = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (k <= 0) break;
    // A frame begun is finished: the count stays in whole pieces.
    if (static_cast<size_t>(k) < frame.size()) Send(frame.substr(static_cast<size_t>(k)));
    sent += n;
  }
  return sent;
}

uint64_t RawConn::SendRepeatedUntilReply(std::string_view head, std::string_view piece,
                                         uint64_t size) {
  Send(head);
  uint64_t sent = 0;
  // The size is checked between pieces, so the total can pass it: 10-byte pieces with a size of 25
  // give 30.
  while (sent < size) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    const ssize_t k = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<uint64_t>(k);
    if (static_cast<size_t>(k) < piece.size()) {
      const ssize_t rest =
          ::send(fd_, piece.data() + k, piece.size() - static_cast<size_t>(k), MSG_NOSIGNAL);
      if (rest <= 0) break;
      sent += static_cast<uint64_t>(rest);
    }
  }
  return sent;
}

std::optional<RawReply> RawConn::Read(bool head) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawReply reply;
  const std::string head_text = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t lineEnd = head_text.find("\r\n");
  const std::string statusLine = head_text.substr(0, lineEnd);
  // In "HTTP/1.1 204 No Content" the first space is at 8, so the three characters from 9 are the
  // code.
  reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1, 3));
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head_text.find("\r\n", start);
    std::string line =
        head_text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace(std::move(name), std::move(value));
  }
  reply.closed = base::ToLower(reply.header("connection")) == "close";
  // These replies have no body even if they carry a Content-Length; waiting for one would run into
  // the timeout.
  if (head || reply.status < 200 || reply.status == 204 || reply.status == 304) return reply;
  if (reply.has("content-length")) {
    const size_t len = std::stoul(reply.header("content-length"));
    while (buf_.size() < len) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return reply;
  }
  // Without a length the body runs until fill() fails, be it by a close or a timeout; chunk
  // framing stays in the text.
  while (fill()) {
  }
  reply.body = std::move(buf_);
  buf_.clear();
  return reply;
}

// Content-Length is added only for a body that is not empty. extraHeaders is copied as it stands,
// so each line in it must bring its own line break.
std::string Req(std::string_view method, std::string_view target, std::string_view host,
                std::string_view extraHeaders, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!host.empty()) out += fmt::format("Host: {}\r\n", host);
  out += extraHeaders;
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace qo::testing
