// The forced end of the process, for a shutdown that cannot finish: the web
// engine can hang in its own clean-up, and a process that stays without a
// window would keep the single-instance lock, so that every later launch
// hands over to it.
#include <unistd.h>

#include <thread>

#include "base/log.h"
#include "desktop/desktop.h"
#include "desktop/webview.h"

namespace qo::desktop {

void ForceExit(int code, std::string_view why, base::Env& env) {
  base::Logf("[desktop] 强制结束进程（{}），退出码 {}", why, code);
  // Helpers notice their parent's end by themselves; these go now, unless
  // the engine is launching one: the engine aborts the process when a helper
  // it has not heard from yet dies, which could come before the exit below.
  const auto left = webviewDescendants(listProcesses(env), ::getpid());
  if (pendingLaunches(env) == 0) forceKillHelpers(left);
  ::_exit(code);
}

void ExitDeadline::Arm() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || done_) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, stop, limit_, [] { return false; }) || stop.stop_requested()) return;
    ForceExit(code_, fmt::format("退出未在 {}ms 内完成", limit_.count()), env_);
  });
}

void ExitDeadline::Disarm() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    done_ = true;
    t = std::move(thread_);
  }
  // jthread's destructor asks the wait to stop and joins it.
}

void ExitWithin(std::chrono::milliseconds limit, int code, base::Env& env) {
  // Never disarmed nor destroyed: it bounds the rest of the exit, the
  // destructors of static objects included.
  (new ExitDeadline(limit, code, env))->Arm();
}

}  // namespace qo::desktop
