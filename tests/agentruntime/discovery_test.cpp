// The discovery file: its record, the heartbeat on an injected clock, the
// root credential of each run, and withdrawing only this run's file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "agentruntime/agentruntime.h"
#include "base/json.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::agentruntime {
namespace {

using base::Json;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Start of the manual clock; expected timestamps are offsets from it, so the first beat falls at
// 1700000010.
constexpr int64_t kNow = 1700000000;

// A manual clock that counts the sleeps begun on it, so that a test knows
// when the heartbeat has finished a beat and gone back to sleep.
class BeatClock : public qo::testing::ManualClock {
 public:
  BeatClock() : ManualClock(time_point(seconds(kNow))) {}
  bool SleepUntil(mono_point t, std::stop_token stop) const override {
    {
      // The lock ends with this block, before the sleep itself. Held any longer, it would keep
      // WaitForSleep from reading the count while the heartbeat sleeps.
      std::lock_guard lk(mu_);
      ++sleeps_;
      cv_.notify_all();
    }
    return ManualClock::SleepUntil(t, std::move(stop));
  }
  // Waits (at most 10 s of real time) until the n-th sleep has begun.
  bool WaitForSleep(int n) const {
    std::unique_lock lk(mu_);
    // The count runs from the clock's construction and is never reset, so a sleep that began
    // before this call satisfies it at once.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int sleeps_ = 0;
};

class Discovery : public ::testing::Test {
 protected:
  ~Discovery() override {
    // Runs before the members are destroyed, so the temporary folder still exists while the
    // runtimes stop. Runs a test has already stopped are harmless here, as a second Stop does
    // nothing.
    for (auto& rt : runs_) rt->Stop();
  }
  std::shared_ptr<Runtime> init(int port = 4321) {
    auto rt = Init(home_, port, Options{.clock = clock_, .env = qo::testing::RealDisk()});
    // A failed Init is recorded as a test failure and gives null; a successful one is also kept in
    // runs_ for the teardown.
    if (!rt) {
      ADD_FAILURE() << rt.error().message();
      return nullptr;
    }
    runs_.push_back(*rt);
    return *rt;
  }
  Json file() const {
    auto j = base::ParseJSONValue(qo::testing::readAll(path_));
    // Unparsable content becomes a null value, so that comparisons fail instead of reading an
    // error as a result.
    return j ? *j : Json();
  }

