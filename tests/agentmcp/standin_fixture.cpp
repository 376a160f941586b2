/*
 * Runs a local HTTP server whose fallback handler records a request, asks the installed function
 * for an answer and can hold the reply back. Handler threads and the test share the request log,
 * the list of finished paths, the answer function and the release flag, all under one mutex. The
 * free functions write the discovery file that points a program at a port, and provide raw
 * loopback sockets for tests that need no HTTP server.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "agentmcp/standin.h"
#include "base/text.h"

namespace qo::agentmcp::test {

namespace {

// Form decoding as the desktop program's server does it: "+" is a blank.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // Needs two characters after the sign: "%41" becomes "A", while a cut-off "%4" is copied as
      // it stands.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(const std::string& target) {
  std::multimap<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  for (const auto& pair : base::Split(target.substr(q + 1), "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Only the first "=" separates, so "a=b=c" gives "a" and "b=c"; repeated keys are all kept.
    out.emplace(unescape(pair.substr(0, eq)),
                eq == std::string::npos ? "" : unescape(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace

StandIn::StandIn() {
  http::ServeOptions opts;
  opts.grace = std::chrono::milliseconds(200);
  opts.fallback = [this](const http::Request& req, http::Response& w) {
    Recorded r{req.method, req.path, {}, {}, req.body};
    r.query = parseQuery(req.target);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    Answer a;
    {
      std::unique_lock lock(mu_);
      seen_.push_back(r);
      // Runs with mu_ held, so the answer function must not call requests(), count() or answer(),
      // which lock it again.
      if (answer_) a = answer_(r);
      if (a.stall) {
        // As the desktop program's long waits do: a client that goes ends it.
        http::ClientWatch watchClient;
        // The wait gives up mu_, so other requests are still recorded meanwhile; a stop request
        // ends it too.
        cv_.wait(lock, http::requestStopToken(), [&] { return released_; });
      }
      ended_.push_back(r.path);
    }
    w.status = a.status;
    if (!a.body.empty()) w.set_content(a.body, a.contentType);
  };
  server_ = std::make_unique<testing::LiveServer>(std::move(opts));
}

StandIn::~StandIn() { stop(); }

void StandIn::answer(std::function<Answer(const Recorded&)> f) {
  std::lock_guard lock(mu_);
  answer_ = std::move(f);
}

std::vector<Recorded> StandIn::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t StandIn::ended(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(ended_.begin(), ended_.end(), path));
}

void StandIn::release() {
  {
    std::lock_guard lock(mu_);
    // Never reset: later stalling answers return at once.
    released_ = true;
  }
  cv_.notify_all();
}

void StandIn::stop() {
  // Frees stalled handlers before the server is stopped.
  release();
  if (server_) server_->Stop();
}

void writeDiscovery(const testing::TempDir& home, int port, int64_t heartbeatAt) {
  home.write("agent.json", fmt::format(R"({{
  "pid": 4242,
  "port": {},
  "root_token": "r",
  "app": "quillorbit",
  "app_version": "0.18.1",
  "agent_api": "/api/agent/v1",
  "started_at": 1000,
  "heartbeat_at": {},
  "home": "{}"
}}
)",
                                       port, heartbeatAt, home.root()));
}

int loopbackSocket(int& port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (listening) ::listen(fd, 8);
  // The zeroed port let the system choose; read back the one it bound.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int deadPort() {
  int port = 0;
  ::close(loopbackSocket(port, false));
  return port;
}

bool readHead(int fd, std::string& in) {
  char buf[4096];
  // Bytes read past the blank line stay in the buffer for the caller.
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
  }
  return true;
}

}  // namespace qo::agentmcp::test
