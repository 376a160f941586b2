// The self-test against stand-ins that misbehave as a broken console program
// might; the real program is tested through the desktop program's route.
// After every test no child of this process remains.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agentskill/agentskill.h"
#include "base/json.h"
#include "testing/child.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::agentskill {

using base::Json;
namespace {

using namespace std::chrono_literals;

// QO_TEST_SOURCE_DIR comes from the build, so the scripts are found whatever folder the test is
// started in.
std::string standIn(const std::string& name) {
  return std::string(QO_TEST_SOURCE_DIR) + "/fixtures/probe/" + name;
}

// Each test gets a fresh home folder. The probe helper fills in what the failure cases do not
// vary: the real clock, that home, a token path below it and an empty base URL.
class ProbeTest : public ::testing::Test {
 protected:
  // Checked after each test, so a child left behind is reported by the test that started it.
  void TearDown() override { EXPECT_TRUE(qo::testing::ChildProcesses().empty()); }
  ProbeResult probe(const std::string& exe, std::chrono::milliseconds timeout = 20s,
                    std::stop_token stop = {}) {
    // The token path is just a name here; no test creates the file.
    return Probe(base::SystemClock(), stop, exe, timeout, home.root(),
                 home / "agents/agt_0a1b2c3d.token", "");
  }
  qo::testing::TempDir home;
};

TEST_F(ProbeTest, SkipsLinesThatAreNoReplyAndPassesTheChildItsOwnSettings) {
  // Inherited values must not win over the test's own.
  qo::testing::EnvGuard h("QUILLORBIT_HOME", "/elsewhere");
  qo::testing::EnvGuard f("QUILLORBIT_TOKEN_FILE", "/elsewhere.token");
  // This variable is expected to be gone in the child, not replaced: the reply below has
  // token=none.
  qo::testing::EnvGuard t("QUILLORBIT_TOKEN", "inherited-credential");
  const std::string token = home / "agents/agt_0a1b2c3d.token";
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult r = Probe(base::SystemClock(), {}, standIn("answers.sh"), 20s, home.root(),
                              token, "http://127.0.0.1:9/api/agent/v1");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Tools, (std::vector<std::string>{"qo_ping", "qo_me"}));
  EXPECT_EQ(r.ToolCount, 2);
  // One string checks both ways in: home and token file appear as environment values and again as
  // arguments, followed by the base URL.
  EXPECT_EQ(r.Me, "home=" + home.root() + " file=" + token + " token=none args=--home " +
                      home.root() + " --token-file " + token +
                      " --base-url http://127.0.0.1:9/api/agent/v1");
  // Milliseconds of this very call: within what the test saw it take.
  EXPECT_GE(r.DurationMS, 0);
  EXPECT_LE(r.DurationMS, took);
  const Json j = r;
  EXPECT_EQ(j["duration_ms"], r.DurationMS);
  // Comparing the text pins the order of the keys too, which looking them up by name would not
  // show.
  EXPECT_TRUE(
      j.dump().starts_with(R"({"ok":true,"tools":["qo_ping","qo_me"],"tool_count":2,"me":)"))
      << j.dump();
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(ProbeTest, AHangingProgramTimesOutWithItsStandardError) {
  // The error names tools/list, so initialize was answered before the wait ran out. Standard error
  // read so far is added to the message.
  const ProbeResult r = probe(standIn("hang.sh"), 1s);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "等待 tools/list 超时（stderr: stand-in: listening）");
  EXPECT_GE(r.DurationMS, 1000);
  EXPECT_LT(r.DurationMS, 20000) << "one second's time-out, not more";
  EXPECT_EQ(r.ToolCount, 0);
  // With no tool list received, the key is left out of the JSON instead of being written as an
  // empty list.
  EXPECT_FALSE(Json(r).contains("tools"));
}

// The deadline and the duration are the clock's: the wait ends when the
// clock has moved on by the time-out, not a moment before.
TEST_F(ProbeTest, TheTimeOutRunsOnTheClock) {
  auto clock = qo::testing::ManualClock::AtUnix(1'700'000'000);
  ProbeResult r;
  std::atomic<bool> done = false;
  // Probe blocks, so it runs on its own thread while this one moves the clock. Until the join the
  // two share just the atomic done; r is read after it.
  std::jthread run([&] {
    r = Probe(clock, {}, standIn("silent.sh"), 20s, home.root(), home / "agents/agt_0a1b2c3d.token",
              "");
    done = true;
  });
  // The clock may move only once the probe is waiting on it, or the time-out would not be measured
  // from the start of the wait.
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the wait for the reply is not on the clock";
  clock.Advance(20s - 1ms);
  // At 19,999 ms the probe must still be waiting. The last millisecond brings the clock to exactly
  // 20,000, the duration checked below.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(done) << "the wait ended before its time";
  clock.Advance(1ms);
  run.join();
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("等待 initialize 超时（stderr: ")) << r.Error;
  EXPECT_EQ(r.DurationMS, 20000);
}

TEST_F(ProbeTest, AStopEndsTheWaitAtOnce) {
  std::stop_source stop;
  // Requested before the probe starts, so this covers a stop that is already there. It is reported
  // in the words of a time-out, and the bound of 10 s shows that the 20 s were not waited out.
  stop.request_stop();
  const ProbeResult r = probe(standIn("hang.sh"), 20s, stop.get_token());
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("等待 initialize 超时（stderr: ")) << r.Error;
  EXPECT_LT(r.DurationMS, 10000);
}

TEST_F(ProbeTest, AnEarlyExitIsReportedWithTheEndOfItsStandardError) {
  const ProbeResult r = probe(standIn("exits.sh"));
  EXPECT_FALSE(r.OK);
  const std::string head = "MCP 进程提前退出（stderr: ";
  ASSERT_TRUE(r.Error.starts_with(head)) << r.Error;
  EXPECT_TRUE(r.Error.ends_with("noise 1999\nstand-in: no desktop program）")) << r.Error;
  // At most 400 bytes of standard error stand between the fixed head and the closing bracket, and
  // the check above shows that its end is kept. The bracket takes several bytes in UTF-8, so its
  // size is computed.
  EXPECT_LE(r.Error.size(), head.size() + 400 + std::string("）").size());
}

TEST_F(ProbeTest, AFailedCallOfMe) {
  const ProbeResult r = probe(standIn("tool_error.sh"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "连接成功但 qo_me 失败: tools/call 失败: boom");
  // The tool list arrived before the call failed, and it stays in the result.
  EXPECT_EQ(r.Tools, std::vector<std::string>{"qo_me"});
}

TEST_F(ProbeTest, AMissingProgramFailsToStart) {
  // The folder is missing as well, so the start itself fails and no reply is waited for.
  const std::string exe = home / "missing/quillorbit-mcp";
  const ProbeResult r = probe(exe);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "启动 " + exe + " 失败: posix_spawn: No such file or directory");
}

}  // namespace
}  // namespace qo::agentskill
