// Author-driven revisions: the checks of a submission and of its blocks,
// whole-text import, continuation rounds, rollback on a failed save, and the
// formal release with its numbering and its order of refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "review/fake_repo.h"
#include "review/revisions_internal.h"
#include "review/stopping_store.h"
#include "review/store_access.h"
#include "review/target_text.h"
#include "reviewfile/reviewfile.h"
#include "testing/clock.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using qo::testing::TempDir;
using ::testing::ElementsAre;

// Submits revisions and releases versions through the store, using a fake repository and real
// files in a temporary directory. A submission first passes checks on the whole call, then each
// block is checked against the current text, and only then is a new draft stored or a round added
// to an existing one. Releasing turns the text on disk into the next formal version, provided that
// no opinion is open, no draft block is pending and a version is in review. Failed saves must
// leave proposals, opinions and version states as they were. The last test repeats the whole path
// on a real data directory.
constexpr int64_t kT0 = 1'700'000'000;
constexpr const char* kText = "alpha\nbeta\ngamma\n";

// The defaults make a valid block of one line. The reason has a default too, because a blank one
// is refused before anything else about the block is looked at.
ChangeInput block(int64_t line, std::string quote, std::string replace = "X",
                  std::string reason = "clearer") {
  return ChangeInput{.Line = line,
                     .EndLine = line,
                     .Quote = std::move(quote),
                     .Replace = std::move(replace),
                     .Reason = std::move(reason)};
}

// The call version(3, 1, 2, "in_review") is the third version and reads as 1.2, with the ID ver_3.
// No text is attached to it.
model::Version version(int64_t no, int64_t formal, int64_t revision, std::string state) {
  return model::Version{.No = no,
                        .ID = "ver_" + std::to_string(no),
                        .Formal = formal,
                        .Revision = revision,
                        .State = std::move(state)};
}

// Index counts from zero, so "1:invalid_range" is about the second block of the call.
std::vector<std::string> codes(const ValidationError& v) {
  std::vector<std::string> out;
  for (const auto& r : v.Rejections) out.push_back(std::to_string(r.Index) + ":" + r.Code);
  return out;
}

class RevisionsTest : public ::testing::Test {
 protected:
  TempDir tree;
  std::shared_ptr<fakes::FakeRepo> repo = std::make_shared<fakes::FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  std::string doc = tree.write("doc.md", kText);

  // NextVersion stays 1 even when versions are seeded. The release tests still expect the number
  // after the last seeded version, for example 4 after 1 to 3.
  void seed(std::vector<model::Proposal> props = {}, std::vector<model::Version> versions = {},
            std::vector<model::Opinion> ops = {}) {
    model::Doc d{.DocID = doc, .NextVersion = 1};
    for (auto& p : props) p.DocID = doc;
    for (auto& o : ops) o.DocID = doc;
    d.Proposals = std::move(props);
    d.Versions = std::move(versions);
    d.Opinions = std::move(ops);
    repo->Put(std::move(d));
  }

  // The blanks around the agent, its name and the summary are deliberate, since the store has to
  // trim them. BaseChecksum is left unset, which a submission is allowed to do.
  RevisionSubmitParams params(std::vector<ChangeInput> changes) const {
    return RevisionSubmitParams{.DocID = doc,
                                .Agent = " model-x ",
                                .AgentName = " Writer ",
                                .AgentID = "agent_1",
                                .Summary = "  tighter wording ",
                                .Changes = std::move(changes)};
  }

  // Lists what the store holds for the document. The refusal tests compare its size with the
  // number of seeded proposals.
  std::vector<model::Proposal> proposals() {
    auto r = store->ListProposals(doc, "");
    EXPECT_TRUE(r);
    return r ? *r : std::vector<model::Proposal>{};
  }
};

// ---------------------------------------------------------------- whole-call checks

