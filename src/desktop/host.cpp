// The controller's window operations over the Manager: window tokens, a file
// in a window of its own, titles by token, and the close guards that start
// the close handshake.
#include "base/log.h"
#include "base/url.h"
#include "desktop/desktop.h"

namespace qo::desktop {

namespace {

// Looks for the page's close hook at once and then every 100 ms, 40 times
// in all, and calls it once. The page answers through
// POST /api/app/window-ready; the script's own value means nothing.
constexpr std::string_view kProbeJS =
    "(function(){var n=0;function look(){var d=window.__quillorbitDesktop;"
    "if(d&&typeof d.onCloseRequest==='function'){try{d.onCloseRequest();}catch(e){}return;}"
    "if(++n<40)setTimeout(look,100);}look();})();JSON.stringify('probe');";

// What follows the last slash or backslash.
std::string lastElement(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::shared_ptr<Host> Host::New(std::shared_ptr<Manager> manager, std::string displayName,
                                std::function<void()> onQuit,
                                std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<Host>(std::move(manager), std::move(displayName), std::move(onQuit),
                                std::move(clock));
}

Host::Host(std::shared_ptr<Manager> manager, std::string displayName, std::function<void()> onQuit,
           std::shared_ptr<const base::Clock> clock)
    : manager_(std::move(manager)),
      displayName_(std::move(displayName)),
      onQuit_(std::move(onQuit)),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = std::shared_ptr<const base::Clock>(&base::SystemClock(), [](auto*) {});
}

// ---------------------------------------------------------------- tokens

std::string Host::newWinToken() {
  std::lock_guard lock(winTokenMu_);
  return "w" + std::to_string(++winTokenSeq_);
}

void Host::bindWinToken(const std::string& token, WindowID id) {
  std::lock_guard lock(winTokenMu_);
  winTokens_[token] = id;
}

// ---------------------------------------------------------------- operations

Result<int64_t> Host::Open(const std::string& path) {
  // The token is spent even when the window cannot open.
  const std::string token = newWinToken();
  const std::string title = lastElement(path) + " — " + displayName_;
  const std::string url =
      manager_->ServerURL() + "/?file=" + base::QueryEscape(path) + "&wtok=" + token;
  auto id = manager_->OpenWindow(title, url, 0, 0, false, false);
  if (!id) {
    base::Logf("[quillorbit] 新开窗口失败: {}", id.error().message());
    return base::Fail(id.error());
  }
  bindWinToken(token, *id);
  base::Logf("[quillorbit] 新开窗口 {}（令牌 {}）: {}", *id, token, path);
  return *id;
}

void Host::Close(int64_t windowID) { manager_->CloseWindow(windowID); }
void Host::Quit() { manager_->Quit(); }
std::vector<int64_t> Host::IDs() { return manager_->WindowIDs(); }

void Host::Eval(int64_t windowID, const std::string& script) {
  manager_->EvalWindow(windowID, script);
}

void Host::SetTitle(const std::string& token, const std::string& title) {
  WindowID id = 0;
  if (token.empty()) {
    id = manager_->MainWinID();
  } else {
    std::lock_guard lock(winTokenMu_);
    auto it = winTokens_.find(token);
    if (it != winTokens_.end()) id = it->second;
  }
  if (id != 0) manager_->SetWindowTitle(id, title);
}

std::string Host::ProbeJS() const { return std::string(kProbeJS); }

// ---------------------------------------------------------------- close guards

void Host::Install() {
  std::weak_ptr<Host> self = weak_from_this();
  // The handshake learns at once when a window it may be asking has gone.
  manager_->SetWindowGone([](WindowID gone) { controller::WindowClosed(gone); });
  manager_->SetCloseGuard([self] {
    auto h = self.lock();
    return !h || h->MainCloseGuard();
  });
  manager_->SetWindowCloseGuard([self](WindowID id) {
    auto h = self.lock();
    return !h || h->SecondaryCloseGuard(id);
  });
}

bool Host::MainCloseGuard() {
  const auto now = clock_->Monotonic();
  {
    std::lock_guard lock(closeMu_);
    if (lastCloseAt_ && now - *lastCloseAt_ < kDoublePress) {
      base::Logf("[quillorbit] 连续收到关闭请求，强制退出");
      return true;
    }
    lastCloseAt_ = now;
  }
  const std::vector<int64_t> ids = IDs();
  base::Logf("[quillorbit] 关闭请求：逐个窗口检查未保存修改（共 {} 个窗口）", ids.size());
  controller::BeginClose(weak_from_this(), clock_, ids, onQuit_);
  return false;
}

bool Host::SecondaryCloseGuard(WindowID id) {
  base::Logf("[quillorbit] 子窗口 {} 请求关闭，先检查未保存修改", id);
  std::weak_ptr<Manager> m = manager_;
  controller::BeginClose(weak_from_this(), clock_, {id}, [m, id] {
    if (auto mgr = m.lock()) mgr->CloseWindow(id);
  });
  return false;
}

}  // namespace qo::desktop
