// Profiles: creating, changing, deleting and listing agents, and the
// defaults a loaded profile gets.
#include <fmt/format.h>
#include <sys/stat.h>

#include <regex>

#include "agent/registry.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::agent {
namespace {

using base::Json;
using qo::testing::FsOp;
using qo::testing::modeOf;

// Checks a new agent on disk down to the last field: id, credential file, folders, modes and
// agents.json.
TEST_F(Registry, CreateKeepsTheProfileAndItsCredentialPrivate) {
  const mode_t oldMask = ::umask(0);  // nothing may come out wider than asked for
  open();
  // The spaces around the name are trimmed, and an empty kind becomes "file".
  AgentProfile p = create("  审阅助手 ", "");
  ::umask(oldMask);

  EXPECT_TRUE(std::regex_match(p.ID, std::regex("agt_[0-9a-f]{8}"))) << p.ID;
  EXPECT_EQ(p.Name, "审阅助手");
  EXPECT_EQ(p.Kind, "file");
  EXPECT_EQ(p.TokenFile, "agents/" + p.ID + ".token");
  const std::string token = qo::testing::readAll(at(p.TokenFile));
  // 64 hexadecimal digits and a line end. The line end belongs to the file and not to the
  // credential, so it is cut off before the checks below.
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}\n"))) << token;
  EXPECT_EQ(modeOf(at(p.TokenFile)), 0600);
  EXPECT_EQ(modeOf(at("agents.json")), 0600);
  for (const std::string& dir :
       {root(), at("agents"), at("agents/" + p.ID + "/inbox"), at("agents/" + p.ID + "/outbox")}) {
    EXPECT_EQ(modeOf(dir), 0700) << dir;
  }
  // A file made wide and narrowed later could be opened by others in between, so no chmod may
  // appear at all.
  EXPECT_EQ(env_.Count(FsOp::kChmod), 0u) << "modes are given at creation, never afterwards";

  // Doubled braces are literal ones for fmt; {0} is the agent's id and {1} the creation time. The
  // comparison is exact, so a field written without need, such as an empty model, would fail it.
  const Json want = Json::parse(fmt::format(R"({{
    "agents": [{{
      "id": "{0}", "name": "审阅助手", "kind": "file", "enabled": true,
      "token_file": "agents/{0}.token",
      "channel": {{"inbox": "agents/{0}/inbox", "outbox": "agents/{0}/outbox"}},
      "capability": {{"max_blocks": 20, "multi_round": true, "read_scope": "doc",
                      "max_doc_bytes": 2097152}},
      "lease": {{}}, "created_at": {1}, "stats": {{}}
    }}]
  }})",
                                            p.ID, kNow));
  EXPECT_EQ(readJSON("agents.json"), want);
  EXPECT_TRUE(qo::testing::readAll(at("agents.json")).ends_with("}\n"));

  const std::string credential = token.substr(0, 64);
  EXPECT_EQ(store_->VerifyToken(credential), p.ID);
  EXPECT_EQ(store_->Token(p.ID), credential);
  EXPECT_EQ(store_->TokenFile(p.ID), at(p.TokenFile));
}

TEST_F(Registry, NamesAndKindsOfNewAgents) {
  open();
  struct Case {
    std::string name, kind;
    bool ok;
  };
  std::string forty;
  // Each of these characters takes three bytes in UTF-8, so the name has 40 characters but 120
  // bytes. It must pass, which shows that the limit counts characters.
  for (int i = 0; i < 40; ++i) forty += "审";
  // Kinds are trimmed but compared with their case: " mcp " is taken and "MCP" is not. A name of
  // blanks counts as empty.
  const Case cases[] = {
      {forty, "mcp", true},    {forty + "审", "mcp", false}, {"", "mcp", false},
      {" \t ", "rest", false}, {"a", "manual", true},        {"a", "rest", true},
      {"a", "MCP", false},     {"a", "robot", false},        {"a", " mcp ", true},
  };
  for (const Case& c : cases) {
    auto p = store_->Create(c.name, c.kind);
    EXPECT_EQ(p.has_value(), c.ok) << c.name << " / " << c.kind;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(ErrorOf(p), ErrAgentInvalid)) << p.error().message();
    }
  }
  auto mcp = store_->Create("m", "mcp");
  ASSERT_TRUE(mcp);
  // Held here: a loop over a part of a temporary would read freed memory.
  const Json cfg = readJSON("agents.json");
  // Counts the matches, so that an agent missing from the file fails the test instead of skipping
  // the check in the loop.
  int stored = 0;
  for (const Json& a : cfg["agents"]) {
    if (a["id"] != mcp->ID) continue;
    ++stored;
    EXPECT_EQ(a["channel"], Json::object()) << "only file agents have one";
  }
  EXPECT_EQ(stored, 1) << cfg.dump();
  EXPECT_FALSE(std::filesystem::exists(at("agents/" + mcp->ID)));
}

