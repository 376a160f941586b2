// Applying proposals: request checks, landing accepted blocks (overlaps,
// quote search, deletions with their line break, folder members), rejections,
// repeated requests, the one released version a landing commits, rollback on
// failure, several proposals at once, and the whole road over the real
// repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "review/apply_internal.h"
#include "review/fake_repo.h"
#include "review/stopping_store.h"
#include "review/target_text.h"
#include "reviewfile/reviewfile.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using qo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sends lists of ChangeRefs to ApplyProposal and checks the result, the store's snapshot and,
// where it matters, what the repository holds. A ref without a reason accepts a pending block, one
// with a reason rejects it. Accepted blocks are found by their quote, freed of overlaps and landed
// together as one released version, and a refused or failed request must leave blocks, opinions
// and versions as they were. ApplyTest seeds the document for most tests; singleProposalID and
// dropOverlaps are also tested alone, and the last test runs over files on disk.
constexpr int64_t kT0 = 1'700'000'000;
// Each line has its own word, so a quote fits one place only. In bytes, beta is 6 to 10, gamma 11
// to 16 and delta 17 to 22, the end not included; the overlap tests depend on these positions.
constexpr const char* kText = "alpha\nbeta\ngamma\ndelta\n";

// By default the opinion is completed with "accept", so it does not stand in the way of a landing.
// Tests about open opinions pass "open" and, for one without a decision, an empty verdict.
model::Opinion opinion(std::string id, std::string status, std::string verdict = "accept") {
  return model::Opinion{.ID = std::move(id),
                        .Version = 1,
                        .Line = 1,
                        .EndLine = 1,
                        .Comment = "comment",
                        .Status = std::move(status),
                        .Verdict = std::move(verdict),
                        .AgentStatus = model::kAgentFixed};
}

// Lines count from 1 and both ends belong to the range. The quote is the text to be replaced, an
// empty replacement deletes it, and file names a member when the target is a folder.
model::ChangeBlock blk(std::string id, std::string opinionID, int64_t line, int64_t endLine,
                       std::string quote, std::string replace, std::string file = "") {
  return model::ChangeBlock{.ID = std::move(id),
                            .OpinionID = std::move(opinionID),
                            .File = std::move(file),
                            .Line = line,
                            .EndLine = endLine,
                            .Quote = std::move(quote),
                            .Replace = std::move(replace),
                            .Reason = "r",
                            .Round = 1,
                            .Status = model::kBlockPending};
}

// The checksum must be that of the text on disk for a block to land. The agent's id is built from
// its name, "model-x" giving "model-x_id", so a test can tell which proposal a version took its
// agent from.
model::Proposal prop(std::string id, std::string checksum, std::vector<model::ChangeBlock> blocks,
                     std::string agent = "model-x", int64_t baseVersion = 1) {
  return model::Proposal{.ID = std::move(id),
                         .BatchID = "batch_abc123",
                         .BaseVersion = baseVersion,
                         .BaseChecksum = std::move(checksum),
                         .Agent = agent,
                         .AgentName = "Writer",
                         .AgentID = agent + "_id",
                         .Round = 1,
                         .Changes = std::move(blocks)};
}

// The reason decides what is asked for: an empty one accepts the block, any other text rejects it.
ChangeRef ref(std::string pid, std::string cid, std::string reason = "") {
  return ChangeRef{
      .ProposalID = std::move(pid), .ChangeID = std::move(cid), .RejectReason = std::move(reason)};
}

// Puts a rejection into one string: proposal, index, change, code and field. Parts may be empty:
// "/0/chg_1:rejected_by_user/" comes from a request with one proposal, which leaves the proposal
// id out, and has no field.
std::vector<std::string> codes(const std::vector<ChangeRejection>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    out.push_back(r.ProposalID + "/" + std::to_string(r.Index) + "/" + r.ChangeID + ":" + r.Code +
                  "/" + r.Field);
  }
  return out;
}

// Builds the form that BaseChecksum uses, the prefix and then the hex digest of the whole text.
std::string sum(std::string_view text) { return "sha256:" + sha256Hex(text); }

class ApplyTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared. The store needs repo, clock and env,
  // and doc writes its file into tree, so moving one of these below its user would use it before
  // it exists.
  TempDir tree;
  std::shared_ptr<fakes::FakeRepo> repo = std::make_shared<fakes::FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  qo::testing::FaultEnv env;  // the real disk unless a test fails a call
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, env);
  std::string doc = tree.write("doc.md", kText);

  // The document with version 1 (its text kText), the given opinions
  // (op_a and op_b resolved by default) and proposals.
  void seed(std::vector<model::Proposal> props, std::vector<model::Opinion> ops = {}) {
    // An empty list means the two default opinions, so a test cannot ask for a document without
    // opinions this way.
    if (ops.empty()) ops = {opinion("op_a", "resolved"), opinion("op_b", "resolved")};
    // Version 1 is taken, so the first landing in a test gets number 2.
    model::Doc d{.DocID = doc, .NextVersion = 2};
    for (auto& op : ops) op.DocID = doc;
    d.Opinions = std::move(ops);
    // The version holds kText even in tests that put another text on disk. That does no harm, as a
    // landing compares the proposal's checksum with the file and not with this version.
    d.Versions = {model::Version{.No = 1,
                                 .ID = "ver_1",
                                 .DocID = doc,
                                 .Formal = 1,
                                 .State = model::kStateReleased,
                                 .Content = kText}};
    // The helpers cannot know the path in the temporary folder, so the document id is filled in
    // here.
    for (auto& p : props) p.DocID = doc;
    d.Proposals = std::move(props);
    repo->Put(std::move(d));
  }

  Result<ApplyResult> apply(std::vector<ChangeRef> refs, std::string note = "接受变更") {
    // The blanks around the author are deliberate: the version must show "reviewer".
    return store->ApplyProposal(doc, " reviewer ", "Reviewer", note, refs);
  }

  model::Snapshot snap() {
    auto s = store->Get(doc);
    EXPECT_TRUE(s) << s.error().message();
    // A failed read is reported above and gives an empty snapshot, so the test goes on without
    // touching a missing value.
    return s ? *s : model::Snapshot{};
  }
  model::ChangeBlock block(const std::string& pid, const std::string& cid) {
    // The loop keeps the whole temporary snapshot alive until it ends, and the block is returned
    // as a copy, so nothing refers to the snapshot afterwards.
    for (const auto& p : snap().Proposals) {
      if (p.ID != pid) continue;
      for (const auto& b : p.Changes) {
        if (b.ID == cid) return b;
      }
    }
    ADD_FAILURE() << "no block " << pid << "/" << cid;
    return {};
  }
  model::Opinion op(const std::string& id) {
    for (const auto& o : snap().Opinions) {
      if (o.ID == id) return o;
    }
    ADD_FAILURE() << "no opinion " << id;
    return {};
  }
};

