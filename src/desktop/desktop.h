// The desktop shell: the Manager (single instance, the server's port and
// task, the window registry, the close policy, quit and shutdown), the window
// backend it drives, the window operations it gives the controller (Host:
// window tokens, a file in a window of its own, the close guards), the
// hand-off of files from a later launch, and the fatal start-up error.
//
// The Manager never touches a windowing toolkit: a WindowBackend does, on one
// UI thread of its own, and reports back through WindowEvents. The GTK
// backend serves a run with a display, the headless one a run without.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/record.h"
#include "controller/controller.h"
#include "http/http.h"
#include "platform/platform.h"

namespace qo::desktop {

using base::Error;
using base::ErrorDef;
using base::Result;

// ---------------------------------------------------------------- records

// The number of a window: 1, 2, 3, ... in order of registration; 0 is none.
// The main window is registered first and is 1. Ids are never reused.
using WindowID = int64_t;

struct ServerConfig {
  std::string Host;  // "127.0.0.1" when empty
  int Port = 0;      // a preferred port when > 0, else the system chooses
};

struct WindowConfig {
  int Width = 0;   // 960 when 0 or less
  int Height = 0;  // 640 when 0 or less
  bool Resizable = false;
  bool AlwaysOnTop = false;
};

struct Config {
  std::string AppName;  // "Desktop App" when empty
  ServerConfig Server;
  WindowConfig Window;
};

// Another instance runs and has been asked to come to the front.
inline constexpr const ErrorDef& ErrAlreadyRunning = platform::ErrAlreadyRunning;

// Serves the local server on listener (bound to the configured host at the
// chosen port) until stop is requested; none after a clean stop.
using ServerRunner = std::function<Result<void>(std::stop_token stop, http::Listener listener)>;
// The main window's close button: true quits now, false keeps the window
// (the guard runs its own confirmation).
using CloseGuard = std::function<bool()>;
// A secondary window's close button: true closes it now, false keeps it.
using WindowCloseGuard = std::function<bool(WindowID)>;
// Called with the id once a window's teardown is over.
using OnClosed = std::function<void(WindowID)>;
// The string a script evaluated in a page gave, or why there is none.
using EvalDone = std::function<void(Result<std::string>)>;

// ---------------------------------------------------------------- window backend

// One window as the backend is to make it.
struct WindowSpec {
  WindowID id = 0;
  bool main = false;
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  bool maximize = false;
  // The main window cleans up the web engine's leftover helper processes
  // when it ends.
  bool cleanup = false;
};

// What a backend tells the core, always on its UI thread, never while it
// holds a lock of its own that the core's calls would need.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // The window and its page view exist; the page is loading.
  virtual void WindowCreated(WindowID id) = 0;
  // The close button (or the window manager's close) was pressed. The native
  // close is never carried out by the backend: only the core ends windows.
  virtual void WindowCloseRequested(WindowID id) = 0;
  // The window or its page view could not be made, or its page ended
  // unexpectedly (its web process died). The backend then tears the window
  // down by itself; WindowClosed follows.
  virtual void WindowFailed(WindowID id, std::string reason) = 0;
  // The window is gone, after its teardown. Exactly once for every Create,
  // whether the window came to exist or not.
  virtual void WindowClosed(WindowID id) = 0;
};

// The windowing layer: every window on one UI thread that the backend owns.
// Create, Eval, Present and Destroy are called on that thread only (the core
// posts them); Post and SetTitle from any thread.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Starts the UI thread; events go to events until Stop returns.
  virtual Result<void> Start(WindowEvents& events) = 0;
  // Queues fn for the UI thread and wakes it; false (fn dropped) when the
  // thread does not run.
  virtual bool Post(std::function<void()> fn) = 0;
  // Makes the window and loads its address; WindowCreated or WindowFailed
  // follow, and WindowClosed in the end.
  virtual void Create(const WindowSpec& spec) = 0;
  // Runs script in the window's page; done (when given) gets the string the
  // script evaluated to, or an error (no such window, no page), on the UI
  // thread.
  virtual void Eval(WindowID id, const std::string& script, EvalDone done) = 0;
  // Sets the native title; an empty title is ignored. From any thread.
  virtual void SetTitle(WindowID id, const std::string& title) = 0;
  // Restores the window and brings it to the front.
  virtual void Present(WindowID id) = 0;
  // Ends the window; WindowClosed follows. Unknown ids are ignored.
  virtual void Destroy(WindowID id) = 0;
  // Destroys the windows that are left (each reports WindowClosed) and ends
  // the UI thread's work, waiting for it at most a bound of the backend's
  // own. No events arrive after it returns (those of a thread that did not
  // end in time are dropped).
  virtual void Stop() = 0;
};

