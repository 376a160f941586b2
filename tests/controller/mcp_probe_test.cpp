// The self-test route against the real console program, which the build
// links beside this test binary (where the desktop program keeps it), and the
// real server with its discovery file.
#include <gtest/gtest.h>

#include "agentruntime/agentruntime.h"
#include "agentskill/agentskill.h"
#include "controller/agents.h"
#include "controller/api.h"
#include "testing/child.h"
#include "testing/fault_env.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::AgentCred;
using testing::CreateAgent;
using testing::Q;
using testing::Reply;

class MCPProbeRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion leaves SetUp at once, before runtime is set, so TearDown tests the pointer
    // before it calls Stop.
    ASSERT_TRUE(base::PathExists(agentskill::DefaultMCPExe(base::DefaultEnv()), base::DefaultEnv()))
        << agentskill::DefaultMCPExe(base::DefaultEnv());
    // The runtime gets the data folder and port of the live server below, so both must describe
    // the same running instance.
    auto rt = agentruntime::Init(api.dataDir(), api.port(),
                                 agentruntime::Options{.env = qo::testing::RealDisk()});
    ASSERT_TRUE(rt) << rt.error().message();
    runtime = *rt;
  }
  void TearDown() override {
    if (runtime) runtime->Stop();
    // Checked after Stop and after each test, so a console program that outlives its probe fails
    // the test that started it.
    EXPECT_TRUE(qo::testing::ChildProcesses().empty());
  }
  testing::LiveAPI api;
  std::shared_ptr<agentruntime::Runtime> runtime;
};

TEST_F(MCPProbeRoute, TheConsoleProgramReachesUsWithTheAgentsCredential) {
  const AgentCred a = CreateAgent(api, "探针", "mcp");
  const auto start = std::chrono::steady_clock::now();
  // The id goes out with a blank at each end; the probe finds the agent only if the route trims
  // it.
  Reply r = api.Post("/api/agent/mcp-config/probe", {{"id", " " + a.id + " "}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_EQ(r.code(), 0) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["ok"], true) << r.body;
  EXPECT_FALSE(d.contains("error")) << r.body;
  ASSERT_TRUE(d["tools"].is_array());
  EXPECT_EQ(d["tool_count"], d["tools"].size());
  EXPECT_EQ(d["tool_count"], 15);
  const auto& tools = d["tools"];
  EXPECT_NE(std::find(tools.begin(), tools.end(), "qo_me"), tools.end());
  const std::string me = d.value("me", "");
  // The tool's answer must name the agent by id, yet the token that proved its identity must not
  // come back to the page.
  EXPECT_NE(me.find(a.id), std::string::npos) << me;
  EXPECT_EQ(me.find(a.token), std::string::npos);
  // The probe's milliseconds, within the time the request took.
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 0);
  EXPECT_LE(d["duration_ms"].get<int64_t>(), took);
}

TEST_F(MCPProbeRoute, ARefusedCredentialEndsWithTheToolsError) {
  const AgentCred a = CreateAgent(api, "探针", "mcp");
  const std::string file = api.Get("/api/agent/token?id=" + Q(a.id)).data().value("token_file", "");
  // The console program reads the file; the registry keeps the real one.
  qo::testing::writeRaw(file, std::string(64, 'f') + "\n");
  // A probe that fails is still an answered request: the envelope's code stays 0 and the failure
  // shows in ok and error.
  Reply r = api.Post("/api/agent/mcp-config/probe", {{"id", a.id}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["ok"], false);
  const std::string error = r.data().value("error", "");
  EXPECT_TRUE(error.starts_with("qo_me 返回错误: ")) << error;
  // me holds the tool's bare text, and error holds the same text behind the prefix. size() counts
  // bytes, so the cut falls exactly after the prefix although it has multi-byte characters.
  EXPECT_EQ(r.data().value("me", ""), error.substr(std::string("qo_me 返回错误: ").size()));
}

}  // namespace
}  // namespace qo::controller
