// The windows on GTK 3 with WebKitGTK 4.1: a GtkWindow holding one
// WebKitWebView per window, every one of them on one GTK thread, which runs
// the default main context. GTK is not thread-safe: everything another
// thread asks for is queued onto that thread (Post).
//
// The GTK thread is the web engine's main thread: it never ends before the
// process does. The engine clears its main run loop's queue when that thread
// exits, and what the queue holds may post to the same loop while it is
// being cleared, which never returns. So the thread waits for the end of the
// process once its loop is over, and Stop waits for that loop with a bound.
//
// All windows share one web context and its website data, so that the
// page's local storage is the same in every window; a window whose web view
// could not be made with it gets a context of its own (webviewCreation).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>

#include "base/log.h"
#include "desktop/webview.h"

namespace qo::desktop {

namespace {

// Whatever C++ code GTK calls back into must not let a fault through its C
// frames: this runs fn and tells what escaped, if anything.
template <typename Fn>
std::optional<std::string> guarded(Fn&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown");
  }
}

// A title GTK can take: no zero character, valid UTF-8.
bool usableTitle(const std::string& t) {
  return !t.empty() && t.find('\0') == std::string::npos &&
         g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr);
}

// How long Stop waits for the loop to take up the stop: a thread that does
// not by then is stuck (in the engine).
constexpr std::chrono::milliseconds kStopLimit{4000};
// And, once it has, for the loop to end: the windows' teardown, the helpers'
// while to end (kCleanupLimit) and the wait for those the engine is still
// launching (kLaunchLimit), with room to spare.
constexpr std::chrono::milliseconds kStopCleanupLimit =
    kCleanupLimit + kLaunchLimit + std::chrono::milliseconds(2000);

// The events of a backend whose thread was given up: nobody hears them.
class droppedEvents final : public WindowEvents {
 public:
  void WindowCreated(WindowID) override {}
  void WindowCloseRequested(WindowID) override {}
  void WindowFailed(WindowID, std::string) override {}
  void WindowClosed(WindowID) override {}
};

class GtkBackend final : public WindowBackend {
 public:
  explicit GtkBackend(base::Env& env) : env_(env) {}
  ~GtkBackend() override { Stop(); }

  Result<void> Start(WindowEvents& events) override;
  bool Post(std::function<void()> fn) override;
  void Create(const WindowSpec& spec) override;
  void Eval(WindowID id, const std::string& script, EvalDone done) override;
  void SetTitle(WindowID id, const std::string& title) override;
  void Present(WindowID id) override;
  void Destroy(WindowID id) override;
  void Stop() override;

 private:
  struct window {
    GtkBackend* backend = nullptr;
    WindowSpec spec;
    GtkWidget* win = nullptr;
    WebKitWebView* view = nullptr;
    std::optional<webviewCreation> creation;
    guint retry = 0;        // the pending retry's timer
    std::string lastError;  // why the last attempt failed
    // A script run while a document is still loading would run in the one
    // that is going away: scripts wait until the load has finished.
    bool loaded = false;
    std::vector<std::pair<std::string, EvalDone>> pending;
  };

  void loop(std::promise<Result<void>>& started);
  WindowEvents& events();
  void destroyAll();
  void attempt(window& w, const webviewCreation::attempt& a);
  Result<void> tryCreateWebView(window& w, const webviewFolders& profile);
  Result<WebKitWebContext*> contextFor(const webviewFolders& profile);
  void fail(WindowID id, std::string reason);
  void teardown(WindowID id);
  void startCleanup(WindowID id);
  void finishCleanup();
  void cleanupTick();
  void nextCleanupTick();
  void releaseSharedContext();
  void quitWhenIdle();
  window* find(WindowID id);
  static void runScript(WebKitWebView* view, const std::string& script, EvalDone done);

  // GTK's signals, with the window as their data.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer data);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);

