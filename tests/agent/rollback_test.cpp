// A change whose write fails leaves memory as it was before the call: on a
// file system that refuses the write, and on the real disk with a file where
// the data folder should be (which holds for root too).
#include <filesystem>

#include "agent/registry.h"

namespace qo::agent {
namespace {

using base::Json;
using qo::testing::FsOp;
namespace fs = std::filesystem;

// What a caller can see of the registry.
struct Seen {
  Json profiles;
  std::vector<std::string> grants;
  Json leases;
  // Holds what the credential taken at set-up resolves to, so a change that replaced or disabled
  // it shows as a difference.
  std::vector<std::optional<std::string>> verified;
  // The defaulted comparison takes in each field above, so a field added here is compared without
  // further code.
  bool operator==(const Seen&) const = default;
};

struct Change {
  const char* name;
  std::function<base::Result<void>(Store&, const AgentProfile& a, const std::string& lease)> run;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of the object's
// bytes.
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// Drops the value and keeps the error, so calls with different result types fit the one signature
// of run.
base::Result<void> done(const auto& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// The rows lean on SetUp: /d/a.md is granted and batch_1 is leased, so Revoke has a grant to take
// away, and RenewedLease claims the held batch while NewLease claims batch_2.
const Change kChanges[] = {
    {"Create", [](Store& s, auto&, auto&) { return done(s.Create("新", "file")); }},
    {"Rename", [](Store& s, auto& a, auto&) { return s.Rename(a.ID, "改"); }},
    {"Disable", [](Store& s, auto& a, auto&) { return s.SetEnabled(a.ID, false); }},
    {"Delete", [](Store& s, auto& a, auto&) { return s.Delete(a.ID); }},
    {"Grant", [](Store& s, auto& a, auto&) { return s.SetGrant("/d/new.md", a.ID, true); }},
    {"Revoke", [](Store& s, auto& a, auto&) { return s.SetGrant("/d/a.md", a.ID, false); }},
    {"Parallel", [](Store& s, auto& a, auto&) { return s.SetParallel(a.ID, true); }},
    {"Rotate", [](Store& s, auto& a, auto&) { return done(s.RotateToken(a.ID)); }},
    {"NewLease",
     [](Store& s, auto& a, auto&) { return done(s.ClaimLease("batch_2", "/d/a.md", a.ID, 60)); }},
    {"RenewedLease",
     [](Store& s, auto& a, auto&) { return done(s.ClaimLease("batch_1", "/d/a.md", a.ID, 3600)); }},
    {"TouchedLease", [](Store& s, auto& a, auto& l) { return done(s.TouchLease(l, a.ID)); }},
    {"ReleasedLease", [](Store& s, auto& a, auto& l) { return s.ReleaseLease(l, a.ID); }},
};

class FailedWrite : public Registry, public ::testing::WithParamInterface<Change> {
 protected:
  void SetUp() override {
    open();
    a_ = create("甲", "file");
    credential_ = tokenIn(a_);
    ASSERT_TRUE(store_->SetGrant("/d/a.md", a_.ID, true));
    auto l = store_->ClaimLease("batch_1", "/d/a.md", a_.ID, 600);
    ASSERT_TRUE(l);
    lease_ = l->ID;
    // Time moves between the claim and the change; within the same second, a touch wrongly kept in
    // memory could carry the same times and go unseen.
    clock_->Advance(std::chrono::seconds(5));
  }
  Seen seen() {
    Seen s;
    s.profiles = Json(store_->List());
    s.grants = store_->Grants(a_.ID);
    s.leases = Json(store_->Leases());
    s.verified = {store_->VerifyToken(credential_)};
    return s;
  }
  void expectUnchanged(const Seen& before, base::Result<void> r) {
    // A fatal failure here leaves only this helper, so the calling test still runs its clean-up.
    ASSERT_FALSE(r) << GetParam().name << " succeeded";
    EXPECT_EQ(seen(), before) << GetParam().name << ": " << r.error().message();
    // Checks against the ID itself, since two snapshots could agree while neither held a valid
    // credential.
    EXPECT_EQ(store_->VerifyToken(credential_), a_.ID);
  }
  AgentProfile a_;
  std::string credential_;
  std::string lease_;
};

TEST_P(FailedWrite, OnARefusingFileSystem) {
  const Seen before = seen();
  // Every rename of a state or credential file fails, as on a read-only volume.
  env_.Fail({.op = FsOp::kRename, .err = EROFS, .pathHas = ".tmp"});
  expectUnchanged(before, GetParam().run(*store_, a_, lease_));
  env_.Clear();
  EXPECT_EQ(tokenIn(a_), credential_) << "the credential file holds the old credential";
}

TEST_P(FailedWrite, WithAFileWhereTheDataFolderShouldBe) {
  const Seen before = seen();
  // The whole folder moves aside, so its contents outlive the failing call and can be put back
  // afterwards.
  fs::rename(root(), tmp_.path("moved"));
  tmp_.write("data", "not a folder");
  const auto r = GetParam().run(*store_, a_, lease_);
  expectUnchanged(before, r);
  fs::remove(root());
  fs::rename(tmp_.path("moved"), root());
  // Opening again loads the state from disk, so the next check compares the files with what memory
  // showed before the change.
  open();
  EXPECT_EQ(seen(), before) << "memory agreed with the disk";
}

INSTANTIATE_TEST_SUITE_P(Changes, FailedWrite, ::testing::ValuesIn(kChanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, FailedCreateTakesItsCredentialBack) {
  open();
  // Only renames whose path holds agents.json fail, which leaves the credential file's own rename
  // free to succeed.
  env_.Fail({.op = FsOp::kRename, .err = EIO, .pathHas = "agents.json"});
  auto p = store_->Create("a", "file");
  ASSERT_FALSE(p);
  env_.Clear();
  EXPECT_TRUE(store_->List().empty());
  std::vector<std::string> tokens;
  for (const auto& e : fs::directory_iterator(at("agents"))) {
    if (e.path().extension() == ".token") tokens.push_back(e.path());
  }
  // The streamed part is evaluated only on failure, so front() is not reached on an empty list.
  EXPECT_TRUE(tokens.empty()) << tokens.front();
  EXPECT_EQ(qo::testing::namesIn(at("agents")).size(), 1u) << "the channel folders stay";
}

}  // namespace
}  // namespace qo::agent
