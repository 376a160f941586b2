// Revision verdicts: the request checks, rejecting without a checksum,
// in-review numbering and superseding, moving the blocks left pending,
// overlaps, refusals of landed blocks, and rollback of a failed commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "review/fake_repo.h"
#include "review/revisions_internal.h"
#include "review/target_text.h"
#include "testing/clock.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using qo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seeds a document on disk and in a fake repository, sends accept and reject decisions through
// ApplyRevision, and checks the result, the stored blocks and the version list. A decision names
// blocks of one revision. Rejections only change the blocks, while acceptances first compare the
// text on disk with the revision's base checksum and then commit a new version. A landing returns
// the new text without saving the document, so a test has to write it to disk before it accepts
// another block. Later tests cover moved line numbers, refusals and failed saves.
constexpr int64_t kT0 = 1'700'000'000;
// Five lines: l1 .. l5.
constexpr const char* kText = "l1\nl2\nl3\nl4\nl5\n";

model::ChangeBlock blk(std::string id, int64_t line, std::string quote, std::string replace,
                       std::string status = "pending", int64_t endLine = 0) {
  return model::ChangeBlock{.ID = std::move(id),
                            .Line = line,
                            .EndLine = endLine == 0 ? line : endLine,
                            .Quote = std::move(quote),
                            .Replace = std::move(replace),
                            .Reason = "r",
                            .Round = 1,
                            .Status = std::move(status)};
}

// A reference without a RejectReason is an acceptance; the two helpers differ only in that field.
ChangeRef accept(std::string id, std::string pid = "prop_r") {
  return ChangeRef{.ProposalID = std::move(pid), .ChangeID = std::move(id)};
}
ChangeRef rejectRef(std::string id, std::string reason) {
  return ChangeRef{.ProposalID = "prop_r", .ChangeID = std::move(id), .RejectReason = reason};
}

class VerdictsTest : public ::testing::Test {
 protected:
  TempDir tree;
  // The fixture keeps its own pointer to the repository, so a test can seed it or make its saves
  // fail while the store is using it.
  std::shared_ptr<fakes::FakeRepo> repo = std::make_shared<fakes::FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  std::string doc = tree.write("doc.md", kText);

  // Writes the text to disk and takes BaseChecksum from the same string, so prop_r starts out
  // fresh. A test that needs a stale revision overwrites doc.md after this call. Extra proposals
  // get their DocID here and are stored after prop_r.
  void seed(std::vector<model::ChangeBlock> blocks, std::string text = kText,
            std::vector<model::Proposal> extra = {}) {
    tree.write("doc.md", text);
    model::Proposal rev{.ID = "prop_r",
                        .DocID = doc,
                        .BaseVersion = 1,
                        .BaseChecksum = "sha256:" + sha256Hex(text),
                        .Agent = "model-x",
                        .AgentName = "Writer",
                        .AgentID = "agent_1",
                        .Kind = "draft",
                        .Summary = "polish",
                        .Round = 1,
                        .Changes = std::move(blocks)};
    // NextVersion is 2 because version 1 is seeded below, already released as formal 1. The first
    // landing is therefore expected as number 2.
    model::Doc d{.DocID = doc, .NextVersion = 2};
    d.Versions = {
        model::Version{.No = 1, .ID = "ver_1", .DocID = doc, .Formal = 1, .State = "released"}};
    d.Proposals = {rev};
    for (auto& p : extra) {
      p.DocID = doc;
      d.Proposals.push_back(p);
    }
    repo->Put(std::move(d));
  }

  // Reads the revision back through the store, so the checks see its state after the call. It uses
  // EXPECT because GoogleTest's fatal assertions can't be used in a function that returns a value.
  model::Proposal revision() {
    auto p = store->GetProposal(doc, "prop_r");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : model::Proposal{};
  }

  // The author name "ignored" and the blanks around "ok" are probes: the landing test expects the
  // name from the revision, "Writer", and the trimmed note "ok".
  Result<ApplyResult> apply(std::vector<ChangeRef> refs, std::string author = "rev") {
    return store->ApplyRevision(doc, author, "ignored", " ok ", refs);
  }
};