TEST_F(Registry, RenameAndEnableChangeOneProfile) {
  open();
  AgentProfile p = create("旧名");
  // Both the id and the new name are given with spaces around them, and both must be trimmed.
  EXPECT_TRUE(store_->Rename(" " + p.ID + " ", "  新名  "));
  EXPECT_TRUE(store_->SetEnabled(p.ID, false));
  auto got = store_->Get(p.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "新名");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(readJSON("agents.json")["agents"][0]["enabled"], false);

  EXPECT_TRUE(base::Is(ErrorOf(store_->Rename("agt_00000000", "x")), ErrAgentNotFound));
  EXPECT_TRUE(base::Is(ErrorOf(store_->SetEnabled("agt_00000000", true)), ErrAgentNotFound));
  // The first six characters of a real id, which must not be taken as a short form of it.
  EXPECT_TRUE(base::Is(ErrorOf(store_->Rename(p.ID.substr(0, 6), "x")), ErrAgentNotFound))
      << "ids compare exactly";
  // One character over the limit of 40. The id is unknown too, so the error returned shows which
  // check comes first.
  std::string tooLong(41, 'x');
  EXPECT_TRUE(base::Is(ErrorOf(store_->Rename("agt_00000000", tooLong)), ErrAgentInvalid))
      << "the name is checked before the agent is looked up";
  EXPECT_TRUE(base::Is(ErrorOf(store_->Get("nobody")), ErrAgentNotFound));
}

TEST_F(Registry, DeleteTakesGrantsCredentialAndLeasesButKeepsTheChannel) {
  open();
  AgentProfile gone = create("走", "file");
  AgentProfile stays = create("留", "mcp");
  // Read before the deletion, which removes the file it is in.
  const std::string credential = tokenIn(gone);
  ASSERT_TRUE(store_->SetGrant("/d/a.md", gone.ID, true));
  ASSERT_TRUE(store_->SetGrant("/d/a.md", stays.ID, true));
  ASSERT_TRUE(store_->ClaimLease("batch_1", "/d/a.md", gone.ID, 600));
  // Work still lying in the outbox. Deleting the agent must not take it along.
  tmp_.write("data/agents/" + gone.ID + "/outbox/x_proposal.json", "{}");

  ASSERT_TRUE(store_->Delete(gone.ID));
  EXPECT_TRUE(base::Is(ErrorOf(store_->Get(gone.ID)), ErrAgentNotFound));
  EXPECT_EQ(store_->VerifyToken(credential), std::nullopt) << "refused at once";
  EXPECT_FALSE(std::filesystem::exists(at(gone.TokenFile)));
  EXPECT_TRUE(store_->Leases().empty());
  // The lease must be gone from the file too, or it would come back at the next start.
  EXPECT_EQ(readJSON("leases.json")["leases"], Json::array());
  EXPECT_FALSE(store_->Granted("/d/a.md", gone.ID));
  EXPECT_TRUE(store_->Granted("/d/a.md", stays.ID));
  EXPECT_EQ(readJSON("agents.json")["grants"].size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(at("agents/" + gone.ID + "/inbox")));
  EXPECT_TRUE(std::filesystem::exists(at("agents/" + gone.ID + "/outbox/x_proposal.json")));
  EXPECT_TRUE(base::Is(ErrorOf(store_->Delete(gone.ID)), ErrAgentNotFound));
}

// The file is written by hand with fields missing or out of range, as open() may find it. Profiles
// are completed on loading, and List() orders them by creation time.
TEST_F(Registry, LoadedProfilesGetTheirDefaults) {
  put("agents.json", R"({"agents": [
      {"id": "agt_0000000b", "name": "后", "model": "gpt-x", "created_at": 20,
       "capability": {"max_blocks": 0, "max_doc_bytes": -1}},
      {"id": "agt_0000000a", "name": "先", "kind": "mcp", "enabled": true, "created_at": 10},
      {"id": "agt_0000000c", "name": "同时", "kind": "rest", "enabled": true, "created_at": 20}
    ]})");
  auto o = open();
  EXPECT_EQ(o.err, std::nullopt);

  auto list = store_->List();
  ASSERT_EQ(list.size(), 3u);
  // The times in the file are 20, 10, 20: the second entry comes first, and the other two keep
  // their places.
  EXPECT_EQ(list[0].ID, "agt_0000000a");
  EXPECT_EQ(list[1].ID, "agt_0000000b") << "equal times keep file order";
  EXPECT_EQ(list[2].ID, "agt_0000000c");
  const AgentProfile& b = list[1];
  EXPECT_EQ(b.Kind, "file");
  EXPECT_FALSE(b.Enabled) << "absent means disabled";
  EXPECT_EQ(b.Model, "gpt-x");
  EXPECT_EQ(b.Channel.Inbox, "agents/agt_0000000b/inbox");
  EXPECT_EQ(b.Channel.Outbox, "agents/agt_0000000b/outbox");
  // Zero and negative limits count as not set: 0 becomes 20 blocks and -1 becomes 2097152 bytes,
  // which is 2 MiB.
  EXPECT_EQ(b.Capability.MaxBlocks, 20);
  EXPECT_EQ(b.Capability.MaxDocBytes, 2097152);
  EXPECT_EQ(b.Capability.ReadScope, "doc");
  // An absent flag stays false here, although a newly created agent starts with it true.
  EXPECT_FALSE(b.Capability.MultiRound);

  // Filling in the credential files writes the file back, defaults and all.
  const Json onDisk = readJSON("agents.json");
  // The file keeps its own order, so index 0 is the agent that List() puts second.
  EXPECT_EQ(onDisk["agents"][0]["token_file"], "agents/agt_0000000b.token");
  EXPECT_EQ(onDisk["agents"][0]["capability"]["max_blocks"], 20);
  for (const auto& p : list) {
    EXPECT_EQ(tokenIn(p).size(), 64u) << p.ID;
    EXPECT_EQ(store_->VerifyToken(tokenIn(p)), p.ID);
  }
}

