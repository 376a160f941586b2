/*
 * Runs http::Serve on its own thread and learns of its progress through two promises: the listen
 * callback delivers the port, which lets the constructor return, and the end of Serve fulfils the
 * other, which Wait watches before it joins.
 */
#include "testing/live_server.h"

#include <stdexcept>

namespace qo::testing {

LiveServer::LiveServer(http::ServeOptions opts) {
  if (opts.counts != nullptr) {
    counts_ = opts.counts;
  } else {
    opts.counts = counts_;
  }
  std::promise<int> port;
  auto portReady = port.get_future();
  auto previous = std::move(opts.onListen);
  opts.onListen = [&port, previous](int p) {
    if (previous) previous(p);
    port.set_value(p);
  };
  std::promise<void> done;
  done_ = done.get_future();
  thread_ = std::thread([this, opts = std::move(opts), done = std::move(done)]() mutable {
    // The result is stored before the promise is fulfilled, so whoever sees done_ ready can read
    // it without a lock.
    result_ = http::Serve(stop_.get_token(), std::move(opts));
    done.set_value();
  });
  if (portReady.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    stop_.request_stop();
    // Joined before the throw, because the thread's callback refers to the local promise and no
    // destructor of this class runs after a failed constructor.
    thread_.join();
    throw std::runtime_error("server did not start listening");
  }
  port_ = portReady.get();
}

LiveServer::~LiveServer() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool LiveServer::WaitFor(const std::function<bool(const http::ServeCounts&)>& want,
                         std::chrono::milliseconds limit) const {
  // The counts change on the server's threads, which signal nobody: they
  // are looked at again and again until they are as wanted.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!want(*counts_)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool LiveServer::Wait(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (done_.wait_for(limit) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

}  // namespace qo::testing
