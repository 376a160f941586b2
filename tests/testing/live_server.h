// A real server on 127.0.0.1 at a port the system picks, serving in a thread
// of its own until the test stops it (or the fixture ends).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "http/http.h"

namespace qo::testing {

class LiveServer {
 public:
  // Starts Serve with opts and waits until it listens; throws when it does not.
  explicit LiveServer(http::ServeOptions opts);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", as a Host header names the server.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  void RequestStop() { stop_.request_stop(); }
  // Waits at most limit for Serve to return; false when it did not (the
  // thread is then still joined in the destructor).
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RequestStop();
    return Wait(limit);
  }
  // What Serve returned; only after Wait or Stop returned true.
  const base::Result<void>& result() const { return *result_; }
  // What the server holds now (the options' counts, or the server's own).
  const http::ServeCounts& counts() const { return *counts_; }
  // Waits, in real time and at most limit, until what the server holds
  // meets want; false when the limit passed first.
  bool WaitFor(const std::function<bool(const http::ServeCounts&)>& want,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  http::ServeCounts ownCounts_;
  http::ServeCounts* counts_ = &ownCounts_;
  std::stop_source stop_;
  std::thread thread_;
  std::future<void> done_;
  std::optional<base::Result<void>> result_;
  int port_ = 0;
};

}  // namespace qo::testing
