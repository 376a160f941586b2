// Lets a test hold requests inside their handler and release them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/http.h"

namespace qo::testing {

struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  int entered = 0;
  int finished = 0;
  bool open = false;

  // Waits until the gate opens; with watchStop, also gives up when the
  // server drops the request.
  void Pass(bool watchStop) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    if (watchStop) {
      cv.wait(lock, http::requestStopToken(), [&] { return open; });
    } else {
      cv.wait(lock, [&] { return open; });
    }
    ++finished;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Finished() {
    std::lock_guard lock(mu);
    return finished;
  }
  int Entered() {
    std::lock_guard lock(mu);
    return entered;
  }
};

}  // namespace qo::testing