struct CallCase {
  const char* name;
  // Alters a submission that would otherwise pass, so the one departure in a case decides its
  // outcome. The directory is passed along for cases that need another path or more files.
  std::function<void(RevisionSubmitParams&, TempDir&)> change;
  const ErrorDef* want;  // nullptr: accepted
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class SubmitRevisionCallTest : public RevisionsTest,
                               public ::testing::WithParamInterface<CallCase> {};

TEST_P(SubmitRevisionCallTest, WholeCallChecks) {
  const CallCase& c = GetParam();
  // Targets for the Continue cases: one proposal belongs to a batch, one to another agent, and one
  // has a kind other than draft.
  seed({model::Proposal{.ID = "prop_batch", .BatchID = "batch_abc123", .Round = 1},
        model::Proposal{.ID = "prop_other", .AgentID = "agent_2", .Kind = "draft", .Round = 1},
        model::Proposal{.ID = "prop_plan", .Kind = "plan", .Round = 1}});
  RevisionSubmitParams p = params({block(2, "beta")});
  c.change(p, tree);
  auto r = store->SubmitRevision(p);
  if (c.want == nullptr) {
    ASSERT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  // A refusal of the whole call is a plain error. Only refused blocks give a ValidationError with
  // a list of rejections.
  EXPECT_EQ(AsValidationError(r.error()), nullptr);
  EXPECT_EQ(proposals().size(), 3u);  // nothing stored
}

// A well-formed checksum of other text is ErrStale, while one that can't be read, with its prefix
// doubled or with letters outside hexadecimal, is ErrBadChecksum. Another agent's proposal gives
// the same ErrNotFound as an unknown ID. A batch proposal or one of another kind is found but
// gives ErrNotDraft.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitRevisionCallTest,
    ::testing::Values(
        CallCase{"BlankDoc", [](auto& p, auto&) { p.DocID = " "; }, &ErrDocID},
        CallCase{"TooManyChanges", [](auto& p, auto&) { p.Changes.assign(201, block(2, "beta")); },
                 &ErrInvalid},
        CallCase{"BlankAgent", [](auto& p, auto&) { p.Agent = " \t"; }, &ErrInvalid},
        CallCase{"BlankSummary", [](auto& p, auto&) { p.Summary = "  "; }, &ErrInvalid},
        CallCase{"LongSummary", [](auto& p, auto&) { p.Summary = std::string(1001, 'a'); },
                 &ErrInvalid},
        CallCase{"SummaryAtLimit",
                 [](auto& p, auto&) {
                   p.Summary.clear();
                   // The limit counts characters, not bytes: this character takes three bytes in
                   // UTF-8, so 1000 of them make 3000 bytes and still pass, while 1001 plain
                   // letters don't.
                   for (int i = 0; i < 1000; i++) p.Summary += "字";
                 },
                 nullptr},
        CallCase{"LongAgentName", [](auto& p, auto&) { p.AgentName = std::string(201, 'a'); },
                 &ErrInvalid},
        CallCase{"MissingTarget", [](auto& p, auto& t) { p.DocID = t.path("gone.md"); },
                 &ErrNotFound},
        CallCase{"StaleChecksum",
                 [](auto& p, auto&) { p.BaseChecksum = "sha256:" + sha256Hex("x"); }, &ErrStale},
        CallCase{"ChecksumInCapitalsWithBlanks",
                 [](auto& p, auto&) {
                   // The digest is the right one; only its letter case, the case of the prefix and
                   // the blanks around it differ, so the store has to normalize before it
                   // compares.
                   std::string hex = sha256Hex(kText);
                   for (auto& ch : hex) ch = static_cast<char>(std::toupper(ch));
                   p.BaseChecksum = "  SHA256:" + hex + " ";
                 },
                 nullptr},
        CallCase{"ChecksumWithItsPrefixTwice",
                 [](auto& p, auto&) { p.BaseChecksum = "sha256:sha256:" + sha256Hex(kText); },
                 &ErrBadChecksum},
        CallCase{"ChecksumNotHexadecimal",
                 [](auto& p, auto&) { p.BaseChecksum = "sha256:" + std::string(64, 'g'); },
                 &ErrBadChecksum},
        CallCase{"WholeTextWithBlocks", [](auto& p, auto&) { p.FullContent = "new\n"; },
                 &ErrInvalid},
        CallCase{"WholeTextEqual",
                 [](auto& p, auto&) {
                   // The default block has to go first. With blocks and a whole text together the
                   // call would end in ErrInvalid, as in the case above, and never reach the
                   // comparison of texts.
                   p.Changes.clear();
                   p.FullContent = kText;
                 },
                 &ErrNoDiff},
        CallCase{"WholeTextForFolder",
                 [](auto& p, auto& t) {
                   // The folder has to exist, or the case would end in ErrNotFound like
                   // MissingTarget.
                   t.write("book/a.md", "a\n");
                   p.DocID = t.path("book");
                   p.Changes.clear();
                   p.FullContent = "new\n";
                 },
                 &ErrWholeImportDir},
        CallCase{"ContinueUnknown", [](auto& p, auto&) { p.ProposalID = "prop_none"; },
                 &ErrNotFound},
        CallCase{"ContinueOtherAgent", [](auto& p, auto&) { p.ProposalID = " prop_other "; },
                 &ErrNotFound},
        CallCase{"ContinueBatchProposal", [](auto& p, auto&) { p.ProposalID = "prop_batch"; },
                 &ErrNotDraft},
        CallCase{"ContinueOtherKind", [](auto& p, auto&) { p.ProposalID = "prop_plan"; },
                 &ErrNotDraft}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- blocks

TEST_F(RevisionsTest, StoresANewRevisionAsDraftWithTrimmedFields) {
  // The released version supplies the BaseVersion of 1 expected below, and the opinion starts as
  // pending so that a change of its mark can be seen.
  seed({}, {version(1, 1, 0, "released")},
       {model::Opinion{.ID = "op_1", .Status = "open", .AgentStatus = "pending"}});
  ChangeInput in = block(2, "beta", "BETA", "  why ");
  in.OpinionID = " op_1 ";
  auto r = store->SubmitRevision(params({in, block(3, "gam")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, "draft");
  EXPECT_EQ(r->BatchID, "");
  EXPECT_EQ(r->Agent, "model-x");
  EXPECT_EQ(r->AgentName, "Writer");
  EXPECT_EQ(r->Summary, "tighter wording");
  EXPECT_EQ(r->Round, 1);
  EXPECT_EQ(r->BaseVersion, 1);
  // The submission named no checksum, so the store recorded the one of the text it found on disk.
  EXPECT_EQ(r->BaseChecksum, "sha256:" + sha256Hex(kText));
  EXPECT_EQ(r->CreatedAt, kT0);
  ASSERT_EQ(r->Changes.size(), 2u);
  EXPECT_EQ(r->Changes[0].OpinionID, "op_1");
  EXPECT_EQ(r->Changes[0].Reason, "why");
  EXPECT_EQ(r->Changes[0].Status, "pending");
  EXPECT_EQ(r->Changes[0].Round, 1);
  EXPECT_EQ(proposals().size(), 1u);
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  // Submitting a block tied to the opinion is enough to mark it "fixed", before anyone accepts the
  // block. The trimmed summary becomes the note.
  EXPECT_EQ(snap->Opinions[0].AgentStatus, "fixed");
  EXPECT_EQ(snap->Opinions[0].AgentNote, "tighter wording");
}

// A revision is acknowledged once it is in the repository: the save worker
// takes nothing meanwhile.
TEST_F(RevisionsTest, AcknowledgedRevisionIsStoredBeforeTheAnswer) {
  seed({}, {version(1, 1, 0, "released")});
  // With the worker held, a revision that shows up in the repository must have been saved by the
  // submission itself.
  StoreCoreTestAccess::Saver(coreOf(*store)).Hold(true);
  auto r = store->SubmitRevision(params({block(2, "beta")}));
  ASSERT_TRUE(r) << r.error().message();
  // This asks the repository and not the store, because the store could show a revision that
  // exists only in memory.
  auto stored = repo->Stored(doc);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Proposals.size(), 1u);
  EXPECT_EQ(stored->Proposals[0].ID, r->ID);
  StoreCoreTestAccess::Saver(coreOf(*store)).Hold(false);
}

TEST_F(RevisionsTest, RefusedBlocksRefuseTheWholeCallAndNameEveryOne) {
  seed();
  auto r = store->SubmitRevision(params({block(2, "beta"), block(9, "beta"), block(1, "zzz")}));
  ASSERT_FALSE(r);
  const ValidationError* v = AsValidationError(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(codes(*v), ElementsAre("1:invalid_range", "2:quote_mismatch"));
  // The message describes only the first refused block and counts from one, so index 1 appears as
  // block 2.
  EXPECT_EQ(v->Error(), "第 2 块：行号超出文件范围");
  // The good block isn't stored by itself either.
  EXPECT_TRUE(proposals().empty());
}

// A block and the file text it is checked against. These cases call the check directly and need
// neither a store nor a repository.
struct BlockCase {
  const char* name;
  std::string text;  // the file's content
  ChangeInput in;
  const char* code;  // nullptr: passes
};

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class DraftBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DraftBlockTest, FirstFailingCheckDecides) {
  const BlockCase& c = GetParam();
  TempDir tree;
  auto target = reviewtarget::Resolve(tree.write("d.md", c.text), base::DefaultEnv());
  ASSERT_TRUE(target) << target.error().message();
  FileTextCache cache(base::DefaultEnv());
  // The position 4 has no meaning of its own; it only has to come back in the rejection. The
  // result is empty when the block passes, so a value here means a refusal.
  auto r = validateDraftBlock(4, *target, cache, c.in);
  if (c.code == nullptr) {
    EXPECT_FALSE(r) << r->rejection.Code;
    return;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rejection.Code, c.code);
  EXPECT_EQ(r->rejection.Index, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DraftBlockTest,
    ::testing::Values(
        BlockCase{"EmptyQuoteOnEmptyFile", "", block(1, ""), nullptr},
        BlockCase{"EmptyQuoteOnText", kText, block(1, ""), "quote_mismatch"},
        BlockCase{"EmptyQuoteOutOfRange", "", block(3, ""), "invalid_range"},
        BlockCase{"BlankQuoteSearchedLikeAny", "a  b\n", block(1, "  "), nullptr},
        BlockCase{"ReasonBeforeRange", kText, block(0, "beta", "X", " "), "missing_reason"},
        BlockCase{"LongReason", kText, block(2, "beta", "X", std::string(501, 'r')),
                  "invalid_reason"},
        BlockCase{"BadRange", kText, block(0, "beta"), "invalid_range"},
        BlockCase{"LongQuote", kText, block(2, std::string(4001, 'q')), "invalid_quote"},
        BlockCase{"LongReplace", kText, block(2, "beta", std::string(20001, 'r')),
                  "invalid_replace"},
        BlockCase{"QuoteOutsideRange", kText, block(1, "beta"), "quote_mismatch"},
        BlockCase{"NoOpinionNeeded", kText, block(2, "beta"), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DraftBlockFolder, UnknownMemberIsNotInTarget) {
  TempDir tree;
  tree.write("book/a.md", "a\n");
  auto target = reviewtarget::Resolve(tree.path("book"), base::DefaultEnv());
  ASSERT_TRUE(target) << target.error().message();
  FileTextCache cache(base::DefaultEnv());
  // The same block is checked twice with only File changed, so the member name alone explains the
  // two outcomes.
  ChangeInput in = block(1, "a");
  in.File = "b.md";
  auto r = validateDraftBlock(0, *target, cache, in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rejection.Code, "file_not_in_target");
  in.File = "a.md";
  EXPECT_FALSE(validateDraftBlock(0, *target, cache, in));
  // A check that passes leaves the member's text in the cache under its name within the folder.
  EXPECT_TRUE(cache.contains("a.md"));
}

TEST_F(RevisionsTest, WholeTextBecomesBlocksOfTheDiff) {
  seed();
  RevisionSubmitParams p = params({});
  p.FullContent = "alpha\nBETA\ngamma\n";
  auto r = store->SubmitRevision(p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Changes.size(), 1u);
  EXPECT_EQ(r->Changes[0].Quote, "beta");
  EXPECT_EQ(r->Changes[0].Replace, "BETA");
  EXPECT_EQ(r->Changes[0].Line, 2);
}

TEST_F(RevisionsTest, EmptyWholeTextClearsTheText) {
  seed();
  RevisionSubmitParams p = params({});
  // An empty string is a real value here: it asks for the document to be emptied and is not taken
  // as a missing text.
  p.FullContent = "";
  auto r = store->SubmitRevision(p);
  ASSERT_TRUE(r) << r.error().message();
  // The number of blocks is left open; what matters is that there is one and that the first puts
  // nothing in place of its quote.
  ASSERT_FALSE(r->Changes.empty());
  EXPECT_EQ(r->Changes[0].Replace, "");
}

// ---------------------------------------------------------------- continuation

TEST_F(RevisionsTest, ContinuingAppendsARound) {
  // This block was decided in round 1. Continuing must carry it over with its ID and status and
  // must not open it again.
  model::ChangeBlock old{.ID = "chg_old",
                         .Line = 1,
                         .EndLine = 1,
                         .Quote = "alpha",
                         .Reason = "r",
                         .Round = 1,
                         .Status = "rejected"};
  // prop_r has the AgentID that params sends, which is what lets the call continue it. prop_legacy
  // has no AgentID, an empty kind and round 0, and can be continued all the same.
  seed({model::Proposal{.ID = "prop_r",
                        .BaseVersion = 0,
                        .Agent = "a",
                        .AgentID = "agent_1",
                        .Kind = "draft",
                        .Summary = "old",
                        .Round = 1,
                        .Changes = {old},
                        .CreatedAt = kT0 - 50},
        model::Proposal{.ID = "prop_legacy", .Agent = "a", .Round = 0, .Changes = {old}}});
  RevisionSubmitParams p = params({block(2, "beta")});
  p.ProposalID = "prop_r";
  auto r = store->SubmitRevision(p);
  ASSERT_TRUE(r) << r.error().message();
  // Round 1 plus one gives 2, and the new block is stamped with it while the old block stays in
  // front. The new summary replaces "old", but CreatedAt remains that of the first submission.
  EXPECT_EQ(r->Round, 2);
  ASSERT_EQ(r->Changes.size(), 2u);
  EXPECT_EQ(r->Changes[0].ID, "chg_old");
  EXPECT_EQ(r->Changes[0].Status, "rejected");
  EXPECT_EQ(r->Changes[1].Round, 2);
  EXPECT_EQ(r->Summary, "tighter wording");
  EXPECT_EQ(r->CreatedAt, kT0 - 50);
  EXPECT_EQ(r->Kind, "draft");

  // A revision of empty kind on no batch starts its rounds at 1.
  p.ProposalID = "prop_legacy";
  auto legacy = store->SubmitRevision(p);
  ASSERT_TRUE(legacy) << legacy.error().message();
  // The stored round 0 plus one gives 1, for the proposal as well as for its new block.
  EXPECT_EQ(legacy->Round, 1);
  EXPECT_EQ(legacy->Changes.back().Round, 1);
}

TEST(RevisionsRollback, FailedSaveStoresNothingAndPutsMarksBack) {
  TempDir tree;
  const std::string doc = tree.write("doc.md", kText);
  // The first function seeds the repository and the second submits on the store's core. The
  // returned run holds both the answer and the repository, so the test can look at what was really
  // written.
  auto run = fakes::RunWhileStopping<model::Proposal>(
      [&](fakes::FakeRepo& r) {
        r.Put(model::Doc{
            .DocID = doc,
            .NextVersion = 1,
            .Opinions = {model::Opinion{
                .ID = "op_1", .DocID = doc, .Status = "open", .AgentStatus = "pending"}}});
      },
      doc,
      [&](StoreCore& s) {
        ChangeInput in = block(2, "beta");
        // Tying the block to the opinion gives the submission a second thing to undo: a successful
        // one would set the opinion's mark to "fixed".
        in.OpinionID = "op_1";
        return submitRevision(
            s, RevisionSubmitParams{.DocID = doc, .Agent = "a", .Summary = "s", .Changes = {in}});
      });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_TRUE(run.repo->Saves(doc).empty()) << "the undone revision left nothing to write";
  auto stored = run.repo->Stored(doc);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Proposals.empty());
  ASSERT_EQ(stored->Opinions.size(), 1u);
  // The mark must be back at "pending", or the opinion would claim a fix from a revision that
  // doesn't exist.
  EXPECT_EQ(stored->Opinions[0].AgentStatus, "pending");
}

// ---------------------------------------------------------------- release

TEST_F(RevisionsTest, ReleaseMakesTheNextFormalVersion) {
  // The history reads 1.0, 1.1 and 1.2, with only the last in review. The release becomes number 4
  // and is labelled 2.0: the formal number goes up by one and the revision returns to 0.
  seed({}, {version(1, 1, 0, "released"), version(2, 1, 1, "superseded"),
            version(3, 1, 2, "in_review")});
  // Moves the time on from kT0, so ReleasedAt shows that the clock was read at the release.
  clock.Advance(std::chrono::seconds(7));
  auto v = store->ReleaseVersion(doc, "rev", "Reviewer", "  final  ");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->No, 4);
  EXPECT_EQ(v->Formal, 2);
  EXPECT_EQ(v->Revision, 0);
  EXPECT_EQ(v->State, "released");
  EXPECT_EQ(v->AuthorKind, "human");
  EXPECT_EQ(v->ReleasedBy, "rev");
  EXPECT_EQ(v->ReleasedAt, kT0 + 7);
  // The one note given to the call is trimmed and fills both Summary and Note.
  EXPECT_EQ(v->Summary, "final");
  EXPECT_EQ(v->Note, "final");
  auto text = store->VersionContent(doc, 4);
  ASSERT_TRUE(text);
  // The seeded versions hold no text, so the released content can only be what is on disk.
  EXPECT_EQ(*text, kText);
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  // The version that was in review gives way to the release. With none left in review, the second
  // call below has nothing to release.
  EXPECT_EQ(snap->Versions[2].State, "superseded");
  auto again = store->ReleaseVersion(doc, "rev", "Reviewer", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNothingToRelease));
}

// The state of a document at the moment of release, given as switches that the test turns into
// proposals, versions and opinions.
struct ReleaseCase {
  const char* name;
  bool openOpinion;
  bool pendingDraft;  // a "draft" revision with a pending block
  bool pendingPlain;  // a proposal of empty kind with a pending block
  bool inReview;      // an in-review version of the current formal number
  const ErrorDef* want;
};

// Lets GoogleTest name the case in a failure instead of printing the bytes of the struct.
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseOrderTest : public RevisionsTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseOrderTest, RefusalsInOrder) {
  const ReleaseCase& c = GetParam();
  // Both kinds of proposal get this same pending block, so only the kind can explain why one stops
  // a release and the other doesn't.
  model::ChangeBlock pending{
      .ID = "chg_p", .Line = 1, .EndLine = 1, .Quote = "alpha", .Reason = "r", .Status = "pending"};
  std::vector<model::Proposal> props;
  if (c.pendingDraft) props.push_back({.ID = "prop_d", .Kind = "draft", .Changes = {pending}});
  if (c.pendingPlain) props.push_back({.ID = "prop_p", .Changes = {pending}});
  // Formal 1 is there in each case, so a release that goes through has to be formal 2.
  std::vector<model::Version> versions{version(1, 1, 0, "released")};
  if (c.inReview) versions.push_back(version(2, 1, 1, "in_review"));
  std::vector<model::Opinion> ops;
  if (c.openOpinion) ops.push_back({.ID = "op_1", .Status = "open"});
  seed(props, versions, ops);
  auto v = store->ReleaseVersion(doc, "rev", "", "");
  if (c.want == nullptr) {
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Formal, 2);
    return;
  }
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), *c.want)) << v.error().message();
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  // A refused release must not add a version.
  EXPECT_EQ(snap->Versions.size(), versions.size());
}

