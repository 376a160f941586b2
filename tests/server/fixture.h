// A real server on 127.0.0.1 for the tests, and a raw HTTP client that sends
// exactly the bytes a test names.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"

namespace qo::server::testing {

// Serve on a port the system picks, in a thread of its own.
class LiveServer {
 public:
  explicit LiveServer(ServeOptions opts);
  ~LiveServer();
  int port() const { return port_; }
  void RequestStop() { stop_.request_stop(); }
  // Waits at most `limit` for Serve to return; false when it did not (the
  // thread is then still joined in the destructor).
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RequestStop();
    return Wait(limit);
  }
  const Result<void>& result() const { return *result_; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::stop_source stop_;
  std::thread thread_;
  std::future<void> done_;
  std::optional<Result<void>> result_;
  int port_ = 0;
};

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

// Lets a test hold requests inside their handler and release them.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  int entered = 0;
  int finished = 0;
  bool open = false;

  // Waits until the gate opens; with watchStop, also gives up when the
  // server drops the request.
  void Pass(bool watchStop) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    if (watchStop) {
      cv.wait(lock, controller::requestStopToken(), [&] { return open; });
    } else {
      cv.wait(lock, [&] { return open; });
    }
    ++finished;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Finished() {
    std::lock_guard lock(mu);
    return finished;
  }
  int Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
};

// Collects log lines while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Contains(std::string_view text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qo::server::testing
