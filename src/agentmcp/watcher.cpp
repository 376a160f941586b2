// The app watcher: ends the console program once the desktop program it has
// seen is gone, so that agent hosts never keep an orphan bridge running.
#include "agentmcp/internal.h"
#include "base/text.h"

namespace qo::agentmcp {

namespace {

constexpr std::chrono::seconds kWatchInterval{2};
constexpr int kWatchFailures = 3;
constexpr std::chrono::milliseconds kHealthTimeout{1500};

}  // namespace

bool HealthOK(std::string_view apiRoot, HTTPClient& http, std::stop_token stop) {
  auto url = splitURL(apiRoot);
  if (!url) return false;
  HTTPRequest req;
  req.method = "GET";
  req.url = url->scheme + "://" + url->host + "/api/health";
  req.timeout = kHealthTimeout;
  req.maxBody = 64 << 10;  // the body is not read; a large one is no failure
  HTTPResponse res = http.Do(req, std::move(stop));
  if (res.status == 0 || (res.fault != Fault::kNone && !res.truncated)) return false;
  return res.status >= 200 && res.status <= 399;
}

std::jthread WatchApp(WatchOptions opts, std::function<void()> gone) {
  if (opts.interval <= std::chrono::nanoseconds::zero()) opts.interval = kWatchInterval;
  if (opts.failureLimit <= 0) opts.failureLimit = kWatchFailures;
  if (!opts.HTTP) opts.HTTP = opts.clock ? NewHTTPClient(*opts.clock) : DefaultHTTPClient();
  return std::jthread([opts = std::move(opts), gone = std::move(gone)](std::stop_token stop) {
    const base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::SystemClock();
    const auto interval =
        std::chrono::duration_cast<base::Clock::mono_point::duration>(opts.interval);
    bool seen = false;
    int failures = 0;
    auto next = clock.Monotonic() + interval;
    for (;;) {
      if (!clock.SleepUntil(next, stop)) return;  // stopped: silently
      next += interval;
      if (const auto now = clock.Monotonic(); next <= now) next = now + interval;

      std::string target(base::TrimSpace(opts.baseURL));
      if (target.empty()) {
        auto info = ReadDiscovery(opts.home, opts.env);
        if (!info) {
          if (!seen) continue;
          break;  // the desktop program withdrew its file
        }
        target = BaseURLFromInfo(*info);
      }
      if (HealthOK(target, *opts.HTTP, stop)) {
        seen = true;
        failures = 0;
        continue;
      }
      if (stop.stop_requested()) return;
      if (seen && ++failures >= opts.failureLimit) break;
    }
    if (opts.log) opts.log("[quillorbit-mcp] quillorbit 已退出，MCP 同步退出");
    gone();
  });
}

}  // namespace qo::agentmcp