// ---------------------------------------------------------------- request checks

struct CheckCase {
  const char* name;
  std::string docID;  // "" means the fixture's document
  std::string author;
  std::string note;
  std::vector<ChangeRef> refs;
  const ErrorDef* want;
};

// GoogleTest finds this function by the argument's type and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ApplyCheckTest : public ApplyTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ApplyCheckTest, RefusesAndChangesNothing) {
  // This block would land as it is, so a refusal can only come from the one field that the case
  // spoils.
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})});
  const CheckCase& c = GetParam();
  // A docID of "-" is sent as two blanks; any other value takes the fixture's document.
  auto r = store->ApplyProposal(c.docID == "-" ? "  " : doc, c.author, "", c.note, c.refs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
  EXPECT_EQ(snap().Versions.size(), 1u);
}

// Both texts are plain ASCII, so their length is the same in characters and in bytes.
const std::string kLongNote(2001, 'n');
const std::string kLongReason = std::string(501, 'x');

// An unknown proposal is "not found", but an unknown change inside a known proposal is an invalid
// request. BlankProposalID puts a good ref first, to show that one bad ref refuses the whole
// request. The names become test names, which may hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Apply, ApplyCheckTest,
    ::testing::Values(
        CheckCase{"BlankDoc", "-", "me", "", {ref("prop_1", "chg_1")}, &ErrDocID},
        CheckCase{"BlankAuthor", "", " \t", "", {ref("prop_1", "chg_1")}, &ErrInvalid},
        CheckCase{"NoRefs", "", "me", "", {}, &ErrInvalid},
        CheckCase{"NoteTooLong", "", "me", kLongNote, {ref("prop_1", "chg_1")}, &ErrInvalid},
        CheckCase{"BlankProposalID",
                  "",
                  "me",
                  "",
                  {ref("prop_1", "chg_1"), ref(" ", "chg_1")},
                  &ErrInvalid},
        CheckCase{"UnknownProposal", "", "me", "", {ref("prop_9", "chg_1")}, &ErrNotFound},
        CheckCase{"UnknownChange", "", "me", "", {ref("prop_1", "chg_9")}, &ErrInvalid},
        CheckCase{"OnlyBlankChangeIDs", "", "me", "", {ref("prop_1", " ")}, &ErrInvalid},
        CheckCase{
            "ReasonTooLong", "", "me", "", {ref("prop_1", "chg_1", kLongReason)}, &ErrInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplyRefs, SingleProposalID) {
  // The ids are trimmed before they are compared. No refs at all give an empty id and no error,
  // while a blank id within a list is an error.
  auto two = singleProposalID({ref("p1", "a"), ref(" p2 ", "b")});
  ASSERT_FALSE(two);
  EXPECT_TRUE(base::Is(two.error(), ErrInvalid));
  auto blank = singleProposalID({ref("p1", "a"), ref("", "b")});
  ASSERT_FALSE(blank);
  auto none = singleProposalID({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto same = singleProposalID({ref(" p1", "a"), ref("p1 ", "b")});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "p1");
}

// ---------------------------------------------------------------- landing

TEST_F(ApplyTest, AcceptLandsOneReleasedVersionAndResolvesTheOpinion) {
  // op_a is open: landing its block resolves it, so the commit may go ahead.
  seed(
      {prop("prop_1", sum(kText),
            {blk("chg_1", "op_a", 2, 2, "beta", "BETA"), blk("chg_2", "op_b", 4, 4, "delta", "")})},
      {opinion("op_a", "open", ""), opinion("op_b", "resolved")});
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_1", "chg_2")}, " 接受变更 ");
  ASSERT_TRUE(r) << r.error().message();

  // Deleting "delta" takes its line break along. Without that the text would end in "gamma\n\n",
  // with an empty line where delta was.
  const std::string want = "alpha\nBETA\ngamma\n";
  EXPECT_EQ(r->ProposalID, "prop_1");
  EXPECT_EQ(r->Content, want);
  ASSERT_EQ(r->Files.size(), 1u);
  // For a single file the member name stays empty.
  EXPECT_EQ(r->Files[0].File, "");
  EXPECT_EQ(r->Files[0].Content, want);
  EXPECT_THAT(r->Applied, ElementsAre("chg_1", "chg_2"));
  EXPECT_THAT(r->Rejected, IsEmpty());
  EXPECT_EQ(r->Version.No, 2);
  EXPECT_EQ(r->Version.Formal, 2);
  EXPECT_EQ(r->Version.State, "released");
  EXPECT_EQ(r->Version.Author, "reviewer");
  EXPECT_EQ(r->Version.AuthorName, "Reviewer");
  EXPECT_EQ(r->Version.Note, "接受变更");
  EXPECT_EQ(r->Version.Agent, "model-x");
  EXPECT_EQ(r->Version.AgentID, "model-x_id");
  EXPECT_THAT(r->Version.AppliedChanges, ElementsAre("chg_1", "chg_2"));

  EXPECT_EQ(block("prop_1", "chg_1").Status, "accepted");
  EXPECT_EQ(block("prop_1", "chg_1").AppliedVersion, 2);
  // The opinion had no verdict; landing its block gave it both the status and the verdict.
  const model::Opinion a = op("op_a");
  EXPECT_EQ(a.Status, "resolved");
  EXPECT_EQ(a.Verdict, "accept");
  // Written at once, version text included; the reviewed file is untouched.
  auto stored = repo->Stored(doc);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Versions.size(), 2u);
  auto text = repo->VersionContent(doc, 2);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
  EXPECT_EQ(*base::ReadFile(doc, base::DefaultEnv()), kText);
}

TEST_F(ApplyTest, RejectOnlyCommitsNothingEvenOnAStaleText) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})});
  // The checksum no longer fits the file. A request that only rejects does not build on the text,
  // so this must not make it stale.
  tree.write("doc.md", "changed since\n");
  auto r = apply({ref("prop_1", "chg_1", "  too vague  ")}, "否决变更");
  ASSERT_TRUE(r) << r.error().message();
  // A version number of 0 means that no version was made; real ones start at 1.
  EXPECT_EQ(r->Version.No, 0);
  EXPECT_EQ(r->Content, "");
  EXPECT_THAT(codes(r->Rejected), ElementsAre("/0/chg_1:rejected_by_user/"));
  EXPECT_EQ(r->Rejected[0].Message, "too vague");
  EXPECT_EQ(block("prop_1", "chg_1").Status, "rejected");
  EXPECT_EQ(block("prop_1", "chg_1").RejectReason, "too vague");
  EXPECT_EQ(snap().Versions.size(), 1u);

  // Callers of the JSON form see three kinds of nothing: "applied" is present but null, "content"
  // is an empty string, and "files" and "proposal_ids" are left out.
  const base::Json j = *r;
  EXPECT_TRUE(j["applied"].is_null());
  EXPECT_EQ(j["content"], "");
  EXPECT_FALSE(j.contains("files"));
  EXPECT_FALSE(j.contains("proposal_ids"));
}

