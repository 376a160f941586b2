// A stand-in for the desktop program's agent REST API: a real server on
// 127.0.0.1 that records every request and answers as the test says.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentmcp/agentmcp.h"
#include "testing/live_server.h"
#include "testing/temp_dir.h"

namespace qo::agentmcp::test {

struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // as received (httplib folds the case)
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body = R"({"code":0,"data":{},"msg":"ok"})";
  std::string contentType = "application/json; charset=utf-8";
  bool stall = false;  // hold the request until the stand-in is released or stopped
};

class StandIn {
 public:
  StandIn();
  ~StandIn();
  // How every later request is answered.
  void answer(std::function<Answer(const Recorded&)> f);
  void answerAll(Answer a) {
    answer([a](const Recorded&) { return a; });
  }
  std::vector<Recorded> requests() const;
  size_t count() const { return requests().size(); }
  // How many requests for path the stand-in has finished handling.
  size_t ended(std::string_view path) const;
  int port() const { return server_->port(); }
  std::string root() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/api/agent/v1";
  }
  // Ends the stalled requests.
  void release();
  void stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  std::vector<Recorded> seen_;
  std::vector<std::string> ended_;
  std::function<Answer(const Recorded&)> answer_;
  std::unique_ptr<testing::LiveServer> server_;
};

// Writes "agent.json" for port into home, with the heartbeat given.
void writeDiscovery(const testing::TempDir& home, int port, int64_t heartbeatAt = 1000);

// A port where nothing listens (bound once, then closed).
int deadPort();

// A socket bound to 127.0.0.1 at a port the system chose, listening when
// asked; port gets the port.
int loopbackSocket(int& port, bool listening);
// Reads from fd until in holds a request's head; false when the peer went
// first.
bool readHead(int fd, std::string& in);

}  // namespace qo::agentmcp::test
