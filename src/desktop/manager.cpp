// The Manager's windows: the registry and its ids, the operations on a
// window, the close policy, the quit, and the backend's events. No lock is
// held while a guard, a hook or the backend runs.
#include <utility>

#include "base/log.h"
#include "desktop/desktop.h"

namespace qo::desktop {

namespace {

constexpr std::string_view kDefaultAppName = "Desktop App";
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int kDefaultWidth = 960;
constexpr int kDefaultHeight = 640;

}  // namespace

std::shared_ptr<Manager> NewManager(Config cfg, std::shared_ptr<WindowBackend> backend,
                                    base::Env& env, std::shared_ptr<const base::Clock> clock) {
  // Empty names and sizes of zero or less count as unset: a Width of 0 becomes 960, while 500 is
  // kept. The port is not touched here, because zero or less asks Run for a random one.
  if (cfg.AppName.empty()) cfg.AppName = kDefaultAppName;
  if (cfg.Server.Host.empty()) cfg.Server.Host = kDefaultHost;
  if (cfg.Window.Width <= 0) cfg.Window.Width = kDefaultWidth;
  if (cfg.Window.Height <= 0) cfg.Window.Height = kDefaultHeight;
  return std::make_shared<Manager>(std::move(cfg), std::move(backend), env, std::move(clock));
}

Manager::Manager(Config cfg, std::shared_ptr<WindowBackend> backend, base::Env& env,
                 std::shared_ptr<const base::Clock> clock)
    : config_(std::move(cfg)), backend_(std::move(backend)), env_(env), clock_(std::move(clock)) {
  // The deleter does nothing, since the system clock is a shared object that the Manager must not
  // delete.
  if (!clock_) clock_ = std::shared_ptr<const base::Clock>(&base::SystemClock(), [](auto*) {});
}

Manager::~Manager() = default;

// Stored without a lock, so it has to be set before Run, whose server thread calls it.
void Manager::SetServerRunner(ServerRunner runner) { serverRunner_ = std::move(runner); }
void Manager::SetCloseGuard(CloseGuard guard) { closeGuard_ = std::move(guard); }

void Manager::SetWindowCloseGuard(WindowCloseGuard guard) {
  std::lock_guard lock(winMu_);
  winCloseGuard_ = std::move(guard);
}

// With this set, a launch that finds another instance running retries the lock while the function
// returns true; without it, acquireLock returns the failure at once.
void Manager::SetLockWait(std::function<bool()> handedOver) { lockWait_ = std::move(handedOver); }

void Manager::SetWindowGone(OnClosed gone) {
  std::lock_guard lock(winMu_);
  windowGone_ = std::move(gone);
}

// The port is stored by Run once its listener is bound, so a URL built earlier does not carry the
// port in use.
std::string Manager::ServerURL() const {
  return fmt::format("http://{}:{}", config_.Server.Host, serverPort_.load());
}

// ---------------------------------------------------------------- registry

WindowID Manager::registerWindow(entryPtr e) {
  // Ids only count upwards and are not reused, so a late event for a closed window cannot reach a
  // newer one.
  std::lock_guard lock(winMu_);
  e->id = ++winSeq_;
  windows_[e->id] = e;
  if (e->main) mainWin_ = e->id;
  return e->id;
}

Manager::entryPtr Manager::windowByID(WindowID id) const {
  std::lock_guard lock(winMu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second;
}

// mainWin_ keeps its id after the main window has closed, so the map lookup is what tells whether
// the entry still exists.
Manager::entryPtr Manager::mainWindowEntry() const {
  std::lock_guard lock(winMu_);
  if (mainWin_ == 0) return nullptr;
  auto it = windows_.find(mainWin_);
  return it == windows_.end() ? nullptr : it->second;
}

// A snapshot: callers can terminate windows while walking it, and the shared pointers keep entries
// valid after they leave the registry.
std::vector<Manager::entryPtr> Manager::windowList() const {
  std::lock_guard lock(winMu_);
  std::vector<entryPtr> out;
  for (const auto& [id, e] : windows_) out.push_back(e);
  return out;
}

std::vector<WindowID> Manager::WindowIDs() const {
  std::lock_guard lock(winMu_);
  std::vector<WindowID> out;
  for (const auto& [id, e] : windows_) out.push_back(id);
  return out;
}

WindowID Manager::MainWinID() const {
  std::lock_guard lock(winMu_);
  return mainWin_;
}

// The test for zero matters before the main window is registered, when MainWinID would match an id
// of 0.
bool Manager::IsMainWindow(WindowID id) const { return id != 0 && id == MainWinID(); }

// ---------------------------------------------------------------- windows

Result<WindowID> Manager::OpenWindow(std::string title, std::string url, int width, int height,
                                     bool maximize, bool cleanup, OnClosed onClosed) {
  if (title.empty()) title = config_.AppName;
  if (url.empty()) url = ServerURL();
  if (width <= 0) width = config_.Window.Width;
  if (height <= 0) height = config_.Window.Height;
  // Its quit would end the window as soon as it came.
  if (Quitting()) return base::Fail(Error::New("窗口无法打开：程序正在退出"));
  auto e = std::make_shared<windowEntry>();
  e->onClosed = std::move(onClosed);
  // Registration comes before the post because the UI thread may report WindowCreated before this
  // method returns, and an unknown id would be destroyed there.
  const WindowID id = registerWindow(e);
  WindowSpec spec{.id = id,
                  .main = false,
                  .title = std::move(title),
                  .url = url,
                  .width = width,
                  .height = height,
                  .maximize = maximize,
                  .cleanup = cleanup};
  auto backend = backend_;
  // If the post is refused, no event will ever come for this id, so the entry is taken out here.
  // On success the window is only queued, and the returned id may not be live yet.
  if (!backend->Post([backend, spec] { backend->Create(spec); })) {
    std::lock_guard lock(winMu_);
    windows_.erase(id);
    return base::Fail(Error::New("窗口无法打开：窗口系统没有运行"));
  }
  base::Logf("[desktop] 新开窗口 {} → {}", id, url);
  return id;
}

// No close guard is asked here, which lets a finished close handshake end the window without
// starting another. Unknown ids are ignored, so a repeated close does no harm.
void Manager::CloseWindow(WindowID id) {
  entryPtr e;
  {
    std::lock_guard lock(winMu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    e = it->second;
    // A window that does not exist yet only leaves the registry; its
    // creation, when it comes, finds it unknown and ends it.
    if (!e->live) {
      windows_.erase(it);
      return;
    }
  }
  terminate(e);
}

// On failure done runs at once on the calling thread; otherwise it goes to the backend with the
// posted task. The task takes a copy, because done is still needed if the post is refused.
void Manager::EvalWindow(WindowID id, std::string script, EvalDone done) {
  auto e = windowByID(id);
  bool live = false;
  if (e) {
    std::lock_guard lock(winMu_);
    live = e->live;
  }
  if (!live) {
    if (done) done(base::Fail(Error::New(fmt::format("窗口 {} 不存在", id))));
    return;
  }
  auto backend = backend_;
  auto posted = backend->Post(
      [backend, id, script = std::move(script), done] { backend->Eval(id, script, done); });
  if (!posted && done) done(base::Fail(Error::New("窗口系统没有运行")));
}

void Manager::SetWindowTitle(WindowID id, std::string title) {
  if (title.empty()) return;
  auto e = windowByID(id);
  if (!e) return;
  {
    std::lock_guard lock(winMu_);
    if (!e->live) return;
  }
  backend_->SetTitle(id, title);
}

// Asks the backend once to end the window; the main window's end is the quit.
void Manager::terminate(const entryPtr& e) {
  {
    std::lock_guard lock(winMu_);
    // The flag makes repeated requests post a single Destroy. The entry itself stays registered
    // until WindowClosed arrives.
    if (e->terminating) return;
    e->terminating = true;
  }
  const WindowID id = e->id;
  auto backend = backend_;
  backend->Post([backend, id] { backend->Destroy(id); });
  if (e->main) signalQuit();
}

// The wait in showWindow watches ctx_ itself, so the stop alone wakes it.
void Manager::signalQuit() { ctx_.request_stop(); }

// ---------------------------------------------------------------- close policy

bool Manager::allowClose() { return !closeGuard_ || closeGuard_(); }

// An id of 0 is treated as the main window. A guard that returns false has taken the close over,
// and the window stays open until someone calls CloseWindow or RequestClose.
void Manager::handleWindowClose(WindowID id) {
  if (id == 0 || IsMainWindow(id)) {
    if (allowClose()) requestClose();
    return;
  }
  WindowCloseGuard guard;
  {
    std::lock_guard lock(winMu_);
    // The guard is copied out because it may call back into methods that take winMu_ themselves.
    guard = winCloseGuard_;
  }
  if (guard && !guard(id)) {
    base::Logf("[desktop] 子窗口 {} 关闭被宿主接管", id);
    return;
  }
  CloseWindow(id);
}

void Manager::RequestClose() { requestClose(); }

// Secondary windows go first, since ending the main one signals the quit. Those not yet live are
// skipped: WindowCreated sees the stop request and ends them.
void Manager::requestClose() {
  const WindowID mainID = MainWinID();
  for (const auto& e : windowList()) {
    if (e->id == mainID) continue;
    bool live;
    {
      std::lock_guard lock(winMu_);
      live = e->live;
    }
    if (live) terminate(e);
  }
  auto mainEntry = mainWindowEntry();
  bool mainLive = false;
  if (mainEntry) {
    std::lock_guard lock(winMu_);
    mainLive = mainEntry->live;
    // A main window that does not exist yet is ended when it comes.
    if (!mainLive) mainEntry->terminating = true;
  }
  if (mainLive) {
    terminate(mainEntry);
  } else {
    signalQuit();
  }
}

// ---------------------------------------------------------------- backend events

void Manager::WindowCreated(WindowID id) {
  auto e = windowByID(id);
  // For example, if the quit comes while the main window's Create is still queued, requestClose
  // marks it terminating; here end becomes true, the mark is cleared and terminate posts the
  // Destroy.
  bool end = !e || ctx_.stop_requested();
  if (e) {
    std::lock_guard lock(winMu_);
    e->live = true;
    end = end || e->terminating;
    e->terminating = false;  // so that terminate below acts
  }
  if (!e) {
    backend_->Destroy(id);  // closed before it existed
    return;
  }
  if (end) terminate(e);
}

void Manager::WindowCloseRequested(WindowID id) { handleWindowClose(id); }

// Only marks the entry; removal and the quit wait for WindowClosed, which reads the mark.
void Manager::WindowFailed(WindowID id, std::string reason) {
  base::Logf("[desktop] 窗口 {} 失败: {}", id, reason);
  if (auto e = windowByID(id)) {
    std::lock_guard lock(winMu_);
    e->failed = true;
  }
}

void Manager::WindowClosed(WindowID id) {
  entryPtr e;
  {
    std::lock_guard lock(winMu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    e = it->second;
    // The entry leaves the registry before the hooks run, so they no longer see the id in
    // WindowIDs, and a second event for it returns early.
    windows_.erase(it);
  }
  OnClosed gone;
  bool failed;
  {
    std::lock_guard lock(winMu_);
    gone = windowGone_;
    failed = e->failed;
  }
  // The window's own hook runs before the general one. Each has its own try, so an exception skips
  // neither the other hook nor the quit below.
  for (const OnClosed* fn : {&e->onClosed, &gone}) {
    if (!*fn) continue;
    try {
      (*fn)(id);
    } catch (const std::exception& ex) {
      base::Logf("[desktop] onClosed hook panic: {}", ex.what());
    } catch (...) {
      base::Logf("[desktop] onClosed hook panic: {}", "unknown");
    }
  }
  if (!e->main) return;
  // Ends the teardown wait in showWindow, which otherwise lasts up to 6 seconds after the quit.
  mainDone_.request_stop();
  // Without its main window the application has nothing left to show.
  if (failed) base::Logf("[desktop] WebView failed — shutting down");
  signalQuit();
}

}  // namespace qo::desktop