// ---------------------------------------------------------------- request checks

struct RequestCase {
  const char* name;
  std::vector<ChangeRef> refs;
  // Compared with base::Is, so a case fixes the kind of error and leaves the message free.
  const ErrorDef* want;
  std::string author = "rev";
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class VerdictRequestTest : public VerdictsTest,
                           public ::testing::WithParamInterface<RequestCase> {};

TEST_P(VerdictRequestTest, RefusedBeforeAnyChange) {
  const RequestCase& c = GetParam();
  // prop_batch and prop_plan each hold a pending block of their own. A refusal of BatchProposal or
  // OtherKind therefore comes from the proposal, not from a change that can't be found.
  seed(
      {blk("chg_a", 1, "l1", "L1")}, kText,
      {model::Proposal{
           .ID = "prop_batch", .BatchID = "batch_abc123", .Changes = {blk("chg_b", 1, "l1", "L1")}},
       model::Proposal{.ID = "prop_plan", .Kind = "plan", .Changes = {blk("chg_c", 1, "l1", "")}}});
  auto r = apply(c.refs, c.author);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  // The good block chg_a must still be pending, which shows that the refusal came before any
  // status was written.
  EXPECT_EQ(revision().Changes[0].Status, "pending");
}

// An unknown proposal is ErrNotFound, but an unknown change within a known proposal is ErrInvalid.
// TwoProposals names two changes that both exist, so only the mixture is at fault. LongReason
// sends 501 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerdictRequestTest,
    ::testing::Values(
        RequestCase{"NoRefs", {}, &ErrInvalid},
        RequestCase{"BlankAuthor", {accept("chg_a")}, &ErrInvalid, " "},
        RequestCase{"TwoProposals", {accept("chg_a"), accept("chg_b", "prop_batch")}, &ErrInvalid},
        RequestCase{"UnknownProposal", {accept("chg_a", "prop_none")}, &ErrNotFound},
        RequestCase{"BatchProposal", {accept("chg_b", "prop_batch")}, &ErrNotDraft},
        RequestCase{"OtherKind", {accept("chg_c", "prop_plan")}, &ErrNotDraft},
        RequestCase{"UnknownChange", {accept("chg_zz")}, &ErrInvalid},
        RequestCase{"OnlyBlankChangeIDs", {accept(" ")}, &ErrInvalid},
        RequestCase{"LongReason", {rejectRef("chg_a", std::string(501, 'x'))}, &ErrInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerdictsTest, RejectingOnlyNeedsNoChecksumAndCommitsNothing) {
  seed({blk("chg_a", 1, "l1", "L1"), blk("chg_b", 2, "l2", "L2")});
  // The file no longer matches the base checksum. An acceptance would now be stale, as the next
  // test shows, but a rejection doesn't depend on the text.
  tree.write("doc.md", "changed on disk\n");
  // Both references name chg_a. The first one decides, so there is a single entry in Rejected and
  // its reason is "not this" without the blanks.
  auto r = apply({rejectRef("chg_a", " not this "), rejectRef("chg_a", "second ref ignored")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ProposalID, "prop_r");
  // Version number 0 tells the caller that nothing was committed; Applied and Content are empty
  // along with it.
  EXPECT_EQ(r->Version.No, 0);
  EXPECT_THAT(r->Applied, IsEmpty());
  EXPECT_EQ(r->Content, "");
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(r->Rejected[0].Code, "rejected_by_user");
  EXPECT_EQ(r->Rejected[0].ChangeID, "chg_a");
  EXPECT_EQ(r->Rejected[0].Message, "not this");
  auto rev = revision();
  EXPECT_EQ(rev.Changes[0].Status, "rejected");
  EXPECT_EQ(rev.Changes[0].RejectReason, "not this");
  EXPECT_EQ(rev.Changes[1].Status, "pending");
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Versions.size(), 1u);
}

TEST_F(VerdictsTest, AcceptingOnAChangedTextIsStale) {
  seed({blk("chg_a", 1, "l1", "L1")});
  tree.write("doc.md", "l1\nl2\n");
  auto r = apply({accept("chg_a")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStale));
  EXPECT_EQ(revision().Changes[0].Status, "pending");
}

// ---------------------------------------------------------------- landing

TEST_F(VerdictsTest, EachLandingCommitsTheNextInReviewVersion) {
  seed({blk("chg_a", 1, "l1", "L1"), blk("chg_b", 5, "l5", "L5")});
  auto first = apply({accept("chg_a")}, " rev ");
  ASSERT_TRUE(first) << first.error().message();
  const model::Version& v2 = first->Version;
  // The seeded version is formal 1, revision 0. A landing keeps the formal number and raises the
  // revision, which makes version 2 the text 1.1.
  EXPECT_EQ(v2.No, 2);
  EXPECT_EQ(v2.Formal, 1);
  EXPECT_EQ(v2.Revision, 1);
  EXPECT_EQ(v2.State, "in_review");
  // Authorship comes from the revision's agent. The caller appears only in AcceptedBy, with the
  // blanks of " rev " trimmed.
  EXPECT_EQ(v2.AuthorKind, "agent");
  EXPECT_EQ(v2.Author, "model-x");
  EXPECT_EQ(v2.AuthorName, "Writer");
  EXPECT_EQ(v2.AcceptedBy, "rev");
  EXPECT_EQ(v2.Note, "ok");
  EXPECT_EQ(v2.Summary, "polish");
  EXPECT_EQ(v2.Agent, "model-x");
  EXPECT_EQ(v2.AgentID, "agent_1");
  EXPECT_THAT(v2.AppliedChanges, ElementsAre("chg_a"));
  EXPECT_THAT(first->Applied, ElementsAre("chg_a"));
  EXPECT_EQ(first->Content, "L1\nl2\nl3\nl4\nl5\n");
  ASSERT_EQ(first->Files.size(), 1u);
  // A document that is a single file is reported as one entry with an empty file name.
  EXPECT_EQ(first->Files[0].File, "");
  auto rev = revision();
  EXPECT_EQ(rev.Changes[0].Status, "accepted");
  EXPECT_EQ(rev.Changes[0].AppliedVersion, 2);
  // chg_b is still pending, so the revision is rebased on the landed text. Its checksum now names
  // text that isn't on disk yet.
  EXPECT_EQ(rev.BaseVersion, 2);
  EXPECT_EQ(rev.BaseChecksum, "sha256:" + sha256Hex(first->Content));

  // Before the page saved the new text, the revision is ahead of the disk.
  auto early = apply({accept("chg_b")});
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), ErrStale));

  // After this write the disk matches the moved base checksum, and the next acceptance can pass.
  tree.write("doc.md", first->Content);
  // chg_a has landed already. Naming it again is harmless: Applied lists it beside chg_b, but the
  // new version records only chg_b as its own change.
  auto second = apply({accept("chg_a"), accept("chg_b")});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Version.No, 3);
  EXPECT_EQ(second->Version.Revision, 2);
  EXPECT_THAT(second->Applied, ElementsAre("chg_a", "chg_b"));
  EXPECT_THAT(second->Version.AppliedChanges, ElementsAre("chg_b"));
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Versions.size(), 3u);
  // Index 1 is version 2, that is 1.1. It gives way to 1.2, so formal 1 has just one version left
  // in review.
  EXPECT_EQ(snap->Versions[1].State, "superseded");
  EXPECT_EQ(snap->Versions[2].State, "in_review");
  auto text = store->VersionContent(doc, 3);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "L1\nl2\nl3\nl4\nL5\n");

  // No block is pending now, so the revision keeps its checksum.
  EXPECT_EQ(revision().BaseChecksum, rev.BaseChecksum);
  // With no new block to land there is no commit, and Applied stays empty, unlike the mixed call
  // above that also listed the landed chg_a.
  auto replay = apply({accept("chg_b")});
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_EQ(replay->Version.No, 0);
  EXPECT_THAT(replay->Applied, IsEmpty());
}

