// Hermes's configuration: the text merge of the server entry, and the
// write with its backup in a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "agent/agent.h"
#include "base/json.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::agent {
namespace {

using qo::testing::EnvGuard;
using qo::testing::readAll;
using qo::testing::TempDir;

// The entry handed to the merge, indented by two blanks and without the "mcp_servers:" line above
// it.
const std::string kBlock =
    "  quillorbit:\n"
    "    command: \"/opt/qo/quillorbit-mcp\"\n"
    "    args: []\n"
    "    env:\n"
    "      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n"
    "    enabled: true\n";

// A configuration before the merge and the complete text expected after it.
struct MergeCase {
  const char* name;
  std::string existing;
  std::string want;
};

class Merge : public ::testing::TestWithParam<MergeCase> {};

// The whole text is compared, so the test covers both the new entry and each line that must
// survive untouched.
TEST_P(Merge, PutsTheEntryInPlace) {
  // The same two-blank, LF-only block goes into each case. Differences in indentation, line
  // endings or flow style in the expected text therefore come from the existing file.
  auto merged = MergeHermesConfig(GetParam().existing, kBlock);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(*merged, GetParam().want);
}

// The entry as it should appear in a file indented by two blanks. It is spelled out again so that
// expected results do not depend on the input constant.
const std::string kNew = std::string("  quillorbit:\n    command: \"/opt/qo/quillorbit-mcp\"\n") +
                         "    args: []\n    env:\n      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n" +
                         "    enabled: true\n";
// The same entry in a file indented by four blanks.
const std::string kNew4 =
    std::string("    quillorbit:\n        command: \"/opt/qo/quillorbit-mcp\"\n") +
    "        args: []\n        env:\n            QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n" +
    "        enabled: true\n";
// The same entry on one line, for sections written in braces, where indented block lines would not
// be valid YAML.
const std::string kFlow =
    R"(quillorbit: {command: "/opt/qo/quillorbit-mcp", args: [], env: {QUILLORBIT_TOKEN_FILE: "/t/agt.token"}, enabled: true})";

// A new entry goes first in its section, while an old one is replaced where it stands. A missing
// section is added at the end after exactly one blank line: "a: 1" followed by two empty lines
// keeps one of them. In a file that is one flow mapping, the section goes in as its first key
// instead. A null or "{}" section turns into a block section, but a filled flow section stays
// flow. A missing final line break is added, and CRLF files get CRLF in the inserted lines too.
INSTANTIATE_TEST_SUITE_P(
    Hermes, Merge,
    ::testing::Values(
        MergeCase{"EmptyFile", " \n", "mcp_servers:\n" + kNew},
        MergeCase{"OnlyComments", "# Hermes\n# settings\n",
                  "# Hermes\n# settings\n\nmcp_servers:\n" + kNew},
        MergeCase{"NoSection", "model: gpt\nproviders:\n  a: 1\n\n\n",
                  "model: gpt\nproviders:\n  a: 1\n\nmcp_servers:\n" + kNew},
        MergeCase{"NoSectionInAFourBlankFile", "providers:\n    a: 1\n",
                  "providers:\n    a: 1\n\nmcp_servers:\n" + kNew4},
        MergeCase{"SectionWithOtherServers",
                  "model: gpt\nmcp_servers:\n  files:\n    command: fs\nlogging: on\n",
                  "model: gpt\nmcp_servers:\n" + kNew + "  files:\n    command: fs\nlogging: on\n"},
        // The entry takes the indentation of the servers beside it.
        MergeCase{"FourBlankServers",
                  "mcp_servers:\n    fs:\n        command: fs\n        args: [\"-r\"]\nmodel: x\n",
                  "mcp_servers:\n" + kNew4 +
                      "    fs:\n        command: fs\n        args: [\"-r\"]\n" + "model: x\n"},
        MergeCase{
            "FourBlankEntryReplaced",
            "mcp_servers:\n    quillorbit:\n        command: old\n    fs:\n        command: fs\n",
            "mcp_servers:\n" + kNew4 + "    fs:\n        command: fs\n"},
        // Comments after the old entry's last value, and inside it, stay.
        MergeCase{"EntryReplacedNextServerKept",
                  "mcp_servers:   \n"
                  "  other:\n    command: o\n"
                  "  quillorbit:\n    command: \"old\"\n    # why\n\n    env:\n      A: \"1\"\n"
                  "      # indented comment\n\n"
                  "  next:\n    command: n\n"
                  "top: 1\n",
                  "mcp_servers:   \n  other:\n    command: o\n" + kNew +
                      "    # why\n      # indented comment\n\n  next:\n    command: n\ntop: 1\n"},
        MergeCase{"OldEntryEndingInABlockText",
                  "mcp_servers:\n  quillorbit:\n    note: |\n      old\n\n  fs:\n    command: fs\n",
                  "mcp_servers:\n" + kNew + "  fs:\n    command: fs\n"},
        MergeCase{"EntryAtTheEndOfTheFile",
                  "mcp_servers:\n  quillorbit:\n    command: \"old\"\n    enabled: false",
                  "mcp_servers:\n" + kNew},
        MergeCase{"CRLFKeptOnEveryLine", "a: 1\r\nmcp_servers:\r\n  x:\r\n    c: 1\r\n\r\n",
                  "a: 1\r\nmcp_servers:\r\n"
                  "  quillorbit:\r\n    command: \"/opt/qo/quillorbit-mcp\"\r\n    args: []\r\n"
                  "    env:\r\n      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\r\n"
                  "    enabled: true\r\n  x:\r\n    c: 1\r\n"},
        // A comment in the first column is no end of a mapping: what follows
        // it is still the old entry's.
        MergeCase{"ColumnOneCommentInsideTheEntry",
                  "mcp_servers:\n# servers\n\n  quillorbit:\n    command: \"old\"\n# keep me\n"
                  "    stray: 1\nnext: 2\n",
                  "mcp_servers:\n# servers\n\n" + kNew + "# keep me\nnext: 2\n"},
        MergeCase{"EmptyFlowSection", "mcp_servers: {}\nx: 1\n",
                  "mcp_servers:\n" + kNew + "x: 1\n"},
        MergeCase{"EmptyFlowSectionWithComment", "mcp_servers: {}  # none yet\r\n",
                  "mcp_servers:   # none yet\r\n"
                  "  quillorbit:\r\n    command: \"/opt/qo/quillorbit-mcp\"\r\n    args: []\r\n"
                  "    env:\r\n      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\r\n"
                  "    enabled: true\r\n"},
        MergeCase{"NullSection", "mcp_servers: ~\nx: 1\n", "mcp_servers:\n" + kNew + "x: 1\n"},
        MergeCase{"EmptySectionLast", "x: 1\nmcp_servers:", "x: 1\nmcp_servers:\n" + kNew},
        MergeCase{"FlowSectionGetsAFlowEntry", "mcp_servers: {fs: {command: fs}}\n",
                  "mcp_servers: {" + kFlow + ", fs: {command: fs}}\n"},
        MergeCase{"FlowEntryReplaced",
                  "mcp_servers: {fs: {}, quillorbit: {command: old, args: [a, b]}, z: 1}\n",
                  "mcp_servers: {fs: {}, " + kFlow + ", z: 1}\n"},
        MergeCase{"WholeFileInFlowStyle", "{\"model\": \"x\"}\n",
                  "{mcp_servers: {" + kFlow + "}, \"model\": \"x\"}\n"},
        MergeCase{
            "AnchorsAndMergeKeysKept",
            "base: &base\n  enabled: true\nmcp_servers:\n  fs:\n    <<: *base\n    command: fs\n",
            "base: &base\n  enabled: true\nmcp_servers:\n" + kNew +
                "  fs:\n    <<: *base\n    command: fs\n"},
        // An anchor on the section that nothing uses stays where it is.
        MergeCase{"SectionAnchorUnused", "mcp_servers: &s\n  fs: {}\n",
                  "mcp_servers: &s\n" + kNew + "  fs: {}\n"},
        // Only a key of the section is its entry, whatever its quotes.
        MergeCase{
            "DeeperOrQuotedNames",
            "mcp_servers:\n  a:\n    quillorbit:\n      x: 1\n  \"quillorbit\":\n    old: 1\n",
            "mcp_servers:\n  a:\n    quillorbit:\n      x: 1\n" + kNew},
        MergeCase{"ByteOrderMarkKept", "\xEF\xBB\xBFmodel: x\n",
                  "\xEF\xBB\xBFmodel: x\n\nmcp_servers:\n" + kNew},
        // A block text that keeps its closing line breaks is data: they stay.
        MergeCase{"KeptLineBreaksAtTheEnd", "mcp_servers: {}\nnote: |+\n  a\n\n\n",
                  "mcp_servers:\n" + kNew + "note: |+\n  a\n\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration the merge must leave alone, with a piece of the reason the user has to be told.
struct RefusedCase {
  const char* name;
  std::string existing;
  std::string reason;
};

class MergeRefused : public ::testing::TestWithParam<RefusedCase> {};

// A refusal needs three things: the ErrHermesMerge kind for callers, the fixed opening that says
// nothing was changed, and the particular reason.
TEST_P(MergeRefused, SaysWhyAndWritesNothing) {
  auto merged = MergeHermesConfig(GetParam().existing, kBlock);
  // The merged text is streamed only when the assertion fails, that is, when there is a value to
  // show.
  ASSERT_FALSE(merged) << *merged;
  EXPECT_TRUE(base::Is(merged.error(), ErrHermesMerge));
  EXPECT_TRUE(merged.error().message().starts_with("Hermes 配置无法安全合并，未作改动: "))
      << merged.error().message();
  EXPECT_NE(merged.error().message().find(GetParam().reason), std::string::npos)
      << merged.error().message();
}

// Several cases sit next to one the merge accepts. An anchor on the section is fine until an alias
// uses it, and a merge key inside a server is kept while one at the top level is refused. A null
// section can be filled, but a list or an alias in its place cannot. The Broken case stops its
// expected text just before the line number, so it asks for a position without fixing which one.
INSTANTIATE_TEST_SUITE_P(
    Hermes, MergeRefused,
    ::testing::Values(
        RefusedCase{"Broken", "model: x\nmcp_servers:\n  fs: [\n", "不是合法的 YAML（第 "},
        RefusedCase{"TabIndentation", "mcp_servers:\n\tfs: 1\n", "不是合法的 YAML"},
        RefusedCase{"NotUTF8", "model: \"\xFF\"\n", "不是合法的 YAML"},
        RefusedCase{"TopLevelList", "- a\n- b\n", "顶层不是映射"},
        RefusedCase{"TopLevelText", "just words\n", "顶层不是映射"},
        RefusedCase{"SectionTwice", "mcp_servers:\n  a: {}\nmcp_servers: {}\n",
                    "mcp_servers 出现了不止一次"},
        RefusedCase{"SectionIsAList", "mcp_servers:\n  - fs\n", "mcp_servers 的值不是映射"},
        RefusedCase{"SectionIsAnAlias", "s: &s {}\nmcp_servers: *s\n", "mcp_servers 的值不是映射"},
        RefusedCase{"EntryTwice", "mcp_servers:\n  quillorbit: {}\n  quillorbit: {}\n",
                    "quillorbit 出现了不止一次"},
        RefusedCase{"TwoDocuments", "a: 1\n---\nb: 2\n", "不止一个 YAML 文档"},
        RefusedCase{"MergedTopLevel", "base: &b {x: 1}\n<<: *b\n", "合并键"},
        // The old entry's anchor is used elsewhere: replacing it would leave
        // the alias without its target.
        RefusedCase{"EntryAnchorUsedElsewhere",
                    "mcp_servers:\n  quillorbit: &q\n    command: x\nother: *q\n", "读回"},
        // The section's own anchor is used elsewhere: the alias would gain
        // the entry too.
        RefusedCase{"SectionAnchorUsedElsewhere", "mcp_servers: &s\n  fs: {}\nother:\n  <<: *s\n",
                    "读回"}),
    [](const auto& info) { return std::string(info.param.name); });

// A block of nothing but line breaks returns before the configuration is parsed: "a: [" is not
// valid YAML, yet it comes back unchanged and without an error.
TEST(MergeHermesConfig, EmptyBlockChangesNothing) {
  EXPECT_EQ(MergeHermesConfig("a: [", "\n\r\n").value(), "a: [");
}

TEST(HermesServerBlock, FromTheEntryToTheEnd) {
  // The header and the comment above the entry are dropped, and so are all closing line breaks.
  // That is why the expected text is kBlock without its last character.
  EXPECT_EQ(HermesServerBlock("# note\nmcp_servers:\n" + kBlock + "\n\n"),
            kBlock.substr(0, kBlock.size() - 1));
  // An entry line indented by one blank is not recognised, and the result is an empty text, not an
  // error.
  EXPECT_EQ(HermesServerBlock("mcp_servers:\n quillorbit:\n"), "");
}

TEST(HermesConfigPath, UnderHomeAndRefusedWithoutIt) {
  {
    // The inner block ends this guard before the loop sets HOME again. The trailing blank in the
    // value must not reach the path.
    EnvGuard home("HOME", "/home/u ");
    EXPECT_EQ(HermesConfigPath().value(), "/home/u/.hermes/config.yaml");
  }
  // HOME is tried unset and as blanks only. The cast gives both list elements the type const
  // char*, without which the loop's list could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), "  "}) {
    EnvGuard home("HOME", value);
    auto p = HermesConfigPath();
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrHermesDir));
    EXPECT_EQ(p.error().message(), "无法定位 HOME，找不到 Hermes 配置目录");
    // Writing must fail as well when no home folder is known, so it cannot fall back to some other
    // place. This call uses the real file system.
    EXPECT_FALSE(WriteHermesConfig(kBlock, base::SystemClock(), base::DefaultEnv()));
  }
}

// Runs each test with HOME in a temporary folder, the zone set to UTC and the clock held still, so
// paths and backup names are known in advance.
class HermesWrite : public ::testing::Test {
 protected:
  // The order of these members matters: homeVar and file are built from home, so it must be
  // declared before them. On destruction the environment is put back before the folder goes.
  TempDir home;
  EnvGuard homeVar{"HOME", home.root()};
  EnvGuard tz{"TZ", "UTC"};
  qo::testing::ManualClock clock =
      qo::testing::ManualClock::AtUnix(1700000000);  // 2023-11-14 22:13:20 UTC
  std::string file = home / ".hermes/config.yaml";
  // Members are constructed before SetUp runs, so TZ already says UTC when the C library rereads
  // it. The time in backup names depends on this.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
};

TEST_F(HermesWrite, CreatesThenBacksUpBeforeMerging) {
  auto first = WriteHermesConfig(kBlock, clock, base::DefaultEnv());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Path, file);
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->Backup, "");
  // An empty backup path is left out of the JSON altogether, and the text comparison also pins
  // "path" before "created".
  EXPECT_EQ(base::Json(*first).dump(), R"({"path":")" + file + R"(","created":true})");
  EXPECT_EQ(readAll(file), "mcp_servers:\n" + kNew);
  EXPECT_EQ(qo::testing::modeOf(file), 0600u);
  EXPECT_EQ(qo::testing::modeOf(home / ".hermes"), 0700u);

  // The added line sets the file apart from what the first call wrote, so the backup can be shown
  // to hold the text from just before the second merge.
  qo::testing::writeRaw(file, "model: x\n" + readAll(file));
  auto second = WriteHermesConfig(kBlock, clock, base::DefaultEnv());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->Backup, file + ".bak-20231114-221320");
  EXPECT_EQ(readAll(second->Backup), "model: x\nmcp_servers:\n" + kNew);
  EXPECT_EQ(qo::testing::modeOf(second->Backup), 0600u);
  // Merging the same entry again replaces it with itself, so the file ends up equal to its backup.
  // Repeated writes add no second entry.
  EXPECT_EQ(readAll(file), "model: x\nmcp_servers:\n" + kNew);
  EXPECT_EQ(base::Json(*second)["backup"], second->Backup);
  EXPECT_FALSE(qo::testing::readAll(file + ".tmp").size());
}

