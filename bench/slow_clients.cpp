// One burst of slow or waiting clients against one HTTP server on the
// loopback, with a health probe beside it: the server's threads and
// resident memory before, at the peak and after, and the probe's latency
// while the burst is held. Run by bench/slow_clients_vs_nginx.sh, which
// starts the servers and takes turns between them.
//
//   slow_clients BURST N HOLD_S PORT PIDS PATH [HEADER]
//
// BURST is one of:
//   waits      N requests to PATH that the server holds (a long poll)
//   heads      N request heads that come a byte a second
//   bodies     N POSTs to PATH whose bodies come a byte a second
//   keepalive  N keep-alive connections asking for PATH back to back
//   readers    N GETs of PATH (a large file) read at 64 KiB a second each,
//              then one more request on each connection; the ones lost
//              are counted
//   none       no connections: the probe and the figures alone, while
//              something else (wrk) loads the server
// PIDS: the server's processes, comma-separated (nginx: master and workers).
// HEADER: one more request header line, e.g. "Authorization: Bearer x".
// Prints one line: the figures, space-separated, named.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int connectTo(int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("connect: {}", std::strerror(e)));
  }
  return fd;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one whole reply with a Content-Length; false on the end or after
// limit_ms.
bool readReply(int fd, std::string& buf, int limitMs) {
  const auto start = Clock::now();
  for (;;) {
    const size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const size_t at = buf.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
      if (buf.size() >= end + 4 + length) {
        buf.erase(0, end + 4 + length);
        return true;
      }
    }
    const int left = limitMs - static_cast<int>(msSince(start));
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// A kB figure of /proc/PID/status.
long statusField(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

struct Sample {
  long threads = 0;
  long rssKB = 0;
};

Sample sample(const std::vector<int>& pids) {
  Sample s;
  for (int pid : pids) {
    s.threads += statusField(pid, "Threads");
    s.rssKB += statusField(pid, "VmRSS");
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 7) {
    std::fprintf(stderr, "usage: slow_clients BURST N HOLD_S PORT PIDS PATH [HEADER]\n");
    return 2;
  }
  const std::string burst = argv[1];
  const int n = std::stoi(argv[2]);
  const int holdS = std::stoi(argv[3]);
  const int port = std::stoi(argv[4]);
  std::vector<int> pids;
  {
    std::stringstream in(argv[5]);
    std::string pid;
    while (std::getline(in, pid, ',')) {
      if (!pid.empty()) pids.push_back(std::stoi(pid));
    }
  }
  const std::string path = argv[6];
  // An empty one adds no line: an empty line after a request would be
  // taken for the start of the next one, and held to the header limit.
  const std::string header = argc > 7 && argv[7][0] != '\0' ? std::string(argv[7]) + "\r\n" : "";
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const Sample before = sample(pids);
  Sample peak = before;
  std::mutex peakMu;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const Sample s = sample(pids);
      {
        std::lock_guard lock(peakMu);
        peak.threads = std::max(peak.threads, s.threads);
        peak.rssKB = std::max(peak.rssKB, s.rssKB);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // The burst's connections, opened and started.
  std::vector<int> fds;
  const int rcvbuf = burst == "readers" ? 16 << 10 : 0;
  const std::string get = "GET " + path + " HTTP/1.1\r\n" + host + header + "\r\n";
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port, rcvbuf);
    fds.push_back(fd);
    if (burst == "waits" || burst == "readers") {
      sendAll(fd, get);
    } else if (burst == "heads") {
      sendAll(fd, "GET /api/health HTTP/1.1\r\n" + host + "X-Slow: ");
    } else if (burst == "bodies") {
      sendAll(fd, "POST " + path + " HTTP/1.1\r\n" + host + header +
                      "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
    } else if (burst == "keepalive") {
      sendAll(fd, get);
    } else if (burst != "none") {
      throw std::runtime_error("unknown burst " + burst);
    }
  }

  // The burst goes on while the probe runs.
  std::atomic<bool> holding{true};
  std::atomic<long> served{0};
  std::atomic<long> lost{0};
  std::thread driver([&] {
    if (burst == "heads" || burst == "bodies") {
      while (holding.load()) {
        for (int fd : fds) ::send(fd, burst == "heads" ? "a" : " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 20 && holding.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    } else if (burst == "keepalive") {
      const int ep = ::epoll_create1(0);
      for (size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
      }
      std::vector<std::string> bufs(fds.size());
      std::vector<epoll_event> evs(256);
      char chunk[16384];
      while (holding.load()) {
        const int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
        for (int j = 0; j < k; ++j) {
          const size_t i = evs[j].data.u64;
          const ssize_t got = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
          if (got <= 0) continue;
          bufs[i].append(chunk, static_cast<size_t>(got));
          for (size_t end; (end = bufs[i].find("\r\n\r\n")) != std::string::npos;) {
            size_t length = 0;
            const size_t at = bufs[i].find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::stoul(bufs[i].substr(at + 16));
            if (bufs[i].size() < end + 4 + length) break;
            bufs[i].erase(0, end + 4 + length);
            ++served;
            sendAll(fds[i], get);
          }
        }
      }
      ::close(ep);
    } else if (burst == "readers") {
      // 64 KiB a second each, in steps of a tenth of a second; then the
      // next request on the same connection.
      std::vector<std::string> bufs(fds.size());
      std::vector<bool> done(fds.size(), false);
      size_t finished = 0;
      char chunk[6554];
      while (finished < fds.size()) {
        const auto step = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
          if (done[i]) continue;
          const ssize_t got = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN)) {
            done[i] = true;
            ++finished;
            ++lost;
            continue;
          }
          if (got > 0) bufs[i].append(chunk, static_cast<size_t>(got));
          const size_t end = bufs[i].find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const size_t at = bufs[i].find("Content-Length: ");
          const size_t length = at < end ? std::stoul(bufs[i].substr(at + 16)) : 0;
          if (bufs[i].size() < end + 4 + length) continue;
          bufs[i].erase(0, end + 4 + length);
          done[i] = true;
          ++finished;
          std::string next = bufs[i];
          if (sendAll(fds[i], "GET /api/health HTTP/1.1\r\n" + host + "\r\n") &&
              readReply(fds[i], next, 5000)) {
            ++served;
          } else {
            ++lost;
          }
        }
        std::this_thread::sleep_until(step + std::chrono::milliseconds(100));
      }
    }
  });

  // Fresh connections, one after another, each for one GET /api/health.
  std::vector<double> probes;
  long probeFailed = 0;
  const auto until = Clock::now() + std::chrono::seconds(holdS);
  const std::string health = "GET /api/health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  while (Clock::now() < until) {
    const auto t = Clock::now();
    std::string buf;
    bool ok = false;
    try {
      const int fd = connectTo(port);
      ok = sendAll(fd, health) && readReply(fd, buf, 10000);
      ::close(fd);
    } catch (const std::exception&) {
    }
    if (ok) {
      probes.push_back(msSince(t));
    } else {
      ++probeFailed;
    }
    std::this_thread::sleep_until(t + std::chrono::milliseconds(50));
  }
  holding.store(false);
  driver.join();
  for (int fd : fds) ::close(fd);
  const auto ended = Clock::now();

  // Memory after: when it first came within a fifth of where it started,
  // and where it stands 30 s after the burst.
  double backS = -1;
  Sample after;
  while (msSince(ended) < 30'000) {
    after = sample(pids);
    if (backS < 0 && after.rssKB <= before.rssKB * 6 / 5) backS = msSince(ended) / 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  after = sample(pids);
  sampling.store(false);
  sampler.join();
  std::printf(
      "threads %ld %ld %ld rss_mb %.1f %.1f %.1f back_s %.1f probe_ms %.2f %.2f probes %zu "
      "failed %ld served %ld lost %ld\n",
      before.threads, peak.threads, after.threads, before.rssKB / 1024.0, peak.rssKB / 1024.0,
      after.rssKB / 1024.0, backS, percentile(probes, 0.5), percentile(probes, 0.99), probes.size(),
      probeFailed, served.load(), lost.load());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "slow_clients: %s\n", e.what());
  return 1;
}
