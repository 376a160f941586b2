// Windows without a display. The run keeps its shape (a UI thread, windows
// that are created, closed and torn down), but a window is only its address,
// handed to the program to print, so that the page can be opened in a browser.
#include <cstdlib>
#include <deque>
#include <set>

#include "desktop/desktop.h"

namespace qo::desktop {

namespace {

class HeadlessBackend : public WindowBackend {
 public:
  explicit HeadlessBackend(std::function<void(const std::string&)> show) : show_(std::move(show)) {}
  ~HeadlessBackend() override { Stop(); }

  Result<void> Start(WindowEvents& events) override {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return base::Fail(Error::New("窗口系统已在运行"));
    events_ = &events;
    running_ = true;
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    return {};
  }

  bool Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!running_) return false;
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

  void Create(const WindowSpec& spec) override {
    windows_.insert(spec.id);
    if (show_) show_(spec.url);
    events_->WindowCreated(spec.id);
  }

  void Eval(WindowID id, const std::string&, EvalDone done) override {
    if (done) done(base::Fail(Error::New(fmt::format("窗口 {} 没有页面（无显示环境）", id))));
  }

  void SetTitle(WindowID, const std::string&) override {}
  void Present(WindowID) override {}

  void Destroy(WindowID id) override {
    if (windows_.erase(id) == 0) return;
    events_->WindowClosed(id);
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      // The windows that are left go last, on the UI thread.
      queue_.push_back([this] {
        while (!windows_.empty()) Destroy(*windows_.begin());
      });
      running_ = false;
    }
    cv_.notify_one();
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // Runs the queue until stopped and drained.
  void loop(std::stop_token st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, st, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  std::function<void(const std::string&)> show_;
  WindowEvents* events_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  std::set<WindowID> windows_;  // UI thread only
  std::jthread thread_;
};

}  // namespace

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  }
  return false;
}

std::shared_ptr<WindowBackend> NewHeadlessBackend(std::function<void(const std::string&)> show) {
  return std::make_shared<HeadlessBackend>(std::move(show));
}

}  // namespace qo::desktop
