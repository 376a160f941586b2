// Opening the registry: damaged and unreadable files, credential files that
// are missing, shared or outside the data folder, and the kept warnings.
#include <fmt/format.h>

#include <filesystem>

#include "agent/registry.h"
#include "testing/log_capture.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::agent {
namespace {

using base::Json;
using qo::testing::FsOp;
namespace fs = std::filesystem;

// The suffix is the test clock's start as year, month, day, hour, minute and second: 2023-11-14
// 22:13:20.
constexpr const char* kAside = "agents.json.bad-20231114221320";

class DamagedFile : public Registry, public ::testing::WithParamInterface<const char*> {};

// Damage is reported through err, but the store is still usable, starting with no agents.
TEST_P(DamagedFile, IsMovedAsideAndTheRegistryStartsEmpty) {
  put("agents.json", GetParam());
  // A valid lease file keeps lease warnings out, so the message compared below comes from
  // agents.json alone.
  put("leases.json", R"({"leases": []})");
  auto o = open();
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->message().starts_with("agents.json 解析失败: ")) << o.err->message();
  EXPECT_EQ(store_->Warn()->message(), o.err->message());
  EXPECT_TRUE(store_->List().empty());
  EXPECT_FALSE(fs::exists(at("agents.json")));
  EXPECT_EQ(qo::testing::readAll(at(kAside)), GetParam()) << "kept as it was";

  // A later change writes a fresh file; the damaged one stays aside.
  create();
  EXPECT_EQ(readJSON("agents.json")["agents"].size(), 1u);
  EXPECT_EQ(qo::testing::readAll(at(kAside)), GetParam());
}

// Broken syntax, a list at the top level, a number where the list belongs, a field of the wrong
// type, and an empty file. The last one counts as damaged too, not as a registry that has yet to
// be written.
INSTANTIATE_TEST_SUITE_P(Contents, DamagedFile,
                         ::testing::Values("{ not json", "[]", R"({"agents": 5})",
                                           R"({"agents": [{"enabled": "yes"}]})", ""));

TEST_F(Registry, UnreadableFileIsMovedAsideToo) {
  fs::create_directories(at("agents.json"));  // unreadable as a file, also for root
  auto o = open();
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->message().starts_with("agents.json 读取失败: ")) << o.err->message();
  EXPECT_TRUE(fs::is_directory(at(kAside)));
  create();
  EXPECT_EQ(readJSON("agents.json")["agents"].size(), 1u);
}

TEST_F(Registry, FileThatCannotBeMovedAsideIsNeverOverwritten) {
  put("agents.json", "{ damaged");
  // The move aside uses a rename that refuses to replace its target; failing it leaves the damaged
  // file under its own name.
  env_.Fail({.op = FsOp::kRenameNoReplace, .err = EACCES, .pathHas = "agents.json"});
  auto o = open();
  ASSERT_TRUE(o.err);
  EXPECT_NE(o.err->message().find("agents.json 未能移开"), std::string::npos) << o.err->message();
  // The file system works again from here on, so the refusal below comes from what the store
  // remembers of its opening and not from the injected error.
  env_.Clear();
  auto p = store_->Create("a", "mcp");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("agents.json 未能移开"), std::string::npos);
  EXPECT_EQ(qo::testing::readAll(at("agents.json")), "{ damaged");
  EXPECT_FALSE(fs::exists(at("agents"))) << "no credential was minted";
}

TEST_F(Registry, CredentialFilesOutsideTheDataFolderAreNeverTouched) {
  // The content has the form of a real credential, so if the store did read this file, VerifyToken
  // below would accept it.
  tmp_.write("outside.token", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n");
  // The first path climbs out directly, the second is absolute, the third climbs out after
  // entering agents, and the fourth names a folder above the root. Only agents/ok.token lies
  // inside.
  put("agents.json", R"({"agents": [
      {"id": "agt_00000001", "name": "a", "kind": "mcp", "enabled": true, "token_file": "../outside.token"},
      {"id": "agt_00000002", "name": "b", "kind": "mcp", "enabled": true, "token_file": "/etc/passwd"},
      {"id": "agt_00000003", "name": "c", "kind": "mcp", "enabled": true, "token_file": "agents/../../outside.token"},
      {"id": "agt_00000004", "name": "d", "kind": "mcp", "enabled": true, "token_file": ".."},
      {"id": "agt_00000005", "name": "e", "kind": "mcp", "enabled": true, "token_file": "agents/ok.token"}
    ]})");
  auto o = open();
  // Such paths raise no warning at opening; they show up only when the credential is asked for or
  // rotated.
  EXPECT_EQ(o.err, std::nullopt);
  for (const char* id : {"agt_00000001", "agt_00000002", "agt_00000003", "agt_00000004"}) {
    auto t = store_->Token(id);
    ASSERT_FALSE(t) << id;
    EXPECT_EQ(t.error().message(), "智能体凭据不可用");
    EXPECT_TRUE(base::Is(ErrorOf(store_->TokenFile(id)), ErrAgentToken));
    EXPECT_TRUE(base::Is(ErrorOf(store_->RotateToken(id)), ErrAgentToken));
  }
  EXPECT_EQ(store_->VerifyToken("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            std::nullopt);
  // No ok.token was put there, so opening must have created it for the fifth profile. One bad
  // entry does not hold up the others.
  auto ok = store_->Token("agt_00000005");
  ASSERT_TRUE(ok);
  EXPECT_EQ(store_->VerifyToken(*ok), "agt_00000005");

  // The store's own files were read through the seam, so the calls below
  // are the store's and not an empty record.
  ASSERT_GT(env_.Count(FsOp::kOpen, "agents.json"), 0u);
  ASSERT_GT(env_.Count(FsOp::kOpen, "agents/ok.token"), 0u);
  for (const auto& call : env_.Calls()) {
    EXPECT_TRUE(call.path.starts_with(root())) << OpName(call.op) << " " << call.path;
  }
  // 64 digits and the newline.
  EXPECT_EQ(qo::testing::readAll(tmp_.path("outside.token")).size(), 65u) << "left as it was";
}

TEST_F(Registry, SharedCredentialFileBelongsToTheFirstProfile) {
  // Once x/.. is resolved the second path is agents/shared.token as well, so ownership must be
  // decided on the resolved path. The warning still quotes the path as it was written.
  put("agents.json", R"({"agents": [
      {"id": "agt_00000001", "name": "a", "kind": "mcp", "enabled": true, "token_file": "agents/shared.token"},
      {"id": "agt_00000002", "name": "b", "kind": "mcp", "enabled": true, "token_file": "agents/x/../shared.token"}
    ]})");
  auto o = open();
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(),
            "智能体 agt_00000002 的凭据文件 agents/x/../shared.token 已归 agt_00000001 所有，"
            "未给它发放凭据");
  auto first = store_->Token("agt_00000001");
  ASSERT_TRUE(first);
  EXPECT_EQ(store_->VerifyToken(*first), "agt_00000001");
  EXPECT_TRUE(base::Is(ErrorOf(store_->Token("agt_00000002")), ErrAgentToken));
  // Rotating would write over the credential of agt_00000001, so it is refused for the profile
  // that does not own the file.
  EXPECT_TRUE(base::Is(ErrorOf(store_->RotateToken("agt_00000002")), ErrAgentToken));
  // Deleting a profile must not remove a credential file that belongs to another one.
  ASSERT_TRUE(store_->Delete("agt_00000002"));
  EXPECT_EQ(store_->Token("agt_00000001"), *first);
  EXPECT_TRUE(fs::exists(at("agents/shared.token"))) << "the owner's file stays";
}

