// Credentials: verification, reading and rotation.
#include <fmt/format.h>

#include <filesystem>

#include "agent/registry.h"
#include "base/text.h"
#include "testing/log_capture.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::agent {
namespace {

// Two agents exist so that a lookup must pick the right owner and not merely accept a known
// credential. A match needs the full text once surrounding blanks are stripped. What fails yields
// an empty optional and no error, while the calls that name an agent by an unknown ID fail with
// ErrAgentNotFound.
TEST_F(Registry, VerifyTokenFindsOnlyTheExactCredential) {
  open();
  AgentProfile a = create("a"), b = create("b");
  const std::string ta = tokenIn(a), tb = tokenIn(b);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(store_->VerifyToken(ta), a.ID);
  EXPECT_EQ(store_->VerifyToken(" \r\n" + tb + "\n"), b.ID) << "surrounding blanks are trimmed";
  std::string oneOff = ta;
  // A final '0' becomes '1' and any other character becomes '0', so the text is sure to differ
  // from the real credential in its last position only, with the length unchanged.
  oneOff.back() = oneOff.back() == '0' ? '1' : '0';
  // The near misses are one changed character, a 63-character prefix, a 65-character extension,
  // blanks that trim to nothing, the empty text, and the agent's ID, which must not pass for its
  // credential.
  for (const std::string& bad :
       {oneOff, ta.substr(0, 63), ta + "0", std::string(" \t"), std::string(), a.ID}) {
    EXPECT_EQ(store_->VerifyToken(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(base::Is(ErrorOf(store_->Token("agt_ffffffff")), ErrAgentNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(store_->TokenFile("agt_ffffffff")), ErrAgentNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(store_->RotateToken("agt_ffffffff")), ErrAgentNotFound));
}

TEST_F(Registry, RotateRefusesTheOldCredentialAtOnce) {
  open();
  AgentProfile p = create();
  const std::string old = tokenIn(p);
  // Rotation has to take effect in the open store as well as on disk: the old value stops
  // verifying, and VerifyToken, Token and tokenIn must then agree on the new one.
  auto fresh = store_->RotateToken(p.ID);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(store_->VerifyToken(old), std::nullopt);
  EXPECT_EQ(store_->VerifyToken(*fresh), p.ID);
  EXPECT_EQ(tokenIn(p), *fresh);
  EXPECT_EQ(store_->Token(p.ID), *fresh);
  EXPECT_EQ(qo::testing::modeOf(at(p.TokenFile)), 0600);
  EXPECT_FALSE(std::filesystem::exists(at(p.TokenFile + ".tmp")));

  // Opening again drops what the first store held in memory, so this match can come only from what
  // the rotation saved.
  open();
  EXPECT_EQ(store_->VerifyToken(*fresh), p.ID) << "the file holds the new one";
}

TEST_F(Registry, CredentialsNeverAppearInErrorsOrWarnings) {
  open();
  AgentProfile p = create();
  const std::string credential = tokenIn(p);
  // With no path given, the fault is not tied to one file: both the rotation and the creation
  // below run into ENOSPC, until Clear.
  env_.Fail({.op = qo::testing::FsOp::kWrite, .err = ENOSPC});
  auto r = store_->RotateToken(p.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(credential), std::string::npos);
  auto c = store_->Create("b", "mcp");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().find(credential), std::string::npos);
  env_.Clear();
  // The old credential must still verify, so a rotation may replace the value in memory only after
  // the new file has been written.
  EXPECT_EQ(store_->VerifyToken(credential), p.ID) << "a failed rotation changes nothing";
}

TEST_F(Registry, StaleTemporaryFileNeverLendsItsModeOrItsLink) {
  open();
  AgentProfile p = create();
  // A leftover readable ".tmp", and a link planted under the same name.
  tmp_.write("elsewhere", "untouched");
  // If rotation reused this file by truncating it, its 0644 mode would travel with the rename to
  // the credential file. The 0600 check below catches that.
  put(p.TokenFile + ".tmp", "old");
  ::chmod(at(p.TokenFile + ".tmp").c_str(), 0644);
  ASSERT_TRUE(store_->RotateToken(p.ID));
  EXPECT_EQ(qo::testing::modeOf(at(p.TokenFile)), 0600);
  // create_symlink throws if the name is taken, so this line also relies on the first rotation
  // having left no ".tmp". Writing through the link would change "elsewhere", whose text is
  // checked afterwards.
  std::filesystem::create_symlink(tmp_.path("elsewhere"), at(p.TokenFile + ".tmp"));
  ASSERT_TRUE(store_->RotateToken(p.ID));
  EXPECT_EQ(qo::testing::readAll(tmp_.path("elsewhere")), "untouched");
  EXPECT_EQ(qo::testing::modeOf(at(p.TokenFile)), 0600);
}

// A credential file that holds no well-formed credential disables that
// agent's credential alone, with a warning naming the file, until it is
// rotated; the file is not replaced behind the user's back.
TEST_F(Registry, DamagedCredentialFilesDisableOnlyTheirOwnAgent) {
  open();
  // The healthy agents are created before and after the damaged ones. A load that stopped at the
  // first bad file would lose "last" but not "first".
  const AgentProfile first = create("first");
  struct Case {
    const char* name;
    std::string content;  // what the damaged file holds; none for a folder
    bool folder = false;
    bool unreadable = false;
  };
  // The folder case must stay first, because later checks use damaged[0] for it. The unreadable
  // case holds 64 plausible characters, so only the injected open error disables it.
  const std::vector<Case> cases = {
      {.name = "folder", .folder = true},
      {.name = "short", .content = "7"},
      {.name = "garbage", .content = std::string(64, 'z') + "\n"},
      {.name = "too long", .content = std::string(65, 'a') + "\n"},
      {.name = "empty", .content = ""},
      {.name = "unreadable", .content = std::string(64, 'b') + "\n", .unreadable = true},
  };
  std::vector<AgentProfile> damaged;
  // The original credentials are kept to show later that they no longer verify and appear in no
  // log line or warning.
  std::vector<std::string> before;
  for (const Case& k : cases) {
    damaged.push_back(create(k.name));
    before.push_back(tokenIn(damaged.back()));
  }
  const AgentProfile last = create("last");
  const std::string firstToken = tokenIn(first), lastToken = tokenIn(last);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string file = at(damaged[i].TokenFile);
    if (cases[i].folder) {
      std::filesystem::remove(file);
      std::filesystem::create_directory(file);
    } else {
      put(damaged[i].TokenFile, cases[i].content);
    }
    if (cases[i].unreadable) {
      // The fault is limited to paths holding this agent's ID, so the other agents' files still
      // open normally.
      env_.Fail({.op = qo::testing::FsOp::kOpen, .err = EACCES, .pathHas = damaged[i].ID});
    }
  }

  // The lambda limits the log capture to this one opening, so a count of exactly 1 means one
  // warning per damaged file, with no repeats from other steps.
  auto o = [&] {
    qo::testing::LogCapture log;
    auto opened = open();
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string named =
          fmt::format("智能体 {} 的凭据文件 {} 已损坏", damaged[i].ID, at(damaged[i].TokenFile));
      EXPECT_EQ(log.Count(named), 1u) << cases[i].name;
      for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find(before[i]), std::string::npos) << "a credential was logged";
      }
    }
    return opened;
  }();
  // The unreadable file can be read again from here on, yet its agent must stay disabled below:
  // the store goes by what it found when it opened, until the credential is rotated.
  env_.Clear();
  EXPECT_EQ(store_->VerifyToken(firstToken), first.ID);
  EXPECT_EQ(store_->VerifyToken(lastToken), last.ID) << "a damaged file spoilt a later agent";
  ASSERT_TRUE(o.err);
  const std::string warn = store_->Warn()->message();
  EXPECT_EQ(o.err->message(), warn);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const AgentProfile& p = damaged[i];
    EXPECT_NE(warn.find(fmt::format("智能体 {} 的凭据文件 {} 已损坏", p.ID, at(p.TokenFile))),
              std::string::npos)
        << warn;
    EXPECT_EQ(warn.find(before[i]), std::string::npos) << "a credential is shown";
    EXPECT_EQ(store_->VerifyToken(before[i]), std::nullopt);
    // VerifyToken trims its input, so the damaged content is trimmed the same way before it is
    // tried. The folder and empty cases leave nothing to try.
    const std::string held(base::TrimSpace(cases[i].content));
    if (!held.empty()) {
      EXPECT_EQ(store_->VerifyToken(held), std::nullopt);
    }
    EXPECT_TRUE(base::Is(ErrorOf(store_->Token(p.ID)), ErrAgentToken));
    if (!cases[i].folder) {
      EXPECT_EQ(qo::testing::readAll(at(p.TokenFile)), cases[i].content) << "replaced silently";
    }
  }

  // The path is passed twice because the message names the file once itself and once more inside
  // the reason for the failed read.
  EXPECT_NE(
      warn.find(fmt::format("智能体 {} 的凭据文件 {} 已损坏（无法读取: {}: not a regular "
                            "file），凭据已停用，轮换凭据后恢复",
                            damaged[0].ID, at(damaged[0].TokenFile), at(damaged[0].TokenFile))),
      std::string::npos)
      << warn;

  // Rotating mends the file, as the warning says, and the warning goes with
  // it; a folder in the file's place is moved aside with what it holds.
  qo::testing::writeRaw(at(damaged[0].TokenFile) + "/kept", "kept");
  qo::testing::LogCapture log;
  std::vector<std::string> rotated;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const AgentProfile& p = damaged[i];
    auto fresh = store_->RotateToken(p.ID);
    ASSERT_TRUE(fresh) << fresh.error().message();
    rotated.push_back(*fresh);
    EXPECT_EQ(store_->VerifyToken(*fresh), p.ID);
    EXPECT_EQ(tokenIn(p), *fresh);
    // Other agents may still be listed, so only this agent's ID must be gone. After the first of
    // the six rotations, five damaged files remain in the warning.
    auto left = store_->Warn();
    if (left) {
      EXPECT_EQ(left->message().find(p.ID), std::string::npos);
    }
    EXPECT_TRUE(
        log.Contains(fmt::format("智能体 {} 的凭据文件 {} 已换成新凭据", p.ID, at(p.TokenFile))));
  }
  // The streamed part is evaluated only when the expectation fails, so the empty result is not
  // dereferenced on success.
  EXPECT_FALSE(store_->Warn()) << store_->Warn()->message();
  EXPECT_EQ(qo::testing::readAll(at(damaged[0].TokenFile) + ".bad-20231114221320/kept"), "kept");
  for (const std::string& line : log.Lines()) {
    for (const std::string& t : before) EXPECT_EQ(line.find(t), std::string::npos);
  }
  // The next start finds every credential as rotated, and nothing damaged.
  auto again = open();
  EXPECT_FALSE(again.err) << again.err->message();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(store_->VerifyToken(rotated[i]), damaged[i].ID) << cases[i].name;
  }
}

}  // namespace
}  // namespace qo::agent
