// The agent API's long poll, timed on the real server on 127.0.0.1 (the
// route table over Configure's services, a temporary data folder), each
// figure beside its reference taken in the same run, in alternating rounds:
//
//   1. From the reviewer's apply answer to the waiting agent's wait reply,
//      beside the same agent learning it by one GET /proposal sent the
//      moment the apply answer is in (the fastest a polling agent can be).
//   2. GET /api/health latency with 200 waits open, beside no wait open.
//
//   bench_agent_wait [rounds (default 6)] [health requests per round (2000)]
//
// Client and server share the machine; the figures are medians and 99th
// percentiles of microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "controller/controller.h"
#include "http/http.h"
#include "server/server.h"

namespace {

using qo::base::Json;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Spread {
  double median = 0, p99 = 0;
};
Spread spreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/qo-bench-wait-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
    std::filesystem::create_directories(dir_ + "/data");
    std::filesystem::create_directories(dir_ + "/files");
    // The real disk, which outlives the services.
    auto disk = std::shared_ptr<qo::base::Env>(&qo::base::DefaultEnv(), [](qo::base::Env*) {});
    auto services = qo::controller::Configure({.DataDir = dir_ + "/data", .Env = disk});
    qo::http::ServeOptions opts;
    opts.routes = qo::server::RouteTable(services);
    opts.fallback = [](const qo::http::Request&, qo::http::Response& w) { w.status = 404; };
    std::promise<int> port;
    opts.onListen = [&port](int p) { port.set_value(p); };
    opts.onStopped = [services] { qo::controller::Close(*services); };
    thread_ = std::thread([this, opts = std::move(opts)]() mutable {
      (void)qo::http::Serve(stop_.get_token(), opts);
    });
    port_ = port.get_future().get();
  }
  ~Server() {
    stop_.request_stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/files/" + name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
  std::stop_source stop_;
  std::thread thread_;
  int port_ = 0;
};

// A keep-alive client that sends JSON and reads the envelope.
class Client {
 public:
  Client(int port, std::string token = "") : c_("127.0.0.1", port), token_(std::move(token)) {
    c_.set_keep_alive(true);
    c_.set_read_timeout(std::chrono::seconds(1000));
  }
  Json get(const std::string& target) { return parse(c_.Get(target, headers())); }
  Json post(const std::string& path, const Json& body) {
    return parse(c_.Post(path, headers(), body.dump(), "application/json"));
  }
  httplib::Client& raw() { return c_; }

 private:
  httplib::Headers headers() const {
    if (token_.empty()) return {};
    return {{"Authorization", "Bearer " + token_}};
  }
  static Json parse(const httplib::Result& r) {
    if (!r) throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
    Json env = Json::parse(r->body);
    if (env.value("code", -1) != 0) throw std::runtime_error("refused: " + r->body);
    return env.contains("data") ? env["data"] : Json();
  }
  httplib::Client c_;
  std::string token_;
};

// A wait request on a socket of its own, left open until the socket closes.
int openWait(int port, const std::string& target, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect");
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    throw std::runtime_error("send");
  }
  return fd;
}