TEST_F(VerdictsTest, RejectedBlockAcceptedAfterTheLastLandingIsStale) {
  seed({blk("chg_a", 1, "l1", "L1"), blk("chg_b", 2, "l2", "L2")});
  // With chg_b rejected, landing chg_a leaves nothing pending, so the base checksum stays that of
  // the seeded text. Once the new text is on disk the two differ, and accepting chg_b after all is
  // stale.
  ASSERT_TRUE(apply({rejectRef("chg_b", "no")}));
  auto r = apply({accept("chg_a")});
  ASSERT_TRUE(r) << r.error().message();
  tree.write("doc.md", r->Content);
  auto late = apply({accept("chg_b")});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrStale));
}

struct MoveCase {
  const char* name;
  // The test overwrites the ID, so the cases leave it empty.
  model::ChangeBlock landed;  // accepted now
  int64_t line, endLine;      // the pending block before
  int64_t wantLine, wantEnd;  // and after
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class PendingMoveTest : public VerdictsTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(PendingMoveTest, PendingBlocksMoveToTheirNewLines) {
  const MoveCase& c = GetParam();
  model::ChangeBlock landed = c.landed;
  landed.ID = "chg_land";
  // The quote "x" doesn't occur in the text, so the new position can't come from searching for it;
  // it has to follow from the line numbers.
  seed({landed, blk("chg_wait", c.line, "x", "y", "pending", c.endLine)});
  auto r = apply({accept("chg_land")});
  ASSERT_TRUE(r) << r.error().message();
  // If the landing block was itself rejected, the number is 0 and the message shows the rejection
  // code.
  ASSERT_EQ(r->Version.No, 2) << (r->Rejected.empty() ? "" : r->Rejected[0].Code);
  auto wait = revision().Changes[1];
  EXPECT_EQ(wait.Status, "pending");
  EXPECT_EQ(wait.Line, c.wantLine);
  EXPECT_EQ(wait.EndLine, c.wantEnd);
}

// The shift is the number of lines put in minus the number taken out. One line becoming three
// gives +2, so 4 to 5 becomes 6 to 7; deleting three lines gives -3, so 4 to 5 becomes 1 to 2. A
// change on the first line of the waiting range moves it too, and a range outside the five lines
// keeps its numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendingMoveTest,
    ::testing::Values(
        MoveCase{"TwoLinesInsertedAbove", blk("", 1, "l1", "l1\nnew\nnew"), 4, 5, 6, 7},
        MoveCase{"ThreeLinesDeletedAbove", blk("", 1, "l1\nl2\nl3", "", "pending", 3), 4, 5, 1, 2},
        MoveCase{"ChangeBelowDoesNotMove", blk("", 5, "l5", "l5\nmore"), 2, 3, 2, 3},
        MoveCase{"ChangeAtTheRangeStartMoves", blk("", 3, "l3", "l3\nextra"), 3, 4, 4, 5},
        MoveCase{"SameLineCountDoesNotMove", blk("", 1, "l1", "L1"), 3, 3, 3, 3},
        MoveCase{"RangeNotInTextKeepsNumbers", blk("", 1, "l1", "l1\nnew"), 9, 9, 9, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerdictsTest, OverlappingBlocksLandTheEarlierOne) {
  seed({blk("chg_late", 2, "l2\nl3", "X", "pending", 3),
        blk("chg_early", 1, "l1\nl2", "Y", "pending", 2)});
  auto r = apply({accept("chg_late"), accept("chg_early")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Applied, ElementsAre("chg_early"));
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(r->Rejected[0].Code, "overlap");
  EXPECT_EQ(r->Rejected[0].Field, "line");
  // An overlap entry has no change ID. Index 0 is the place of chg_late, the skipped block.
  EXPECT_EQ(r->Rejected[0].ChangeID, "");
  EXPECT_EQ(r->Rejected[0].Index, 0);
  EXPECT_EQ(revision().Changes[0].RejectReason, "与另一处变更重叠，已跳过");
  EXPECT_EQ(r->Content, "Y\nl3\nl4\nl5\n");
}

TEST_F(VerdictsTest, UnlocatableBlocksAreRejectedAndTheRestLands) {
  seed({blk("chg_ok", 1, "l1", "L1"), blk("chg_far", 9, "l9", "x"),
        blk("chg_moved", 2, "nope", "x"), blk("chg_empty", 3, "", "x")});
  auto r = apply({accept("chg_ok"), accept("chg_far"), accept("chg_moved"), accept("chg_empty")});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& x : r->Rejected) got.push_back(x.ChangeID + ":" + x.Code);
  EXPECT_THAT(got, ElementsAre("chg_far:invalid_range", "chg_moved:quote_mismatch",
                               "chg_empty:quote_mismatch"));
  EXPECT_THAT(r->Applied, ElementsAre("chg_ok"));
}

TEST_F(VerdictsTest, EmptyQuoteLandsOnAnEmptyFile) {
  seed({blk("chg_a", 1, "", "first text\n")}, "");
  auto r = apply({accept("chg_a")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "first text\n");
}

TEST_F(VerdictsTest, RejectingALandedBlockChangesNothing) {
  seed({blk("chg_done", 1, "l1", "L1", "accepted"), blk("chg_a", 2, "l2", "L2")});
  {
    // Mark the first block as landed in version 1.
    auto r = call(coreOf(*store), [&](StoreCore& s) -> Result<void> {
      // Edits the store's own entry, because blk has no parameter for AppliedVersion.
      auto e = s.entryOf(doc);
      if (!e) return base::Fail(e.error());
      (*e)->props["prop_r"].Changes[0].AppliedVersion = 1;
      return {};
    });
    ASSERT_TRUE(r);
  }
  // The allowed rejection comes first. If references were carried out one by one, chg_a would
  // already be rejected when chg_done is refused, so the checks below show that the call is all or
  // nothing.
  auto r = apply({rejectRef("chg_a", "no"), rejectRef("chg_done", "undo")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProposalClosed));
  auto rev = revision();
  EXPECT_EQ(rev.Changes[0].Status, "accepted");
  EXPECT_EQ(rev.Changes[1].Status, "pending");
  EXPECT_EQ(rev.Changes[1].RejectReason, "");
}

TEST_F(VerdictsTest, FailedCommitLeavesEverythingAsItWas) {
  seed({blk("chg_a", 1, "l1", "l1\nnew"), blk("chg_b", 2, "l2", "L2"), blk("chg_c", 4, "l4", "x")},
       kText);
  {
    // An earlier in-review version of formal 1 that the landing would supersede.
    auto r = call(coreOf(*store), [&](StoreCore& s) -> Result<void> {
      auto e = s.entryOf(doc);
      if (!e) return base::Fail(e.error());
      (*e)->versions.push_back(
          model::Version{.No = 2, .ID = "ver_2", .Formal = 1, .Revision = 1, .State = "in_review"});
      return {};
    });
    ASSERT_TRUE(r);
  }
  // A copy taken before the failure, so the later comparisons don't read the state they are
  // checking.
  const model::Proposal before = revision();
  repo->FailSaves(doc, true);
  auto r = apply({accept("chg_a"), rejectRef("chg_b", "no")});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr(fakes::kDiskFull));
  repo->FailSaves(doc, false);
  auto after = revision();
  ASSERT_EQ(after.Changes.size(), 3u);
  // chg_b must be pending as well: its rejection was part of the failed call and is undone with
  // the landing.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(after.Changes[i].Status, "pending") << i;
    EXPECT_EQ(after.Changes[i].Line, before.Changes[i].Line) << i;
    EXPECT_EQ(after.Changes[i].AppliedVersion, 0) << i;
  }
  EXPECT_EQ(after.BaseChecksum, before.BaseChecksum);
  EXPECT_EQ(after.BaseVersion, before.BaseVersion);
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Versions.size(), 2u);
  EXPECT_EQ(snap->Versions[1].State, "in_review");