TEST_F(Registry, TouchCountsAndStampsAndIgnoresStrangers) {
  open();
  AgentProfile p = create();
  clock_->Advance(std::chrono::seconds(7));
  store_->Touch(p.ID, 1, 2, 3);
  // Calls add up: proposals 1 + 1 = 2, accepted blocks 2 + 0 and rejected blocks 3 + 0.
  store_->Touch(p.ID, 1, 0, 0);
  auto got = store_->Get(p.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Stats.Proposals, 2);
  EXPECT_EQ(got->Stats.AcceptedBlocks, 2);
  EXPECT_EQ(got->Stats.RejectedBlocks, 3);
  EXPECT_EQ(got->Stats.LastSeenAt, kNow + 7);
  EXPECT_EQ(readJSON("agents.json")["agents"][0]["stats"]["last_seen_at"], kNow + 7);

  // Saving shows up as a created file, so an unchanged count proves that nothing was written.
  const size_t writes = env_.Count(FsOp::kCreate);
  store_->Touch("agt_ffffffff", 1, 0, 0);
  EXPECT_EQ(env_.Count(FsOp::kCreate), writes) << "an unknown id writes nothing";
}

TEST_F(Registry, RandomSourceFailuresAndTakenIds) {
  // Set before open(), so that the store opened next draws from it.
  random_ = [](size_t) -> base::Result<std::string> {
    return base::Fail(base::Error::New("random source failed"));
  };
  open();
  auto p = store_->Create("a", "mcp");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "random source failed");
  // The failure comes before anything is saved, so not even an empty file is left.
  EXPECT_FALSE(std::filesystem::exists(at("agents.json")));

  // The same bytes every time: the second agent finds its id taken 8 times.
  random_ = [](size_t n) -> base::Result<std::string> { return std::string(n, '\x01'); };
  open();
  AgentProfile first = create();
  // Four bytes of 0x01, written in hexadecimal, make the eight digits of the id.
  EXPECT_EQ(first.ID, "agt_01010101");
  // Each new try draws the same id, so the store must give up after a fixed number instead of
  // looping for ever.
  auto second = store_->Create("b", "mcp");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "生成智能体 ID 失败");
  EXPECT_EQ(store_->List().size(), 1u);
}

// The box name is compared without case, and whatever is not "outbox" gives the inbox. The path is
// taken from the profile passed in, so changing the local copy is enough.
TEST_F(Registry, ChannelPathStaysInsideTheDataFolder) {
  open();
  AgentProfile p = create("f", "file");
  EXPECT_EQ(store_->ChannelPath("OutBox", p), at("agents/" + p.ID + "/outbox"));
  EXPECT_EQ(store_->ChannelPath("whatever", p), at("agents/" + p.ID + "/inbox"));
  // Blank, absolute and climbing paths are refused, and so is ".", which would make the data
  // folder itself the inbox.
  for (const char* bad : {"", "  ", "../elsewhere", "/tmp/inbox", "agents/../../x", ".", ".."}) {
    p.Channel.Inbox = bad;
    auto dir = store_->ChannelPath("inbox", p);
    ASSERT_FALSE(dir) << bad;
    EXPECT_TRUE(base::Is(dir.error(), ErrAgentInvalid));
  }
  // A ".." that stays inside is allowed: the path is cleaned first, x and the step back cancel
  // out, and agents/y/inbox is left.
  p.Channel.Inbox = "agents/x/../y/inbox";
  EXPECT_EQ(store_->ChannelPath("inbox", p), at("agents/y/inbox"));
}

}  // namespace
}  // namespace qo::agent