// The positional count at index i, or fallback when there is none. `./dev
// bench` hands every benchmark its arguments (e.g. "--benchmark_filter=…"):
// anything but a positive whole number is not ours.
int countArg(int argc, char** argv, int i, int fallback) {
  if (argc <= i) return fallback;
  char* end = nullptr;
  const long v = std::strtol(argv[i], &end, 10);
  return end != argv[i] && *end == '\0' && v > 0 && v < 1'000'000 ? static_cast<int>(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = countArg(argc, argv, 1, 6);
  const int healthPerRound = countArg(argc, argv, 2, 2000);
  constexpr int kDecisionsPerRound = 20;
  constexpr int kOpenWaits = 200;
  qo::base::Logger::Default().SetSink([](const std::string&) {});

  Server srv;
  Client human(srv.port());
  const Json created = human.post("/api/agent/create", {{"name", "bench"}, {"kind", "mcp"}});
  const std::string agentID = created["agent"]["id"];
  const std::string token = human.get("/api/agent/token?id=" + agentID)["token"];
  Client agent(srv.port(), token);
  Client poller(srv.port(), token);

  const std::string text = "# bench\n\nline 3\n";
  const std::string doc = srv.file("bench.md", text);
  human.post("/api/review/commit", {{"path", doc}, {"content", text}});
  const Json op = human.post("/api/review/opinion/add", {{"path", doc},
                                                         {"line", 3},
                                                         {"end_line", 3},
                                                         {"quote", "line 3"},
                                                         {"comment", "改"},
                                                         {"version", 1}});
  human.post("/api/review/opinion/status",
             {{"path", doc}, {"id", op["id"]}, {"status", "resolved"}});
  const std::string batch =
      human.post("/api/review/export", {{"path", doc}, {"save_path", doc + ".batch.md"}})["batch"];
  human.post("/api/agent/grant", {{"path", doc}, {"agent_id", agentID}, {"allow", true}});

  // Every decision is a rejection, so that the next round can follow at once.
  const Json change = {{"opinion_id", op["id"]},
                       {"line", 3},
                       {"quote", "line 3"},
                       {"replace", "x"},
                       {"reason", "改"}};
  std::string proposal;
  int64_t round = 0;
  auto submitRound = [&] {
    Json body = {{"batch_id", batch}, {"changes", {change}}};
    if (!proposal.empty()) body["proposal_id"] = proposal;
    const Json r = agent.post("/api/agent/v1/propose", body);
    proposal = r["proposal_id"];
    round = r["round"];
  };
  auto rejectRound = [&] {
    const Json p = poller.get("/api/agent/v1/proposal?proposal_id=" + proposal);
    const std::string changeID = p["changes"].back()["id"];
    human.post(
        "/api/review/proposal/apply",
        {{"path", doc},
         {"author", "u_bench"},
         {"refs",
          {{{"proposal_id", proposal}, {"change_id", changeID}, {"reject_reason", "再改"}}}}});
    return Clock::now();
  };

  std::vector<double> woken, polled, healthOpen, healthNone;
  auto health = [&](std::vector<double>& out) {
    for (int i = 0; i < healthPerRound; ++i) {
      const auto t0 = Clock::now();
      auto r = human.raw().Get("/api/health");
      if (!r || r->status != 200) throw std::runtime_error("health failed");
      out.push_back(micros(Clock::now() - t0));
    }
  };

  for (int k = 0; k < rounds; ++k) {
    // 1. A (a wait open when the reviewer answers) and B (one poll after).
    for (int i = 0; i < kDecisionsPerRound; ++i) {
      submitRound();
      if ((i + k) % 2 == 0) {
        auto reply = std::async(std::launch::async, [&, since = round - 1] {
          Client waiter(srv.port(), token);
          const Json w = waiter.get("/api/agent/v1/proposal/wait?timeout=60&since_round=" +
                                    std::to_string(since) + "&proposal_id=" + proposal);
          if (w["status"] != "decided") throw std::runtime_error("wait: " + w.dump());
          return Clock::now();
        });
        // Let the wait reach its sleep: it is timed from the apply answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const auto answered = rejectRound();
        woken.push_back(micros(reply.get() - answered));
      } else {
        const auto answered = rejectRound();
        const Json p = poller.get("/api/agent/v1/proposal?proposal_id=" + proposal);
        if (p["pending"] != 0) throw std::runtime_error("poll saw no decision");
        polled.push_back(micros(Clock::now() - answered));
      }
    }
    // 2. Health with no wait open and with 200 open, in turns.
    auto withWaits = [&] {
      std::vector<int> fds;
      const std::string target =
          "/api/agent/v1/proposal/wait?timeout=900&since_round=" + std::to_string(round) +
          "&proposal_id=" + proposal;
      for (int i = 0; i < kOpenWaits; ++i) fds.push_back(openWait(srv.port(), target, token));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      health(healthOpen);
      for (int fd : fds) ::close(fd);
      // The waits end on their clients' close.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    if (k % 2 == 0) {
      health(healthNone);
      withWaits();
    } else {
      withWaits();
      health(healthNone);
    }
  }

  const Spread a = spreadOf(woken), b = spreadOf(polled);
  const Spread h1 = spreadOf(healthOpen), h0 = spreadOf(healthNone);
  std::printf("agent wait, %d rounds; microseconds, median / p99\n", rounds);
  std::printf("apply answer -> wait reply (wait open)   : %8.0f / %8.0f  (n=%zu)\n", a.median,
              a.p99, woken.size());
  std::printf("apply answer -> one poll's reply (ref)   : %8.0f / %8.0f  (n=%zu)\n", b.median,
              b.p99, polled.size());
  std::printf("GET /api/health, %d waits open          : %8.0f / %8.0f  (n=%zu)\n", kOpenWaits,
              h1.median, h1.p99, healthOpen.size());
  std::printf("GET /api/health, no wait open (ref)      : %8.0f / %8.0f  (n=%zu)\n", h0.median,
              h0.p99, healthNone.size());
  return 0;
}
