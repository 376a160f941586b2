/*
 * Checks how the console program finds a running desktop program: the data folder, the discovery
 * file in it, the age of its heartbeat, and the credential to present. The tests set environment
 * variables through guards and write files into a temporary folder, then call one resolving step
 * and compare its value or its message. Messages are checked closely because they tell the user
 * what to do next. Credential precedence is a table of cases run by a single test body, with "@"
 * standing for the temporary folder, whose path differs on each run.
 */
#include <gtest/gtest.h>

#include "agentmcp/agentmcp.h"
#include "appdata/appdata.h"
#include "base/text.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::agentmcp {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(ResolveHomeTest, OptionThenEnvironmentThenUserHome) {
  EnvGuard home("HOME", "/home/tester");
  {
    // The value has blanks around it and doubled and trailing slashes, so the /data/q/x expected
    // below shows that it is both trimmed and cleaned.
    EnvGuard env("QUILLORBIT_HOME", "  /data/q//x/  ");
    EXPECT_EQ(*ResolveHome("  rel/./dir/ "), "rel/dir");  // cleaned, not made absolute
    // An option of blanks counts as not given, and the variable decides.
    EXPECT_EQ(*ResolveHome("   "), "/data/q/x");
  }
  EnvGuard env("QUILLORBIT_HOME", std::nullopt);
  EXPECT_EQ(*ResolveHome(""), "/home/tester/.quillorbit");
  // A blank HOME counts as no home folder, just as an unset one does in the next test.
  EnvGuard noHome("HOME", "  ");
  // This has to be off too: the roaming folder is used when HOME is missing, and the error would
  // not come up.
  EnvGuard noRoaming("XDG_CONFIG_HOME", std::nullopt);
  auto r = ResolveHome("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "无法确定用户主目录；请用 --home 或 QUILLORBIT_HOME 指定 quillorbit 数据目录");
}

// Without a home folder the desktop program keeps its data in the roaming
// folder; the console program must look for the discovery file there too.
TEST(ResolveHomeTest, WithoutAHomeFolderTheDesktopProgramsFolderIsFound) {
  EnvGuard env("QUILLORBIT_HOME", std::nullopt);
  EnvGuard noHome("HOME", std::nullopt);
  EnvGuard roaming("XDG_CONFIG_HOME", "/cfg/user");
  auto r = ResolveHome("");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "/cfg/user/.quillorbit");
  // Compares with the desktop program's own lookup, so the two cannot drift apart unnoticed.
  EXPECT_EQ(*r, appdata::Locate("")->Dir);
}

TEST(ReadDiscoveryTest, ErrorsTellWhatToDo) {
  TempDir dir;
  const std::string file = dir / "agent.json";
  auto missing = ReadDiscovery(dir.root(), base::DefaultEnv());
  ASSERT_FALSE(missing);
  // Only the start and end are fixed text; the cause of the read failure stands between them.
  EXPECT_EQ(missing.error().message().rfind("读不到发现文件 " + file + "：", 0), 0u);
  EXPECT_TRUE(base::HasSuffix(missing.error().message(),
                              "。请先启动 quillorbit 桌面程序（它只在本机运行）"));
  // The added wording must keep the cause underneath, so that callers can still tell a missing
  // file from other errors.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  dir.write("agent.json", "{not json");
  auto bad = ReadDiscovery(dir.root(), base::DefaultEnv());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("发现文件 " + file + " 不是合法 JSON：", 0), 0u);

  // Valid JSON with port 0 is a case of its own: the message says the program may still be
  // starting, not that the file is broken.
  dir.write("agent.json", R"({"pid": 7, "port": 0, "agent_api": "/api/agent/v1"})");
  auto noPort = ReadDiscovery(dir.root(), base::DefaultEnv());
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(),
            "发现文件 " + file + " 里没有有效端口，quillorbit 可能正在启动");
}

