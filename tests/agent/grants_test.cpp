// Grants: default deny, and paths that compare exactly in their cleaned form.
#include "agent/registry.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::agent {
namespace {

// One spelling of a path and whether it must match the single grant on "/d/docs/a.md".
struct Spelling {
  const char* name;
  std::string path;
  bool granted;
};

// Registry is already a test fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would add a second ::testing::Test base.
class GrantSpellings : public Registry, public ::testing::WithParamInterface<Spelling> {};

TEST_P(GrantSpellings, AreCleanedAndComparedExactly) {
  open();
  AgentProfile p = create();
  ASSERT_TRUE(store_->SetGrant("/d/docs/a.md", p.ID, true));
  EXPECT_EQ(store_->Granted(GetParam().path, p.ID), GetParam().granted) << GetParam().path;
  // Only matching spellings have to clean to the granted path. The others are judged by Granted
  // alone.
  if (GetParam().granted) {
    EXPECT_EQ(GrantPath(GetParam().path), "/d/docs/a.md");
  }
}

// Cleaning works on the text: "/d/other/../docs/a.md" loses "other/.." and becomes "/d/docs/a.md",
// though no such folder exists. Case is kept, so "A.md" is another file. The names become part of
// the test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Paths, GrantSpellings,
                         ::testing::Values(Spelling{"Exact", "/d/docs/a.md", true},
                                           Spelling{"Blanks", "  /d/docs/a.md\n", true},
                                           Spelling{"DotElement", "/d/./docs/a.md", true},
                                           Spelling{"DoubledSlash", "/d//docs/a.md", true},
                                           Spelling{"DotDot", "/d/other/../docs/a.md", true},
                                           Spelling{"TrailingSlash", "/d/docs/a.md/", true},
                                           Spelling{"OtherCase", "/d/docs/A.md", false},
                                           Spelling{"OtherCaseFolder", "/D/docs/a.md", false},
                                           Spelling{"FolderIsNotTheFile", "/d/docs", false},
                                           Spelling{"FileInFolder", "/d/docs/a.md/b.md", false},
                                           Spelling{"Relative", "d/docs/a.md", false},
                                           Spelling{"Blank", "  ", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The grant's trailing slash is cleaned away, so "/d/docs" matches. Whole paths are compared, not
// prefixes, so nothing below the folder is granted.
TEST_F(Registry, FolderGrantIsNotAFileGrant) {
  open();
  AgentProfile p = create();
  ASSERT_TRUE(store_->SetGrant("/d/docs/", p.ID, true));
  EXPECT_TRUE(store_->Granted("/d/docs", p.ID));
  EXPECT_FALSE(store_->Granted("/d/docs/a.md", p.ID));
}

TEST_F(Registry, GrantsAreKeptPerAgentAndRevokedBySpelling) {
  open();
  AgentProfile a = create("a"), b = create("b");
  EXPECT_FALSE(store_->Granted("/d/a.md", a.ID)) << "default deny";
  ASSERT_TRUE(store_->SetGrant("/d/./a.md", a.ID, true));
  ASSERT_TRUE(store_->SetGrant("/d//a.md", a.ID, true));
  ASSERT_TRUE(store_->SetGrant("/d/b.md", a.ID, true));
  ASSERT_TRUE(store_->SetGrant("/d/A.md", a.ID, true));
  // Four grants leave three entries: the first two both clean to "/d/a.md". The list follows the
  // order of granting and is not sorted.
  EXPECT_EQ(store_->Grants(a.ID), (std::vector<std::string>{"/d/a.md", "/d/b.md", "/d/A.md"}))
      << "granted twice is kept once, in the cleaned form";
  EXPECT_TRUE(store_->Grants(b.ID).empty());
  EXPECT_FALSE(store_->Granted("/d/a.md", b.ID));
  // Blanks around the agent ID are ignored too, as they are around the path.
  EXPECT_TRUE(store_->Granted("/d/a.md", " " + a.ID + " "));

  // Revoking cleans the path as well, so the trailing slash still finds the entry granted as
  // "/d/./a.md".
  ASSERT_TRUE(store_->SetGrant("/d/a.md/", a.ID, false));
  EXPECT_EQ(store_->Grants(a.ID), (std::vector<std::string>{"/d/b.md", "/d/A.md"}));
  EXPECT_TRUE(store_->SetGrant("/never/granted.md", a.ID, false)) << "revoking nothing succeeds";

  const base::Json grants = readJSON("agents.json")["grants"];
  // Two entries remain on disk, so a revoked grant is removed and not stored with "allow": false.
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0], base::Json::parse(R"({"doc_id": "/d/b.md", "agent_id": ")" + a.ID +
                                         R"(", "allow": true})"));

  EXPECT_TRUE(base::Is(ErrorOf(store_->SetGrant("  ", a.ID, true)), ErrAgentInvalid));
  EXPECT_TRUE(
      base::Is(ErrorOf(store_->SetGrant("/d/a.md", "agt_ffffffff", true)), ErrAgentNotFound));
}

// A saved entry with "allow": false grants nothing and is left out of Grants. An entry written by
// hand in an uncleaned form still matches the cleaned path.
TEST_F(Registry, LoadedGrantsCountOnlyWhenAllowed) {
  put("agents.json", R"({"agents": [{"id": "agt_00000001", "name": "a", "kind": "mcp"}],
    "grants": [{"doc_id": "/d/./x.md", "agent_id": "agt_00000001", "allow": true},
               {"doc_id": "/d/y.md", "agent_id": "agt_00000001", "allow": false}]})");
  open();
  EXPECT_TRUE(store_->Granted("/d/x.md", "agt_00000001"));
  EXPECT_FALSE(store_->Granted("/d/y.md", "agt_00000001"));
  // Grants returns the loaded spelling as it stands. Loading does not rewrite it, so comparisons
  // must clean both sides.
  EXPECT_EQ(store_->Grants("agt_00000001"), std::vector<std::string>{"/d/./x.md"});
}

}  // namespace
}  // namespace qo::agent
