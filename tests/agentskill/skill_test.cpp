/*
 * Checks the skill texts that Render builds for each format and the folders that Write fills with
 * them. The text cases look for fixed openings, section titles in order and the codes of the
 * refusal table. The writing cases compare the files with Render and Schema, so the wording is
 * pinned in one place. Two of them stop a run partway, by a blocking file and by an injected write
 * error, to fix which files remain and which are reported.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agentskill/agentskill.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::agentskill {
namespace {

using qo::testing::TempDir;

// A refused format is recorded as a failure and gives an empty text, so the test goes on. Refusals
// are tested by calling Render directly.
std::string render(std::string_view format) {
  auto text = Render(format);
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

TEST(Render, EachFormatHasItsFrontMatterBodyAndInstallSection) {
  // opening must stand at the very start of the text; the install strings must come after the
  // install heading.
  const struct {
    std::string_view format;
    std::string_view opening;
    std::vector<std::string_view> install;
  } cases[] = {
      {"claude",
       "---\nname: quillorbit-review\ndescription: Process an quillorbit revision handoff.",
       {"~/.claude/skills/quillorbit-review/SKILL.md", "--format=claude"}},
      {"hermes",
       "---\nname: quillorbit-review\ndescription: 处理 quillorbit 的改稿工单。",
       {"~/.hermes/skills/quillorbit-review/SKILL.md", "## 走 MCP 通道时", "mcp__quillorbit__qo_*",
        "--format=hermes"}},
      {"opencode",
       "---\nname: quillorbit-review\ndescription: 处理 quillorbit 的改稿工单。",
       {"~/.config/opencode/skills/quillorbit-review/SKILL.md", "## 走 MCP 通道时",
        "--format=opencode"}},
      {"workbuddy",
       "---\nname: quillorbit-review\ndescription: 处理 quillorbit 的改稿工单。",
       {"~/.workbuddy/skills/quillorbit-review/SKILL.md", "--format=workbuddy"}},
      {"generic", "# 处理 quillorbit 改稿工单\n", {"硬约束", "--format=generic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string text = render(c.format);
    EXPECT_TRUE(text.starts_with(c.opening)) << text.substr(0, 200);
    // The generic text has no front matter and starts with the title itself. In the others the
    // title must follow the closing fence after one empty line.
    if (c.format != "generic") {
      EXPECT_NE(text.find("\n---\n\n# 处理 quillorbit 改稿工单\n"), std::string::npos);
    }
    const size_t install = text.find("\n## 安装\n");
    ASSERT_NE(install, std::string::npos);
    // The search begins at the install heading, so a mention further up in the body does not
    // count.
    for (std::string_view s : c.install) EXPECT_NE(text.find(s, install), std::string::npos) << s;
    EXPECT_TRUE(text.ends_with("\n"));
    // Together with the line before, this asks for exactly one line break at the end.
    EXPECT_FALSE(text.ends_with("\n\n"));
  }
  // Hermes alone carries its version and tags in the front matter.
  EXPECT_NE(render("hermes").find("version: 1.0.0\nmetadata:\n  hermes:\n    tags: [文档评审, "
                                  "quillorbit, 改稿]\n---\n"),
            std::string::npos);
}

TEST(Render, BodyHoldsTheSectionsInOrder) {
  const std::string text = render("generic");
  size_t at = 0;
  for (std::string_view title :
       {"# 处理 quillorbit 改稿工单", "## 先确认通道：有工具就调工具",
        "## 作者驱动模式（用户让你先出稿/修订）", "## 何时使用", "## 怎么做",
        "## proposal.json 的样子", "## 硬约束（违反会被服务端拒绝）", "## 交付路径",
        "## 被拒了怎么办", "## 安装"}) {
    const size_t found = text.find(title, at);
    ASSERT_NE(found, std::string::npos) << title;
    // Moving past the title just found makes each search start behind the last one, so a section
    // out of order is not found.
    at = found + title.size();
  }
  // The refusal table names the codes a refused file can carry, the file
  // channel's own among them.
  const size_t table = text.find("## 被拒了怎么办");
  for (std::string_view code :
       {"missing_reason", "quote_mismatch", "invalid_range", "opinion_not_in_batch",
        "opinion_not_accepted", "submit_failed", "duplicate"}) {
    // The code must fill the first cell of a table row; a mention in running text does not match.
    EXPECT_NE(text.find(fmt::format("\n| {} |", code), table), std::string::npos) << code;
  }
}

TEST(Render, RefusesUnknownFormatsAndAll) {
  const struct {
    // quoted is the name as the message shows it, in quotes and with inner quotes escaped: cla"ude
    // appears as "cla\"ude". The empty name is refused like an unknown one.
    std::string_view format, quoted;
  } cases[] = {
      {"Claude", R"("Claude")"}, {"all", R"("all")"}, {"", R"("")"}, {"cla\"ude", R"("cla\"ude")"}};
  for (const auto& c : cases) {
    auto text = Render(c.format);
    ASSERT_FALSE(text) << c.format;
    EXPECT_EQ(
        text.error().message(),
        fmt::format("未知格式 {}（可选 workbuddy / claude / hermes / opencode / generic / all）",
                    c.quoted));
  }
}

TEST(Write, AllWritesFiveFoldersWithTheSchemaBesideEachSkill) {
  TempDir out;
  const Written w = Write(out.root(), "all", base::DefaultEnv());
  ASSERT_FALSE(w.Err) << w.Err->message();
  std::vector<std::string> expected;
  // Paths lists the skill file and then its schema for each format, in the order of kSkillFormats.
  // The generic format names its file AGENTS.md.
  for (std::string_view f : kSkillFormats) {
    const std::string dir = out / f;
    expected.push_back(dir + (f == "generic" ? "/AGENTS.md" : "/SKILL.md"));
    expected.push_back(dir + "/proposal.schema.json");
  }
  EXPECT_EQ(w.Paths, expected);
  // Two entries belong to each format: i = 4 stands for format 2, with its skill file at 4 and its
  // schema at 5. The loop reads from expected, so a short w.Paths cannot put an index out of
  // range.
  for (size_t i = 0; i < expected.size(); i += 2) {
    const std::string format(kSkillFormats[i / 2]);
    EXPECT_EQ(qo::testing::readAll(expected[i]), render(format));
    EXPECT_EQ(qo::testing::readAll(expected[i + 1]), Schema(20));
    EXPECT_EQ(qo::testing::modeOf(expected[i]), 0644u);
    EXPECT_EQ(qo::testing::modeOf(expected[i + 1]), 0644u);
    // The mask checks the owner's bits alone and leaves those of group and others open.
    EXPECT_EQ(qo::testing::modeOf(out / format) & 0700, 0700u);
  }
  EXPECT_EQ(qo::testing::namesIn(out / "generic"),
            (std::vector<std::string>{"AGENTS.md", "proposal.schema.json"}));
}

TEST(Write, OneFormatOverwritesAndAFailureKeepsWhatWasWritten) {
  TempDir out;
  out.write("claude/SKILL.md", "old");
  Written one = Write(out.root(), "claude", base::DefaultEnv());
  ASSERT_FALSE(one.Err);
  EXPECT_EQ(one.Paths.size(), 2u);
  EXPECT_EQ(qo::testing::readAll(out / "claude/SKILL.md"), render("claude"));

  // A file where the "claude" folder should be ends "all" after workbuddy.
  TempDir blocked;
  // A plain file of that name keeps the folder from being made. The two workbuddy files written
  // before it stay in Paths beside the error.
  blocked.write("claude", "not a folder");
  Written all = Write(blocked.root(), "all", base::DefaultEnv());
  ASSERT_TRUE(all.Err);
  EXPECT_EQ(all.Paths, (std::vector<std::string>{blocked / "workbuddy/SKILL.md",
                                                 blocked / "workbuddy/proposal.schema.json"}));

  Written unknown = Write(out.root(), "cursor", base::DefaultEnv());
  ASSERT_TRUE(unknown.Err);
  EXPECT_TRUE(unknown.Paths.empty());
  EXPECT_TRUE(unknown.Err->message().starts_with("未知格式 \"cursor\""));
}

TEST(Write, WritesThroughTheFileSystemItIsHanded) {
  TempDir out;
  qo::testing::FaultEnv env;
  // The pattern matches the schema in the claude folder but not SKILL.md, so the fault falls
  // between the two files of one format. SKILL.md stays complete and is reported.
  env.Fail({.op = qo::testing::FsOp::kWrite, .err = ENOSPC, .pathHas = "claude/proposal"});
  const Written w = Write(out.root(), "all", env);
  ASSERT_TRUE(w.Err);
  EXPECT_NE(w.Err->message().find(strerror(ENOSPC)), std::string::npos) << w.Err->message();
  EXPECT_EQ(w.Paths, (std::vector<std::string>{out / "workbuddy/SKILL.md",
                                               out / "workbuddy/proposal.schema.json",
                                               out / "claude/SKILL.md"}));
  EXPECT_EQ(qo::testing::readAll(out / "claude/SKILL.md"), render("claude"));
  EXPECT_EQ(qo::testing::namesIn(out / "claude"), std::vector<std::string>{"SKILL.md"})
      << "the unfinished file is removed";
  // hermes comes after claude in the order of formats, so its folder must not exist.
  EXPECT_FALSE(std::filesystem::exists(out / "hermes")) << "the run ends at the failure";
}

}  // namespace
}  // namespace qo::agentskill
