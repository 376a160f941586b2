// The two commands as a user runs them: the built program, its exit codes
// and what it prints and writes.
#include <gtest/gtest.h>

#include "agentskill/agentskill.h"
#include "base/path.h"
#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::agentskill {
namespace {

using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::TempDir;

// Commands with relative default output are given a temporary cwd, so that their files land there
// and can be checked.
qo::testing::Ran run(const std::vector<std::string>& args, const std::string& cwd = "") {
  return qo::testing::RunProgram(QO_QUILLORBIT_BINARY, args, cwd);
}

// The path the command is expected to use when --exe is left out: the folder of the built program
// plus quillorbit-mcp.
const std::string kMCPBeside = base::DirName(QO_QUILLORBIT_BINARY) + "/quillorbit-mcp";

TEST(AgentSkillCommand, AllWritesEveryFormatAndListsThePaths) {
  TempDir out;
  const auto r = run({"agent-skill", "--format=all", "--out", out.root()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected = "已生成到 " + out.root() + "\n";
  for (std::string_view f : kSkillFormats) {
    // The slash binds tighter than the plus, so the path is joined before the text is added. The
    // generic format gets AGENTS.md, the others SKILL.md.
    expected += "  " + out / f + (f == "generic" ? "/AGENTS.md\n" : "/SKILL.md\n");
    expected += "  " + out / f + "/proposal.schema.json\n";
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  // The listing is in alphabetical order, whereas the printed paths above follow kSkillFormats.
  EXPECT_EQ(namesIn(out.root()),
            (std::vector<std::string>{"claude", "generic", "hermes", "opencode", "workbuddy"}));
  EXPECT_EQ(readAll(out / "hermes/SKILL.md"), Render("hermes").value());
  EXPECT_EQ(qo::testing::modeOf(out / "hermes/proposal.schema.json"), 0644u);
}

TEST(AgentSkillCommand, DefaultsToWorkBuddyUnderDist) {
  TempDir cwd;
  const auto r = run({"agent-skill"}, cwd.root());
  ASSERT_EQ(r.code, 0) << r.err;
  // The printed paths stay relative, though the files are found under the child's working folder.
  EXPECT_EQ(r.out,
            "已生成到 dist/skill\n  dist/skill/workbuddy/SKILL.md\n"
            "  dist/skill/workbuddy/proposal.schema.json\n");
  EXPECT_EQ(readAll(cwd / "dist/skill/workbuddy/SKILL.md"), Render("workbuddy").value());
}

TEST(AgentSkillCommand, BadInputExitCodes) {
  TempDir cwd;
  // Format names are case-sensitive: "claude" is accepted, "Claude" is not. A bad value exits with
  // 1, a bad option with 2.
  const auto unknown = run({"agent-skill", "--format=Claude"}, cwd.root());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(
      unknown.err,
      "生成失败: 未知格式 \"Claude\"（可选 workbuddy / claude / hermes / opencode / generic / "
      "all）\n");

  // The option is misspelled on purpose. The message names it with one dash although two were
  // typed.
  const auto badOption = run({"agent-skill", "--fromat=all"}, cwd.root());
  EXPECT_EQ(badOption.code, 2);
  EXPECT_NE(badOption.err.find("flag provided but not defined: -fromat"), std::string::npos);
  EXPECT_NE(badOption.err.find("Usage of agent-skill:"), std::string::npos);
  EXPECT_NE(badOption.err.find("输出根目录（默认 dist/skill）"), std::string::npos);

  // Asking for help exits with 0, but the usage text still goes to the error stream.
  const auto help = run({"agent-skill", "-h"}, cwd.root());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("Usage of agent-skill:"), std::string::npos);
  // Covers all three runs above, which share this folder: none of them may leave a file.
  EXPECT_TRUE(namesIn(cwd.root()).empty());
}

TEST(MCPConfigCommand, PrintAllShowsFourBlocksInOrderAndWritesNothing) {
  TempDir cwd;
  const auto r = run({"mcp-config", "--host=all", "--print"}, cwd.root());
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected;
  for (std::string_view h : kMCPHosts) {
    // The empty third argument means no token file, which puts the placeholder into the content;
    // the search further down confirms it.
    const MCPConfig c = RenderMCP(h, kMCPBeside, "", base::DefaultEnv()).value();
    expected += "### " + c.Host + " → " + c.FileName + "\n";
    for (const auto& t : c.Targets) expected += "   目标：" + t + "\n";
    expected += c.Content + "\n";
  }
  // Equality over the whole output also shows that with --print no hints are mixed into the
  // blocks.
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find(std::string(kTokenPlaceholder)), std::string::npos);
  EXPECT_TRUE(namesIn(cwd.root()).empty());
}

TEST(MCPConfigCommand, WritesWithHintsForWhatWasLeftOut) {
  TempDir cwd;
  const auto defaults = run({"mcp-config"}, cwd.root());
  ASSERT_EQ(defaults.code, 0) << defaults.err;
  EXPECT_EQ(defaults.out,
            "已生成到 dist/mcp\n  dist/mcp/workbuddy/mcp.json\n"
            "提示：未指定 --token-file，配置里留了占位符；请在 quillorbit「设置 → "
            "智能体」里复制凭据路径后替换。\n"
            "提示：--exe 缺省取与本程序同目录的 quillorbit-mcp（改过发布目录的话用 --exe "
            "指定）。\n");
  EXPECT_EQ(defaults.err, "");  // the console program is there
  EXPECT_EQ(readAll(cwd / "dist/mcp/workbuddy/mcp.json"),
            RenderMCP("workbuddy", kMCPBeside, "", base::DefaultEnv()).value().Content);

  TempDir out;
  // Naming both --exe and --token-file removes both hints, leaving just the heading and the path.
  const auto given = run({"mcp-config", "--host", "hermes", "--exe", "/opt/qo/quillorbit-mcp",
                          "--token-file", "/t/agt.token", "--out", out.root()});
  ASSERT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(given.out, "已生成到 " + out.root() + "\n  " + out / "hermes/hermes-mcp.yaml\n");
  EXPECT_EQ(readAll(out / "hermes/hermes-mcp.yaml"),
            RenderMCP("hermes", "/opt/qo/quillorbit-mcp", "/t/agt.token", base::DefaultEnv())
                .value()
                .Content);
}

// Told the desktop program's data folder (or finding it in QUILLORBIT_HOME,
// as the desktop program does), the command writes it into the entry.
TEST(MCPConfigCommand, CarriesADataFolderOfItsOwn) {
  TempDir cwd;
  // The folder comes from the option here; the variable is set only for the second run further
  // down.
  const auto told = run({"mcp-config", "--host=claude", "--print", "--data-dir", "/srv/qo", "--exe",
                         "/opt/qo/quillorbit-mcp", "--token-file", "/t/agt.token"},
                        cwd.root());
  ASSERT_EQ(told.code, 0) << told.err;
  const MCPConfig c =
      RenderMCP("claude", "/opt/qo/quillorbit-mcp", "/t/agt.token", base::DefaultEnv(), "/srv/qo")
          .value();
  EXPECT_NE(c.Content.find("\"QUILLORBIT_HOME\": \"/srv/qo\""), std::string::npos) << c.Content;
  // A search rather than equality, as the printed block also has a heading and target lines around
  // the content.
  EXPECT_NE(told.out.find(c.Content), std::string::npos) << told.out;

  TempDir out;
  // Set in this process for the child to inherit. It is declared after the first run, so that run
  // depended on its option alone.
  qo::testing::EnvGuard dataVar{"QUILLORBIT_HOME", "/srv/qo"};
  const auto fromEnv = run({"mcp-config", "--host=hermes", "--out", out.root()}, cwd.root());
  ASSERT_EQ(fromEnv.code, 0) << fromEnv.err;
  // The YAML form of the entry, where the six leading spaces matter because indentation decides
  // which mapping the key belongs to.
  EXPECT_NE(readAll(out / "hermes/hermes-mcp.yaml").find("      QUILLORBIT_HOME: \"/srv/qo\"\n"),
            std::string::npos);
}

TEST(MCPConfigCommand, BadInputExitCodes) {
  TempDir cwd;
  const auto unknown = run({"mcp-config", "--host=cursor", "--print"}, cwd.root());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "生成失败: 未知宿主 \"cursor\"（可选 workbuddy / claude / hermes / opencode / all）\n");
  // The same unknown host without --print, the mode that would write files: it must be refused
  // before a folder is created.
  const auto written = run({"mcp-config", "--host=cursor"}, cwd.root());
  EXPECT_EQ(written.code, 1);
  EXPECT_TRUE(namesIn(cwd.root()).empty());
  // A switch given a value that is not a boolean is a usage error, hence 2 rather than the 1 of an
  // unknown host.
  const auto badOption = run({"mcp-config", "--print=maybe"}, cwd.root());
  EXPECT_EQ(badOption.code, 2);
  EXPECT_NE(badOption.err.find("Usage of mcp-config:"), std::string::npos);
}

}  // namespace
}  // namespace qo::agentskill
