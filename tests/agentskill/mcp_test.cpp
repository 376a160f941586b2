/*
 * Pins the text, file names and refusals of the host configurations that RenderMCP builds, and the
 * files that WriteMCP puts on disk. The local render helper passes the real environment and
 * unwraps the result, so the text cases compare exact strings or parsed JSON. Other cases cover
 * how the console program's path is derived and when a data folder has to be named in an entry.
 * The writing cases compare files with the rendered text, then make one rename fail to fix what
 * remains of a run that stops halfway.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agentskill/agentskill.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::agentskill {
namespace {

using nlohmann::json;
using qo::testing::TempDir;

// A failed render is recorded without ending the test and yields an empty MCPConfig, so the
// caller's own comparisons still run. The message is streamed just when the check fails, so
// error() is not asked of a good result. Cases that expect a refusal call RenderMCP directly.
MCPConfig render(std::string_view host, std::string_view exe, std::string_view token,
                 std::string_view home = {}) {
  auto c = RenderMCP(host, exe, token, base::DefaultEnv(), home);
  EXPECT_TRUE(c) << c.error().message();
  return c.value_or(MCPConfig{});
}

TEST(RenderMCP, ClaudeAndWorkBuddyShareTheMcpServersShape) {
  // The raw string begins at the brace and ends with a line break after the last one, so the
  // comparison also pins the two-space indent, the key order and the final line break.
  const std::string expected = R"({
  "mcpServers": {
    "quillorbit": {
      "command": "/opt/qo/quillorbit-mcp",
      "args": [],
      "env": {
        "QUILLORBIT_TOKEN_FILE": "/home/u/.quillorbit/agents/agt_0a1b2c3d.token"
      }
    }
  }
}
)";
  // The program path is given with a blank at each end; the expected text has it without them, so
  // the renderer must trim.
  const MCPConfig claude =
      render("claude", " /opt/qo/quillorbit-mcp ", "/home/u/.quillorbit/agents/agt_0a1b2c3d.token");
  EXPECT_EQ(claude.Host, "claude");
  EXPECT_EQ(claude.FileName, "claude_desktop_config.json");
  EXPECT_EQ(claude.Content, expected);
  EXPECT_EQ(claude.Targets.size(), 2u);
  const MCPConfig wb = render("workbuddy", "/opt/qo/quillorbit-mcp",
                              "/home/u/.quillorbit/agents/agt_0a1b2c3d.token");
  EXPECT_EQ(wb.FileName, "mcp.json");
  EXPECT_EQ(wb.Content, expected);
  // The target holds advice as well as a path: merge into the existing mcpServers, do not replace
  // the file. Its wording is part of the comparison.
  EXPECT_EQ(wb.Targets,
            std::vector<std::string>{
                "%USERPROFILE%\\.workbuddy\\mcp.json（合并到已有 mcpServers，不要整份覆盖）"});
}

// A data folder other than the console program's own default goes into the
// environment of every host's entry, where the console program reads it.
TEST(RenderMCP, AFolderOfItsOwnGoesIntoEveryHostsEnvironment) {
  // The space in the folder name shows that a path is carried as one value and is not split.
  const std::string token = "/srv/qo data/agents/agt_0a1b2c3d.token";
  for (std::string_view host : {"claude", "workbuddy"}) {
    const json j =
        json::parse(render(host, "/opt/qo/quillorbit-mcp", token, "/srv/qo data").Content);
    // The whole env object is compared, so an extra variable fails the test just as a missing one
    // does.
    EXPECT_EQ(j["mcpServers"]["quillorbit"]["env"],
              json({{"QUILLORBIT_HOME", "/srv/qo data"}, {"QUILLORBIT_TOKEN_FILE", token}}))
        << host;
    EXPECT_EQ(j["mcpServers"]["quillorbit"]["args"], json::array());
  }
  // OpenCode nests its entry under mcp.servers, names the block environment and takes the command
  // as a list, so it cannot share the loop above.
  const json oc =
      json::parse(render("opencode", "/opt/qo/quillorbit-mcp", token, "/srv/qo data").Content);
  EXPECT_EQ(oc["mcp"]["servers"]["quillorbit"]["environment"],
            json({{"QUILLORBIT_HOME", "/srv/qo data"}, {"QUILLORBIT_TOKEN_FILE", token}}));
  EXPECT_EQ(oc["mcp"]["servers"]["quillorbit"]["command"], json({"/opt/qo/quillorbit-mcp"}));
  // The folder is handed in as /srv/"x" with a blank at each end: the blanks go, and each quote
  // gets a backslash inside the quoted YAML value.
  EXPECT_EQ(render("hermes", "/opt/qo/quillorbit-mcp", token, " /srv/\"x\" ").Content,
            "# 合并到 quillorbit 的 Hermes config.yaml（不要整份覆盖，只加这一段）\n"
            "mcp_servers:\n"
            "  quillorbit:\n"
            "    command: \"/opt/qo/quillorbit-mcp\"\n"
            "    args: []\n"
            "    env:\n"
            "      QUILLORBIT_HOME: \"/srv/\\\"x\\\"\"\n"
            "      QUILLORBIT_TOKEN_FILE: \"/srv/qo data/agents/agt_0a1b2c3d.token\"\n"
            "    enabled: true\n");
  // None given: the entry is as before.
  EXPECT_EQ(render("claude", "/x", token, "").Content, render("claude", "/x", token).Content);
}

// ConfigHome gives an empty string where the folder need not be named, which RenderMCP treats like
// no folder at all, and otherwise an absolute path. HOME points at a temporary folder, so the
// default, .quillorbit below it, is known to the test.
TEST(ConfigHome, NamesOnlyAFolderOtherThanTheDefault) {
  TempDir home;
  const char* old = std::getenv("HOME");
  // The value is copied before HOME is changed, because the pointer from getenv may not outlive
  // the setenv call.
  const std::string saved = old == nullptr ? "" : old;
  ::setenv("HOME", home.root().c_str(), 1);
  EXPECT_EQ(ConfigHome(home / ".quillorbit"), "");
  // The doubled slash and the trailing one must not hide that this is the default folder.
  EXPECT_EQ(ConfigHome(home.root() + "//.quillorbit/"), "");
  EXPECT_EQ(ConfigHome("  "), "");
  EXPECT_EQ(ConfigHome(" /srv/qo/ "), "/srv/qo");
  // This name merely begins like the default one, so comparing prefixes would wrongly drop it.
  EXPECT_EQ(ConfigHome(home / ".quillorbit-test"), home / ".quillorbit-test");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ConfigHome("rel/data"), std::string(cwd) + "/rel/data");  // hosts start elsewhere
  ::setenv("HOME", saved.c_str(), 1);
}

// Both texts are written out in full because neither host uses the mcpServers shape. With no data
// folder given, the environment holds the token file alone.
TEST(RenderMCP, OpenCodeAndHermesTexts) {
  const MCPConfig oc = render("opencode", "/opt/qo/quillorbit-mcp", "/t/agt.token");
  EXPECT_EQ(oc.FileName, "opencode.json");
  EXPECT_EQ(oc.Content, R"({
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "servers": {
      "quillorbit": {
        "type": "local",
        "command": [
          "/opt/qo/quillorbit-mcp"
        ],
        "environment": {
          "QUILLORBIT_TOKEN_FILE": "/t/agt.token"
        }
      }
    }
  }
}
)");
  const MCPConfig hermes = render("hermes", "/opt/qo/quillorbit-mcp", "/t/agt.token");
  EXPECT_EQ(hermes.FileName, "hermes-mcp.yaml");
  EXPECT_EQ(hermes.Content,
            "# 合并到 quillorbit 的 Hermes config.yaml（不要整份覆盖，只加这一段）\n"
            "mcp_servers:\n"
            "  quillorbit:\n"
            "    command: \"/opt/qo/quillorbit-mcp\"\n"
            "    args: []\n"
            "    env:\n"
            "      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n"
            "    enabled: true\n");
  EXPECT_EQ(hermes.Targets.back(), "~/.hermes/config.yaml（便携版 / macOS / Linux）");
}

// A backslash is a file-name character here: it is kept, and escaped as
// the format needs, like a quote; a line break cannot start a YAML key.
TEST(RenderMCP, PathsGoInUnchangedAndEscaped) {
  // Unescaped, the path is /opt/a\b "q" <&>/quillorbit-mcp. The backslash and the quotes need
  // escaping in both formats; the characters <, & and > must come through as they are.
  const std::string exe = "/opt/a\\b \"q\" <&>/quillorbit-mcp";
  // The path holds a real line break followed by an indented "evil: true", which would read as a
  // key of its own if it were written raw into the YAML.
  const std::string token = "/t/x\\y\n  evil: true.token";
  for (std::string_view host : {"claude", "opencode"}) {
    // Parsing undoes the escapes, so equality with the original strings shows that the path
    // survives the round trip.
    const json j = json::parse(render(host, exe, token).Content);
    const json& server =
        host == "claude" ? j["mcpServers"]["quillorbit"] : j["mcp"]["servers"]["quillorbit"];
    EXPECT_EQ(host == "claude" ? server["command"] : server["command"][0], exe);
    EXPECT_EQ((host == "claude" ? server["env"] : server["environment"])["QUILLORBIT_TOKEN_FILE"],
              token);
  }
  // The YAML is not parsed here, so the escaped form itself is searched for, with its indent and
  // line end.
  const std::string yaml = render("hermes", exe, token).Content;
  EXPECT_NE(yaml.find("    command: \"/opt/a\\\\b \\\"q\\\" <&>/quillorbit-mcp\"\n"),
            std::string::npos)
      << yaml;
  EXPECT_NE(yaml.find("      QUILLORBIT_TOKEN_FILE: \"/t/x\\\\y\\n  evil: true.token\"\n"),
            std::string::npos)
      << yaml;
  // Eight line breaks: the leading comment and seven YAML lines. A raw break from the token path
  // would make nine.
  EXPECT_EQ(std::count(yaml.begin(), yaml.end(), '\n'), 8);
}

TEST(RenderMCP, BlankPathsTakeThePlaceholderAndTheDefaultProgram) {
  const json j = json::parse(render("claude", "  ", " ").Content);
  EXPECT_EQ(j["mcpServers"]["quillorbit"]["env"]["QUILLORBIT_TOKEN_FILE"], kTokenPlaceholder);
  EXPECT_EQ(j["mcpServers"]["quillorbit"]["command"], DefaultMCPExe(base::DefaultEnv()));
  // Beside this test binary.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  // readlink writes no terminating zero, so the length has to come from its result.
  const std::string own(self, static_cast<size_t>(n));
  // For a test binary at /b/t/self the part before the last slash is /b/t, and the expected
  // program is /b/t/quillorbit-mcp.
  EXPECT_EQ(DefaultMCPExe(base::DefaultEnv()), own.substr(0, own.rfind('/')) + "/quillorbit-mcp");
}

TEST(RenderMCP, TheDefaultProgramIsFoundThroughTheFileSystemItIsHanded) {
  qo::testing::FaultEnv env;
  // With the link to the running program unreadable there is no folder to derive the default from.
  // DefaultMCPExe then gives an empty string, and RenderMCP turns that into a refusal asking for
  // --exe instead of writing an empty command.
  env.Fail({.op = qo::testing::FsOp::kReadLink, .err = EACCES, .pathHas = "/proc/self/exe"});
  EXPECT_EQ(DefaultMCPExe(env), "");
  auto c = RenderMCP("claude", " ", "/t", env);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "无法确定 quillorbit-mcp 路径，请用 --exe 指定");
  EXPECT_TRUE(RenderMCP("claude", "/opt/qo/quillorbit-mcp", "/t", env)) << "a given path is used";
}

TEST(RenderMCP, RefusesUnknownHostsAndAll) {
  // Names are matched with their case, so "Claude" is unknown. "all" is a choice for WriteMCP; a
  // single render refuses it even though the message lists it.
  for (std::string_view host : {"all", "Claude", "cursor"}) {
    auto c = RenderMCP(host, "/x", "/t", base::DefaultEnv());
    ASSERT_FALSE(c);
    EXPECT_EQ(
        c.error().message(),
        fmt::format("未知宿主 \"{}\"（可选 workbuddy / claude / hermes / opencode / all）", host));
  }
}

// The file name is replaced by quillorbit-mcp, and .exe is added when the program itself ends so
// in either case: QUILLORBIT.EXE gives quillorbit-mcp.exe, while .bin is dropped. The dot in
// /opt/v1.2 belongs to a folder and is no ending. An empty program gives an empty result.
TEST(MCPExeBeside, KeepsTheFolderAndAnyCaseOfExe) {
  const struct {
    std::string_view program, exe;
  } cases[] = {
      {"/usr/lib/qo/quillorbit", "/usr/lib/qo/quillorbit-mcp"},
      {"/opt/QO/QUILLORBIT.EXE", "/opt/QO/quillorbit-mcp.exe"},
      {"/opt/qo/quillorbit.exe", "/opt/qo/quillorbit-mcp.exe"},
      {"/opt/v1.2/quillorbit", "/opt/v1.2/quillorbit-mcp"},
      {"/opt/qo/quillorbit.bin", "/opt/qo/quillorbit-mcp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MCPExeBeside(c.program), c.exe) << c.program;
}

TEST(WriteMCP, AllWritesFourHostsInOrder) {
  TempDir out;
  const Written w =
      WriteMCP(out.root(), "all", "/opt/qo/quillorbit-mcp", "/t/agt.token", base::DefaultEnv());
  ASSERT_FALSE(w.Err) << w.Err->message();
  // Asserted, not just expected, because the loop below indexes Paths by the position in
  // kMCPHosts.
  ASSERT_EQ(w.Paths.size(), 4u);
  for (size_t i = 0; i < kMCPHosts.size(); ++i) {
    const MCPConfig c = render(kMCPHosts[i], "/opt/qo/quillorbit-mcp", "/t/agt.token");
    EXPECT_EQ(w.Paths[i], out / (std::string(kMCPHosts[i]) + "/" + c.FileName));
    EXPECT_EQ(qo::testing::readAll(w.Paths[i]), c.Content);
    EXPECT_EQ(qo::testing::modeOf(w.Paths[i]), 0644u);
  }
  // An unknown host gives an error and no path, so Paths can be read as the list of finished
  // files.
  const Written bad = WriteMCP(out.root(), "cursor", "/x", "", base::DefaultEnv());
  ASSERT_TRUE(bad.Err);
  EXPECT_TRUE(bad.Paths.empty());
}

TEST(WriteMCP, WritesThroughTheFileSystemItIsHanded) {
  TempDir out;
  qo::testing::FaultEnv env;
  // The fault strikes the third host. The files of workbuddy and claude stay and are reported, the
  // hermes folder exists but is empty, and no opencode folder is made.
  env.Fail({.op = qo::testing::FsOp::kRename, .err = EROFS, .pathHas = "hermes-mcp.yaml"});
  const Written w = WriteMCP(out.root(), "all", "/opt/qo/quillorbit-mcp", "/t/agt.token", env);
  ASSERT_TRUE(w.Err);
  EXPECT_NE(w.Err->message().find(strerror(EROFS)), std::string::npos) << w.Err->message();
  EXPECT_EQ(w.Paths, (std::vector<std::string>{out / "workbuddy/mcp.json",
                                               out / "claude/claude_desktop_config.json"}));
  EXPECT_EQ(qo::testing::namesIn(out / "hermes"), std::vector<std::string>{})
      << "the unfinished file is removed";
  std::vector<std::string> folders = qo::testing::namesIn(out.root());
  // Sorted so that the comparison does not depend on the order in which the folder is listed.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"claude", "hermes", "workbuddy"}))
      << "the run ends at the failure";
}

}  // namespace
}  // namespace qo::agentskill