  // The same decision goes through once saving works again.
  auto retry = apply({accept("chg_a"), rejectRef("chg_b", "no")});
  ASSERT_TRUE(retry) << retry.error().message();
  // The seeded 1.1 is followed by 1.2 under number 3. chg_c moves only now, from 4 to 5, because
  // chg_a turned one line into two.
  EXPECT_EQ(retry->Version.No, 3);
  EXPECT_EQ(retry->Version.Revision, 2);
  EXPECT_EQ(revision().Changes[2].Line, 5);
}

TEST_F(VerdictsTest, ALandingRebasesABatchProposalOnTheSameText) {
  // The batch proposal shares the base text of prop_r. Without a rebase its checksum would still
  // name the old text after the landing, and its block would point one line too high.
  seed({blk("chg_a", 1, "l1", "L1\nL1b"), blk("chg_b", 5, "l5", "L5")}, kText,
       {model::Proposal{.ID = "prop_batch",
                        .BatchID = "batch_abc123",
                        .BaseVersion = 1,
                        .BaseChecksum = "sha256:" + sha256Hex(kText),
                        .Agent = "model-y",
                        .Changes = {blk("chg_c", 3, "l3", "L3")}}});
  auto r = apply({accept("chg_a")});
  ASSERT_TRUE(r) << r.error().message();
  auto batch = store->GetProposal(doc, "prop_batch");
  ASSERT_TRUE(batch) << batch.error().message();
  // One line became two, so the batch block goes from 3 to 4 and the pending block of prop_r from
  // 5 to 6.
  EXPECT_EQ(batch->Changes[0].Line, 4);
  EXPECT_EQ(batch->BaseChecksum, "sha256:" + sha256Hex(r->Content));
  EXPECT_EQ(batch->BaseVersion, r->Version.No);
  EXPECT_EQ(revision().Changes[1].Line, 6);
}

