// The self-test route against a console program that starts and never
// answers (a script linked beside this test binary, where the desktop
// program looks for it): a client that goes away ends the test at once, and
// with it the program and what the program started.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agentskill/agentskill.h"
#include "controller/agents.h"
#include "controller/api.h"
#include "testing/child.h"
#include "testing/raw_http.h"

namespace qo::controller {
namespace {

using testing::AgentCred;
using testing::CreateAgent;

// Running: its /proc entry is there and it is no zombie (a helper that was
// handed to another parent may stay one for a moment).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state;
  return state != "Z" && state != "X";
}

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(MCPProbeCancel, AClientThatGoesAwayEndsTheConsoleProgramAndItsGroup) {
  ASSERT_TRUE(base::PathExists(agentskill::DefaultMCPExe(base::DefaultEnv()), base::DefaultEnv()))
      << agentskill::DefaultMCPExe(base::DefaultEnv());
  testing::LiveAPI api;
  const AgentCred a = CreateAgent(api, "探针", "mcp");
  const std::string pids = api.services().agents->Root() + "/silent-mcp.pids";

  auto conn = std::make_unique<qo::testing::RawConn>(api.port());
  const std::string body = base::DumpJSON(base::Json{{"id", a.id}});
  conn->Send(qo::testing::Req("POST", "/api/agent/mcp-config/probe",
                              "127.0.0.1:" + std::to_string(api.port()),
                              "Content-Type: application/json\r\n", body));
  ASSERT_TRUE(waitUntil([&] { return base::PathExists(pids, base::DefaultEnv()); },
                        std::chrono::seconds(30)))
      << "the console program never started";
  pid_t program = 0, helper = 0;
  std::ifstream(pids) >> program >> helper;
  ASSERT_GT(program, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(running(program));

  conn.reset();  // the client goes away
  // The test's own deadline is 20 s: a program still there after 10 s is one
  // that the closed client did not end.
  EXPECT_TRUE(
      waitUntil([&] { return !running(program) && !running(helper); }, std::chrono::seconds(10)))
      << "still running: " << (running(program) ? "the program " : "")
      << (running(helper) ? "its helper" : "");
  EXPECT_TRUE(
      waitUntil([] { return qo::testing::ChildProcesses().empty(); }, std::chrono::seconds(10)));
  // The server goes on answering.
  EXPECT_EQ(api.Get("/api/health").code(), 0);
}

}  // namespace
}  // namespace qo::controller