TEST(ReadDiscoveryTest, ReadsTheDesktopProgramsRecord) {
  TempDir dir;
  dir.write("agent.json", R"({
  "pid": 4242, "port": 51234, "root_token": "ab", "app": "quillorbit",
  "app_version": "0.18.1", "agent_api": "  ", "started_at": 100, "heartbeat_at": 110,
  "home": "/h"
}
)");
  auto info = ReadDiscovery(dir.root(), base::DefaultEnv());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->PID, 4242);
  EXPECT_EQ(info->AppVersion, "0.18.1");
  EXPECT_EQ(info->HeartbeatAt, 110);
  // A blank API path means the default; the host is always the loopback.
  EXPECT_EQ(BaseURLFromInfo(*info), "http://127.0.0.1:51234/api/agent/v1");
  // A path that is not blank is trimmed and then used in place of the default.
  info->AgentAPI = " /api/other ";
  EXPECT_EQ(BaseURLFromInfo(*info), "http://127.0.0.1:51234/api/other");
}

TEST(StaleTest, HeartbeatOlderThanThirtySeconds) {
  Info info;
  info.HeartbeatAt = 1000;
  // The age must exceed 30 s: 1030 - 1000 = 30 is still fresh, 1031 - 1000 = 31 is stale.
  EXPECT_FALSE(Stale(1000, info));
  EXPECT_FALSE(Stale(1030, info));  // exactly 30 s is not stale
  EXPECT_TRUE(Stale(1031, info));
  // A heartbeat of zero or less is stale whatever its age. Here the age is 0 s, and 5 s for the -5
  // below, both within the limit.
  info.HeartbeatAt = 0;
  EXPECT_TRUE(Stale(0, info));
  info.HeartbeatAt = -5;
  EXPECT_TRUE(Stale(0, info));
}

struct CredCase {
  std::string name;
  // Null leaves the variable unset, which differs from setting it to an empty or blank text.
  const char* envToken;
  const char* envFile;
  const char* envAgent;
  std::string option;  // "@x" names a file written into the temp folder
  std::vector<std::pair<std::string, std::string>> files;  // relative name, content
  std::string wantToken;
  std::string wantSource;  // "@x" is the temp folder's path of x
  // When this is not empty the call must fail, and wantToken and wantSource are not looked at.
  std::string wantError;   // a part of the message, "@" for the temp folder
};

// Replaces each "@" with the root and a slash, so "@a.token" under /tmp/t becomes /tmp/t/a.token.
// A table entry therefore cannot contain a literal "@".
std::string expand(const std::string& s, const std::string& root) {
  std::string out;
  for (char c : s) out += c == '@' ? root + "/" : std::string(1, c);
  return out;
}

class CredentialTest : public ::testing::TestWithParam<CredCase> {};

TEST_P(CredentialTest, FirstSourceWins) {
  const CredCase& c = GetParam();
  TempDir dir;
  for (const auto& [rel, content] : c.files) {
    // A name ending in a slash makes a folder instead of a file, which lets a case place a folder
    // called dir.token among the credentials.
    if (base::HasSuffix(rel, "/")) {
      dir.mkdir(rel);
    } else {
      dir.write(rel, content);
    }
  }
  EnvGuard t("QUILLORBIT_TOKEN", c.envToken);
  // Kept in a named string, so that the pointer given to the guard stays valid for the rest of the
  // test.
  const std::string envFile = c.envFile ? expand(c.envFile, dir.root()) : "";
  EnvGuard f("QUILLORBIT_TOKEN_FILE", c.envFile ? envFile.c_str() : nullptr);
  EnvGuard a("QUILLORBIT_AGENT", c.envAgent);
  auto got = ResolveToken(expand(c.option, dir.root()), dir.root(), base::DefaultEnv());
  // Error cases end here; reading the token of a failed result below would not be valid.
  if (!c.wantError.empty()) {
    ASSERT_FALSE(got) << got->Source;
    EXPECT_NE(got.error().message().find(expand(c.wantError, dir.root())), std::string::npos)
        << got.error().message();
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Token, c.wantToken);
  EXPECT_EQ(got->Source, expand(c.wantSource, dir.root()));
}

