// Many idle connections against HTTP servers on the loopback, the servers
// taking turns within each round: opens N keep-alive connections with one
// GET /api/health on each (the time until every reply is in), times new
// requests on fresh connections while those N stay idle, closes all N and
// times new requests right after. Run by bench/connections_vs_nginx.sh.
//
//   connections_client N ROUNDS NAME=PORT[:PID,PID...] ...
//
// With PIDs, the resident memory of those processes is read while the N
// connections are idle.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Requests in each of the two probe series of a round; the row label "worst of 20" in main spells
// this number out, so the two must change together.
constexpr int kProbes = 20;

// One server as given on the command line. With no pids its memory is not read and its memory row
// prints "-".
struct Server {
  std::string name;
  int port = 0;
  std::vector<int> pids;
};

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Returns a connected blocking socket that the caller must close; a failure throws, which ends the
// whole run in main.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  // TCP_NODELAY sends small writes at once, so the timings hold no delay from the kernel gathering
  // data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason for the failed connect is kept first.
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("connect: {}", std::strerror(e)));
  }
  return fd;
}

// HTTP/1.1 connections persist by default, so keeping one open needs no header; only the one-off
// probe asks for a close.
std::string request(int port, bool keepAlive) {
  return fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", port,
                     keepAlive ? "" : "Connection: close\r\n");
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a connection closed by
// the peer an error here instead of a SIGPIPE that would kill the process.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(fmt::format("send: {}", std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
}

// Whether buf holds one whole reply with status 200.
enum class Reply { kPartial, kOk, kBad };
// Takes everything received so far, so callers append to one buffer and call again while it gives
// kPartial. A reply without Content-Length, such as a chunked one, counts as bad because its end
// could not be told.
Reply parse(const std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return Reply::kPartial;
  std::string head = buf.substr(0, end);
  // Header names may come in any case; the status line is lowered too, which is why it is compared
  // with "http/1.1" below.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t cl = head.find("content-length:");
  if (cl == std::string::npos) return Reply::kBad;
  // 15 is the length of "content-length:"; stoul skips the space after it and stops at the line's
  // end.
  const size_t len = std::stoul(head.substr(cl + 15));
  // The 4 bytes are the blank line that ends the head: with end = 120 and a length of 15, the
  // reply is whole at 139 bytes.
  if (buf.size() < end + 4 + len) return Reply::kPartial;
  return head.starts_with("http/1.1 200") ? Reply::kOk : Reply::kBad;
}

// A request on a fresh connection, from connect to the last byte of the reply.
double probe(int port) {
  const auto t = Clock::now();
  const int fd = connectTo(port);
  sendAll(fd, request(port, false));
  std::string buf;
  char tmp[4096];
  Reply r = Reply::kPartial;
  while (r == Reply::kPartial) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // An end of stream or an error before the whole reply leaves r at kPartial, which throws
    // below.
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    r = parse(buf);
  }
  const double ms = msSince(t);
  ::close(fd);
  if (r != Reply::kOk) throw std::runtime_error("probe: no good reply");
  return ms;
}

// Opens n connections with one request each; the time until every reply is
// in. The connections stay open.
double openAll(int port, int n, std::vector<int>& fds) {
  const std::string req = request(port, true);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::map<int, std::string> bufs;
  const auto t = Clock::now();
  // Connects and sends one after another without reading; replies that arrive meanwhile wait in
  // the socket buffers until the epoll loop below.
  for (int i = 0; i < n; ++i) {
    const int fd = connectTo(port);
    sendAll(fd, req);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
    bufs[fd];
  }
  int done = 0;
  int bad = 0;
  epoll_event events[256];
  while (done < n) {
    // The 10 seconds limit each wait, not the whole phase: it fails only when no connection has
    // anything to read for that long.
    const int k = ::epoll_wait(ep, events, 256, 10000);
    if (k <= 0) throw std::runtime_error(fmt::format("{} of {} replies never came", n - done, n));
    for (int i = 0; i < k; ++i) {
      const int fd = events[i].data.fd;
      char tmp[4096];
      const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      std::string& buf = bufs[fd];
      if (got > 0) buf.append(tmp, static_cast<size_t>(got));
      // A connection closed or failed before its reply was whole counts as bad but still as done,
      // so the loop can end.
      const Reply r = got > 0 ? parse(buf) : Reply::kBad;
      if (r == Reply::kPartial) continue;
      if (r == Reply::kBad) ++bad;
      // Counted once per connection: it leaves the epoll set right after, so a later event on it,
      // such as the server closing it, cannot raise done again.
      ++done;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  const double ms = msSince(t);
  ::close(ep);
  if (bad > 0) throw std::runtime_error(fmt::format("{} of {} replies were not 200", bad, n));
  return ms;
}

// Sums VmRSS over the processes, so a page they share counts once for each. A process that has
// gone adds nothing.
double residentMiB(const std::vector<int>& pids) {
  double kib = 0;
  for (int pid : pids) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) kib += std::stod(line.substr(6));
    }
  }
  return kib / 1024;
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper middle value: 1,
// 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each round adds one value per vector, except rss, which stays empty for a server without pids.
struct Figures {
  std::vector<double> open, idleMedian, idleMax, afterFirst, afterMax, rss;
};