struct UnlocatedCase {
  const char* name;
  model::ChangeBlock block;
  std::string code;
  std::string field;
  std::string message;
};

void PrintTo(const UnlocatedCase& c, std::ostream* os) { *os << c.name; }

class ApplyUnlocatedTest : public ApplyTest, public ::testing::WithParamInterface<UnlocatedCase> {};

TEST_P(ApplyUnlocatedTest, IsRejectedAndNothingIsCommitted) {
  const UnlocatedCase& c = GetParam();
  // The checksum is right, so the request passes the text check and only the search for the block
  // can fail.
  seed({prop("prop_1", sum(kText), {c.block})});
  // The call succeeds although nothing lands. A block that cannot be found is decided on the spot:
  // it is stored as rejected, with the message as its reason.
  auto r = apply({ref("prop_1", c.block.ID)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version.No, 0);
  EXPECT_EQ(r->Content, "");
  EXPECT_THAT(r->Applied, IsEmpty());
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(r->Rejected[0].Code, c.code);
  EXPECT_EQ(r->Rejected[0].Field, c.field);
  EXPECT_EQ(r->Rejected[0].Message, c.message);
  EXPECT_EQ(r->Rejected[0].ChangeID, c.block.ID);
  const model::ChangeBlock b = block("prop_1", c.block.ID);
  EXPECT_EQ(b.Status, "rejected");
  EXPECT_EQ(b.RejectReason, c.message);
  EXPECT_EQ(snap().Versions.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Apply, ApplyUnlocatedTest,
    ::testing::Values(UnlocatedCase{"RangePastTheText", blk("chg_1", "op_a", 9, 9, "beta", "B"),
                                    "invalid_range", "", "行号超出文件范围"},
                      UnlocatedCase{"QuoteNotInRange", blk("chg_1", "op_a", 1, 1, "beta", "B"),
                                    "quote_mismatch", "quote", "原文已变化，提案基于的快照已过期"},
                      UnlocatedCase{"EmptyQuote", blk("chg_1", "op_a", 1, 1, "", "B"),
                                    "quote_mismatch", "quote", "原文已变化，提案基于的快照已过期"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplyTest, StaleChecksumRefusesAnyLanding) {
  // The change lies elsewhere; the block's own quote would still be found.
  seed({prop(
      "prop_1", sum(kText),
      {blk("chg_1", "op_a", 2, 2, "beta", "BETA"), blk("chg_2", "op_b", 3, 3, "gamma", "G")})});
  tree.write("doc.md", "alpha\nbeta\ngamma\ndelta\nmore\n");
  // One accepted ref is enough to require the current text for the whole request, so the rejection
  // of chg_2 is not kept either.
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_1", "chg_2", "no")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStale));
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
  EXPECT_EQ(block("prop_1", "chg_2").Status, "pending");
}

TEST_F(ApplyTest, LandingIsRefusedWhileAnotherOpinionIsOpen) {
  // Landing chg_1 would resolve op_a but does nothing for op_b, and a version may not be made
  // while an opinion is open.
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})},
       {opinion("op_a", "open", ""), opinion("op_b", "open", "")});
  auto r = apply({ref("prop_1", "chg_1")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnresolved));
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
  // The block and op_a must show no trace of the attempt, since the test for open opinions counts
  // op_a as resolved by its own landing.
  EXPECT_EQ(block("prop_1", "chg_1").AppliedVersion, 0);
  EXPECT_EQ(op("op_a").Status, "open");
  EXPECT_EQ(op("op_a").Verdict, "");
  EXPECT_EQ(snap().Versions.size(), 1u);
}

TEST_F(ApplyTest, FailedSaveRestoresEverythingAndTheNumberIsReused) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})},
       {opinion("op_a", "open", "")});
  // op_a starts open, so the landing changes a block, an opinion and the list of versions before
  // the save fails, and all three have to be put back.
  repo->FailSaves(doc, true);
  auto r = apply({ref("prop_1", "chg_1")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fakes::kDiskFull);
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
  EXPECT_EQ(block("prop_1", "chg_1").AppliedVersion, 0);
  EXPECT_EQ(op("op_a").Status, "open");
  EXPECT_EQ(snap().Versions.size(), 1u);

  repo->FailSaves(doc, false);
  auto again = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(again) << again.error().message();
  // The failed attempt gave its number back; otherwise this would be 3 and the history would have
  // a gap.
  EXPECT_EQ(again->Version.No, 2);
}