// Whether a display to open windows on is named ($DISPLAY or $WAYLAND_DISPLAY).
bool HasDisplay();

// Windows without a display: a window is only its address, handed to show
// (the program prints it, so the page can be opened in a browser). Its pages
// run no scripts; titles and bringing to the front do nothing.
std::shared_ptr<WindowBackend> NewHeadlessBackend(std::function<void(const std::string& url)> show);

// Windows on GTK 3 with WebKitGTK 4.1, every one on one GTK thread, which
// stays until the process ends (it is the web engine's main thread); its
// Start fails when the display cannot be opened. The page's data is kept
// under $XDG_DATA_HOME and $XDG_CACHE_HOME in folders named for the program,
// shared by every window.
std::shared_ptr<WindowBackend> NewGtkBackend(base::Env& env);

// The save dialog over a GTK backend's thread (a file chooser, modal over
// the window in front and destroyed with it). gtk must come from
// NewGtkBackend; a pick fails while it does not run.
std::shared_ptr<platform::SaveDialog> NewGtkSaveDialog(std::shared_ptr<WindowBackend> gtk);

// ---------------------------------------------------------------- manager

// The application object: one instance per user, the server on a task of
// its own, the windows, and the order of quitting and shutdown. Every
// operation may be called from any thread unless said otherwise.
class Manager final : public WindowEvents {
 public:
  // What a window's registration keeps.
  struct windowEntry {
    WindowID id = 0;
    bool main = false;
    OnClosed onClosed;
    bool live = false;         // the backend reported it created
    bool failed = false;       // it failed (WindowFailed)
    bool terminating = false;  // its end has been asked for (once)
  };

  Manager(Config cfg, std::shared_ptr<WindowBackend> backend, base::Env& env,
          std::shared_ptr<const base::Clock> clock);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Config& config() const { return config_; }

  // Set before Run.
  void SetServerRunner(ServerRunner runner);
  void SetCloseGuard(CloseGuard guard);
  void SetWindowCloseGuard(WindowCloseGuard guard);
  // Called after every window's teardown, the main window's too.
  void SetWindowGone(OnClosed gone);
  // A launch that leaves a file for the running instance: when another
  // instance holds the lock, Run waits while handedOver() holds (that
  // instance has not taken the file yet, as when it is stopping), at most
  // kLockWait (longer than the program's stop and exit may take), and runs
  // in its place once it has gone. Set before Run.
  void SetLockWait(std::function<bool()> handedOver);
  static constexpr std::chrono::seconds kLockWait{60};

  // Runs the application: takes the single-instance lock (ErrAlreadyRunning
  // when another instance has it), chooses the port, starts the server,
  // waits for it, opens the main window and returns once the application
  // has quit and the server has stopped. Called once.
  Result<void> Run();

  // Opens a secondary window: an empty title is AppName, an empty url the
  // ServerURL, a size of 0 or less the configured one. The id exists before
  // the window does. An error when the application is quitting or the
  // backend does not run.
  Result<WindowID> OpenWindow(std::string title, std::string url, int width, int height,
                              bool maximize, bool cleanup, OnClosed onClosed = {});
  // Ends the window; unknown ids do nothing.
  void CloseWindow(WindowID id);
  // The registered windows in ascending order.
  std::vector<WindowID> WindowIDs() const;
  WindowID MainWinID() const;
  bool IsMainWindow(WindowID id) const;
  // Runs script in the window's page; nothing (done gets an error) when the
  // id is unknown or the window does not exist yet.
  void EvalWindow(WindowID id, std::string script, EvalDone done = {});
  // Sets the window's native title; nothing for an unknown id, a window that
  // does not exist yet, or an empty title.
  void SetWindowTitle(WindowID id, std::string title);
  // Quits the application: every window ends, the server is told to stop.
  // Any number of times, from any thread; it acts once.
  void RequestClose();
  void Quit() { RequestClose(); }

  // Whether the application has begun to quit (it does not stop quitting).
  bool Quitting() const { return ctx_.stop_requested(); }
  // Waits at most limit until the server runner has returned (at once when
  // Run started none, or has not started one yet); false when it still runs.
  bool WaitServerStopped(std::chrono::milliseconds limit);

  // "http://<host>:<port>" once Run has chosen the port.
  std::string ServerURL() const;
  int ServerPort() const { return serverPort_.load(); }

  // WindowEvents (the backend's UI thread).
  void WindowCreated(WindowID id) override;
  void WindowCloseRequested(WindowID id) override;
  void WindowFailed(WindowID id, std::string reason) override;
  void WindowClosed(WindowID id) override;

 private:
  using entryPtr = std::shared_ptr<windowEntry>;