TEST_F(HermesWrite, AFailedBackupLeavesTheFileAlone) {
  // With an existing file a backup is due, and if it cannot be made the merge must not be written.
  // The fixed clock makes the backup's name known, so it can be blocked beforehand.
  qo::testing::writeRaw(file, "mine: 1\n");
  // A non-empty folder where the backup would go cannot be replaced.
  home.write(".hermes/config.yaml.bak-20231114-221320/keep", "x");
  auto res = WriteHermesConfig(kBlock, clock, base::DefaultEnv());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("备份原配置失败: ")) << res.error().message();
  EXPECT_EQ(readAll(file), "mine: 1\n");
  // A blank block is an error here, although MergeHermesConfig accepts one and returns the text as
  // it was.
  EXPECT_FALSE(WriteHermesConfig("  \n", clock, base::DefaultEnv()));
}

// A file the merge refuses stays as it was; the error names it and the
// backup, which holds the same text.
TEST_F(HermesWrite, ARefusedMergeLeavesTheFileAndNamesItsBackup) {
  // The unclosed bracket makes the merge fail. The backup is still expected, so it has to be made
  // before the merge is tried.
  const std::string broken = "model: x\nmcp_servers: [\n";
  qo::testing::writeRaw(file, broken);
  auto res = WriteHermesConfig(kBlock, clock, base::DefaultEnv());
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrHermesMerge));
  const std::string backup = file + ".bak-20231114-221320";
  // The path of the untouched file and that of its backup must appear together in the message, so
  // the user can find both.
  EXPECT_NE(res.error().message().find(file + " 保持原样，备份在 " + backup), std::string::npos)
      << res.error().message();
  EXPECT_EQ(readAll(file), broken);
  EXPECT_EQ(readAll(backup), broken);
}

