// The Manager's run: single instance and activation, the port, the server
// task and its readiness, the main window, and the order of the shutdown.
#include <httplib.h>

#include <exception>

#include "base/log.h"
#include "desktop/desktop.h"

namespace qo::desktop {

namespace {

constexpr auto kReadyLimit = std::chrono::seconds(8);
constexpr auto kReadyPause = std::chrono::milliseconds(200);
constexpr auto kReadyRequestLimit = std::chrono::seconds(1);
constexpr auto kTeardownLimit = std::chrono::seconds(6);
constexpr auto kActivationRetry = std::chrono::seconds(1);
constexpr auto kLockRetry = std::chrono::milliseconds(100);
constexpr int kRandomPortTries = 8;

// A duration as Go prints it in these messages: "8s", "200ms".
std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Result<http::Listener> tryPort(const std::string& host, int port) {
  return http::Listener::Bind(host, port);
}

// The preferred port once, then up to 8 ports the system picks. The socket
// stays bound and goes to the server, so no other process can take the port
// in between.
Result<http::Listener> findAvailablePort(std::string host, int preferred) {
  if (host.empty()) host = "127.0.0.1";
  if (preferred > 0) {
    if (auto l = tryPort(host, preferred)) return l;
  }
  for (int i = 0; i < kRandomPortTries; ++i) {
    if (auto l = tryPort(host, 0)) return l;
  }
  return base::Fail(Error::New(fmt::format("unable to allocate a random local port on {}", host)));
}

}  // namespace

Result<void> Manager::waitForServer(std::chrono::milliseconds limit) {
  const auto deadline = clock_->Monotonic() + limit;
  httplib::Client client(config_.Server.Host, serverPort_.load());
  client.set_connection_timeout(kReadyRequestLimit);
  client.set_read_timeout(kReadyRequestLimit);
  client.set_write_timeout(kReadyRequestLimit);
  while (clock_->Monotonic() < deadline) {
    if (auto res = client.Get("/api/health"); res && res->status == 200) {
      base::Logf("[desktop] Server is ready");
      return {};
    }
    if (!clock_->SleepFor(kReadyPause, ctx_.get_token())) {
      return base::Fail(Error::New("context cancelled while waiting for server"));
    }
  }
  return base::Fail(
      Error::New(fmt::format("server did not become ready within {}", formatDuration(limit))));
}

void Manager::waitActivation(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto got = lock_->WaitActivation(stop);
    if (!got) {
      base::Logf("[desktop] activation wait error: {}", got.error().message());
      clock_->SleepFor(kActivationRetry, stop);
      continue;
    }
    if (!*got) return;
    base::Logf("[desktop] Activation signal received, restoring window...");
    restoreWindow();
  }
}

void Manager::restoreWindow() {
  auto e = mainWindowEntry();
  if (!e) return;
  {
    std::lock_guard lock(winMu_);
    if (!e->live) return;
  }
  const WindowID id = e->id;
  auto backend = backend_;
  backend->Post([backend, id] { backend->Present(id); });
}

// Opens the main window and blocks until the quit; then waits a while for
// the main window's teardown.
void Manager::showWindow() {
  auto e = mainWindowEntry();
  if (!e) {
    e = std::make_shared<windowEntry>();
    e->main = true;
    registerWindow(e);
  }
  const WindowSpec spec{.id = e->id,
                        .main = true,
                        .title = config_.AppName,
                        .url = ServerURL(),
                        .width = config_.Window.Width,
                        .height = config_.Window.Height,
                        .maximize = true,
                        .cleanup = true};
  auto backend = backend_;
  if (!backend->Post([backend, spec] { backend->Create(spec); })) {
    base::Logf("[desktop] 主窗口无法打开：窗口系统没有运行");
    mainDone_.request_stop();
    signalQuit();
  }
  {
    std::unique_lock lock(quitMu_);
    quitCv_.wait(lock, ctx_.get_token(), [] { return false; });
  }
  const bool timedOut =
      clock_->SleepFor(kTeardownLimit, mainDone_.get_token()) && !mainDone_.stop_requested();
  if (timedOut) {
    base::Logf("[desktop] Warning: timed out waiting for WebView teardown");
  } else {
    base::Logf("[desktop] WebView cleaned up");
  }
}