  WindowID registerWindow(entryPtr e);
  entryPtr windowByID(WindowID id) const;
  entryPtr mainWindowEntry() const;
  std::vector<entryPtr> windowList() const;
  void handleWindowClose(WindowID id);
  bool allowClose();
  void requestClose();
  void terminate(const entryPtr& e);
  void signalQuit();
  void restoreWindow();
  void showWindow();
  void waitActivation(std::stop_token stop);
  Result<void> waitForServer(std::chrono::milliseconds limit);
  Result<std::unique_ptr<platform::SingleInstance>> acquireLock(const std::string& folder);

  Config config_;
  std::shared_ptr<WindowBackend> backend_;
  base::Env& env_;  // the single-instance lock's
  std::shared_ptr<const base::Clock> clock_;
  ServerRunner serverRunner_;
  CloseGuard closeGuard_;
  std::function<bool()> lockWait_;
  std::atomic<int> serverPort_{0};
  std::string serverAddr_;  // written once in Run before any window exists

  // The quit signal: cancelling it tells the server to stop and Run to end.
  std::stop_source ctx_;
  std::mutex quitMu_;
  std::condition_variable_any quitCv_;
  // Set once the main window's teardown is over.
  std::stop_source mainDone_;
  // Whether a server runner has started and not yet returned.
  std::mutex serverMu_;
  std::condition_variable serverCv_;
  bool serverRunning_ = false;

  mutable std::mutex winMu_;  // winSeq_, windows_, mainWin_, winCloseGuard_, windowGone_
  WindowID winSeq_ = 0;
  std::map<WindowID, entryPtr> windows_;
  WindowID mainWin_ = 0;  // kept after the main window has gone
  WindowCloseGuard winCloseGuard_;
  OnClosed windowGone_;

  std::unique_ptr<platform::SingleInstance> lock_;
  bool ran_ = false;
};

// NewManager: applies the defaults. env must outlive the manager. clock: none
// is the system clock.
std::shared_ptr<Manager> NewManager(Config cfg, std::shared_ptr<WindowBackend> backend,
                                    base::Env& env, std::shared_ptr<const base::Clock> clock = {});

// ---------------------------------------------------------------- window host

// The window operations the controller uses, over a Manager: a file in a
// window of its own with its window token, titles by token, the list of
// windows, the close probe, and the two close guards that start the close
// handshake.
class Host final : public controller::WindowHost, public std::enable_shared_from_this<Host> {
 public:
  // A second press of the main window's close button within this time quits
  // without asking any page.
  static constexpr std::chrono::milliseconds kDoublePress{1500};

  // displayName ends every secondary window's title; clock: none is the
  // system clock.
  static std::shared_ptr<Host> New(std::shared_ptr<Manager> manager, std::string displayName,
                                   std::function<void()> onQuit,
                                   std::shared_ptr<const base::Clock> clock = {});

  // openInNewWindow: a window of its own at "/?file=<path>&wtok=<token>".
  Result<int64_t> Open(const std::string& path) override;
  void Close(int64_t windowID) override;
  void Quit() override;
  std::vector<int64_t> IDs() override;
  void Eval(int64_t windowID, const std::string& script) override;
  // An empty token names the main window; an unknown one nothing.
  void SetTitle(const std::string& token, const std::string& title) override;
  std::string ProbeJS() const override;

  // Installs the close guards below on the manager, and tells the close
  // handshake of every window that goes.
  void Install();
  // The main window's: a second press within kDoublePress quits at once;
  // otherwise the handshake asks every window, and quits when all agree.
  bool MainCloseGuard();
  // A secondary window's: the handshake asks that window, and closes it when
  // it agrees. Always false (the window stays until then).
  bool SecondaryCloseGuard(WindowID id);

  Host(std::shared_ptr<Manager> manager, std::string displayName, std::function<void()> onQuit,
       std::shared_ptr<const base::Clock> clock);

 private:
  std::string newWinToken();
  void bindWinToken(const std::string& token, WindowID id);

  std::shared_ptr<Manager> manager_;
  std::string displayName_;
  std::function<void()> onQuit_;
  std::shared_ptr<const base::Clock> clock_;

  std::mutex winTokenMu_;
  int64_t winTokenSeq_ = 0;
  std::map<std::string, WindowID> winTokens_;

  std::mutex closeMu_;
  std::optional<base::Clock::mono_point> lastCloseAt_;
};

// ---------------------------------------------------------------- hand-off

// The record a launch leaves for the running instance, written compact with
// the keys "pid", "path", "at".
struct openRequest {
  int64_t PID = 0;
  std::string Path;
  int64_t At = 0;  // Unix seconds
  static constexpr auto Fields() {
    using base::field;
    using R = openRequest;
    return std::tuple{field("pid", &R::PID), field("path", &R::Path), field("at", &R::At)};
  }
};
QO_JSON_RECORD(openRequest);