// A link planted under the temporary name, with or without an existing
// file, is removed and never written through: its target keeps content and
// mode, and the file ends up a regular file of its own.
TEST_F(HermesWrite, NeverWritesThroughALinkAtTheTemporaryName) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "no file yet");
    TempDir outside;
    const std::string target = outside.write("victim.txt", "keep me\n");
    // 0644 differs from the 0600 given to the configuration, so a mode change made through the
    // link would show on the target.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // Each round starts without the folder. Otherwise the configuration written in the first round
    // would make "no file yet" and "existing file" the same case.
    std::filesystem::remove_all(home / ".hermes");
    if (existing) qo::testing::writeRaw(file, "model: x\n");
    home.mkdir(".hermes");
    // The link needs its folder, which the round without a file would otherwise lack, so mkdir
    // comes first.
    home.symlink(target, ".hermes/config.yaml.tmp");

    auto res = WriteHermesConfig(kBlock, clock, base::DefaultEnv());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(readAll(target), "keep me\n");
    EXPECT_EQ(qo::testing::modeOf(target), 0644u);
    struct stat st {};
    // lstat does not follow links, so a configuration that had itself become a link to the target
    // would fail the regular-file check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type bits from st_mode and leaves the permission bits for the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readAll(file), (existing ? "model: x\n\nmcp_servers:\n" : "mcp_servers:\n") + kNew);
    // A non-zero result from lstat means that the name itself is gone. A link left behind would
    // still be found here, even one whose target no longer exists.
    EXPECT_NE(::lstat((file + ".tmp").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace qo::agent
