// Running a Manager in a test: Run on a thread of its own over a fake
// backend, in a runtime folder of the test's own, with a runner that serves
// the health route on the socket it is handed.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/fake_backend.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::desktop::testing {

// The runtime folder ($XDG_RUNTIME_DIR) of the single-instance lock.
struct RuntimeFolder {
  qo::testing::TempDir dir;
  qo::testing::EnvGuard env{"XDG_RUNTIME_DIR", dir.root()};
};

// Serves GET /api/health on the listener until stopped; remembers the port
// of the socket it was handed.
ServerRunner HealthRunner(std::shared_ptr<std::atomic<int>> servedPort = nullptr);

class RunThread {
 public:
  explicit RunThread(std::shared_ptr<Manager> m);
  // Quits the manager when the test has not and joins.
  ~RunThread();
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  // Waits at most 20 s for Run to return; nullopt when it did not.
  std::optional<Result<void>> Wait();

 private:
  std::shared_ptr<Manager> m_;
  std::future<Result<void>> done_;
  std::thread thread_;
  std::optional<Result<void>> result_;
};

}  // namespace qo::desktop::testing