// Refusals are tested in a fixed order: open opinions, then pending draft blocks, then the lack of
// a version in review. OpenOpinionFirst has a pending block as well and still reports the opinion.
// OpenOpinionWithoutRevisions has nothing to release and reports the opinion too. A pending block
// in a proposal of empty kind doesn't stop the release.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseOrderTest,
    ::testing::Values(
        ReleaseCase{"OpenOpinionFirst", true, true, false, true, &ErrUnresolved},
        ReleaseCase{"OpenOpinionWithoutRevisions", true, false, false, false, &ErrUnresolved},
        ReleaseCase{"PendingBlockThen", false, true, false, true, &ErrRevisionsPending},
        ReleaseCase{"OnlyReleased", false, false, false, false, &ErrNothingToRelease},
        ReleaseCase{"EmptyKindDoesNotBlock", false, false, true, true, nullptr},
        ReleaseCase{"Releases", false, false, false, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RevisionsTest, ReleaseFailedSaveLeavesStatesAsTheyWere) {
  seed({}, {version(1, 1, 0, "released"), version(2, 1, 1, "in_review")});
  // The document is read while saving still works, so the failure switched on next is left for the
  // release to meet.
  ASSERT_TRUE(store->Get(doc));
  repo->FailSaves(doc, true);
  auto v = store->ReleaseVersion(doc, "rev", "", "");
  ASSERT_FALSE(v);
  repo->FailSaves(doc, false);
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Versions.size(), 2u);
  // The release would have turned this into "superseded"; the failed save must put it back, or the
  // retry would find nothing to release.
  EXPECT_EQ(snap->Versions[1].State, "in_review");
  auto retry = store->ReleaseVersion(doc, "rev", "", "");
  ASSERT_TRUE(retry) << retry.error().message();
  // The failed attempt didn't use up a number: after versions 1 and 2 the retry gets 3.
  EXPECT_EQ(retry->No, 3);
}

