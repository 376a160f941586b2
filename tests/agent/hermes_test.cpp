// Hermes's configuration: the text merge of the server entry, and the
// write with its backup in a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "agent/agent.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::agent {
namespace {

using qo::testing::EnvGuard;
using qo::testing::readAll;
using qo::testing::TempDir;

const std::string kBlock =
    "  quillorbit:\n"
    "    command: \"/opt/qo/quillorbit-mcp\"\n"
    "    args: []\n"
    "    env:\n"
    "      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n"
    "    enabled: true\n";

struct MergeCase {
  const char* name;
  std::string existing;
  std::string want;
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, PutsTheEntryInPlace) {
  EXPECT_EQ(MergeHermesConfig(GetParam().existing, kBlock), GetParam().want);
}

const std::string kNew = std::string("  quillorbit:\n    command: \"/opt/qo/quillorbit-mcp\"\n") +
                         "    args: []\n    env:\n      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n" +
                         "    enabled: true\n";

INSTANTIATE_TEST_SUITE_P(
    Hermes, Merge,
    ::testing::Values(
        MergeCase{"EmptyFile", " \n", "mcp_servers:\n" + kNew},
        MergeCase{"NoSection", "model: gpt\nproviders:\n  a: 1\n\n\n",
                  "model: gpt\nproviders:\n  a: 1\n\nmcp_servers:\n" + kNew},
        MergeCase{"SectionWithOtherServers",
                  "model: gpt\nmcp_servers:\n  files:\n    command: fs\nlogging: on\n",
                  "model: gpt\nmcp_servers:\n" + kNew + "  files:\n    command: fs\nlogging: on\n"},
        MergeCase{"EntryReplacedNextServerKept",
                  "mcp_servers:   \n"
                  "  other:\n    command: o\n"
                  "  quillorbit:\n    command: \"old\"\n\n    env:\n      A: \"1\"\n"
                  "      # indented comment\n\n"
                  "  next:\n    command: n\n"
                  "top: 1\n",
                  "mcp_servers:   \n  other:\n    command: o\n" + kNew +
                      "  next:\n    command: n\ntop: 1\n"},
        MergeCase{"EntryAtTheEndOfTheFile",
                  "mcp_servers:\n  quillorbit:\n    command: \"old\"\n    enabled: false",
                  "mcp_servers:\n" + kNew},
        MergeCase{"CRLFKeptOnEveryLine", "a: 1\r\nmcp_servers:\r\n  x:\r\n    c: 1\r\n\r\n",
                  "a: 1\r\nmcp_servers:\r\n"
                  "  quillorbit:\r\n    command: \"/opt/qo/quillorbit-mcp\"\r\n    args: []\r\n"
                  "    env:\r\n      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\r\n"
                  "    enabled: true\r\n  x:\r\n    c: 1\r\n"},
        // Comments and blank lines never end the section, so the entry
        // after them is still found; a first-column comment ends the entry.
        MergeCase{"ColumnOneCommentEndsTheEntry",
                  "mcp_servers:\n# servers\n\n  quillorbit:\n    command: \"old\"\n# keep me\n"
                  "    stray: 1\n",
                  "mcp_servers:\n# servers\n\n" + kNew + "# keep me\n    stray: 1\n"},
        // A section line with anything after the colon is not the section.
        MergeCase{"InlineTableIsNotTheSection", "mcp_servers: {}\nx: 1\n",
                  "mcp_servers: {}\nx: 1\n\nmcp_servers:\n" + kNew},
        // Deeper or tab-indented names are not the entry; tabs are no
        // indentation for its end.
        MergeCase{"OnlyTwoBlanksMakeTheEntry",
                  "mcp_servers:\n  a:\n    quillorbit:\n      x: 1\n  quillorbit:\n    old: 1\n"
                  "\tz: 1\n",
                  "mcp_servers:\n  a:\n    quillorbit:\n      x: 1\n" + kNew + "\tz: 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeHermesConfig, EmptyBlockChangesNothing) {
  EXPECT_EQ(MergeHermesConfig("a: 1", "\n\r\n"), "a: 1");
}

TEST(HermesServerBlock, FromTheEntryToTheEnd) {
  EXPECT_EQ(HermesServerBlock("# note\nmcp_servers:\n" + kBlock + "\n\n"),
            kBlock.substr(0, kBlock.size() - 1));
  EXPECT_EQ(HermesServerBlock("mcp_servers:\n quillorbit:\n"), "");
}

TEST(HermesConfigPath, UnderHomeAndRefusedWithoutIt) {
  {
    EnvGuard home("HOME", "/home/u ");
    EXPECT_EQ(HermesConfigPath().value(), "/home/u/.hermes/config.yaml");
  }
  for (const char* value : {static_cast<const char*>(nullptr), "  "}) {
    EnvGuard home("HOME", value);
    auto p = HermesConfigPath();
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrHermesDir));
    EXPECT_EQ(p.error().message(), "无法定位 HOME，找不到 Hermes 配置目录");
    EXPECT_FALSE(WriteHermesConfig(kBlock));
  }
}

class HermesWrite : public ::testing::Test {
 protected:
  TempDir home;
  EnvGuard homeVar{"HOME", home.root()};
  EnvGuard tz{"TZ", "UTC"};
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1700000000);  // 2023-11-14 22:13:20 UTC
  std::string file = home / ".hermes/config.yaml";
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
};