// The text a landing is checked against and built from is read through the
// store's file system, not past it: a document that cannot be read refuses
// the landing and changes nothing.
TEST_F(ApplyTest, TheTextALandingIsCheckedAgainstIsReadThroughTheStoresFileSystem) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})});
  // Only reads of paths that contain "doc.md" fail, so other files can still be read.
  env.Fail({.op = qo::testing::FsOp::kRead, .err = EIO, .pathHas = "doc.md"});
  auto r = apply({ref("prop_1", "chg_1")});
  ASSERT_FALSE(r);
  // Shows that the read really went through env. Without this count, a refusal for some other
  // reason would pass the test as well.
  EXPECT_GT(env.Count(qo::testing::FsOp::kRead, "doc.md"), 0u);
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
  EXPECT_EQ(snap().Versions.size(), 1u);
  auto stored = repo->Stored(doc);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Versions.size(), 1u);

  env.Clear();
  auto again = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Version.No, 2);
}

TEST(ApplyBackgroundSave, FailedSaveOfARejectOnlyRequestRestoresTheBlocks) {
  // This file need not exist, because a request that only rejects reads no text.
  const std::string doc = "/docs/reject-only.md";
  auto seed = [&](fakes::FakeRepo& repo) {
    model::Doc d{.DocID = doc, .NextVersion = 1};
    d.Proposals = {prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "B")})};
    d.Proposals[0].DocID = doc;
    repo.Put(std::move(d));
  };
  // Calls the free function on the StoreCore, with a store that is being stopped. No version is
  // made here, so what has to be undone is the block's status and its reason.
  auto run = fakes::RunWhileStopping<ApplyResult>(seed, doc, [&](StoreCore& s) {
    return applyProposal(s, doc, "me", "", "否决变更", {ref("prop_1", "chg_1", "no")});
  });
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_TRUE(run.repo->Saves(doc).empty()) << "the undone request left nothing to write";
  auto stored = run.repo->Stored(doc);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Proposals.size(), 1u);
  EXPECT_EQ(stored->Proposals[0].Changes[0].Status, "pending");
  EXPECT_EQ(stored->Proposals[0].Changes[0].RejectReason, "");
}

TEST_F(ApplyTest, RepeatedRequestIsAReplay) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})});
  auto first = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(first) << first.error().message();
  // The text has moved on since, and the repeat carries a reason: still a replay.
  tree.write("doc.md", first->Content);
  // A reason normally rejects, but here the request names nothing except a block that has landed,
  // so it is answered from the version that block landed in. A request that rejects a landed block
  // next to pending ones is refused instead.
  for (const std::string reason : {"", "changed my mind"}) {
    auto again = apply({ref("prop_1", "chg_1", reason)});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Version.No, first->Version.No);
    EXPECT_EQ(again->Version.ID, first->Version.ID);
    EXPECT_EQ(again->Content, first->Content);
    EXPECT_THAT(again->Applied, ElementsAre("chg_1"));
    EXPECT_THAT(again->Rejected, IsEmpty());
    // A replay returns the text in Content but no list of files.
    EXPECT_THAT(again->Files, IsEmpty());
  }
  // Two versions are the seeded one and the first landing: the repeats added none.
  EXPECT_EQ(snap().Versions.size(), 2u);
  EXPECT_EQ(block("prop_1", "chg_1").Status, "accepted");
}

TEST_F(ApplyTest, RejectingALandedBlockFailsTheWholeRequest) {
  // Seeded as if it had landed in version 1, so the test needs no landing of its own.
  auto landedBlock = blk("chg_1", "op_a", 2, 2, "beta", "BETA");
  landedBlock.Status = "accepted";
  landedBlock.AppliedVersion = 1;
  seed({prop("prop_1", sum(kText),
             {landedBlock, blk("chg_2", "op_b", 3, 3, "gamma", "G"),
              blk("chg_3", "op_b", 4, 4, "delta", "D")})});
  // The impossible ref comes last. If the refs were carried out one by one, chg_2 and chg_3 would
  // be changed before the fault is met.
  auto r = apply(
      {ref("prop_1", "chg_2"), ref("prop_1", "chg_3", "no"), ref("prop_1", "chg_1", "undo this")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProposalClosed));
  EXPECT_EQ(block("prop_1", "chg_1").Status, "accepted");
  EXPECT_EQ(block("prop_1", "chg_2").Status, "pending");
  EXPECT_EQ(block("prop_1", "chg_3").Status, "pending");
}

