/*
 * Requests from the core are noted under one mutex, and window events go back to it through the
 * pointer that Start stores, so Start has to come before anything that reports an event. The mutex
 * is released before each call into the core or a callback, because these may call straight back
 * into the backend on the same thread and would deadlock. The set of open windows decides which of
 * them still owe a close report.
 */
#include "desktop/fake_backend.h"

namespace qo::desktop::testing {

Result<void> FakeBackend::Start(WindowEvents& events) {
  std::lock_guard lock(mu_);
  events_ = &events;
  running_ = true;
  return {};
}

bool FakeBackend::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!running_) return false;
  }
  fn();
  return true;
}

WindowEvents* FakeBackend::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// A waiter learns of the window only once the core has heard of it too.
void FakeBackend::Create(const WindowSpec& spec) {
  {
    std::lock_guard lock(mu_);
    specs_.push_back(spec);
    if (!autoCreate) {
      ++handled_;
      cv_.notify_all();
      return;
    }
    // Open before the report, so an Eval or Destroy made from inside WindowCreated already finds
    // the window.
    open_.insert(spec.id);
  }
  events()->WindowCreated(spec.id);
  std::lock_guard lock(mu_);
  ++handled_;
  cv_.notify_all();
}

void FakeBackend::Appear(WindowID id) {
  {
    std::lock_guard lock(mu_);
    open_.insert(id);
  }
  events()->WindowCreated(id);
}

void FakeBackend::Eval(WindowID id, const std::string& script, EvalDone done) {
  bool open;
  {
    std::lock_guard lock(mu_);
    // Recorded even when the window is not open; only the answer differs.
    evals_.push_back({id, script});
    open = open_.count(id) > 0;
  }
  if (!done) return;
  if (open) {
    done(std::string("\"probe\""));
  } else {
    done(base::Fail(Error::New("no such window")));
  }
}

void FakeBackend::SetTitle(WindowID id, const std::string& title) {
  std::lock_guard lock(mu_);
  if (!title.empty()) titles_.emplace_back(id, title);
}

void FakeBackend::Present(WindowID) {
  std::lock_guard lock(mu_);
  ++presented_;
  cv_.notify_all();
}

void FakeBackend::Destroy(WindowID id) {
  {
    std::lock_guard lock(mu_);
    destroyed_.push_back(id);
    // Erasing the id claims the close report: a second Destroy of the same window is recorded but
    // reports nothing.
    if (!autoClose || open_.erase(id) == 0) return;
  }
  events()->WindowClosed(id);
}

void FakeBackend::Stop() {
  std::set<WindowID> left;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    stopped_ = true;
    // Emptying the set first keeps a Destroy made during these reports from closing a window
    // twice. Windows held back by autoClose are reported here too.
    left.swap(open_);
  }
  for (WindowID id : left) events()->WindowClosed(id);
}

void FakeBackend::PressClose(WindowID id) { events()->WindowCloseRequested(id); }

void FakeBackend::Fail(WindowID id, const std::string& reason) {
  events()->WindowFailed(id, reason);
  {
    std::lock_guard lock(mu_);
    // The core may already have called Destroy while hearing of the failure; then the id is gone
    // and the close has been reported.
    if (open_.erase(id) == 0) return;
  }
  events()->WindowClosed(id);
}

bool FakeBackend::WaitCreated(size_t n) {
  std::unique_lock lock(mu_);
  // The count runs from construction, so a total already reached returns at once.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= n; });
}

bool FakeBackend::WaitPresented(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return presented_ >= n; });
}

std::vector<WindowSpec> FakeBackend::Specs() const {
  std::lock_guard lock(mu_);
  return specs_;
}

std::vector<FakeBackend::EvalCall> FakeBackend::Evals() const {
  std::lock_guard lock(mu_);
  return evals_;
}

std::vector<WindowID> FakeBackend::EvalIDs() const {
  std::lock_guard lock(mu_);
  std::vector<WindowID> out;
  for (const auto& e : evals_) out.push_back(e.id);
  return out;
}

std::vector<WindowID> FakeBackend::Destroyed() const {
  std::lock_guard lock(mu_);
  return destroyed_;
}

std::vector<std::pair<WindowID, std::string>> FakeBackend::Titles() const {
  std::lock_guard lock(mu_);
  return titles_;
}

int FakeBackend::Presented() const {
  std::lock_guard lock(mu_);
  return presented_;
}

bool FakeBackend::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace qo::desktop::testing
