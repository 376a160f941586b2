/*
 * Runs a Manager on a thread of its own for a test, beside a small server that answers one health
 * route, and keeps the run's result for the test to collect.
 */
#include "desktop/harness.h"

namespace qo::desktop::testing {

ServerRunner HealthRunner(std::shared_ptr<std::atomic<int>> servedPort) {
  return [servedPort](std::stop_token stop, http::Listener listener) -> Result<void> {
    if (servedPort) *servedPort = listener.port();
    http::ServeOptions opts;
    opts.listenFd = listener.Release();
    opts.routes = {{"GET", "/api/health", [](const http::Request&, http::Response& w) {
                      w.set_content("{\"code\":0,\"msg\":\"ok\"}\n", "application/json");
                    }}};
    return http::Serve(std::move(stop), std::move(opts));
  };
}

RunThread::RunThread(std::shared_ptr<Manager> m) : m_(std::move(m)) {
  // An exception from Run is stored in the future and rethrown by Wait; on a bare thread it would
  // terminate the test program.
  std::packaged_task<Result<void>()> task([m = m_] { return m->Run(); });
  done_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

RunThread::~RunThread() {
  if (thread_.joinable()) {
    m_->RequestClose();
    thread_.join();
  }
}

std::optional<Result<void>> RunThread::Wait() {
  if (result_) return result_;
  // After 20 s without a result the thread stays joinable, so Wait can be called again and the
  // destructor still requests the close.
  if (done_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  thread_.join();
  // The future gives its value only once, so later calls answer from result_.
  result_ = done_.get();
  return result_;
}

}  // namespace qo::desktop::testing
