/*
 * Lets a test watch and drive the windows of another process through a plain Xlib connection.
 * WindowsOf takes a fresh snapshot of the server's windows each time and, as a side effect,
 * subscribes to events on the ones it returns. WaitFor relies on that: it takes a snapshot, asks
 * the caller's condition, and sleeps in waitEvent until the server reports some change. Events
 * serve purely as wake-ups and their contents are thrown away, so state is read again after each
 * one. SendDelete and SendKey post synthetic events, while Screenshot polls the pixels until they
 * settle.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "desktop/x11.h"

namespace qo::desktop::testing {

namespace {

// A property of a window as bytes of 8-, 32-bit items (32-bit ones as longs).
std::optional<std::vector<unsigned char>> property(Display* dpy, Window w, const char* name,
                                                   Atom type, int* format = nullptr) {
  Atom actual = None;
  int fmt = 0;
  unsigned long n = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(dpy, name, False);
  // The length counts 32-bit units, so up to 256 KiB are read. A missing property gives nullopt,
  // but one stored under another type succeeds with no items and gives an empty vector, so callers
  // that need a value must check the size.
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, type, &actual, &fmt, &n, &after, &data) !=
          Success ||
      actual == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  // Xlib hands 32-bit items over as longs, so on a 64-bit system one process id fills 8 bytes
  // here, not 4.
  const size_t unit = fmt == 32 ? sizeof(long) : static_cast<size_t>(fmt / 8);
  std::vector<unsigned char> out(data, data + n * unit);
  XFree(data);
  if (format != nullptr) *format = fmt;
  return out;
}

std::string titleOf(Display* dpy, Window w) {
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (auto t = property(dpy, w, "_NET_WM_NAME", utf8)) return {t->begin(), t->end()};
  if (auto t = property(dpy, w, "WM_NAME", XA_STRING)) return {t->begin(), t->end()};
  return {};
}

}  // namespace

// Windows come and go while the test looks at them: an error about one that
// has just gone is no reason to end the test (Xlib's default handler would).
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the whole process, not to this connection. Selecting
// SubstructureNotifyMask on the root makes the mapping or destruction of a top-level window wake
// waitEvent.
XSession::XSession() : dpy_(XOpenDisplay(nullptr)) {
  XSetErrorHandler(ignoreErrors);
  if (dpy_ != nullptr) XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
}

XSession::~XSession() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
}

std::vector<XWindow> XSession::WindowsOf(pid_t pid) {
  std::vector<XWindow> out;
  Window root = 0;
  Window parent = 0;
  Window* tree = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &tree, &count)) return out;
  std::vector<Window> kids(tree, tree + count);
  if (tree != nullptr) XFree(tree);
  // A window manager puts each top-level window into a frame of its own and
  // lists the windows it manages on the root window.
  if (auto managed = property(dpy_, DefaultRootWindow(dpy_), "_NET_CLIENT_LIST", XA_WINDOW)) {
    for (size_t at = 0; at + sizeof(long) <= managed->size(); at += sizeof(long)) {
      long w = 0;
      std::memcpy(&w, managed->data() + at, sizeof(long));
      // Without frames a managed window is also a child of the root. Listing it twice would break
      // conditions that count windows, such as size() == 1.
      if (std::find(kids.begin(), kids.end(), static_cast<Window>(w)) == kids.end()) {
        kids.push_back(static_cast<Window>(w));
      }
    }
  }
  const size_t n = kids.size();
  for (size_t i = 0; i < n; ++i) {
    XWindowAttributes attrs{};
    // A window destroyed since the tree was read fails here and is skipped. IsViewable also
    // requires its ancestors to be mapped.
    if (!XGetWindowAttributes(dpy_, kids[i], &attrs) || attrs.map_state != IsViewable) continue;
    auto p = property(dpy_, kids[i], "_NET_WM_PID", XA_CARDINAL);
    if (!p || p->size() < sizeof(long)) continue;
    long owner = 0;
    std::memcpy(&owner, p->data(), sizeof(long));
    if (owner != pid) continue;
    // Title changes wake WaitFor.
    XSelectInput(dpy_, kids[i], PropertyChangeMask | StructureNotifyMask);
    // The title is read after the event selection above, so a change at any moment is either in
    // this title or wakes the next wait.
    out.push_back({kids[i], titleOf(dpy_, kids[i])});
  }
  return out;
}

bool XSession::WaitForWindowManager(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (property(dpy_, DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A new mask replaces this client's old one, so SubstructureNotifyMask has to be repeated or
    // WaitFor would no longer hear of new windows.
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask | PropertyChangeMask);
    // The property may appear between the check and the first selection, which brings no event;
    // the 200 ms cap makes the loop look again anyway.
    waitEvent(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  }
}

bool XSession::waitEvent(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Xlib may already hold events in its own queue while the socket is silent, so the queue is
    // checked before poll. XPending also flushes requests still buffered.
    if (XPending(dpy_) > 0) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
      }
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{.fd = ConnectionNumber(dpy_), .events = POLLIN, .revents = 0};
    // A readable socket may carry something other than an event, so the loop goes back to
    // XPending. An interrupted poll returns false before the deadline.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
  }
}

std::optional<std::vector<XWindow>> XSession::WaitFor(
    pid_t pid, const std::function<bool(const std::vector<XWindow>&)>& done,
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ws = WindowsOf(pid);
    if (done(ws)) return ws;
    // False from waitEvent alone does not mean time is up: a signal or a remainder under 1 ms also
    // causes it, so the clock decides. The condition is tried at least once, even with a zero
    // limit.
    if (!waitEvent(deadline) && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

void XSession::SendDelete(unsigned long xid) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window, whatever
  // that client has selected.
  XSendEvent(dpy_, xid, False, NoEventMask, &ev);
  XFlush(dpy_);
}

void XSession::SendKey(unsigned long xid, const std::string& key) {
  XEvent ev{};
  ev.xkey.display = dpy_;
  ev.xkey.window = xid;
  ev.xkey.root = DefaultRootWindow(dpy_);
  ev.xkey.subwindow = None;
  ev.xkey.time = CurrentTime;
  ev.xkey.same_screen = True;
  // The name is a keysym name, mapped to a keycode by the server's current keyboard layout. The
  // modifier state stays zero, so a key is sent as if no Shift or Ctrl were held.
  ev.xkey.keycode = XKeysymToKeycode(dpy_, XStringToKeysym(key.c_str()));
  for (int type : {KeyPress, KeyRelease}) {
    ev.xkey.type = type;
    XSendEvent(dpy_, xid, False, NoEventMask, &ev);
  }
  XFlush(dpy_);
}

bool XSession::Screenshot(unsigned long xid, const std::string& path,
                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<guchar> before;  // the last painted picture
  for (;;) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy_, xid, &attrs)) return false;
    // XGetImage needs a viewable window lying wholly on the screen; otherwise it yields null and
    // the screenshot fails at once, without waiting for the limit.
    XImage* img = XGetImage(dpy_, xid, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    const int w = attrs.width;
    const int h = attrs.height;
    std::vector<guchar> rgb(static_cast<size_t>(w) * h * 3);
    std::set<unsigned long> colours;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned long px = XGetPixel(img, x, y);
        guchar* out = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        // The shifts fit 8-bit channels with red highest: pixel 0x336699 becomes 0x33, 0x66, 0x99.
        out[0] = static_cast<guchar>((px & img->red_mask) >> 16);
        out[1] = static_cast<guchar>((px & img->green_mask) >> 8);
        out[2] = static_cast<guchar>(px & img->blue_mask);
        // Counting stops at 64 because that is all the painted test asks for, which keeps the set
        // small on colourful windows.
        if (colours.size() < 64) colours.insert(px);
      }
    }
    XDestroyImage(img);
    // Rendered text brings many shades; a surface not yet painted has one or
    // two. A painted page is taken once it has stopped changing (its data
    // arrive after its first frame), or as it is at the deadline.
    const bool painted = colours.size() >= 64;
    const bool late = std::chrono::steady_clock::now() >= deadline;
    // The first painted picture differs from the empty one, so saving normally takes two equal
    // captures 250 ms apart. Moving rgb away is fine because the next round builds a new one.
    if (painted && rgb != before && !late) {
      before = std::move(rgb);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    if (painted) {
      // The pixbuf points into rgb without copying it, so rgb must stay alive and unchanged until
      // the save is done.
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h,
                                               w * 3, nullptr, nullptr);
      const bool saved = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr) != FALSE;
      g_object_unref(pb);
      return saved;
    }
    if (late) return false;
    // Drawing triggers none of the events selected here, so the wait is capped at 200 ms to look
    // at the pixels again.
    waitEvent(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  }
}

std::optional<XWindow> titled(const std::vector<XWindow>& ws, const std::string& title) {
  for (const auto& w : ws) {
    if (w.title == title) return w;
  }
  return std::nullopt;
}

}  // namespace qo::desktop::testing
