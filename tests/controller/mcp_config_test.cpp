// The MCP configuration routes over the live server: the rendered
// configuration, the merge into Hermes's file in a temporary HOME, and the
// self-test's failures that need no console program (none lies beside this
// test binary).
#include <gtest/gtest.h>

#include <regex>

#include "agent/agent.h"
#include "agentskill/agentskill.h"
#include "controller/agents.h"
#include "controller/api.h"
#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::AgentCred;
using testing::CreateAgent;
using testing::LiveAPI;
using testing::Q;
using testing::Reply;

// No configuration text may hold a credential: 64 hexadecimal digits.
bool holdsCredential(const std::string& text) {
  // Static, so the expression is compiled once. It matches lower-case digits only, and it also
  // matches inside a longer run.
  static const std::regex hex64("[0-9a-f]{64}");
  return std::regex_search(text, hex64);
}

class MCPConfigRoutes : public ::testing::Test {
 protected:
  // Runs after each test, so a test that leaves a child process behind fails by itself and does
  // not disturb the next one.
  void TearDown() override { EXPECT_TRUE(qo::testing::ChildProcesses().empty()); }
  std::string tokenFile(const AgentCred& a) {
    // An answer without the field gives an empty string, which callers have to check before they
    // use it as a path.
    return api.Get("/api/agent/token?id=" + Q(a.id)).data().value("token_file", "");
  }
  LiveAPI api;
  // Declared after the server and before homeVar, which needs its path. The server is thus already
  // running when HOME changes, so the routes must read HOME at the time of the request.
  qo::testing::TempDir home;
  qo::testing::EnvGuard homeVar{"HOME", home.root()};
};

TEST_F(MCPConfigRoutes, ShowsTheConfigurationWithTheCredentialPathOnly) {
  const AgentCred a = CreateAgent(api, "Hermes 助手", "mcp");
  // Ties the real token to the pattern in holdsCredential(). If tokens had another length, that
  // search would pass without proving anything.
  ASSERT_EQ(a.token.size(), 64u);
  const std::string file = tokenFile(a);
  ASSERT_FALSE(file.empty());

  // The blanks around the id are sent on purpose, and the reply must carry the trimmed id. No host
  // is given, so this also checks that the default is hermes.
  Reply hermes = api.Get("/api/agent/mcp-config?id=" + Q(" " + a.id + " "));
  ASSERT_EQ(hermes.code(), 0) << hermes.body;
  const Json& d = hermes.data();
  // The test's data folder is not ~/.quillorbit: the entry names it.
  const std::string dataDir = api.dataDir();
  ASSERT_EQ(agentskill::ConfigHome(dataDir), dataDir);
  // Renders the same entry directly from the same inputs, as the yardstick for the route's
  // "content".
  const auto rendered =
      agentskill::RenderMCP("hermes", "", file, base::DefaultEnv(), dataDir).value();
  EXPECT_EQ(d["agent_id"], a.id);
  EXPECT_EQ(d["agent_name"], "Hermes 助手");
  EXPECT_EQ(d["host"], "hermes");
  EXPECT_EQ(d["exe"], agentskill::DefaultMCPExe(base::DefaultEnv()));
  EXPECT_EQ(d["token_file"], file);
  EXPECT_EQ(d["file_name"], "hermes-mcp.yaml");
  // The file the write route writes, not the Windows program's location.
  EXPECT_EQ(d["targets"], Json::array({home / ".hermes/config.yaml"}));
  EXPECT_EQ(d["content"], rendered.Content);
  EXPECT_EQ(d["write_supported"], true);
  EXPECT_NE(d["content"].get<std::string>().find("\"" + file + "\""), std::string::npos);
  EXPECT_NE(d["content"].get<std::string>().find("QUILLORBIT_HOME: \"" + dataDir + "\""),
            std::string::npos);

  // The full token is looked for as well as the pattern, in the whole reply and not just in its
  // content. Only hermes has a file that the write route can merge into.
  for (std::string_view host : agentskill::kMCPHosts) {
    Reply r = api.Get("/api/agent/mcp-config?id=" + Q(a.id) + "&host=" + std::string(host));
    ASSERT_EQ(r.code(), 0) << r.body;
    EXPECT_EQ(r.data()["write_supported"], host == "hermes");
    EXPECT_FALSE(holdsCredential(r.body)) << host;
    EXPECT_EQ(r.body.find(a.token), std::string::npos);
  }
}