  WindowEvents* events_ = nullptr;
  std::mutex mu_;  // running_, stopTaken_, loopEnded_
  std::condition_variable loopCv_;
  bool running_ = false;
  bool stopTaken_ = false;  // the loop has begun the stop
  bool loopEnded_ = false;
  std::atomic<bool> abandoned_{false};  // Stop gave up waiting for the loop
  std::thread thread_;

  // The GTK thread's own state.
  GMainLoop* loop_ = nullptr;
  base::Env& env_;
  webviewFolders profile_;
  WebKitWebContext* shared_ = nullptr;  // the context of profile_
  std::map<WindowID, std::unique_ptr<window>> windows_;
  // The clean-up of the engine's helper processes. Once the windows are
  // gone the helpers get kCleanupLimit to end by themselves; when the
  // backend stops, those the engine is still launching get kLaunchLimit to
  // finish starting (so that they can end); what is left then is killed
  // once the loop has ended, where the engine can no longer notice.
  struct cleanup {
    WindowID id = 0;        // the window whose end is reported after the while
    bool launches = false;  // the stop's wait for the engine's launches
    bool announced = false;
    base::Clock::mono_point deadline;
    guint timer = 0;
  };
  std::optional<cleanup> cleanup_;
  bool graced_ = false;  // the helpers have had their while
  bool stopping_ = false;
};

// ---------------------------------------------------------------- thread

Result<void> GtkBackend::Start(WindowEvents& events) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return base::Fail(Error::New("窗口系统已在运行"));
  events_ = &events;
  std::promise<Result<void>> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] { loop(started); });
  auto res = ready.get();
  if (!res) {
    thread_.join();
    return res;
  }
  // From here it runs until the process ends.
  thread_.detach();
  running_ = true;
  return {};
}

void GtkBackend::loop(std::promise<Result<void>>& started) {
  // GTK is initialised on the thread that runs it; that thread then owns
  // the default main context, in which WebKit runs too.
  if (!gtk_init_check(nullptr, nullptr)) {
    started.set_value(base::Fail(Error::New("无法打开显示，窗口无法创建")));
    return;
  }
  GMainContext* ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx)) {
    started.set_value(base::Fail(Error::New("GTK 主循环已被占用")));
    return;
  }
  loop_ = g_main_loop_new(ctx, FALSE);
  profile_ = webviewProfileDir({}, env_);
  started.set_value({});
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  releaseSharedContext();
  // Nothing runs the engine's work any more: a helper killed now cannot make
  // it abort the process.
  cleanupLook(::getpid(), true, env_);
  {
    std::lock_guard lock(mu_);
    loopEnded_ = true;
  }
  loopCv_.notify_all();
  // The engine's main thread stays until the process ends (see the top).
  for (;;) ::pause();
}

WindowEvents& GtkBackend::events() {
  static droppedEvents dropped;
  return abandoned_ ? static_cast<WindowEvents&>(dropped) : *events_;
}

// Every window left goes (each reports its end).
void GtkBackend::destroyAll() {
  while (!windows_.empty()) teardown(windows_.begin()->first);
}

bool GtkBackend::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& f = *static_cast<std::function<void()>*>(data);
        if (auto fault = guarded(f)) base::Logf("[desktop] 窗口任务异常: {}", *fault);
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

// The windows go on the running loop, and the engine's helpers get their
// while to end before it stops; the wait for that has a bound, since the
// thread may be stuck inside the engine.
void GtkBackend::Stop() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  running_ = false;
  // Queued behind everything posted so far; nothing is posted after it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkBackend*>(data);
        {
          std::lock_guard lock(self->mu_);
          self->stopTaken_ = true;
        }
        self->loopCv_.notify_all();
        self->stopping_ = true;
        self->destroyAll();
        self->finishCleanup();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  const bool ended = loopCv_.wait_for(lock, kStopLimit, [this] {
    return stopTaken_ || loopEnded_;
  }) && loopCv_.wait_for(lock, kStopCleanupLimit, [this] { return loopEnded_; });
  if (!ended) {
    abandoned_ = true;
    const auto waited = stopTaken_ ? kStopCleanupLimit : kStopLimit;
    base::Logf("[desktop] Warning: the window thread did not end within {}s; going on without it",
               waited.count() / 1000);
  }
}

