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

void ForceExit(int code, std::string_view why) {
  base::Logf("[desktop] 强制结束进程（{}），退出码 {}", why, code);
  // Helpers notice their parent's end by themselves; these go now.
  cleanupLook(::getpid(), true);
  ::_exit(code);
}

void ExitWithin(std::chrono::milliseconds limit, int code) {
  std::thread([limit, code] {
    std::this_thread::sleep_for(limit);
    ForceExit(code, fmt::format("退出未在 {}ms 内完成", limit.count()));
  }).detach();
}

}  // namespace qo::desktop
