// The X server as a test sees it: the top-level windows of a process with
// their titles, the window manager's delete request, and screenshots. Only
// the test side talks Xlib; the program uses GTK.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qo::desktop::testing {

struct XWindow {
  unsigned long xid = 0;
  std::string title;  // _NET_WM_NAME, else WM_NAME
};

class XSession {
 public:
  XSession();  // the display of $DISPLAY
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The mapped top-level windows that process pid made (_NET_WM_PID): those
  // on the root window in the order the server stacks them, then those a
  // window manager has framed.
  std::vector<XWindow> WindowsOf(pid_t pid);
  // Waits, woken by the server's events (windows mapped, titles changed),
  // until done holds for WindowsOf(pid); the windows then, or nullopt after
  // limit.
  std::optional<std::vector<XWindow>> WaitFor(
      pid_t pid, const std::function<bool(const std::vector<XWindow>&)>& done,
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until a window manager runs on the display (it has announced
  // itself on the root window); false after limit.
  bool WaitForWindowManager(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What a window manager sends for the close button: a WM_PROTOCOLS client
  // message carrying WM_DELETE_WINDOW.
  void SendDelete(unsigned long xid);
  // A press and release of the key named key ("Return", "Escape"), sent to
  // the window as the server would deliver them to the focused window.
  void SendKey(unsigned long xid, const std::string& key);
  // Writes what the screen shows of the window as a PNG once it shows more
  // than a blank surface and has stopped changing (waiting at most limit);
  // false when it never showed more.
  bool Screenshot(unsigned long xid, const std::string& path,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  // Waits for the next event at most until deadline; false when none came.
  bool waitEvent(std::chrono::steady_clock::time_point deadline);

  struct _XDisplay* dpy_ = nullptr;
};

// The window titled title in the list, if any.
std::optional<XWindow> titled(const std::vector<XWindow>& ws, const std::string& title);

}  // namespace qo::desktop::testing