TEST(VerdictsFolder, FilesListTheChangedMembers) {
  TempDir tree;
  tree.write("book/a.md", "a1\na2\n");
  tree.write("book/b.md", "b1\n");
  const std::string doc = tree.path("book");
  auto target = reviewtarget::Resolve(doc, base::DefaultEnv());
  ASSERT_TRUE(target) << target.error().message();
  // For a folder the checksum covers the snapshot text of the whole target rather than one file,
  // so the seed builds it with the same helper.
  auto text = targetSnapshotText(*target, base::DefaultEnv());
  ASSERT_TRUE(text);
  auto repo = std::make_shared<fakes::FakeRepo>();
  // b.md is built, seeded and requested before a.md, yet the results below come in file order,
  // a.md first.
  model::ChangeBlock b = blk("chg_b", 1, "b1", "B1");
  b.File = "b.md";
  model::ChangeBlock a = blk("chg_a", 2, "a2", "A2");
  a.File = "a.md";
  repo->Put(model::Doc{.DocID = doc,
                       .NextVersion = 1,
                       .Proposals = {model::Proposal{.ID = "prop_r",
                                                     .DocID = doc,
                                                     .BaseChecksum = "sha256:" + sha256Hex(*text),
                                                     .Agent = "m",
                                                     .Kind = "draft",
                                                     .Changes = {b, a}}}});
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  auto store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  auto r = store->ApplyRevision(doc, "rev", "", "", {accept("chg_b"), accept("chg_a")});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].File, "a.md");
  EXPECT_EQ(r->Files[0].Content, "a1\nA2\n");
  EXPECT_EQ(r->Files[1].File, "b.md");
  EXPECT_THAT(r->Applied, ElementsAre("chg_a", "chg_b"));
  // No released version yet: formal 0, first revision.
  EXPECT_EQ(r->Version.Formal, 0);
  EXPECT_EQ(r->Version.Revision, 1);
}

}  // namespace
}  // namespace qo::review