TEST_F(MCPConfigRoutes, RefusesBadRequestsAndAgents) {
  const AgentCred mcp = CreateAgent(api, "m", "mcp");
  const AgentCred file = CreateAgent(api, "f", "file");
  // "%20" decodes to a blank, which counts as a missing id. "all" is refused here even though the
  // message lists it as a choice. The code is in the body, while the HTTP status stays 200.
  const struct {
    std::string query;
    int64_t code;
    std::string msg;
  } cases[] = {
      {"?id=%20", 400, "缺少 id"},
      {"?id=agt_00000000", 404, "智能体档案不存在"},
      {"?id=" + file.id, 400, "文件通道档案不使用 MCP 配置，请改用 REST / MCP 类型"},
      {"?id=" + mcp.id + "&host=cursor", 400,
       "未知宿主 \"cursor\"（可选 workbuddy / claude / hermes / opencode / all）"},
      {"?id=" + mcp.id + "&host=all", 400,
       "未知宿主 \"all\"（可选 workbuddy / claude / hermes / opencode / all）"},
  };
  for (const auto& c : cases) {
    Reply r = api.Get("/api/agent/mcp-config" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), c.code) << c.query << r.body;
    EXPECT_EQ(r.msg(), c.msg) << c.query;
  }
}

TEST_F(MCPConfigRoutes, AgentCredentialsAreRefused) {
  const AgentCred a = CreateAgent(api, "m", "mcp");
  const auto bearer = testing::Bearer(a.token);
  EXPECT_EQ(api.Get("/api/agent/mcp-config?id=" + Q(a.id), bearer).code(), 403);
  EXPECT_EQ(api.Post("/api/agent/mcp-config/write", {{"id", a.id}}, bearer).code(), 403);
  EXPECT_EQ(api.Post("/api/agent/mcp-config/probe", {{"id", a.id}}, bearer).code(), 403);
  // The temporary home is still empty, so the refused write did not even create the .hermes
  // folder.
  EXPECT_TRUE(qo::testing::namesIn(home.root()).empty());
}

TEST_F(MCPConfigRoutes, WriteCreatesThenBacksUpHermesFile) {
  const AgentCred a = CreateAgent(api, "m", "mcp");
  const std::string config = home / ".hermes/config.yaml";
  Reply first = api.Post("/api/agent/mcp-config/write", {{"id", a.id}});
  ASSERT_EQ(first.code(), 0) << first.body;
  // Compares the whole object: a newly created file has no earlier text, so there is no "backup"
  // field.
  EXPECT_EQ(first.data(), Json({{"path", config}, {"created", true}}));
  const std::string written = qo::testing::readAll(config);
  // Builds the expected file from its parts: the top-level key, the server block cut from the
  // rendered configuration, and a final newline.
  EXPECT_EQ(written, "mcp_servers:\n" +
                         agent::HermesServerBlock(
                             agentskill::RenderMCP("hermes", "", tokenFile(a), base::DefaultEnv(),
                                                   agentskill::ConfigHome(api.dataDir()))
                                 .value()
                                 .Content) +
                         "\n");
  EXPECT_FALSE(holdsCredential(written));

  // Puts a foreign setting ahead of an entry that is already up to date. The merge has to keep the
  // setting and must not add the entry twice, so the file should come out unchanged.
  qo::testing::writeRaw(config, "model: local\n" + written);
  Reply second = api.Post("/api/agent/mcp-config/write", {{"id", a.id}, {"host", " hermes "}});
  ASSERT_EQ(second.code(), 0) << second.body;
  EXPECT_EQ(second.data()["created"], false);
  const std::string backup = second.data().value("backup", "");
  // The backup's name ends in eight digits, a hyphen and six digits.
  EXPECT_TRUE(std::regex_match(backup, std::regex(".*/config\\.yaml\\.bak-\\d{8}-\\d{6}")))
      << backup;
  // The backup is made even though the merge changes nothing, and it holds the text from before
  // the write.
  EXPECT_EQ(qo::testing::readAll(backup), "model: local\n" + written);
  EXPECT_EQ(qo::testing::readAll(config), "model: local\n" + written);
}

