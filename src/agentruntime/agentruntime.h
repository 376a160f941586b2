// The discovery file "agent.json" in the data folder: while the local server
// runs it says which process serves the agent REST API, on which port and
// path, carries a root credential drawn for this run, and proves by a
// heartbeat every 10 s that the process is alive. The console program reads
// it through the same record (Info and its JSON form); a clean stop withdraws
// it while it is still this run's.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::agentruntime {

using base::Error;
using base::Result;

inline constexpr std::string_view kFileName = "agent.json";
inline constexpr std::string_view kApp = "quillorbit";
inline constexpr std::string_view kAgentAPI = "/api/agent/v1";
inline constexpr std::chrono::seconds kHeartbeat{10};

// The content of "agent.json"; every key is always written, in this order.
// Read back, a missing key leaves the field's zero.
struct Info {
  int64_t PID = 0;
  int64_t Port = 0;
  std::string RootToken;  // 64 lower-case hex digits from 32 random bytes
  std::string App;
  std::string AppVersion;
  std::string AgentAPI;
  int64_t StartedAt = 0;    // Unix seconds when Init ran
  int64_t HeartbeatAt = 0;  // Unix seconds of the last heartbeat
  std::string Home;         // the data folder
  static constexpr auto Fields() {
    using base::field;
    using R = Info;
    return std::tuple{field("pid", &R::PID),
                      field("port", &R::Port),
                      field("root_token", &R::RootToken),
                      field("app", &R::App),
                      field("app_version", &R::AppVersion),
                      field("agent_api", &R::AgentAPI),
                      field("started_at", &R::StartedAt),
                      field("heartbeat_at", &R::HeartbeatAt),
                      field("home", &R::Home)};
  }
};
QO_JSON_RECORD(Info);

struct Options {
  std::shared_ptr<const base::Clock> clock;  // none: the system clock
  std::shared_ptr<base::Env> env;            // required: with none, Init aborts
  std::chrono::nanoseconds interval = kHeartbeat;
  // n random bytes; none: the kernel's source.
  std::function<Result<std::string>(size_t n)> random;
};

// One running discovery record.
class Runtime {
 public:
  Runtime(std::string path, Info info, Options opts);
  ~Runtime();  // stops
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends the heartbeat and deletes the file when it still holds this run's
  // root credential; a file of another run, or one that cannot be read, is
  // left alone. Acts once; never fails.
  void Stop();

 private:
  friend Result<std::shared_ptr<Runtime>> Init(std::string home, int port, Options opts);
  friend std::string RootToken();
  friend std::optional<Info> Current();

  void loop(std::stop_token stop);
  Result<void> write();
  Result<void> writeLocked();
  Info info() const;

  const std::string path_;
  const Options opts_;
  const base::Clock& clock_;
  base::Env& env_;
  mutable std::mutex infoMu_;  // over info_ and every write of the file
  Info info_;
  std::once_flag once_;
  std::jthread heartbeat_;
};

// Writes "agent.json" for the server on port, makes the new runtime the
// current one (stopping a runtime that was current, which then leaves the new
// file alone) and starts its heartbeat. Errors: "工作目录为空", "端口无效: %d",
// the random source's, the file system's; the current runtime then stays as
// it was.
Result<std::shared_ptr<Runtime>> Init(std::string home, int port, Options opts);

// The current runtime's root credential; "" when none is in force.
std::string RootToken();
// Whether the trimmed credential is the current root credential (compared in
// constant time); false while no runtime is in force.
bool RootTokenValid(std::string_view credential);
// A copy of the current record; none while no runtime is in force.
std::optional<Info> Current();

}  // namespace qo::agentruntime
