// A raw HTTP client for the tests: one connection to a server on 127.0.0.1
// that sends exactly the bytes a test names and reads the replies as they come.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qo::testing {

struct RawReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection after it
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// One connection to the server; requests are written as given.
class RawConn {
 public:
  explicit RawConn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  void Send(std::string_view bytes);
  // Reads one reply; head says the request was HEAD (no body follows).
  // None when the connection ended or the wait timed out first.
  std::optional<RawReply> Read(bool head = false);
  // Whether the server closes the connection before anything else arrives.
  bool ClosedByServer();
  // Reads whatever comes until the server ends the connection; false when the
  // receive limit passes first.
  bool ReadsToEnd();

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
};

// "GET /path HTTP/1.1" with Host and any extra header lines.
std::string Req(std::string_view method, std::string_view target, std::string_view host,
                std::string_view extraHeaders = "", std::string_view body = "");

}  // namespace qo::testing