// The loop ends once a running clean-up has finished.
void GtkBackend::quitWhenIdle() {
  if (stopping_ && !cleanup_ && loop_) g_main_loop_quit(loop_);
}

GtkBackend::window* GtkBackend::find(WindowID id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- creation

void GtkBackend::Create(const WindowSpec& spec) {
  if (windows_.contains(spec.id)) return;
  auto owned = std::make_unique<window>();
  window& w = *owned;
  w.backend = this;
  w.spec = spec;
  w.creation.emplace(spec.id, spec.main, profile_,
                     [this](const webviewFolders& p) { wipeWebViewProfile(p, env_); });
  windows_[spec.id] = std::move(owned);
  attempt(w, w.creation->first());
}

// One attempt, or the wait before it.
void GtkBackend::attempt(window& w, const webviewCreation::attempt& a) {
  if (a.pause.count() > 0) {
    struct retry {
      GtkBackend* self;
      WindowID id;
      webviewFolders profile;
    };
    auto* r = new retry{this, w.spec.id, a.profile};
    w.retry = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(a.pause.count()),
        [](gpointer data) -> gboolean {
          auto* r = static_cast<retry*>(data);
          if (window* w = r->self->find(r->id)) {
            w->retry = 0;
            r->self->attempt(*w, {r->profile, {}});
          }
          return G_SOURCE_REMOVE;
        },
        r, [](gpointer data) { delete static_cast<retry*>(data); });
    return;
  }
  const WindowID id = w.spec.id;
  Result<void> made = base::Fail(Error::New("unknown"));
  if (auto fault = guarded([&] { made = tryCreateWebView(w, a.profile); })) {
    base::Logf("[desktop] WebKit web view creation panicked: {}", *fault);
    made = base::Fail(Error::New(*fault));
  }
  if (!made) {
    w.lastError = made.error().message();
    if (auto next = w.creation->failed()) {
      attempt(w, *next);
    } else {
      fail(id, w.lastError);
    }
    return;
  }
  w.creation.reset();
  if (w.spec.maximize) gtk_window_maximize(GTK_WINDOW(w.win));
  gtk_widget_show_all(w.win);
  webkit_web_view_load_uri(w.view, w.spec.url.c_str());
  base::Logf("[desktop] WebKit window {} created, navigating to {}", id, w.spec.url);
  events().WindowCreated(id);
}

Result<void> GtkBackend::tryCreateWebView(window& w, const webviewFolders& profile) {
  auto ctx = contextFor(profile);
  if (!ctx) return base::Fail(ctx.error());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *ctx, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(*ctx);  // the view holds it now

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win),
                       usableTitle(w.spec.title) ? w.spec.title.c_str() : "Desktop App");
  gtk_window_set_default_size(GTK_WINDOW(win), w.spec.width < 1 ? 960 : w.spec.width,
                              w.spec.height < 1 ? 640 : w.spec.height);
  gtk_container_add(GTK_CONTAINER(win), view);

  g_signal_connect(win, "delete-event", G_CALLBACK(onDelete), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &w);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &w);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), &w);
  w.win = win;
  w.view = WEBKIT_WEB_VIEW(view);
  return {};
}

// The web context of a profile (a new reference): the shared one for the
// program's profile, a context of its own for a window's fallback folder,
// the engine's default without a profile. The engine's folders must be
// there and writable, or the page's data would silently go nowhere.
Result<WebKitWebContext*> GtkBackend::contextFor(const webviewFolders& profile) {
  if (profile.empty()) {
    return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  }
  const bool shared = profile.data == profile_.data;
  if (shared && shared_) return WEBKIT_WEB_CONTEXT(g_object_ref(shared_));
  const auto engine = engineFolders(profile);
  for (const std::string* dir : {&engine.data, &engine.cache}) {
    if (auto made = base::MkdirAll(*dir, 0700, env_); !made) return base::Fail(made.error());
    if (::access(dir->c_str(), W_OK | X_OK) != 0) {
      return base::Fail(base::SysError("access " + *dir, errno));
    }
  }
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", engine.data.c_str(),
                                      "base-cache-directory", engine.cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // A local page needs no cache worth keeping.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (shared) shared_ = WEBKIT_WEB_CONTEXT(g_object_ref(ctx));
  return ctx;
}