INSTANTIATE_TEST_SUITE_P(
    Precedence, CredentialTest,
    ::testing::Values(
        CredCase{"EnvTokenWinsAndNoFileIsRead",
                 " tok ",
                 "@missing",
                 nullptr,
                 "@missing",
                 {},
                 "tok",
                 "env:QUILLORBIT_TOKEN",
                 ""},
        CredCase{"BlankEnvTokenIsIgnored",
                 "   ",
                 nullptr,
                 nullptr,
                 "@a.token",
                 {{"a.token", "secret-a\n"}},
                 "secret-a",
                 "--token-file:@a.token",
                 ""},
        CredCase{"OptionBeatsEnvFile",
                 nullptr,
                 "@b.token",
                 nullptr,
                 "@a.token",
                 {{"a.token", "A"}, {"b.token", "B"}},
                 "A",
                 "--token-file:@a.token",
                 ""},
        CredCase{"EnvFileBeatsAgent",
                 nullptr,
                 "@b.token",
                 "agt_1",
                 "",
                 {{"b.token", "B"}, {"agents/agt_1.token", "X"}},
                 "B",
                 "env:QUILLORBIT_TOKEN_FILE:@b.token",
                 ""},
        CredCase{"AgentIdNamesItsFile",
                 nullptr,
                 nullptr,
                 " agt_1 ",
                 "",
                 {{"agents/agt_1.token", " X \n"}, {"agents/agt_2.token", "Y"}},
                 "X",
                 "env:QUILLORBIT_AGENT:@agents/agt_1.token",
                 ""},
        CredCase{"SoleTokenFile",
                 nullptr,
                 nullptr,
                 nullptr,
                 "",
                 {{"agents/agt_9.token", "only"},
                  {"agents/notes.txt", "x"},
                  {"agents/UPPER.TOKEN", "no"},
                  {"agents/dir.token/", ""}},
                 "only",
                 "sole-token:@agents/agt_9.token",
                 ""},
        CredCase{"FileNamedJustDotToken",
                 nullptr,
                 nullptr,
                 nullptr,
                 "",
                 {{"agents/.token", "dot"}},
                 "dot",
                 "sole-token:@agents/.token",
                 ""},
        CredCase{"SeveralFilesAreNamedInOrder",
                 nullptr,
                 nullptr,
                 nullptr,
                 "",
                 {{"agents/agt_b.token", "b"}, {"agents/agt_a.token", "a"}},
                 "",
                 "",
                 "@agents 下有 2 份凭据（agt_a.token, agt_b.token），无法判断该用哪一份；请用 "
                 "--token-file 或 QUILLORBIT_TOKEN_FILE 指定（QUILLORBIT_AGENT=<agent_id>）"},
        CredCase{
            "NoTokenFiles",
            nullptr,
            nullptr,
            nullptr,
            "",
            {{"agents/readme", ""}},
            "",
            "",
            "@agents 下没有 *.token：请先在 quillorbit「设置 → 智能体」里添加智能体并取得凭据"},
        CredCase{"NoAgentsFolder",
                 nullptr,
                 nullptr,
                 nullptr,
                 "",
                 {},
                 "",
                 "",
                 "没有凭据：@agents 不可读（"},
        CredCase{"EmptyFile",
                 nullptr,
                 nullptr,
                 nullptr,
                 "@e.token",
                 {{"e.token", "\n"}},
                 "",
                 "",
                 "凭据文件 @e.token 是空的；请在「设置 → 智能体」里重新生成"},
        CredCase{"UnreadableFile",
                 nullptr,
                 nullptr,
                 nullptr,
                 "@none.token",
                 {},
                 "",
                 "",
                 "读不到凭据文件 @none.token："}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qo::agentmcp