TEST_F(ApplyTest, EarlierLandedBlocksComeFirstInApplied) {
  auto landedBlock = blk("chg_1", "op_a", 2, 2, "beta", "BETA");
  landedBlock.Status = "accepted";
  landedBlock.AppliedVersion = 1;
  seed({prop("prop_1", sum(kText), {landedBlock, blk("chg_2", "op_b", 3, 3, "gamma", "G")})});
  // chg_1 is named second but listed first, because blocks that landed earlier come before new
  // ones. The version itself records only chg_2, the block it really added.
  auto r = apply({ref("prop_1", "chg_2"), ref("prop_1", "chg_1")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Applied, ElementsAre("chg_1", "chg_2"));
  EXPECT_THAT(r->Version.AppliedChanges, ElementsAre("chg_2"));
}

TEST_F(ApplyTest, FirstRefOfABlockDecides) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")})});
  // Three refs to one block count as one decision, the first: a single rejection with the reason
  // "first". The later acceptance in the same request is passed over.
  auto r = apply(
      {ref("prop_1", "chg_1", "first"), ref("prop_1", "chg_1", "second"), ref("prop_1", "chg_1")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(block("prop_1", "chg_1").RejectReason, "first");
  // A rejected block may be accepted later and lands.
  auto later = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(later) << later.error().message();
  // A rejection is not final: the same block lands in a new request and makes version 2.
  EXPECT_EQ(later->Version.No, 2);
}

TEST_F(ApplyTest, OverlappingBlocksLandTheEarlierStartOrTheShorterOne) {
  // chg_1 [beta..gamma] vs chg_2 [gamma]: chg_1 starts first and lands.
  // chg_3 [delta] vs chg_4 [del]: same start, the shorter one lands.
  seed({prop(
      "prop_1", sum(kText),
      {blk("chg_2", "op_a", 3, 3, "gamma", "G"), blk("chg_1", "op_a", 2, 3, "beta\ngamma", "BG"),
       blk("chg_4", "op_b", 4, 4, "del", "x"), blk("chg_3", "op_b", 4, 4, "delta", "D")})});
  // Sorted by start and then by end, chg_1 is 6 to 16, chg_2 11 to 16, chg_4 17 to 20 and chg_3 17
  // to 22. chg_2 begins inside chg_1, and chg_3 begins inside chg_4, so these two drop out.
  auto r = apply({ref("prop_1", "chg_2"), ref("prop_1", "chg_1"), ref("prop_1", "chg_4"),
                  ref("prop_1", "chg_3")});
  ASSERT_TRUE(r) << r.error().message();
  // chg_4 replaces only "del" by "x", so the rest of the word, "ta", stays.
  EXPECT_EQ(r->Content, "alpha\nBG\nxta\n");
  EXPECT_THAT(r->Applied, ElementsAre("chg_1", "chg_4"));
  // The record names the index only, no change id.
  EXPECT_THAT(codes(r->Rejected), ElementsAre("/0/:overlap/line", "/3/:overlap/line"));
  EXPECT_EQ(r->Rejected[0].Message, "与另一处变更重叠，已跳过");
  EXPECT_EQ(block("prop_1", "chg_2").Status, "rejected");
  EXPECT_EQ(block("prop_1", "chg_2").RejectReason, "与另一处变更重叠，已跳过");
}

// The spans are given in the order in which the blocks were chosen, which matters when two of them
// are equal.
struct OverlapCase {
  const char* name;
  std::vector<applySpan> spans;
  std::vector<int64_t> kept;     // indexes, in sorted order
  std::vector<int64_t> dropped;  // indexes
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class DropOverlapsTest : public ::testing::TestWithParam<OverlapCase> {};

// The end is not part of the span, so 0 to 5 and 5 to 9 touch without overlapping.
applySpan span(int64_t index, std::string file, int64_t from, int64_t to) {
  return applySpan{.index = index, .file = std::move(file), .from = from, .to = to};
}

TEST_P(DropOverlapsTest, KeepsByTheLastKeptSpan) {
  const OverlapCase& c = GetParam();
  // Returns the spans that land, sorted by file, start and end, and one rejection for each dropped
  // span. The original index is carried along, since the position in the list no longer tells
  // which block it was.
  auto [kept, rejections] = dropOverlaps(c.spans);
  std::vector<int64_t> keptIdx;
  for (const auto& s : kept) keptIdx.push_back(s.index);
  std::vector<int64_t> droppedIdx;
  for (const auto& r : rejections) {
    droppedIdx.push_back(r.Index);
    EXPECT_EQ(r.Code, "overlap");
    EXPECT_EQ(r.ChangeID, "");
  }
  EXPECT_EQ(keptIdx, c.kept);
  EXPECT_EQ(droppedIdx, c.dropped);
}

// In the second case 5 to 20 overlaps 0 to 10 and is dropped. 12 to 15 is then compared with 0 to
// 10, the last one kept, and lands although it lies inside the dropped span. In the last case both
// spans are equal and index 3 wins over 1 because it was chosen first, so the sort must keep the
// order of equal spans.
INSTANTIATE_TEST_SUITE_P(
    Apply, DropOverlapsTest,
    ::testing::Values(
        OverlapCase{"AdjacentBothLand", {span(0, "", 5, 9), span(1, "", 0, 5)}, {1, 0}, {}},
        OverlapCase{"ComparedWithLastKeptNotDropped",
                    {span(0, "", 0, 10), span(1, "", 5, 20), span(2, "", 12, 15)},
                    {0, 2},
                    {1}},
        OverlapCase{
            "OtherFilesNeverOverlap", {span(0, "b.md", 0, 10), span(1, "a.md", 0, 10)}, {1, 0}, {}},
        OverlapCase{
            "EqualSpansKeepTheFirstChosen", {span(3, "", 2, 4), span(1, "", 2, 4)}, {3}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplyTest, CRLFTextKeepsItsLineEndings) {
  const std::string text = "alpha\r\nbeta\r\ngamma\r\ndelta\r\n";
  tree.write("doc.md", text);
  // A deletion of a whole line takes both break characters; a quote written
  // with bare line feeds finds the carriage returns.
  seed({prop("prop_1", sum(text),
             {blk("chg_1", "op_a", 2, 2, "beta", ""),
              blk("chg_2", "op_b", 3, 4, "gamma\ndelta", "G\r\nD")})});
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_1", "chg_2")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "alpha\r\nG\r\nD\r\n");
}

TEST_F(ApplyTest, FolderTargetReturnsExactlyTheChangedMembers) {
  // The members are written out of order on purpose: files and text come back sorted by name.
  tree.write("book/c.md", "see\n");
  tree.write("book/a.md", "one\ntwo\n");
  tree.write("book/b.md", "bee\n");
  // Must be set before seed(), which stores the document under this path.
  doc = tree.path("book");
  auto target = reviewtarget::ResolveDir(doc, base::DefaultEnv());
  ASSERT_TRUE(target);
  // A folder's checksum covers the joined text of its members with their marker lines, so the test
  // takes it from targetSnapshotText instead of joining the members itself.
  auto text = targetSnapshotText(*target, base::DefaultEnv());
  ASSERT_TRUE(text);
  seed({prop("prop_1", sum(*text),
             {blk("chg_c", "op_a", 1, 1, "see", "SEA", "c.md"),
              blk("chg_a", "op_b", 2, 2, "two", "TWO", "a.md"),
              blk("chg_x", "op_b", 1, 1, "x", "y", "gone.md")})});
  auto r = apply({ref("prop_1", "chg_c"), ref("prop_1", "chg_a"), ref("prop_1", "chg_x")});
  ASSERT_TRUE(r) << r.error().message();
  // b.md did not change, so it is missing here although it is part of the joined text below.
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].File, "a.md");
  EXPECT_EQ(r->Files[0].Content, "one\nTWO\n");
  EXPECT_EQ(r->Files[1].File, "c.md");
  EXPECT_EQ(r->Files[1].Content, "SEA\n");
  EXPECT_EQ(r->Content,
            "<!-- file: a.md -->\none\nTWO\n<!-- file: b.md -->\nbee\n<!-- file: c.md -->\nSEA\n");
  EXPECT_THAT(codes(r->Rejected), ElementsAre("/2/chg_x:file_missing/"));
  EXPECT_EQ(r->Rejected[0].Message, "变更块的文件已不可读");
  auto stored = repo->VersionContent(doc, 2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, r->Content);
}

// ---------------------------------------------------------------- several proposals

TEST_F(ApplyTest, SeveralProposalsLandAsOneVersion) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")}, "model-x"),
        prop("prop_2", sum(kText), {blk("chg_2", "op_b", 4, 4, "delta", "DELTA")}, "model-y")});
  auto r = apply({ref("prop_2", "chg_2"), ref("prop_1", "chg_1")});
  ASSERT_TRUE(r) << r.error().message();
  // With more than one proposal the single id stays empty and the list is used.
  EXPECT_EQ(r->ProposalID, "");
  EXPECT_THAT(r->ProposalIDs, ElementsAre("prop_2", "prop_1"));
  EXPECT_EQ(r->Content, "alpha\nBETA\ngamma\nDELTA\n");
  EXPECT_THAT(r->Applied, ElementsAre("chg_1", "chg_2"));
  EXPECT_EQ(r->Version.No, 2);
  // Two proposals landed something, so the version names their number instead of one agent, and no
  // agent id would be right.
  EXPECT_EQ(r->Version.Agent, "多源（2）");
  EXPECT_EQ(r->Version.AgentID, "");
  EXPECT_EQ(snap().Versions.size(), 2u);
  EXPECT_EQ(block("prop_1", "chg_1").AppliedVersion, 2);
  EXPECT_EQ(block("prop_2", "chg_2").AppliedVersion, 2);
}