void GtkBackend::releaseSharedContext() {
  if (shared_ == nullptr) return;
  g_object_unref(shared_);
  shared_ = nullptr;
}

// ---------------------------------------------------------------- operations

void GtkBackend::Eval(WindowID id, const std::string& script, EvalDone done) {
  window* w = find(id);
  if (w == nullptr || w->view == nullptr) {
    if (done) done(base::Fail(Error::New(fmt::format("窗口 {} 不存在", id))));
    return;
  }
  if (!w->loaded) {
    w->pending.emplace_back(script, std::move(done));
    return;
  }
  runScript(w->view, script, std::move(done));
}

void GtkBackend::runScript(WebKitWebView* view, const std::string& script, EvalDone done) {
  auto* box = new EvalDone(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(data));
        GError* err = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        Result<std::string> out = std::string();
        if (value == nullptr) {
          out = base::Fail(Error::New(err != nullptr ? err->message : "脚本执行失败"));
          if (err != nullptr) g_error_free(err);
        } else {
          if (jsc_value_is_string(value)) {
            gchar* s = jsc_value_to_string(value);
            out = std::string(s);
            g_free(s);
          }
          g_object_unref(value);
        }
        if (*done) {
          if (auto fault = guarded([&] { (*done)(std::move(out)); })) {
            base::Logf("[desktop] 脚本回调异常: {}", *fault);
          }
        }
      },
      box);
}

void GtkBackend::SetTitle(WindowID id, const std::string& title) {
  if (!usableTitle(title)) return;
  Post([this, id, title] {
    if (window* w = find(id); w != nullptr && w->win != nullptr) {
      gtk_window_set_title(GTK_WINDOW(w->win), title.c_str());
    }
  });
}

void GtkBackend::Present(WindowID id) {
  if (window* w = find(id); w != nullptr && w->win != nullptr) {
    gtk_window_present(GTK_WINDOW(w->win));
  }
}

void GtkBackend::Destroy(WindowID id) {
  if (find(id) == nullptr) return;
  teardown(id);
}

// ---------------------------------------------------------------- teardown

// A window that could not be made, or whose page died: the core hears of
// the failure, then of the window's end.
void GtkBackend::fail(WindowID id, std::string reason) {
  if (find(id) == nullptr) return;
  events().WindowFailed(id, std::move(reason));
  teardown(id);
}

void GtkBackend::teardown(WindowID id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  std::unique_ptr<window> w = std::move(it->second);
  windows_.erase(it);
  if (w->retry != 0) g_source_remove(w->retry);
  for (auto& [script, done] : w->pending) {
    if (done) done(base::Fail(Error::New(fmt::format("窗口 {} 已关闭", id))));
  }
  const bool created = w->view != nullptr;
  if (w->win != nullptr) {
    // No signal of ours may reach the record once it is gone.
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->win, w.get());
    gtk_widget_destroy(w->win);
    base::Logf("[desktop] WebKit window {} closed", id);
  }
  if (created && w->spec.cleanup) {
    // The application ends with its main window: the other windows go
    // first, so that the helpers serving them end by themselves.
    destroyAll();
    startCleanup(id);
    return;
  }
  events().WindowClosed(id);
}

// The engine's helper processes get a while to end once nothing uses them;
// the loop keeps running meanwhile, since their shutdown talks to it. id:
// the window whose end is reported after it, 0 for none.
void GtkBackend::startCleanup(WindowID id) {
  releaseSharedContext();
  if (cleanup_) {  // a second main window cannot be; end the first's wait
    if (id != 0) events().WindowClosed(id);
    return;
  }
  cleanup_ = cleanup{.id = id, .deadline = base::SystemClock().Monotonic() + kCleanupLimit};
  cleanupTick();
}

