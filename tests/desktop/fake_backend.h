// A window backend for tests: it records what the core asks of it (the
// windows it makes and ends, the scripts it runs, titles, bringing to the
// front) and lets the test press a window's close button or fail a window.
// Posted work runs at once on the posting thread, so a test sees every
// effect of its call when the call returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace qo::desktop::testing {

class FakeBackend : public WindowBackend {
 public:
  struct EvalCall {
    WindowID id;
    std::string script;
  };

  // Off: Create reports nothing until the test calls Appear.
  bool autoCreate = true;
  // Off: Destroy reports nothing (a teardown that hangs).
  bool autoClose = true;

  Result<void> Start(WindowEvents& events) override;
  bool Post(std::function<void()> fn) override;
  void Create(const WindowSpec& spec) override;
  void Eval(WindowID id, const std::string& script, EvalDone done) override;
  void SetTitle(WindowID id, const std::string& title) override;
  void Present(WindowID id) override;
  void Destroy(WindowID id) override;
  void Stop() override;

  // The test's hands on the windows.
  void PressClose(WindowID id);
  void Appear(WindowID id);
  // The window's page ends unexpectedly: failed, torn down.
  void Fail(WindowID id, const std::string& reason);

  // Wait (at most 10 s) until n Create calls are over (the core has heard
  // of each window), or the window was brought to the front n times; false
  // when not.
  bool WaitCreated(size_t n);
  bool WaitPresented(int n);

  std::vector<WindowSpec> Specs() const;
  std::vector<EvalCall> Evals() const;
  std::vector<WindowID> EvalIDs() const;
  std::vector<WindowID> Destroyed() const;
  std::vector<std::pair<WindowID, std::string>> Titles() const;
  int Presented() const;
  bool Stopped() const;

 private:
  WindowEvents* events() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  WindowEvents* events_ = nullptr;
  bool running_ = false;
  bool stopped_ = false;
  std::set<WindowID> open_;
  std::vector<WindowSpec> specs_;
  size_t handled_ = 0;  // Create calls that have done what they do
  std::vector<EvalCall> evals_;
  std::vector<WindowID> destroyed_;
  std::vector<std::pair<WindowID, std::string>> titles_;
  int presented_ = 0;
};

}  // namespace qo::desktop::testing