// The order of steps is the measurement: the first probes and the memory reading need the N
// connections still open, the second probes must follow their closing at once.
void round(const Server& s, int n, Figures& f) {
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(n));
  f.open.push_back(openAll(s.port, n, fds));
  std::vector<double> idle;
  for (int i = 0; i < kProbes; ++i) idle.push_back(probe(s.port));
  f.idleMedian.push_back(median(idle));
  f.idleMax.push_back(*std::max_element(idle.begin(), idle.end()));
  if (!s.pids.empty()) f.rss.push_back(residentMiB(s.pids));
  for (int fd : fds) ::close(fd);
  std::vector<double> after;
  for (int i = 0; i < kProbes; ++i) after.push_back(probe(s.port));
  f.afterFirst.push_back(after.front());
  f.afterMax.push_back(*std::max_element(after.begin(), after.end()));
  // Let the server see every close before the next one's turn.
  ::usleep(200000);
}

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.2f} / {:.2f} / {:.2f}", *lo, median(v), *hi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: connections_client N ROUNDS NAME=PORT[:PID,PID...] ...\n");
    return 2;
  }
  const int n = std::stoi(argv[1]);
  const int rounds = std::stoi(argv[2]);
  std::vector<Server> servers;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    // The search starts at the '=', so a colon within the name is not taken for the start of the
    // PIDs.
    const size_t colon = arg.find(':', eq);
    Server s;
    s.name = arg.substr(0, eq);
    // For "a=8080:12,13", eq is 1 and colon is 6, so the port is the 4 characters from index 2,
    // and the PIDs are 12 and 13.
    s.port = std::stoi(
        arg.substr(eq + 1, colon == std::string::npos ? std::string::npos : colon - eq - 1));
    if (colon != std::string::npos) {
      std::stringstream pids(arg.substr(colon + 1));
      std::string p;
      while (std::getline(pids, p, ',')) {
        if (!p.empty()) s.pids.push_back(std::stoi(p));
      }
    }
    servers.push_back(s);
  }
  // This process holds N sockets open at once, so the soft limit on descriptors is raised to the
  // hard one, which needs no privilege.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::vector<Figures> figs(servers.size());
  try {
    for (int r = 0; r < rounds; ++r) {
      // The order turns each round, so that neither always goes first.
      for (size_t k = 0; k < servers.size(); ++k) {
        // With two servers, round 0 runs 0 then 1, and round 1 runs 1 then 0.
        const size_t i = (k + static_cast<size_t>(r)) % servers.size();
        round(servers[i], n, figs[i]);
        // Progress goes to stderr, which leaves only the final table on stdout.
        std::fprintf(stderr,
                     "round %d %-10s open %8.2f ms  idle probe %.2f ms  after close %.2f ms\n",
                     r + 1, servers[i].name.c_str(), figs[i].open.back(), figs[i].idleMedian.back(),
                     figs[i].afterFirst.back());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connections_client: %s\n", e.what());
    return 1;
  }

  std::printf("%d connections, %d rounds; min / median / max per server\n", n, rounds);
  // A pointer to member lets one loop print every figure of every server.
  struct Row {
    const char* what;
    std::vector<double> Figures::*field;
  };
  const Row rows[] = {
      {"open and answer all (ms)", &Figures::open},
      {"new request, all idle: median (ms)", &Figures::idleMedian},
      {"new request, all idle: worst (ms)", &Figures::idleMax},
      {"first request after all closed (ms)", &Figures::afterFirst},
      {"worst of 20 after all closed (ms)", &Figures::afterMax},
      {"resident memory, all idle (MiB)", &Figures::rss},
  };
  for (const Row& row : rows) {
    std::printf("%s\n", row.what);
    for (size_t i = 0; i < servers.size(); ++i) {
      std::printf("  %-10s %s\n", servers[i].name.c_str(), spread(figs[i].*row.field).c_str());
    }
    // Memory may be known for only one of the two servers, so both sides are checked before
    // dividing.
    if (servers.size() == 2 && !(figs[0].*row.field).empty() && !(figs[1].*row.field).empty()) {
      // The second server is the base: medians of 12 and 8 print 1.50. A base of zero prints 0
      // instead of dividing.
      const double b = median(figs[1].*row.field);
      std::printf("  ratio      %.2f (%s / %s, medians)\n",
                  b > 0 ? median(figs[0].*row.field) / b : 0, servers[0].name.c_str(),
                  servers[1].name.c_str());
    }
  }
  return 0;
}