  qo::testing::TempDir tmp_;
  // Built from tmp_, as path_ is from this, so the three must stay in this order. The folder
  // itself is not created here; that is left to Init.
  const std::string home_ = tmp_.path("data");
  const std::string path_ = home_ + "/agent.json";
  std::shared_ptr<BeatClock> clock_ = std::make_shared<BeatClock>();
  std::vector<std::shared_ptr<Runtime>> runs_;
};

TEST_F(Discovery, FileHoldsTheNineKeys) {
  auto rt = init();
  const Json j = file();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names: the keys are expected as written, pid first, not
  // alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "root_token", "app", "app_version",
                                            "agent_api", "started_at", "heartbeat_at", "home"}));
  EXPECT_EQ(j["pid"], ::getpid());
  EXPECT_EQ(j["port"], 4321);
  EXPECT_TRUE(std::regex_match(j["root_token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(j["app"], "quillorbit");
  EXPECT_EQ(j["app_version"], "0.18.1");
  EXPECT_EQ(j["agent_api"], "/api/agent/v1");
  EXPECT_EQ(j["started_at"], kNow);
  EXPECT_EQ(j["heartbeat_at"], kNow);
  EXPECT_EQ(j["home"], home_);
  EXPECT_TRUE(qo::testing::readAll(path_).ends_with("}\n"));
  EXPECT_EQ(qo::testing::modeOf(path_), 0600);
  EXPECT_EQ(qo::testing::modeOf(home_), 0700);

  // The runtime in memory must hold the same credential as the file, since other programs learn it
  // from there.
  auto cur = Current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->RootToken, j["root_token"].get<std::string>());
  EXPECT_EQ(RootToken(), j["root_token"].get<std::string>());
}

TEST_F(Discovery, HeartbeatAdvancesEveryTenSeconds) {
  auto rt = init();
  // The heartbeat has to be asleep before the clock moves, so that its first deadline is counted
  // from kNow.
  ASSERT_TRUE(clock_->WaitForSleep(1));
  clock_->Advance(seconds(9));
  clock_->Advance(seconds(1));
  // The second sleep begins after the beat is done, so the file can be read without racing the
  // write. Nine seconds and one more make the ten of one beat.
  ASSERT_TRUE(clock_->WaitForSleep(2));
  EXPECT_EQ(file()["heartbeat_at"], kNow + 10);
  EXPECT_EQ(file()["started_at"], kNow);

  fs::remove(path_);  // deleted while the program runs
  clock_->Advance(seconds(10));
  ASSERT_TRUE(clock_->WaitForSleep(3));
  EXPECT_EQ(file()["heartbeat_at"], kNow + 20) << "the next beat writes it again";
  EXPECT_EQ(Current()->HeartbeatAt, kNow + 20);
}

TEST_F(Discovery, StopWithdrawsOnlyThisRunsFile) {
  auto rt = init();
  rt->Stop();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(Current(), std::nullopt);
  EXPECT_EQ(RootToken(), "");

  auto second = init();
  Json foreign = file();
  // Only the credential is changed; pid, port and home stay this run's own. Stop must therefore
  // tell the owner of the file by root_token.
  foreign["root_token"] = std::string(64, 'a');
  qo::testing::writeRaw(path_, base::DumpJSON(foreign));
  second->Stop();
  EXPECT_TRUE(fs::exists(path_)) << "another run's file stays";
  second->Stop();
  EXPECT_EQ(file()["root_token"], std::string(64, 'a')) << "a second Stop does nothing";
}

TEST_F(Discovery, EachRunHasItsOwnRootCredential) {
  auto first = init();
  const std::string t1 = RootToken();
  // Same home and clock as the first run, which is still running: this Init replaces it and
  // rewrites the shared file.
  auto second = init(5555);
  const std::string t2 = RootToken();
  EXPECT_NE(t1, t2);
  EXPECT_EQ(file()["root_token"], t2);
  EXPECT_EQ(file()["port"], 5555);
  EXPECT_TRUE(fs::exists(path_)) << "the replaced run left the new file alone";
  EXPECT_FALSE(RootTokenValid(t1));
  EXPECT_TRUE(RootTokenValid(t2));
  first->Stop();
  EXPECT_TRUE(RootTokenValid(t2)) << "stopping the old run does not clear the new one";
}

TEST_F(Discovery, RootTokenValidComparesTheTrimmedCredential) {
  EXPECT_FALSE(RootTokenValid("")) << "no runtime in force";
  auto rt = init();
  const std::string t = RootToken();
  std::string oneOff = t;
  // Swaps one character for a different hex digit: '0' becomes '1', anything else becomes '0'. The
  // length stays 64, so the refusal comes from the content, unlike the 63 characters tried below.
  oneOff[10] = oneOff[10] == '0' ? '1' : '0';
  EXPECT_TRUE(RootTokenValid(" \n" + t + "\r\n"));
  EXPECT_FALSE(RootTokenValid(oneOff));
  EXPECT_FALSE(RootTokenValid(t.substr(1)));
  EXPECT_FALSE(RootTokenValid(""));
  rt->Stop();
  EXPECT_FALSE(RootTokenValid(t));
}

TEST_F(Discovery, BadArgumentsAndFailedWritesStartNothing) {
  auto blank = Init("  \t", 4321, Options{.env = qo::testing::RealDisk()});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "工作目录为空");
  auto zero = Init(home_, 0, Options{.env = qo::testing::RealDisk()});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "端口无效: 0");
  // Both refusals came before the data folder was made.
  EXPECT_FALSE(fs::exists(home_));

  auto running = init();
  const std::string token = RootToken();
  tmp_.write("file", "x");
  auto failed =
      Init(tmp_.path("file"), 4321, Options{.clock = clock_, .env = qo::testing::RealDisk()});
  ASSERT_FALSE(failed) << "a file where the folder should be";
  EXPECT_EQ(RootToken(), token) << "the current runtime stays as it was";

  auto env = std::make_shared<qo::testing::FaultEnv>();
  // Makes the rename fail during Init. The running credential must then survive both in memory and
  // in the file on disk.
  env->Fail({.op = qo::testing::FsOp::kRename, .err = EROFS});
  EXPECT_FALSE(Init(home_, 4321, Options{.clock = clock_, .env = env}));
  EXPECT_EQ(RootToken(), token);
  EXPECT_EQ(file()["root_token"], token);
}

}  // namespace
}  // namespace qo::agentruntime