TEST_F(ApplyTest, SeveralProposalsOneOnlyRejectedAndStale) {
  // prop_2 rests on an older text, but it is only rejected: no comparison.
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")}, "model-x"),
        prop("prop_2", sum("old"), {blk("chg_2", "op_b", 4, 4, "delta", "D")}, "model-y")});
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2", "no")});
  ASSERT_TRUE(r) << r.error().message();
  // Only prop_1 landed a block, so the version carries its agent by name, as if prop_2 had not
  // been in the request.
  EXPECT_EQ(r->Version.Agent, "model-x");
  EXPECT_EQ(r->Version.AgentID, "model-x_id");
  EXPECT_THAT(codes(r->Rejected), ElementsAre("prop_2/0/chg_2:rejected_by_user/"));

  // Landing from the stale one is refused.
  auto stale = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2")});
  // chg_1 has landed by now, and chg_2, rejected before, is asked to land. That makes the checksum
  // of prop_2 count.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrStale));
}

TEST_F(ApplyTest, SeveralProposalsOnDifferentBasesAreRefused) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "B")}, "x", 1),
        prop("prop_2", sum(kText), {blk("chg_2", "op_b", 4, 4, "delta", "D")}, "y", 2)});
  // Both refs only reject, and still the request is refused: proposals named together must share a
  // base version even when no text is built. The checksum, by contrast, counts only for landing.
  auto r = apply({ref("prop_1", "chg_1", "no"), ref("prop_2", "chg_2", "no")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMixedBase));
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
}

TEST_F(ApplyTest, SeveralProposalsLandAnOpinionOnce) {
  // prop_1's block for op_a cannot be located, so prop_2's lands; prop_3's
  // then is a duplicate. Blocks without an opinion never collide.
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 1, 1, "nowhere", "X")}, "x"),
        prop("prop_2", sum(kText),
             {blk("chg_2", "op_a", 2, 2, "beta", "B"), blk("chg_5", "", 1, 1, "alpha", "A")}, "y"),
        prop("prop_3", sum(kText),
             {blk("chg_3", "op_a", 3, 3, "gamma", "G"), blk("chg_6", "", 4, 4, "delta", "D")},
             "z")});
  // Blocks are located before opinions are compared. chg_1 looks for "nowhere" and fails, so it
  // does not use up op_a; chg_2 takes it and chg_3 comes too late. The other order would leave
  // op_a without a landed block.
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2"), ref("prop_3", "chg_3"),
                  ref("prop_2", "chg_5"), ref("prop_3", "chg_6")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "A\nB\ngamma\nD\n");
  EXPECT_THAT(codes(r->Rejected), ElementsAre("prop_1/0/chg_1:quote_mismatch/quote",
                                              "prop_3/0/chg_3:duplicate_opinion/opinion_id"));
  EXPECT_EQ(r->Rejected[1].Message, "同一批注只能落地一次（已选 chg_2）");
  EXPECT_EQ(block("prop_3", "chg_3").RejectReason, "同一批注只能落地一次（已选 chg_2）");
  // Three proposals were named, but prop_1 landed nothing, so the count is 2.
  EXPECT_EQ(r->Version.Agent, "多源（2）");
}

TEST_F(ApplyTest, SeveralProposalsOverlapAcrossProposals) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 3, 3, "gamma", "G")}, "x"),
        prop("prop_2", sum(kText), {blk("chg_2", "op_b", 2, 3, "beta\ngamma", "BG")}, "y")});
  // chg_2 starts at byte 6 and chg_1 at 11, so chg_2 wins although it is named second and belongs
  // to the later proposal.
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "alpha\nBG\ndelta\n");
  EXPECT_THAT(codes(r->Rejected), ElementsAre("prop_1/0/chg_1:overlap/line"));
  EXPECT_EQ(r->Version.Agent, "y");
}

TEST_F(ApplyTest, SeveralProposalsReplay) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")}, "x"),
        prop("prop_2", sum(kText), {blk("chg_2", "op_b", 4, 4, "delta", "D")}, "y")});
  auto both = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2")});
  ASSERT_TRUE(both) << both.error().message();
  // The refs are in the other order this time. A replay lists blocks and proposals as this request
  // names them, not in the order of the text as the landing did.
  auto again = apply({ref("prop_2", "chg_2"), ref("prop_1", "chg_1")});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Version.No, 2);
  EXPECT_EQ(again->Content, both->Content);
  EXPECT_THAT(again->Applied, ElementsAre("chg_2", "chg_1"));
  EXPECT_THAT(again->ProposalIDs, ElementsAre("prop_2", "prop_1"));
}

