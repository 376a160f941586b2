// The web engine's helper processes of this program, found through /proc,
// and their clean-up once the main window has gone.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "desktop/webview.h"

namespace qo::desktop {

namespace {

// The engine's own helpers (their file names are longer than the 15
// characters /proc/PID/comm keeps) and what it runs them under when it
// sandboxes them. The program runs no other sandbox of its own.
constexpr std::array<std::string_view, 3> kHelpers = {"WebKitWebProcess", "WebKitNetworkProcess",
                                                      "WebKitGPUProcess"};
constexpr std::array<std::string_view, 2> kWrappers = {"bwrap", "xdg-dbus-proxy"};

std::optional<pid_t> parsePid(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

// The file name of /proc/PID/exe; a binary replaced since it started reads
// "<path> (deleted)".
std::string exeName(const std::string& dir, base::Env& env) {
  std::string link;
  if (env.ReadLink(dir + "/exe", link) != 0 || link.empty()) return {};
  std::string_view target(link);
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
  return base::BaseName(target);
}

// The file name of the command line's first word.
std::string cmdlineName(const std::string& dir, base::Env& env) {
  auto cmd = base::ReadFile(dir + "/cmdline", env);
  if (!cmd || cmd->empty()) return {};
  return base::BaseName(std::string_view(*cmd).substr(0, cmd->find('\0')));
}

}  // namespace

std::vector<procInfo> listProcesses(base::Env& env, const std::string& procRoot) {
  std::vector<procInfo> out;
  auto entries = base::ListDir(procRoot, env);
  if (!entries) return out;
  for (const auto& e : *entries) {
    const auto pid = parsePid(e.name);
    if (!pid) continue;
    const std::string dir = procRoot + "/" + e.name;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
    // the fields are read after the last ")".
    auto stat = base::ReadFile(dir + "/stat", env);
    if (!stat) continue;  // ended meanwhile
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    const auto fields =
        base::Split(base::TrimSpace(std::string_view(*stat).substr(close + 1)), " ");
    if (fields.size() < 2) continue;
    procInfo p;
    p.pid = *pid;
    p.ppid = parsePid(fields[1]).value_or(0);
    p.ended = fields[0] == "Z" || fields[0] == "X";
    p.name = exeName(dir, env);
    if (p.name.empty()) p.name = cmdlineName(dir, env);
    out.push_back(std::move(p));
  }
  return out;
}

bool isWebViewProcess(std::string_view name) {
  for (auto n : kHelpers) {
    if (name == n) return true;
  }
  for (auto n : kWrappers) {
    if (name == n) return true;
  }
  return false;
}

std::vector<pid_t> webviewDescendants(const std::vector<procInfo>& procs, pid_t root) {
  std::vector<const procInfo*> noted;
  for (const auto& p : procs) {
    if (isWebViewProcess(p.name)) noted.push_back(&p);
  }
  std::set<pid_t> set{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const procInfo* p : noted) {
      if (set.contains(p->ppid) && !set.contains(p->pid)) {
        set.insert(p->pid);
        grew = true;
      }
    }
  }
  // A zombie has ended already; only its parent's reaping is missing.
  std::vector<pid_t> out;
  for (const procInfo* p : noted) {
    if (p->pid != root && set.contains(p->pid) && !p->ended) out.push_back(p->pid);
  }
  return out;
}

void forceKillProcess(pid_t pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

size_t pendingLaunches(base::Env& env) {
  auto entries = base::ListDir("/proc/self/fd", env);
  if (!entries) return 0;
  size_t n = 0;
  for (const auto& e : *entries) {
    const auto fd = parsePid(e.name);  // a descriptor number as well
    if (!fd) continue;
    // A descriptor closed or reused since the listing only answers for
    // what it is now.
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(*fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
      continue;
    }
    int creds = 0;
    len = sizeof creds;
    if (::getsockopt(*fd, SOL_SOCKET, SO_PASSCRED, &creds, &len) == 0 && creds != 0) ++n;
  }
  return n;
}

void forceKillHelpers(const std::vector<pid_t>& pids) {
  if (pids.empty()) return;
  for (pid_t pid : pids) forceKillProcess(pid);
  base::Logf("[desktop] force-terminated {} lingering WebKit process(es)", pids.size());
}

cleanupStep cleanupLook(pid_t root, bool pastDeadline, base::Env& env,
                        const std::string& procRoot) {
  const auto left = webviewDescendants(listProcesses(env, procRoot), root);
  if (left.empty()) return {.done = true};
  if (!pastDeadline) return {};
  forceKillHelpers(left);
  return {.done = true, .killed = left.size()};
}

}  // namespace qo::desktop