TEST_F(Registry, MissingCredentialFilesGetNewCredentialsAndSaySo) {
  open();
  AgentProfile gone = create("a");
  AgentProfile blank = create("b");
  // Read before the file is removed, as the old value is needed to show that it stops working.
  const std::string oldGone = tokenIn(gone);
  fs::remove(at(gone.TokenFile));
  put(blank.TokenFile, " \n\t");
  // Capturing starts before the second open(), because that is where the new credential is written
  // and logged.
  qo::testing::LogCapture log;
  open();
  const std::string newGone = tokenIn(gone);
  EXPECT_EQ(newGone.size(), 64u);
  EXPECT_NE(newGone, oldGone);
  EXPECT_EQ(store_->VerifyToken(oldGone), std::nullopt);
  EXPECT_EQ(store_->VerifyToken(newGone), gone.ID);
  EXPECT_EQ(log.Count(fmt::format("智能体 {} 的凭据文件 {} 不存在，已写入新凭据", gone.ID,
                                  at(gone.TokenFile))),
            1u);
  // The log may name the agent and the file but must not contain the credential itself.
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(newGone), std::string::npos);
  // A file that is there but blank is damaged, not missing: it stays as it is.
  EXPECT_EQ(qo::testing::readAll(at(blank.TokenFile)), " \n\t");
  EXPECT_TRUE(base::Is(ErrorOf(store_->Token(blank.ID)), ErrAgentToken));
}

TEST_F(Registry, CredentialsSurviveARestart) {
  open();
  AgentProfile p = create();
  const std::string credential = tokenIn(p);
  // Reopening with the file in place must neither replace the credential nor forget whose it is.
  open();
  EXPECT_EQ(store_->VerifyToken(credential), p.ID);
  EXPECT_EQ(tokenIn(p), credential);
}

TEST_F(Registry, LeaseFileWarningsJoinTheOthers) {
  // Two profiles on one file cause a warning about the agents, and the broken lease file below
  // causes a second. Both end up in one message, agents first, joined by a full-width semicolon.
  put("agents.json", R"({"agents": [
      {"id": "agt_00000001", "name": "a", "kind": "mcp", "token_file": "agents/s.token"},
      {"id": "agt_00000002", "name": "b", "kind": "mcp", "token_file": "agents/s.token"}
    ]})");
  put("leases.json", "{ nope");
  auto o = open();
  ASSERT_TRUE(o.err);
  const std::string& w = o.err->message();
  EXPECT_TRUE(w.starts_with("智能体 agt_00000002 的凭据文件")) << w;
  EXPECT_NE(w.find("；leases.json 解析失败: "), std::string::npos) << w;
  EXPECT_EQ(qo::testing::readAll(at("leases.json.bad-20231114221320")), "{ nope");

  // Without agents.json there is no agent warning left to join, and the lease warning then carries
  // a prefix of its own.
  fs::remove(at("agents.json"));
  // Valid JSON of the wrong shape is a parse failure too.
  put("leases.json", "[1]");
  o = open();
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->message().starts_with("智能体租约初始化失败: leases.json 解析失败: "))
      << o.err->message();
}

TEST_F(Registry, BlankRootRefusesEveryChange) {
  // New is called directly, without open(), so that the fixture's own file calls cannot appear in
  // env_. A root of nothing but spaces counts as empty.
  Opened o = New("  ", env_, Options{.clock = clock_.get()});
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(), "应用数据目录为空");
  // A store comes back along with the error, so callers can go on using it: it lists nothing and
  // refuses to create.
  ASSERT_TRUE(o.store);
  EXPECT_FALSE(o.store->Create("a", "mcp"));
  EXPECT_TRUE(o.store->List().empty());
  EXPECT_TRUE(env_.Calls().empty()) << "nothing is read or written";
}

}  // namespace
}  // namespace qo::agent