TEST_F(ApplyTest, SeveralProposalsReplayOverTwoVersionsIsRefused) {
  // A block left pending in each keeps both proposals on the latest text
  // and version, so that the request below passes the base check.
  seed({prop("prop_1", sum(kText),
             {blk("chg_1", "op_a", 2, 2, "beta", "BETA"), blk("chg_3", "op_a", 1, 1, "alpha", "A")},
             "x"),
        prop("prop_2", sum(kText),
             {blk("chg_2", "op_b", 4, 4, "delta", "D"), blk("chg_4", "op_b", 3, 3, "gamma", "G")},
             "y")});
  auto one = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(one) << one.error().message();
  // The first landing moved prop_2 on to the new text. The file has to hold that text, or the next
  // request would be refused as stale.
  tree.write("doc.md", one->Content);
  auto two = apply({ref("prop_2", "chg_2")});
  ASSERT_TRUE(two) << two.error().message();
  // chg_1 landed in version 2 and chg_2 in version 3. A replay answers with one version, and none
  // holds both landings as its own, so the request is refused.
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProposalClosed)) << r.error().message();
}

TEST_F(ApplyTest, SeveralProposalsFailedSaveRestoresEveryProposal) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")}, "x"),
        prop("prop_2", sum(kText),
             {blk("chg_2", "op_b", 4, 4, "delta", "D"), blk("chg_3", "op_b", 1, 1, "alpha", "A")},
             "y")},
       {opinion("op_a", "open", ""), opinion("op_b", "open", "")});
  repo->FailSaves(doc, true);
  // Two landings and one rejection in a single request: the failed save must undo all three, as
  // well as the two opinions that the landings resolved.
  auto r = apply({ref("prop_1", "chg_1"), ref("prop_2", "chg_2"), ref("prop_2", "chg_3", "no")});
  ASSERT_FALSE(r);
  EXPECT_EQ(block("prop_1", "chg_1").Status, "pending");
  EXPECT_EQ(block("prop_2", "chg_2").Status, "pending");
  EXPECT_EQ(block("prop_2", "chg_3").Status, "pending");
  EXPECT_EQ(op("op_a").Status, "open");
  EXPECT_EQ(op("op_b").Status, "open");
  EXPECT_EQ(snap().Versions.size(), 1u);
  // Saves work again before the fixture's store is destroyed.
  repo->FailSaves(doc, false);
}

// ---------------------------------------------------------------- what a landing leaves pending

// The page writes every landed text back to disk before the next verdict.
TEST_F(ApplyTest, BlocksLeftPendingStayAcceptableAfterAPartialLanding) {
  // chg_1 adds a line above chg_2 and chg_3; prop_2 of another agent rests
  // on the same text; prop_3 on a text that was never on disk.
  seed({prop("prop_1", sum(kText),
             {blk("chg_1", "op_a", 2, 2, "beta", "BETA\nmore"),
              blk("chg_2", "op_b", 4, 4, "delta", "DELTA")}),
        prop("prop_2", sum(kText), {blk("chg_3", "op_a", 3, 3, "gamma", "GAMMA")}, "model-y"),
        prop("prop_3", sum("older\n"), {blk("chg_4", "op_a", 1, 1, "alpha", "A")}, "model-z")});
  auto first = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->Content, "alpha\nBETA\nmore\ngamma\ndelta\n");
  // The store does not write the file itself, so the test does it, to make the new base checksums
  // match the disk.
  tree.write("doc.md", first->Content);

  // Moved down by the added line and based on the new text and version.
  using Moved = std::tuple<std::string, std::string, int64_t>;
  for (const auto& [pid, cid, line] :
       std::vector<Moved>{{"prop_1", "chg_2", 5}, {"prop_2", "chg_3", 4}}) {
    const model::ChangeBlock b = block(pid, cid);
    EXPECT_EQ(b.Status, "pending") << cid;
    EXPECT_EQ(b.Line, line) << cid;
    EXPECT_EQ(b.EndLine, line) << cid;
  }
  for (const auto& p : snap().Proposals) {
    if (p.ID == "prop_3") {
      // Its checksum did not fit the text before the landing, so its lines cannot be trusted to
      // move along. Giving it the new checksum would let it pass the stale check with blocks
      // written for another text.
      EXPECT_EQ(p.BaseChecksum, sum("older\n")) << "a stale proposal stays stale";
      EXPECT_EQ(p.BaseVersion, 1);
      EXPECT_EQ(p.Changes[0].Line, 1);
    } else {
      EXPECT_EQ(p.BaseChecksum, sum(first->Content)) << p.ID;
      EXPECT_EQ(p.BaseVersion, 2) << p.ID;
    }
  }

  // The rest of the batch, from both agents, lands on the new text.
  auto second = apply({ref("prop_1", "chg_2"), ref("prop_2", "chg_3")});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(second->Rejected, IsEmpty());
  // Each block was found at its moved line and with its old quote; the added line "more" stays
  // between them.
  EXPECT_EQ(second->Content, "alpha\nBETA\nmore\nGAMMA\nDELTA\n");
  EXPECT_EQ(second->Version.No, 3);
  EXPECT_EQ(block("prop_1", "chg_2").AppliedVersion, 3);
  EXPECT_EQ(block("prop_2", "chg_3").AppliedVersion, 3);
  // Nothing is left pending, so the base stays where the last landing was.
  for (const auto& p : snap().Proposals) {
    if (p.ID == "prop_1") {
      // The landing of chg_2 made version 3, but prop_1 had no pending block left to move, so its
      // base is still version 2.
      EXPECT_EQ(p.BaseVersion, 2);
    }
  }
}

