// The discovery record, its heartbeat and the process's current runtime.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "agentruntime/agentruntime.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "version/version.h"

namespace qo::agentruntime {

namespace {

// The runtime in force. Lock order: this before a runtime's infoMu_.
std::shared_mutex currentMu;
std::shared_ptr<Runtime>& current() {
  static auto* c = new std::shared_ptr<Runtime>();  // lives past static destructors
  return *c;
}

// The owner names the file system; a runtime without one is a fault of the
// caller's, and writing the real disk instead would hide it from its tests.
base::Env& givenEnv(const Options& opts) {
  if (!opts.env) {
    std::fputs("agentruntime: Options.env names no file system\n", stderr);
    std::abort();
  }
  return *opts.env;
}

std::shared_ptr<Runtime> currentRuntime() {
  std::shared_lock lk(currentMu);
  return current();
}

}  // namespace

Runtime::Runtime(std::string path, Info info, Options opts)
    : path_(std::move(path)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::SystemClock()),
      env_(givenEnv(opts_)),
      info_(std::move(info)) {}

Runtime::~Runtime() { Stop(); }

Info Runtime::info() const {
  std::lock_guard lk(infoMu_);
  return info_;
}

Result<void> Runtime::write() {
  std::lock_guard lk(infoMu_);
  return writeLocked();
}

Result<void> Runtime::writeLocked() {
  if (auto made = base::MkdirAll(info_.Home, 0700, env_); !made) return made;
  return base::WriteFileFresh(path_, base::DumpJSON(base::Json(info_), 2) + "\n", 0600, env_);
}

void Runtime::loop(std::stop_token stop) {
  while (clock_.SleepFor(opts_.interval, stop)) {
    std::lock_guard lk(infoMu_);
    info_.HeartbeatAt = clock_.UnixSeconds();
    (void)writeLocked();  // a failed beat is tried again at the next one
  }
}

void Runtime::Stop() {
  std::call_once(once_, [this] {
    if (heartbeat_.joinable()) {
      heartbeat_.request_stop();
      heartbeat_.join();
    }
    {
      std::unique_lock lk(currentMu);
      if (current().get() == this) current().reset();
    }
    auto text = base::ReadRegularFile(path_, env_);
    if (!text) return;
    auto onDisk = base::ParseJSON<Info>(*text);
    if (!onDisk) return;
    if (base::ConstantTimeEqual(onDisk->RootToken, info().RootToken)) env_.Unlink(path_);
  });
}

Result<std::shared_ptr<Runtime>> Init(std::string home, int port, Options opts) {
  givenEnv(opts);
  home = std::string(base::TrimSpace(home));
  if (home.empty()) return base::Fail(Error::New("工作目录为空"));
  if (port < 1) return base::Fail(Error::New(fmt::format("端口无效: {}", port)));
  auto random = opts.random ? opts.random : base::KernelRandomBytes;
  auto bytes = random(32);
  if (!bytes) return base::Fail(bytes.error());

  Info info;
  info.PID = ::getpid();
  info.Port = port;
  info.RootToken = base::HexEncode(*bytes);
  info.App = kApp;
  info.AppVersion = version::kVersion;
  info.AgentAPI = kAgentAPI;
  const base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  info.StartedAt = info.HeartbeatAt = clock.UnixSeconds();
  info.Home = home;
  auto rt = std::make_shared<Runtime>(base::JoinPath({home, kFileName}), std::move(info),
                                      std::move(opts));
  if (auto w = rt->write(); !w) return base::Fail(w.error());

  // The heartbeat runs before anyone else can reach the runtime, so a Stop
  // always finds it.
  rt->heartbeat_ = std::jthread([raw = rt.get()](std::stop_token stop) { raw->loop(stop); });
  std::shared_ptr<Runtime> replaced;
  {
    std::unique_lock lk(currentMu);
    replaced = std::exchange(current(), rt);
  }
  if (replaced) replaced->Stop();  // the file now carries the new credential
  return rt;
}

std::string RootToken() {
  auto rt = currentRuntime();
  return rt ? rt->info().RootToken : "";
}

bool RootTokenValid(std::string_view credential) {
  const std::string root = RootToken();
  if (root.empty()) return false;
  return base::ConstantTimeEqual(root, base::TrimSpace(credential));
}

std::optional<Info> Current() {
  auto rt = currentRuntime();
  if (!rt) return std::nullopt;
  return rt->info();
}

}  // namespace qo::agentruntime
