// Credentials: verification, reading and rotation.
#include <filesystem>

#include "agent/registry.h"

namespace qo::agent {
namespace {

TEST_F(Registry, VerifyTokenFindsOnlyTheExactCredential) {
  open();
  AgentProfile a = create("a"), b = create("b");
  const std::string ta = tokenIn(a), tb = tokenIn(b);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(store_->VerifyToken(ta), a.ID);
  EXPECT_EQ(store_->VerifyToken(" \r\n" + tb + "\n"), b.ID) << "surrounding blanks are trimmed";
  std::string oneOff = ta;
  oneOff.back() = oneOff.back() == '0' ? '1' : '0';
  for (const std::string& bad :
       {oneOff, ta.substr(0, 63), ta + "0", std::string(" \t"), std::string(), a.ID}) {
    EXPECT_EQ(store_->VerifyToken(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(base::Is(store_->Token("agt_ffffffff").error(), ErrAgentNotFound));
  EXPECT_TRUE(base::Is(store_->TokenFile("agt_ffffffff").error(), ErrAgentNotFound));
  EXPECT_TRUE(base::Is(store_->RotateToken("agt_ffffffff").error(), ErrAgentNotFound));
}

TEST_F(Registry, RotateRefusesTheOldCredentialAtOnce) {
  open();
  AgentProfile p = create();
  const std::string old = tokenIn(p);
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

  open();
  EXPECT_EQ(store_->VerifyToken(*fresh), p.ID) << "the file holds the new one";
}

TEST_F(Registry, CredentialsNeverAppearInErrorsOrWarnings) {
  open();
  AgentProfile p = create();
  const std::string credential = tokenIn(p);
  env_.Fail({.op = qo::testing::FsOp::kWrite, .err = ENOSPC});
  auto r = store_->RotateToken(p.ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(credential), std::string::npos);
  auto c = store_->Create("b", "mcp");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().find(credential), std::string::npos);
  env_.Clear();
  EXPECT_EQ(store_->VerifyToken(credential), p.ID) << "a failed rotation changes nothing";
}

TEST_F(Registry, StaleTemporaryFileNeverLendsItsModeOrItsLink) {
  open();
  AgentProfile p = create();
  // A leftover readable ".tmp", and a link planted under the same name.
  tmp_.write("elsewhere", "untouched");
  put(p.TokenFile + ".tmp", "old");
  ::chmod(at(p.TokenFile + ".tmp").c_str(), 0644);
  ASSERT_TRUE(store_->RotateToken(p.ID));
  EXPECT_EQ(qo::testing::modeOf(at(p.TokenFile)), 0600);
  std::filesystem::create_symlink(tmp_.path("elsewhere"), at(p.TokenFile + ".tmp"));
  ASSERT_TRUE(store_->RotateToken(p.ID));
  EXPECT_EQ(qo::testing::readAll(tmp_.path("elsewhere")), "untouched");
  EXPECT_EQ(qo::testing::modeOf(at(p.TokenFile)), 0600);
}

}  // namespace
}  // namespace qo::agent