// The stop's part: the helpers' while, unless they have had it (or it
// runs: it goes on into this), then the wait for the engine's launches.
void GtkBackend::finishCleanup() {
  if (cleanup_) return;
  if (!graced_) {
    startCleanup(0);
    return;
  }
  cleanup_ = cleanup{.launches = true, .deadline = base::SystemClock().Monotonic() + kLaunchLimit};
  cleanupTick();
}

void GtkBackend::nextCleanupTick() {
  cleanup_->timer = g_timeout_add(
      static_cast<guint>(kCleanupPoll.count()),
      [](gpointer data) -> gboolean {
        static_cast<GtkBackend*>(data)->cleanupTick();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Nothing is killed here: the engine aborts the process when a helper it is
// still launching dies, and these looks run its work in between.
void GtkBackend::cleanupTick() {
  cleanup_->timer = 0;
  const auto now = base::SystemClock().Monotonic();
  const size_t launching = pendingLaunches(env_);
  const bool left = launching > 0 || !cleanupLook(::getpid(), false, env_).done;
  if (!cleanup_->launches) {
    if (left && now < cleanup_->deadline) {
      nextCleanupTick();
      return;
    }
    graced_ = true;
    const WindowID id = cleanup_->id;
    cleanup_->id = 0;
    if (id != 0) events().WindowClosed(id);
    if (!stopping_ || !left) {
      cleanup_.reset();
      quitWhenIdle();
      return;
    }
    cleanup_->launches = true;
    cleanup_->deadline = now + kLaunchLimit;
  }
  if (launching > 0 && now < cleanup_->deadline) {
    if (!cleanup_->announced) {
      base::Logf("[desktop] waiting for {} WebKit process(es) still starting", launching);
      cleanup_->announced = true;
    }
    nextCleanupTick();
    return;
  }
  if (launching > 0) {
    base::Logf("[desktop] Warning: {} WebKit process(es) still starting after {}s", launching,
               kLaunchLimit.count() / 1000);
  }
  cleanup_.reset();
  quitWhenIdle();
}

// ---------------------------------------------------------------- signals

gboolean GtkBackend::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<window*>(data);
  const WindowID id = w->spec.id;
  GtkBackend* self = w->backend;
  // Only the core's close policy ends a window.
  if (auto fault = guarded([&] { self->events().WindowCloseRequested(id); })) {
    base::Logf("[desktop] WebKit window panic recovered (window {}): {}", id, *fault);
    self->fail(id, *fault);
  }
  return TRUE;
}

void GtkBackend::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<window*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->loaded = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  w->loaded = true;
  base::Logf("[desktop] WebKit window {} loaded {}", w->spec.id,
             webkit_web_view_get_uri(view) != nullptr ? webkit_web_view_get_uri(view) : "");
  auto pending = std::move(w->pending);
  w->pending.clear();
  for (auto& [script, done] : pending) runScript(view, script, std::move(done));
}

void GtkBackend::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
  auto* w = static_cast<window*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  base::Logf("[desktop] WebKit web process of window {} {}", w->spec.id, why);
  // The view is in the middle of its signal: the window goes a moment later.
  struct ending {
    GtkBackend* self;
    WindowID id;
    std::string reason;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<ending*>(data);
        e->self->fail(e->id, e->reason);
        return G_SOURCE_REMOVE;
      },
      new ending{w->backend, w->spec.id, fmt::format("web process {}", why)},
      [](gpointer data) { delete static_cast<ending*>(data); });
}

gboolean GtkBackend::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) {
  return TRUE;  // the page has menus of its own; the engine's is not shown
}

gboolean GtkBackend::onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  return FALSE;  // the engine's default: refused
}

}  // namespace

std::shared_ptr<WindowBackend> NewGtkBackend(base::Env& env) {
  return std::make_shared<GtkBackend>(env);
}

}  // namespace qo::desktop