// This launch's own slot, "open-request.<pid>.json": launches started
// together (a file manager opening several files) each keep their file.
std::string openRequestFileOf(const std::string& dataDir, pid_t pid);

// Leaves path for the running instance (a blank path writes nothing): the
// record goes to a ".tmp" file of mode 0644 (the folder made with 0755 when
// missing) renamed over this launch's slot. Failures are silent.
void writeOpenRequest(const std::string& dataDir, std::string_view path, const base::Clock& clock,
                      pid_t pid, base::Env& env);

struct HandoffOptions {
  std::string dataDir;
  std::shared_ptr<const base::Clock> clock;  // none: the system clock
  pid_t pid = 0;                             // this process
  // Whether the instance is ready to open windows (port chosen, main window
  // registered); asked every 200 ms, at most 150 times.
  std::function<bool()> ready;
  // Opens a file in a window of its own.
  std::function<Result<int64_t>(const std::string& path)> open;
  // Whether the instance has begun to stop; none: it never does. A stopping
  // instance claims no record, and puts back one it claimed as the stop
  // began, so that the file is opened by the launch that left it (once this
  // instance has gone) or by the next instance.
  std::function<bool()> stopping;
};

// One poll of the hand-off watcher: claims the records in the data folder,
// the oldest first, and opens their files. A record is dropped unopened when
// it does not decode, names no path, is this process's own or is older than
// 120 s; a folder or a missing file is logged; the same path again within
// 2 s of opening it is skipped. It keeps the last path it opened and when.
// Once the instance stops, records are left where they are.
// The records are listed, claimed and removed through env.
class OpenRequestWatcher {
 public:
  OpenRequestWatcher(HandoffOptions opts, base::Env& env);
  void Poll();

 private:
  struct slot;
  static std::vector<slot> readSlots(const std::string& dir, base::Env& env);
  void handle(const slot& s);
  bool stopping() const;
  void putBack(const slot& s, const std::string& taken);

  HandoffOptions opts_;
  base::Env& env_;
  std::optional<std::string> lastPath_;
  base::Clock::mono_point lastAt_{};
};

// Whether the record that launch pid left in its slot is still there: no
// running instance has claimed it (yet).
bool openRequestPending(const std::string& dataDir, pid_t pid, base::Env& env);

// The running instance's hand-off watcher: once ready, an OpenRequestWatcher
// polls every 350 ms until stop.
void watchOpenRequests(const HandoffOptions& opts, base::Env& env, std::stop_token stop);

// ---------------------------------------------------------------- fatal errors

// Shows a fatal message under a caption (the program's display name).
using FatalDialog = std::function<void(const std::string& caption, const std::string& text)>;
// A GTK message box with the error icon and an OK button, after the text on
// standard error; without a display, standard error only.
FatalDialog GtkFatalDialog();

// Ends the process at once with code, for a shutdown that cannot finish:
// logs why, kills the web engine's helper processes that are left (found
// through env) and exits without running any clean-up of the process (the
// kernel gives up the single-instance lock with the process's files).
[[noreturn]] void ForceExit(int code, std::string_view why, base::Env& env);
// A forced end that a stop arms and the process's own end calls off: when
// limit passes after Arm and before Disarm, ForceExit(code, env). Only the
// first Arm counts, and none after Disarm; both may be called from any
// thread. The destructor disarms; env must outlive it.
class ExitDeadline {
 public:
  ExitDeadline(std::chrono::milliseconds limit, int code, base::Env& env)
      : limit_(limit), code_(code), env_(env) {}
  ~ExitDeadline() { Disarm(); }
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

  void Arm();
  void Disarm();

 private:
  const std::chrono::milliseconds limit_;
  const int code_;
  base::Env& env_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::jthread thread_;
};
// Ends the process with ForceExit(code, env) when it has not ended by itself
// within limit: an ExitDeadline armed for good; for the last steps of the
// exit, which run code of the libraries that the program cannot bound. env
// must last until the process ends.
void ExitWithin(std::chrono::milliseconds limit, int code, base::Env& env);

// Logs text, shows it under caption with dialog (none: "<caption>: <text>"
// on standard error) and ends the process with code 1.
[[noreturn]] void fatalError(const std::string& caption, const FatalDialog& dialog,
                             const std::string& text);
template <typename... Args>
[[noreturn]] void FatalError(const std::string& caption, const FatalDialog& dialog,
                             fmt::format_string<Args...> f, Args&&... args) {
  fatalError(caption, dialog, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace qo::desktop
