// The desktop shell's windows as the API sees them: the close handshake with
// the pages, and the routes that open a window, take a page's answer, list
// the windows and set a window's title.
#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "controller/internal.h"

namespace qo::controller {

namespace {

// The one close handshake of the process. The lock is held only while the
// fields are read or changed: Eval, report and done always run after it is
// released, so done (which may end every window) runs on the task of the
// last answer, or on the window's thread when no page needs asking.
class closeSession {
 public:
  bool begin(std::weak_ptr<WindowHost> host, std::shared_ptr<const base::Clock> clock,
             std::vector<int64_t> ids, std::function<void()> done) {
    std::unique_lock lock(mu_);
    if (active_) {
      if (!lapsed()) return false;
      base::Logf("[controller] 窗口 {} 超过 {} 秒未答复，重新开始关闭流程", ids_[idx_],
                 kProbeTimeLimit.count());
    }
    if (ids.empty()) {
      clear();
      lock.unlock();
      if (done) done();
      return true;
    }
    active_ = true;
    host_ = std::move(host);
    clock_ = clock ? std::move(clock)
                   : std::shared_ptr<const base::Clock>(&base::SystemClock(), [](auto*) {});
    ids_ = std::move(ids);
    idx_ = 0;
    done_ = std::move(done);
    ++generation_;
    lock.unlock();
    next();
    return true;
  }

  bool report(int64_t win, std::string_view action) {
    std::unique_lock lock(mu_);
    if (!active_) return false;
    if (win != 0 && win != ids_[idx_]) return false;
    if (action == "cancel") {
      clear();
      lock.unlock();
      base::Logf("[controller] 放弃关闭，本次关闭流程取消");
      return true;
    }
    ++idx_;
    lock.unlock();
    next();
    return true;
  }

  // A window that has gone has nothing left to save.
  void gone(int64_t id) {
    {
      std::lock_guard lock(mu_);
      if (!active_ || ids_[idx_] != id) return;
    }
    base::Logf("[controller] 窗口 {} 已关闭，按已确认处理", id);
    report(id, "ready");
  }

 private:
  void next() {
    std::unique_lock lock(mu_);
    if (!active_) return;
    if (idx_ >= ids_.size()) {
      std::function<void()> done = std::move(done_);
      clear();
      lock.unlock();
      base::Logf("[controller] 所有窗口已确认关闭");
      if (done) done();
      return;
    }
    const int64_t id = ids_[idx_];
    const uint64_t gen = generation_;
    askedAt_ = clock_->Monotonic();
    std::shared_ptr<WindowHost> host = host_.lock();
    lock.unlock();

    const std::string probe = host ? host->ProbeJS() : "";
    if (!host || probe.empty()) {
      reportIf(gen, id);
      return;
    }
    const std::vector<int64_t> open = host->IDs();
    if (std::find(open.begin(), open.end(), id) == open.end()) {
      base::Logf("[controller] 窗口 {} 已关闭，按已确认处理", id);
      reportIf(gen, id);
      return;
    }
    base::Logf("[controller] 请求窗口 {} 确认未保存修改", id);
    host->Eval(id, probe);
  }

  // Counts id as ready unless the handshake it belongs to was replaced.
  void reportIf(uint64_t gen, int64_t id) {
    {
      std::lock_guard lock(mu_);
      if (generation_ != gen) return;
    }
    report(id, "ready");
  }

  bool lapsed() const { return clock_->Monotonic() - askedAt_ >= kProbeTimeLimit; }

  void clear() {
    active_ = false;
    ids_.clear();
    idx_ = 0;
    done_ = nullptr;
    host_.reset();
  }

  std::mutex mu_;
  bool active_ = false;
  std::vector<int64_t> ids_;
  size_t idx_ = 0;
  std::function<void()> done_;
  std::weak_ptr<WindowHost> host_;
  std::shared_ptr<const base::Clock> clock_;  // the latest handshake's; kept for lapsed()
  base::Clock::mono_point askedAt_{};
  uint64_t generation_ = 0;  // counts the handshakes begun
};

closeSession closeFlow;

struct windowReadyReq {
  std::string Action;
  int64_t Win = 0;
  static auto Fields() {
    return std::tuple{field("action", &windowReadyReq::Action), field("win", &windowReadyReq::Win)};
  }
};

struct windowTitleReq {
  std::string Token;
  std::string Title;
  static auto Fields() {
    return std::tuple{field("wtok", &windowTitleReq::Token),
                      field("title", &windowTitleReq::Title)};
  }
};

}  // namespace

bool BeginClose(std::weak_ptr<WindowHost> host, std::shared_ptr<const base::Clock> clock,
                std::vector<int64_t> ids, std::function<void()> done) {
  return closeFlow.begin(std::move(host), std::move(clock), std::move(ids), std::move(done));
}

void WindowClosed(int64_t windowID) { closeFlow.gone(windowID); }

void cApp::OpenWindow(const Request& r, Response& w) const {
  const std::string path = bodyPath(r);
  if (path.empty()) return fail(w, 400, "缺少 path");
  std::shared_ptr<WindowHost> host = svc.config.Windows;
  if (!host) return fail(w, 500, "当前模式不支持多窗口（--server-only 或平台不支持）");
  auto id = host->Open(path);
  if (!id) return fail(w, 500, id.error().message());
  ok(w, Json(Table{{"path", path}, {"windowId", *id}}));
}

// A body that does not decode is no fault here: what could be read counts,
// and an empty action is "ready".
void cApp::WindowReady(const Request& r, Response& w) const {
  const windowReadyReq req = decode::decodeBodyLenient<windowReadyReq>(readBody(r));
  const std::string action = req.Action.empty() ? "ready" : req.Action;
  ok(w, Json(Table{{"accepted", closeFlow.report(req.Win, action)}}));
}

void cApp::Windows(const Request&, Response& w) const {
  std::shared_ptr<WindowHost> host = svc.config.Windows;
  Json ids = Json::array();
  if (host) {
    for (int64_t id : host->IDs()) ids.push_back(id);
  }
  ok(w, Json(Table{{"supported", host != nullptr}, {"windows", std::move(ids)}}));
}

void cApp::WindowTitle(const Request& r, Response& w) const {
  windowTitleReq req;
  if (!decodeRequest(r, w, req)) return;
  std::shared_ptr<WindowHost> host = svc.config.Windows;
  if (host) host->SetTitle(req.Token, req.Title);
  ok(w, Json(Table{{"applied", host != nullptr}}));
}

}  // namespace qo::controller