// The running instance is asked once to come to the front; a launch that
// has left a file waits while the instance has not taken it, trying the
// lock again (quietly) until the instance has gone.
Result<std::unique_ptr<platform::SingleInstance>> Manager::acquireLock(const std::string& folder) {
  auto lock = platform::AcquireInstance(config_.AppName, folder, env_);
  if (lock || !base::Is(lock.error(), ErrAlreadyRunning) || !lockWait_) return lock;
  const auto deadline = clock_->Monotonic() + kLockWait;
  while (lockWait_() && clock_->Monotonic() < deadline) {
    if (!clock_->SleepFor(kLockRetry, ctx_.get_token())) break;
    auto again = platform::AcquireInstance(config_.AppName, folder, env_, false);
    if (again) {
      base::Logf("[desktop] 前一个实例已退出，本次启动接替运行");
      return again;
    }
    if (!base::Is(again.error(), ErrAlreadyRunning)) return again;
  }
  return lock;
}

bool Manager::WaitServerStopped(std::chrono::milliseconds limit) {
  std::unique_lock lock(serverMu_);
  return serverCv_.wait_for(lock, limit, [this] { return !serverRunning_; });
}

Result<void> Manager::Run() {
  if (ran_) return base::Fail(Error::New("desktop: Run called twice"));
  ran_ = true;

  auto folder = platform::InstanceFolder(env_);
  if (!folder) return base::Fail(folder.error());
  auto lock = acquireLock(*folder);
  if (!lock) return base::Fail(lock.error());
  lock_ = std::move(*lock);
  if (auto err = lock_->ChannelError()) {
    base::Logf("[desktop] Warning: failed to create activation event: {}", err->message());
  }
  // From here the lock is released on every way out (lock_ goes with us or
  // at the end below).
  std::jthread activation([this](std::stop_token st) { waitActivation(st); });
  auto stopActivation = [&] {
    activation.request_stop();
    if (activation.joinable()) activation.join();
  };

  auto listener = findAvailablePort(config_.Server.Host, config_.Server.Port);
  if (!listener) {
    stopActivation();
    lock_.reset();
    return base::Fail(Error::Wrap(
        listener.error(), fmt::format("failed to allocate port: {}", listener.error().message())));
  }
  const int port = listener->port();
  serverPort_ = port;
  serverAddr_ = fmt::format("{}:{}", config_.Server.Host, port);
  if (config_.Server.Port <= 0) {
    base::Logf("[desktop] Allocated random port: {}", port);
  } else {
    base::Logf("[desktop] Allocated port: {} (preferred: {})", port, config_.Server.Port);
  }
  base::Logf("[desktop] Server address: {}", serverAddr_);

  std::jthread runner;
  if (serverRunner_) {
    {
      std::lock_guard lock(serverMu_);
      serverRunning_ = true;
    }
    runner = std::jthread([this, l = std::move(*listener)]() mutable {
      base::Logf("[desktop] Starting server on {}...", serverAddr_);
      auto res = serverRunner_(ctx_.get_token(), std::move(l));
      if (!res) base::Logf("[desktop] Server error: {}", res.error().message());
      base::Logf("[desktop] Server stopped");
      {
        std::lock_guard lock(serverMu_);
        serverRunning_ = false;
      }
      serverCv_.notify_all();
    });
  } else {
    *listener = http::Listener();  // nobody serves it: readiness fails at once
  }

  if (auto ready = waitForServer(kReadyLimit); !ready) {
    base::Logf("[desktop] Warning: server readiness check failed: {}", ready.error().message());
  }

  auto finish = [&] {
    signalQuit();
    if (runner.joinable()) runner.join();
    stopActivation();
    lock_.reset();
  };
  if (auto started = backend_->Start(*this); !started) {
    finish();
    return base::Fail(started.error());
  }

  auto mainEntry = std::make_shared<windowEntry>();
  mainEntry->main = true;
  registerWindow(mainEntry);
  base::Logf("[desktop] Opening window: {}", ServerURL());
  showWindow();

  base::Logf("[desktop] Shutting down...");
  // The server's last writes come before anything that could end the
  // process: the windows' last clean-up ends helper processes of the web
  // engine, which aborts the process when one of them is killed at the
  // wrong moment.
  signalQuit();
  if (runner.joinable()) runner.join();
  backend_->Stop();
  finish();
  return {};
}

}  // namespace qo::desktop