// ---------------------------------------------------------------- on disk

TEST(RevisionsOnDisk, InReviewNumbersSurviveARestart) {
  TempDir tree;
  const std::string doc = tree.write("notes.md", "one\ntwo\nthree\n");
  const std::string data = tree.path("data/review");
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  {
    // The inner block ends the life of the first store before a second one opens the same data
    // directory, so whatever the second knows was read from disk.
    auto store = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                            base::DefaultEnv());
    // This direct commit becomes 1.0 and is released at once, so the landings that follow count as
    // revisions of formal 1.
    ASSERT_TRUE(store->Commit(doc, "one\ntwo\nthree\n", "me", "Me", "start"));
    auto rev = store->SubmitRevision(
        RevisionSubmitParams{.DocID = doc,
                             .Agent = "model-x",
                             .Summary = "polish",
                             .Changes = {block(1, "one", "ONE"), block(3, "three", "THREE")}});
    ASSERT_TRUE(rev) << rev.error().message();
    // Each block lands in a call of its own, which gives two versions, 1.1 and 1.2. The write at
    // the end of a round is needed before the next one, because the landing has moved the
    // revision's base checksum to the new text.
    for (const auto& b : rev->Changes) {
      auto r =
          store->ApplyRevision(doc, "rev", "", "ok", {{.ProposalID = rev->ID, .ChangeID = b.ID}});
      ASSERT_TRUE(r) << r.error().message();
      tree.write("notes.md", r->Content);  // what the page saves
    }
    // Closing has to succeed before the directory is opened again; a failed final write would show
    // here and not as a puzzling difference later.
    ASSERT_TRUE(store->Close());
  }
  auto store = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                          base::DefaultEnv());
  auto before = store->Get(doc);
  ASSERT_TRUE(before) << before.error().message();
  std::vector<std::string> labels;
  for (const auto& v : before->Versions) {
    // Builds labels such as "1.2 in_review", so one comparison covers the numbering, the states
    // and their order after the restart.
    labels.push_back(std::to_string(v.Formal) + "." + std::to_string(v.Revision) + " " + v.State);
  }
  EXPECT_THAT(labels, ElementsAre("1.0 released", "1.1 superseded", "1.2 in_review"));
  auto v = store->ReleaseVersion(doc, "rev", "", "done");
  ASSERT_TRUE(v) << v.error().message();
  // The next formal number is worked out from the versions read back from disk: 1.2 is followed by
  // 2.0.
  EXPECT_EQ(v->Formal, 2);
  EXPECT_EQ(v->Revision, 0);
  auto after = store->Get(doc);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->Versions.size(), 4u);
  EXPECT_EQ(after->Versions[1].State, "superseded");
  // 1.2 is superseded by the release; 1.1 had already been superseded by the second landing.
  EXPECT_EQ(after->Versions[2].State, "superseded");
  auto text = store->VersionContent(doc, 4);
  ASSERT_TRUE(text);
  // Version 4 holds the file as it stood after both edits, so the two separate landings come
  // together in the released text.
  EXPECT_EQ(*text, "ONE\ntwo\nTHREE\n");
}

}  // namespace
}  // namespace qo::review