TEST_F(ApplyTest, ABlockWhoseQuoteALandingReplacedIsRejectedNotLanded) {
  // Two agents answer the same line differently.
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA")}, "model-x"),
        prop("prop_2", sum(kText), {blk("chg_2", "op_a", 2, 2, "beta", "Beta!")}, "model-y")});
  // Both blocks want the same "beta". They are accepted in separate requests, so neither the
  // overlap check nor the one about repeated opinions meets them together.
  auto first = apply({ref("prop_1", "chg_1")});
  ASSERT_TRUE(first) << first.error().message();
  tree.write("doc.md", first->Content);
  // The landing does not decide blocks that it was not asked about, even though the quote of this
  // one is gone.
  EXPECT_EQ(block("prop_2", "chg_2").Status, "pending");

  // Accepting it passes the text check but finds its quote gone: it is
  // decided (rejected), and no version is made of it.
  auto late = apply({ref("prop_2", "chg_2")});
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->Version.No, 0);
  EXPECT_THAT(codes(late->Rejected), ElementsAre("/0/chg_2:quote_mismatch/quote"));
  EXPECT_EQ(block("prop_2", "chg_2").Status, "rejected");
  // The seeded version and the first landing; the late request added none.
  EXPECT_EQ(snap().Versions.size(), 2u);
}

TEST_F(ApplyTest, AFailedLandingLeavesTheOtherProposalsWhereTheyWere) {
  seed({prop("prop_1", sum(kText), {blk("chg_1", "op_a", 2, 2, "beta", "BETA\nmore")}),
        prop("prop_2", sum(kText), {blk("chg_2", "op_b", 4, 4, "delta", "D")}, "model-y")},
       {opinion("op_a", "open", ""), opinion("op_b", "open", ""), opinion("op_c", "open", "")});
  auto r = apply({ref("prop_1", "chg_1")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnresolved));
  const model::ChangeBlock b = block("prop_2", "chg_2");
  EXPECT_EQ(b.Line, 4);
  EXPECT_EQ(b.Status, "pending");
  // Moving the other proposals is part of the landing, so the checksum and version of each must be
  // the old ones too.
  for (const auto& p : snap().Proposals) {
    EXPECT_EQ(p.BaseChecksum, sum(kText)) << p.ID;
    EXPECT_EQ(p.BaseVersion, 1) << p.ID;
  }
}

// ---------------------------------------------------------------- the whole road on disk

TEST(ApplyOnDisk, OpinionToReleasedVersionSurvivesRestart) {
  TempDir tree;
  // Line breaks are "\r\n" here, so the test also covers them on the way through the files on
  // disk.
  const std::string text = "# Title\r\nfirst line\r\nsecond line\r\n";
  const std::string doc = tree.write("notes.md", text);
  const std::string data = tree.path("data/review");
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // The third line is deleted together with its line break, so the text ends after the second.
  std::string want = "# Title\r\nfirst line, improved\r\n";
  {
    auto store = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                            base::DefaultEnv());
    auto v1 = store->Commit(doc, text, "me", "Me", "start");
    ASSERT_TRUE(v1) << v1.error().message();
    auto a = store->AddOpinion(doc, model::OpinionParams{.TargetKind = "file",
                                                         .Version = 1,
                                                         .Line = 2,
                                                         .EndLine = 2,
                                                         .Quote = "first line",
                                                         .Comment = "improve",
                                                         .Author = "me"});
    ASSERT_TRUE(a) << a.error().message();
    auto b = store->AddOpinion(doc, model::OpinionParams{.TargetKind = "file",
                                                         .Version = 1,
                                                         .Line = 3,
                                                         .EndLine = 3,
                                                         .Quote = "second line",
                                                         .Comment = "drop it",
                                                         .Author = "me"});
    ASSERT_TRUE(b) << b.error().message();
    // The proposal below names this export's batch, so the export has to come before it.
    auto exported = store->ExportBatch(doc, "", tree.path("out/list.md"));
    ASSERT_TRUE(exported) << exported.error().message();
    // Completes both opinions, so none is open when the landing asks for a version.
    auto done = store->CompleteOpinion(doc, {a->ID, b->ID}, "accept", "");
    ASSERT_TRUE(done) << done.error().message();

    auto p = store->SubmitProposal(
        ProposalParams{.DocID = doc,
                       .BatchID = exported->Batch,
                       .Agent = "model-x",
                       .AgentID = "agent_1",
                       .BaseChecksum = sum(text),
                       .Changes = {ChangeInput{.OpinionID = a->ID,
                                               .Line = 2,
                                               .EndLine = 2,
                                               .Quote = "first line",
                                               .Replace = "first line, improved",
                                               .Reason = "clearer"},
                                   ChangeInput{.OpinionID = b->ID,
                                               .Line = 3,
                                               .EndLine = 3,
                                               .Quote = "second line",
                                               .Replace = "",
                                               .Reason = "not needed"}}});
    ASSERT_TRUE(p) << p.error().message();
    std::vector<ChangeRef> refs;
    // The store gives the blocks their ids on submission, so the refs are built from the returned
    // proposal and not from the input.
    for (const auto& c : p->Changes) refs.push_back(ref(p->ID, c.ID));
    auto r = store->ApplyProposal(doc, "me", "Me", "接受变更", refs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Content, want);
    EXPECT_EQ(r->Version.No, 2);
    auto snap = store->Get(doc);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->Opinions.size(), 2u);
    for (const auto& op : snap->Opinions) {
      EXPECT_EQ(op.Status, "resolved");
      EXPECT_EQ(op.Verdict, "accept");
    }
    // Closed inside the block, so that the first store has written everything and is gone before
    // the second one opens the same folder.
    ASSERT_TRUE(store->Close());
  }
  auto store = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                          base::DefaultEnv());
  // The new store has only the files to go by, so this shows that the text of version 2 was
  // written out and can be read back.
  auto v2 = store->VersionContent(doc, 2);
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(*v2, want);
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Versions.size(), 2u);
  EXPECT_THAT(snap->Versions[1].AppliedChanges, ::testing::SizeIs(2));
  // Committing, landing and restarting never wrote to the document itself; the new text exists
  // only as version 2.
  EXPECT_EQ(*base::ReadFile(doc, base::DefaultEnv()), text);
}

}  // namespace
}  // namespace qo::review
