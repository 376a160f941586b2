// The registry's test fixture: a data folder in a temporary folder, a manual
// clock at a fixed second (local time is UTC), and a file system that fails
// when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/json.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::agent {

// 2023-11-14 22:13:20 UTC.
inline constexpr int64_t kNow = 1700000000;

class Registry : public ::testing::Test {
 protected:
  Registry();
  ~Registry() override;

  // Opens the registry on the data folder (again), keeping it as store_.
  Opened open();
  // A new agent, which the test needs to go on.
  AgentProfile create(std::string_view name = "助手", std::string_view kind = "mcp");

  std::string root() const { return tmp_.path("data"); }
  std::string at(std::string_view rel) const { return root() + "/" + std::string(rel); }
  // The file's JSON, or null when it cannot be read or parsed.
  base::Json readJSON(std::string_view rel) const;
  // Writes rel in the data folder as it stands.
  void put(std::string_view rel, std::string_view text) const;
  // The credential file's content without its line break.
  std::string tokenIn(const AgentProfile& p) const;

  qo::testing::TempDir tmp_;
  qo::testing::EnvGuard tz_{"TZ", "UTC"};
  std::shared_ptr<qo::testing::ManualClock> clock_ = qo::testing::ManualClockAt(kNow);
  qo::testing::FaultEnv env_;
  std::function<base::Result<std::string>(size_t)> random_;
  std::shared_ptr<Store> store_;
};

}  // namespace qo::agent