TEST_F(HermesWrite, CreatesThenBacksUpBeforeMerging) {
  auto first = WriteHermesConfig(kBlock, clock);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Path, file);
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Backup, "");
  EXPECT_EQ(base::Json(*first).dump(), R"({"path":")" + file + R"(","created":true})");
  EXPECT_EQ(readAll(file), "mcp_servers:\n" + kNew);
  EXPECT_EQ(qo::testing::modeOf(file), 0600u);
  EXPECT_EQ(qo::testing::modeOf(home / ".hermes"), 0700u);

  qo::testing::writeRaw(file, "model: x\n" + readAll(file));
  auto second = WriteHermesConfig(kBlock, clock);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->Backup, file + ".bak-20231114-221320");
  EXPECT_EQ(readAll(second->Backup), "model: x\nmcp_servers:\n" + kNew);
  EXPECT_EQ(qo::testing::modeOf(second->Backup), 0600u);
  EXPECT_EQ(readAll(file), "model: x\nmcp_servers:\n" + kNew);
  EXPECT_EQ(base::Json(*second)["backup"], second->Backup);
  EXPECT_FALSE(qo::testing::readAll(file + ".tmp").size());
}

TEST_F(HermesWrite, AFailedBackupLeavesTheFileAlone) {
  qo::testing::writeRaw(file, "mine: 1\n");
  // A non-empty folder where the backup would go cannot be replaced.
  home.write(".hermes/config.yaml.bak-20231114-221320/keep", "x");
  auto res = WriteHermesConfig(kBlock, clock);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("备份原配置失败: ")) << res.error().message();
  EXPECT_EQ(readAll(file), "mine: 1\n");
  EXPECT_FALSE(WriteHermesConfig("  \n", clock));
}

// A link planted under the temporary name, with or without an existing
// file, is removed and never written through: its target keeps content and
// mode, and the file ends up a regular file of its own.
TEST_F(HermesWrite, NeverWritesThroughALinkAtTheTemporaryName) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "no file yet");
    TempDir outside;
    const std::string target = outside.write("victim.txt", "keep me\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    std::filesystem::remove_all(home / ".hermes");
    if (existing) qo::testing::writeRaw(file, "model: x\n");
    home.mkdir(".hermes");
    home.symlink(target, ".hermes/config.yaml.tmp");

    auto res = WriteHermesConfig(kBlock, clock);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(readAll(target), "keep me\n");
    EXPECT_EQ(qo::testing::modeOf(target), 0644u);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readAll(file), (existing ? "model: x\n\nmcp_servers:\n" : "mcp_servers:\n") + kNew);
    EXPECT_NE(::lstat((file + ".tmp").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace qo::agent