TEST_F(MCPConfigRoutes, WriteRefusals) {
  const AgentCred file = CreateAgent(api, "f", "file");
  // Another host is refused before the agent is looked up.
  Reply claude =
      api.Post("/api/agent/mcp-config/write", {{"id", "agt_00000000"}, {"host", "claude"}});
  // The id here belongs to nobody, so a 400 instead of a 404 shows which check comes first.
  EXPECT_EQ(claude.code(), 400);
  EXPECT_EQ(claude.msg(), "该宿主暂不支持自动写入，请复制配置后手动粘贴");
  Reply bad = api.PostRaw("/api/agent/mcp-config/write", "{");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_TRUE(bad.msg().starts_with("请求体解析失败: ")) << bad.msg();
  EXPECT_EQ(api.Post("/api/agent/mcp-config/write", {{"host", "hermes"}}).msg(), "缺少 id");
  EXPECT_EQ(api.Post("/api/agent/mcp-config/write", {{"id", "agt_00000000"}}).code(), 404);
  Reply fileAgent = api.Post("/api/agent/mcp-config/write", {{"id", file.id}});
  EXPECT_EQ(fileAgent.code(), 400);
  EXPECT_EQ(fileAgent.msg(), "文件通道档案不使用 MCP 配置");

  // A valid agent, so the missing HOME is the only thing left to fail.
  const AgentCred mcp = CreateAgent(api, "m", "mcp");
  // This guard lies inside the fixture's own one for HOME and ends with the test body, so the two
  // are undone in reverse order.
  qo::testing::EnvGuard noHome("HOME", std::nullopt);
  Reply homeless = api.Post("/api/agent/mcp-config/write", {{"id", mcp.id}});
  EXPECT_EQ(homeless.code(), 400);
  EXPECT_EQ(homeless.msg(), "无法定位 HOME，找不到 Hermes 配置目录");
}

TEST_F(MCPConfigRoutes, ProbeWithoutTheConsoleProgram) {
  const AgentCred a = CreateAgent(api, "m", "mcp");
  EXPECT_EQ(api.Post("/api/agent/mcp-config/probe", Json::object()).msg(), "缺少 id");
  EXPECT_EQ(api.Post("/api/agent/mcp-config/probe", {{"id", "agt_00000000"}}).code(), 404);
  Reply r = api.Post("/api/agent/mcp-config/probe", {{"id", a.id}});
  // The self-test's failure is a result and not an error of the route: the code is 0, and "ok" and
  // "error" tell what happened.
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["ok"], false);
  EXPECT_EQ(r.data()["tool_count"], 0);
  // The system's own words for a missing file, behind the path that was tried.
  EXPECT_EQ(r.data()["error"], "启动 " + agentskill::DefaultMCPExe(base::DefaultEnv()) +
                                   " 失败: posix_spawn: No such file or directory");
  EXPECT_TRUE(r.data().contains("duration_ms"));
  // "tools" is left out when the program never ran, while the count is still given as 0.
  EXPECT_FALSE(r.data().contains("tools"));
}

TEST_F(MCPConfigRoutes, TheConsoleProgramIsLookedForThroughTheServicesFileSystem) {
  auto env = std::make_shared<qo::testing::FaultEnv>();
  // The agent is created only after the restart, so the server that answers is the one that made
  // it.
  api.Restart(Config{.Env = env});
  const AgentCred a = CreateAgent(api, "m", "mcp");
  // With this link unreadable the program's own folder is unknown, and so is the place of the
  // console program beside it.
  env->Fail({.op = qo::testing::FsOp::kReadLink, .err = EACCES, .pathHas = "/proc/self/exe"});
  Reply shown = api.Get("/api/agent/mcp-config?id=" + Q(a.id));
  // The same fault has two answers: showing the configuration gives 400, and the self-test gives
  // 500 with a message of its own.
  EXPECT_EQ(shown.code(), 400);
  EXPECT_EQ(shown.msg(), "无法确定 quillorbit-mcp 路径，请用 --exe 指定");
  Reply probed = api.Post("/api/agent/mcp-config/probe", {{"id", a.id}});
  EXPECT_EQ(probed.code(), 500);
  EXPECT_EQ(probed.msg(), "找不到 quillorbit-mcp（应与主程序同目录）");
  EXPECT_TRUE(qo::testing::ChildProcesses().empty()) << "no program is started";
}

}  // namespace
}  // namespace qo::controller
