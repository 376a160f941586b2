// Proposals on a batch: the whole-call checks of a submission, the per-block
// refusals, continuation rounds, folder members, reading and listing, and
// withdrawing with the undoing of the automatic "fixed" marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "review/fake_repo.h"
#include "review/proposals_internal.h"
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
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t kT0 = 1'700'000'000;
constexpr const char* kBatch = "batch_abc123";
constexpr const char* kClosedBatch = "batch_c105ed";
constexpr const char* kOtherBatch = "batch_0ther";  // not a valid id: "t", "h", "r"
// Holds op_a and op_b like the first batch, so two proposals on different batches can name the
// same opinion.
constexpr const char* kSecondBatch = "batch_def456";

// The reviewed text: line 1 "alpha", line 2 "beta", line 3 "gamma".
constexpr const char* kText = "alpha\nbeta\ngamma\n";

// DocID stays empty because the helper does not know the document; seed and the disk test fill it
// in. An empty verdict on a resolved opinion means it was closed without a decision, which still
// counts as ground for a change, as op_b shows.
model::Opinion opinion(std::string id, std::string status, std::string verdict = "") {
  return model::Opinion{.ID = std::move(id),
                        .Version = 1,
                        .Line = 1,
                        .EndLine = 1,
                        .Comment = "comment",
                        .Status = std::move(status),
                        .Verdict = std::move(verdict),
                        .AgentStatus = model::kAgentPending};
}

ChangeInput block(std::string opinionID, int64_t line = 2, std::string quote = "beta",
                  std::string replace = "BETA") {
  return ChangeInput{.OpinionID = std::move(opinionID),
                     .Line = line,
                     .EndLine = line,
                     .Quote = std::move(quote),
                     .Replace = std::move(replace),
                     .Reason = "clearer"};
}

// A block as an earlier round would have left it. applied is the version it landed in, 0 for none;
// accepted with 0 is agreed but not landed, and the withdrawal tests rest on that difference. The
// date, 100 seconds before kT0, tells it from a block made by the call under test.
model::ChangeBlock stored(std::string id, std::string opinionID, int64_t round, std::string status,
                          int64_t applied = 0) {
  return model::ChangeBlock{.ID = std::move(id),
                            .OpinionID = std::move(opinionID),
                            .Line = 2,
                            .EndLine = 2,
                            .Quote = "beta",
                            .Reason = "r",
                            .Round = round,
                            .Status = std::move(status),
                            .AppliedVersion = applied,
                            .CreatedAt = kT0 - 100};
}

// Index counts from 0 here, while the messages count from 1: "1:opinion_not_accepted" is the block
// that the message calls 第 2 块.
std::vector<std::string> codes(const ValidationError& v) {
  std::vector<std::string> out;
  for (const auto& r : v.Rejections) out.push_back(std::to_string(r.Index) + ":" + r.Code);
  return out;
}

std::vector<std::string> proposalIDs(const std::vector<model::Proposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}

// The store runs over the fake repository, but the reviewed document is a real file, because a
// submission compares its quotes and checksum with the text on disk. Tests seed the repository,
// call the store and then look at the cached state through Get, GetProposal and ListProposals, or
// at the written state through repo->Stored.
class ProposalsTest : public ::testing::Test {
 protected:
  // Declared ahead of doc, whose initialiser writes its file into this directory while the members
  // are being built.
  TempDir tree;
  std::shared_ptr<fakes::FakeRepo> repo = std::make_shared<fakes::FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  std::string doc = tree.write("doc.md", kText);

  // Opinions: A accepted, B resolved without a verdict, C still open,
  // D rejected, E accepted but outside the batch.
  void SetUp() override { seed(doc); }

  // Replaces the stored document, not the store's cache. Tests that seed again do it before their
  // first store call on the document, so the store loads the new state.
  void seed(const std::string& docID, std::vector<model::Proposal> props = {},
            std::vector<model::Version> versions = {}) {
    model::Doc d{.DocID = docID, .NextVersion = 1};
    // Taken by value, as the elements of an initializer list are const and DocID still has to be
    // set.
    for (auto op : {opinion("op_a", "resolved", "accept"), opinion("op_b", "resolved"),
                    opinion("op_c", "open"), opinion("op_d", "resolved", "reject"),
                    opinion("op_e", "resolved", "accept")}) {
      op.DocID = docID;
      d.Opinions.push_back(op);
    }
    // op_e is in no batch. The closed batch stands out by its ClosedAt and names op_a, which is
    // accepted, so a refusal there comes from the closing and not from the opinion.
    d.Batches = {model::Batch{.ID = kBatch,
                              .DocID = docID,
                              .Version = 1,
                              .CreatedAt = kT0 - 500,
                              .OpinionIDs = {"op_a", "op_b", "op_c", "op_d"}},
                 model::Batch{.ID = kSecondBatch,
                              .DocID = docID,
                              .Version = 1,
                              .CreatedAt = kT0 - 400,
                              .OpinionIDs = {"op_a", "op_b"}},
                 model::Batch{.ID = kClosedBatch,
                              .DocID = docID,
                              .Version = 1,
                              .CreatedAt = kT0 - 300,
                              .OpinionIDs = {"op_a"},
                              .ClosedAt = kT0 - 200}};
    for (auto& p : props) p.DocID = docID;
    d.Proposals = std::move(props);
    d.Versions = std::move(versions);
    repo->Put(std::move(d));
  }

  // A call that passes when its blocks are good. BaseChecksum and ProposalID stay empty: the first
  // means that the caller claims no snapshot, the second that a new proposal is made and none
  // continued.
  ProposalParams params(std::vector<ChangeInput> changes) const {
    return ProposalParams{.DocID = doc,
                          .BatchID = kBatch,
                          .Agent = "model-x",
                          .AgentName = "Writer",
                          .AgentID = "agent_1",
                          .Note = "done",
                          .Changes = std::move(changes)};
  }

  model::Opinion opinionOf(const std::string& id) {
    // A fresh snapshot is taken on each call, so the result shows the state after the last
    // operation. An unknown id fails the test and gives an empty opinion.
    auto snap = store->Get(doc);
    EXPECT_TRUE(snap);
    if (snap) {
      for (const auto& op : snap->Opinions) {
        if (op.ID == id) return op;
      }
    }
    ADD_FAILURE() << "no opinion " << id;
    return {};
  }

  std::vector<std::string> agentStatuses() {
    std::vector<std::string> out;
    for (const char* id : {"op_a", "op_b", "op_c", "op_d", "op_e"}) {
      out.push_back(opinionOf(id).AgentStatus);
    }
    return out;
  }

  // Changes the cached document as another operation would have.
  void changeCached(const std::function<void(Entry&)>& change) {
    // Nothing is persisted here, unlike in a real operation: the change is made in the cache, and
    // the repository does not see it until something else saves the document.
    auto r = call(coreOf(*store), [&](StoreCore& s) -> Result<void> {
      auto e = s.entryOf(doc);
      if (!e) return base::Fail(e.error());
      change(**e);
      return {};
    });
    ASSERT_TRUE(r);
  }

  std::string checksum() const { return "sha256:" + sha256Hex(kText); }
};

// ---------------------------------------------------------------- whole-call checks

struct CallCase {
  const char* name;
  // Gets the directory as well, for the case that deletes the reviewed file.
  std::function<void(ProposalParams&, TempDir&)> change;
  const ErrorDef* want;  // nullptr: accepted
  bool loads = true;     // whether the document is loaded before the refusal
};

// GoogleTest finds this by its argument type and prints the name where it would otherwise dump the
// bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class SubmitCallTest : public ProposalsTest, public ::testing::WithParamInterface<CallCase> {};

// One valid block goes in and the case spoils the call around it. A refusal of the whole call has
// to be a plain error: AsValidationError gives nullptr, as no block was at fault.
TEST_P(SubmitCallTest, WholeCallChecks) {
  const CallCase& c = GetParam();
  ProposalParams p = params({block("op_a")});
  c.change(p, tree);
  auto r = store->SubmitProposal(p);
  if (c.want == nullptr) {
    ASSERT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  EXPECT_EQ(AsValidationError(r.error()), nullptr);
  if (!c.loads) {
    // Has to come before the reads below, which load the document themselves. A case with loads =
    // true is not checked for a load; the flag only turns this line off.
    EXPECT_EQ(repo->LoadCalls(doc), 0);
  }
  // A refused call leaves nothing behind.
  auto list = store->ListProposals(doc, "");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_EQ(opinionOf("op_a").AgentStatus, model::kAgentPending);
}

// The blocks all name one opinion, which a new proposal allows, so the number of blocks is what
// decides: 200 pass, 201 do not.
std::vector<ChangeInput> copies(size_t n) { return std::vector<ChangeInput>(n, block("op_a")); }

// The cases marked false fail on the arguments alone, before the document is loaded. Names are
// trimmed before they are counted, so a blank and 200 letters pass. The sha256: prefix is
// optional: the bare hash of another text is compared and found stale, not malformed. A prefix
// with nothing behind it counts as no checksum.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitCallTest,
    ::testing::Values(
        CallCase{"BlankDocID", [](ProposalParams& p, TempDir&) { p.DocID = " \t"; }, &ErrDocID,
                 false},
        // The document id is checked before everything else.
        CallCase{"BlankDocIDBeforeNoBlocks",
                 [](ProposalParams& p, TempDir&) {
                   p.DocID = "";
                   p.Changes.clear();
                 },
                 &ErrDocID, false},
        CallCase{"MalformedBatchID", [](ProposalParams& p, TempDir&) { p.BatchID = kOtherBatch; },
                 &ErrInvalid, false},
        CallCase{"NoBlocks", [](ProposalParams& p, TempDir&) { p.Changes.clear(); }, &ErrInvalid,
                 false},
        CallCase{"TooManyBlocks", [](ProposalParams& p, TempDir&) { p.Changes = copies(201); },
                 &ErrInvalid, false},
        CallCase{"MostBlocks", [](ProposalParams& p, TempDir&) { p.Changes = copies(200); },
                 nullptr},
        CallCase{"BlankAgent", [](ProposalParams& p, TempDir&) { p.Agent = "  "; }, &ErrInvalid,
                 false},
        CallCase{"LongestAgentName",
                 [](ProposalParams& p, TempDir&) { p.AgentName = " " + std::string(200, 'n'); },
                 nullptr},
        CallCase{"AgentNameTooLong",
                 [](ProposalParams& p, TempDir&) {
                   // Characters, not bytes: 201 two-byte letters.
                   p.AgentName.clear();
                   for (int i = 0; i < 201; i++) p.AgentName += "é";
                 },
                 &ErrInvalid, false},
        CallCase{"LongestNote",
                 [](ProposalParams& p, TempDir&) { p.Note = std::string(2000, 'n'); }, nullptr},
        CallCase{"NoteTooLong",
                 [](ProposalParams& p, TempDir&) { p.Note = std::string(2001, 'n'); }, &ErrInvalid,
                 false},
        CallCase{"UnknownBatch", [](ProposalParams& p, TempDir&) { p.BatchID = "batch_999999"; },
                 &ErrNotFound},
        CallCase{"ClosedBatch", [](ProposalParams& p, TempDir&) { p.BatchID = kClosedBatch; },
                 &ErrProposalClosed},
        // The batch is checked before the text.
        CallCase{"ClosedBatchBeforeStaleChecksum",
                 [](ProposalParams& p, TempDir&) {
                   p.BatchID = kClosedBatch;
                   p.BaseChecksum = "sha256:" + sha256Hex("other");
                 },
                 &ErrProposalClosed},
        CallCase{"ChecksumOfAnotherText",
                 [](ProposalParams& p, TempDir&) { p.BaseChecksum = sha256Hex("other"); },
                 &ErrStale},
        CallCase{"ChecksumUpperCaseWithPrefixAndBlanks",
                 [](ProposalParams& p, TempDir&) {
                   // Prefix and digits may be in capitals and the whole may have blanks around it:
                   // it is still the hash of kText and passes.
                   std::string hex = sha256Hex(kText);
                   for (char& ch : hex) ch = static_cast<char>(std::toupper(ch));
                   p.BaseChecksum = "  SHA256:" + hex + " ";
                 },
                 nullptr},
        // What is no checksum at all is refused as such, not as a changed text.
        CallCase{"ChecksumWithItsPrefixTwice",
                 [](ProposalParams& p, TempDir&) {
                   // One prefix is taken off. What is left starts with sha256: again and is no
                   // hash, so the error is ErrBadChecksum and not ErrStale, although the right
                   // hash is in there.
                   p.BaseChecksum = "sha256:sha256:" + sha256Hex(kText);
                 },
                 &ErrBadChecksum},
        CallCase{"ChecksumCutShort",
                 [](ProposalParams& p, TempDir&) {
                   // A SHA-256 hash has 64 hex digits; one is missing here.
                   p.BaseChecksum = "sha256:" + sha256Hex(kText).substr(0, 63);
                 },
                 &ErrBadChecksum},
        CallCase{
            "ChecksumWithABlankAfterThePrefix",
            [](ProposalParams& p, TempDir&) { p.BaseChecksum = "sha256: " + sha256Hex(kText); },
            &ErrBadChecksum},
        CallCase{"ChecksumPrefixAloneIsNoChecksum",
                 [](ProposalParams& p, TempDir&) { p.BaseChecksum = " sha256: "; }, nullptr},
        CallCase{"TargetGone",
                 [](ProposalParams& p, TempDir& t) {
                   // The record was seeded and the file is removed before the submission, so the
                   // document is known but has no text to check against.
                   std::filesystem::remove(t.path("doc.md"));
                   (void)p;
                 },
                 &ErrNotFound},
        CallCase{"UnknownProposalToContinue",
                 [](ProposalParams& p, TempDir&) { p.ProposalID = "prop_missing"; }, &ErrNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder is seeded with the same opinions and batches as a normal document, so those lookups
// would succeed; it is the Go target that is refused.
TEST_F(ProposalsTest, GoTargetTakesNoProposals) {
  const std::string goDoc = tree.mkdir("gosrc");
  tree.write("gosrc/go.mod", "module x\n");
  tree.write("gosrc/main.go", "package main\n");
  seed(goDoc);
  ProposalParams p = params({block("op_a")});
  p.DocID = goDoc;
  auto r = store->SubmitProposal(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid)) << r.error().message();
}

// ---------------------------------------------------------------- new proposals

TEST_F(ProposalsTest, NewProposalIsStoredAndMarksItsOpinionsFixed) {
  // With versions 1 and 3, BaseVersion must be 3: the number of the newest version, not how many
  // there are.
  seed(doc, {}, {model::Version{.No = 1, .ID = "ver_1"}, model::Version{.No = 3, .ID = "ver_3"}});
  // The padded opinion id is trimmed on the way in, as are the batch id, the agent and its name,
  // the note and the reason. Replace is text for the file and keeps its blanks.
  ChangeInput first = block("  op_a ");
  first.File = "ignored.md";  // a single file needs no name
  first.Reason = "  clearer  ";
  first.Quote = "beta";
  first.Replace = "  BETA  ";
  // An empty replacement is valid and deletes the quoted text. The quote takes in the line feed,
  // so the line goes as a whole.
  ChangeInput second = block("op_b", 3, "gamma\n", "");
  second.EndLine = 99;  // runs to the end of the file
  ProposalParams p = params({first, second});
  p.BatchID = std::string(" ") + kBatch + " ";
  p.Agent = " model-x ";
  p.AgentName = " Writer ";
  p.Note = "  tightened  ";
  p.BaseChecksum = checksum();

  auto r = store->SubmitProposal(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->ID, StartsWith("prop_"));
  EXPECT_EQ(r->DocID, doc);
  EXPECT_EQ(r->BatchID, kBatch);
  EXPECT_EQ(r->BaseVersion, 3);
  EXPECT_EQ(r->BaseChecksum, checksum());
  EXPECT_EQ(r->Agent, "model-x");
  EXPECT_EQ(r->AgentName, "Writer");
  EXPECT_EQ(r->AgentID, "agent_1");
  EXPECT_EQ(r->Kind, "");
  EXPECT_EQ(r->Round, 1);
  EXPECT_EQ(r->Note, "tightened");
  EXPECT_EQ(r->CreatedAt, kT0);
  ASSERT_EQ(r->Changes.size(), 2u);
  const model::ChangeBlock& b0 = r->Changes[0];
  EXPECT_THAT(b0.ID, StartsWith("chg_"));
  EXPECT_NE(b0.ID, r->Changes[1].ID);
  EXPECT_EQ(b0.OpinionID, "op_a");
  EXPECT_EQ(b0.File, "");
  EXPECT_EQ(b0.Line, 2);
  EXPECT_EQ(b0.EndLine, 2);
  EXPECT_EQ(b0.Quote, "beta");
  EXPECT_EQ(b0.Replace, "  BETA  ");
  EXPECT_EQ(b0.Reason, "clearer");
  EXPECT_EQ(b0.Round, 1);
  EXPECT_EQ(b0.Status, model::kBlockPending);
  EXPECT_EQ(b0.CreatedAt, kT0);
  // The line range is stored as sent: 99 is not cut back to the three lines of the file.
  EXPECT_EQ(r->Changes[1].EndLine, 99);
  EXPECT_EQ(r->Changes[1].Replace, "");

  // Only the opinions of the blocks are marked, with the proposal's note.
  EXPECT_THAT(agentStatuses(), ElementsAre("fixed", "fixed", "pending", "pending", "pending"));
  EXPECT_EQ(opinionOf("op_a").AgentNote, "tightened");
  // Submitting moves the agent's fields; the reviewer's status is untouched.
  EXPECT_EQ(opinionOf("op_a").Status, "resolved");

  auto got = store->GetProposal(doc, " " + r->ID + " ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Changes.size(), 2u);
  EXPECT_EQ(got->BaseChecksum, r->BaseChecksum);

  // Saved in the background: on the repository once the store closes.
  ASSERT_TRUE(store->Close());
  auto disk = repo->Stored(doc);
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->Proposals.size(), 1u);
  EXPECT_EQ(disk->Proposals[0].ID, r->ID);
}

// An agent takes the answer as its receipt: the proposal is in the
// repository when SubmitProposal returns, with no background save needed (the
// save worker takes nothing meanwhile). A save that fails answers the failure
// and leaves nothing behind.
TEST_F(ProposalsTest, AcknowledgedProposalIsStoredBeforeTheAnswer) {
  StoreCoreTestAccess::Saver(coreOf(*store)).Hold(true);
  auto r = store->SubmitProposal(params({block("op_a")}));
  ASSERT_TRUE(r) << r.error().message();
  // Read with the worker still held, so the proposal can only have come here from the submission
  // itself.
  auto stored = repo->Stored(doc);
  ASSERT_TRUE(stored);
  EXPECT_EQ(proposalIDs(stored->Proposals), std::vector<std::string>{r->ID});

  repo->FailSaves(doc, true);
  auto refused = store->SubmitProposal(params({block("op_b")}));
  ASSERT_FALSE(refused);
  // The failed submission must also be gone from what the store shows, not only from the
  // repository: the list holds the first proposal alone, and op_b carries no mark.
  auto listed = store->ListProposals(doc, "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(proposalIDs(*listed), std::vector<std::string>{r->ID});
  EXPECT_EQ(opinionOf("op_b").AgentStatus, model::kAgentPending);
  // The worker is let go again before the fixture destroys the store.
  StoreCoreTestAccess::Saver(coreOf(*store)).Hold(false);
}

TEST_F(ProposalsTest, NewProposalWithoutNoteCarriesTheDefaultMarkAndNoVersion) {
  ProposalParams p = params({block("op_a"), block("op_a", 1, "alpha", "A")});
  // The proposal's own note stays empty, yet the opinion gets a default text as its AgentNote.
  // BaseVersion is 0 because the seed holds no versions.
  p.Note = "";
  auto r = store->SubmitProposal(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->BaseVersion, 0);
  EXPECT_EQ(r->Note, "");
  // Two blocks of a new proposal may answer one opinion.
  EXPECT_EQ(r->Changes.size(), 2u);
  EXPECT_EQ(opinionOf("op_a").AgentNote, "已提交修改提案");
}

// The result is altered and then read again through the store: had it shared data with the cache,
// the block and the note would be lost there.
TEST_F(ProposalsTest, ReturnedProposalIsACopy) {
  auto r = store->SubmitProposal(params({block("op_a")}));
  ASSERT_TRUE(r);
  r->Changes.clear();
  r->Note = "changed";
  auto got = store->GetProposal(doc, r->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Changes.size(), 1u);
  EXPECT_EQ(got->Note, "done");
}

// ---------------------------------------------------------------- refused blocks

TEST_F(ProposalsTest, RefusedBlocksRefuseTheWholeSubmission) {
  // Block 0 is good, block 1 names op_c, which is still open, and block 2 has a blank reason.
  // Checking goes on after the first bad block, so both faults are reported in one answer, and the
  // good block is not stored either.
  ChangeInput noReason = block("op_b");
  noReason.Reason = " ";
  auto r = store->SubmitProposal(params({block("op_a"), block("op_c"), noReason}));
  ASSERT_FALSE(r);
  const ValidationError* v = AsValidationError(r.error());
  ASSERT_NE(v, nullptr) << r.error().message();
  EXPECT_THAT(codes(*v), ElementsAre("1:opinion_not_accepted", "2:missing_reason"));
  for (const auto& rej : v->Rejections) {
    // No proposal or block was made, so a rejection can point at its block by index only.
    EXPECT_EQ(rej.ProposalID, "");
    EXPECT_EQ(rej.ChangeID, "");
  }
  // The message is that of the first rejection: Index 1, shown as block 2. The error as a whole
  // also matches that rejection's error kind, as the next check shows.
  EXPECT_EQ(r.error().message(), "第 2 块：关联批注尚未被接受，不能作为改稿依据");
  EXPECT_TRUE(base::Is(r.error(), ErrBlockOpinion));

  // Nothing stored, no agent status changed, nothing saved.
  auto list = store->ListProposals(doc, "");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_THAT(agentStatuses(), ElementsAre("pending", "pending", "pending", "pending", "pending"));
  ASSERT_TRUE(store->Close());
  // Closing first lets a queued save finish, so zero attempts after that means the refused call
  // asked for none.
  EXPECT_EQ(repo->SaveAttempts(doc), 0);
}

TEST_F(ProposalsTest, OutdatedQuoteIsSeenAsStale) {
  // op_d is in the batch but was rejected by the reviewer, so it gives no ground for a change.
  auto r = store->SubmitProposal(
      params({block("op_a"), block("op_d"), block("op_b", 2, "no longer here")}));
  ASSERT_FALSE(r);
  const ValidationError* v = AsValidationError(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(codes(*v), ElementsAre("1:opinion_not_accepted", "2:quote_mismatch"));
  // The cause is the first rejection's.
  EXPECT_TRUE(base::Is(r.error(), ErrBlockOpinion));

  auto stale = store->SubmitProposal(params({block("op_a", 1, "beta")}));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrStale));
  EXPECT_EQ(stale.error().message(), "第 1 块：原文已变化，提案基于的快照已过期");
}

// ---------------------------------------------------------------- folder targets

TEST_F(ProposalsTest, FolderBlocksNameMembersExactly) {
  const std::string dir = tree.mkdir("book");
  tree.write("book/docs/a.md", "one\ntwo\n");
  // Same text as a.md, so the quote would match; the block for it is refused because of its name.
  tree.write("book/docs/a.txt", "one\ntwo\n");
  tree.write("book/intro.md", "hello\n");
  seed(dir);
  auto member = [](std::string file) {
    ChangeInput in = block("op_a", 2, "two", "TWO");
    in.File = std::move(file);
    return in;
  };

  // In order: a path out of the folder, an absolute path, a file that is not Markdown, no name at
  // all, the wrong case, and the correct name. The last one brings no rejection, so five codes are
  // expected for six blocks.
  ProposalParams bad =
      params({member("../a.md"), member(tree.path("book/docs/a.md")), member("docs/a.txt"),
              member(""), member("DOCS/a.md"), member("docs/a.md")});
  bad.DocID = dir;
  auto refused = store->SubmitProposal(bad);
  ASSERT_FALSE(refused);
  const ValidationError* v = AsValidationError(refused.error());
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(codes(*v),
              ElementsAre("0:file_not_in_target", "1:file_not_in_target", "2:file_not_in_target",
                          "3:file_not_in_target", "4:file_not_in_target"));

  // Four spellings of one member. Backslashes, a .. that stays inside, ./, doubled slashes and
  // outer blanks are resolved, and the plain name docs/a.md is what gets stored.
  ProposalParams good = params({member("docs/a.md"), member("docs\\a.md"),
                                member("docs/../docs/a.md"), member(" ./docs//a.md ")});
  good.DocID = dir;
  auto r = store->SubmitProposal(good);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Changes.size(), good.Changes.size());
  for (const auto& b : r->Changes) EXPECT_EQ(b.File, "docs/a.md");
  // The checksum covers the joined text of the folder.
  auto t = proposalTarget(dir, base::DefaultEnv());
  ASSERT_TRUE(t);
  auto text = targetSnapshotText(*t, base::DefaultEnv());
  ASSERT_TRUE(text);
  // The expected text comes from the same helpers over the same files, so the test does not fix
  // how the members are joined.
  EXPECT_EQ(r->BaseChecksum, "sha256:" + sha256Hex(*text));
}

// ---------------------------------------------------------------- continuation rounds

class ContinuationTest : public ProposalsTest {
 protected:
  // prop_1 of agent_1 on the batch, in round 1: the block for op_a was
  // rejected, the one for op_b accepted but not landed.
  void SetUp() override {
    // Agent, AgentName, Note and BaseChecksum hold values that no submission in these tests sends,
    // so a test can see which of them a continuation replaced and which it kept.
    model::Proposal p{
        .ID = "prop_1",
        .BatchID = kBatch,
        .BaseVersion = 0,
        .BaseChecksum = "sha256:old",
        .Agent = "model-old",
        .AgentName = "Old",
        .AgentID = "agent_1",
        .Round = 1,
        .Changes = {stored("chg_1", "op_a", 1, "rejected"), stored("chg_2", "op_b", 1, "accepted")},
        .Note = "first",
        .CreatedAt = kT0 - 100};
    seed(doc, {p});
  }

  // Continues prop_1, with blanks around the id that must be trimmed. AgentID is still agent_1
  // from params, the one stored on the proposal; only Agent and AgentName are new.
  ProposalParams again(std::vector<ChangeInput> changes) const {
    ProposalParams p = params(std::move(changes));
    p.ProposalID = " prop_1 ";
    p.Agent = "model-new";
    p.AgentName = "New";
    p.Note = "";
    return p;
  }
};

TEST_F(ContinuationTest, AnswersOnlyTheRejectedOpinionsOfTheRoundOnce) {
  // Block 0 is right. op_b was accepted, so it may not come again; " op_a " is trimmed and repeats
  // block 0; a blank id matches no rejected block. In a new proposal the repeat would have been
  // allowed.
  auto r = store->SubmitProposal(again({block("op_a"), block("op_b"), block(" op_a "), block("")}));
  ASSERT_FALSE(r);
  const ValidationError* v = AsValidationError(r.error());
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(codes(*v), ElementsAre("1:opinion_not_rejected", "2:duplicate_opinion",
                                     "3:opinion_not_rejected"));
  EXPECT_EQ(v->Rejections[0].Field, "opinion_id");
  EXPECT_EQ(v->Rejections[0].Message, "该批注不在上一轮被否决的块中，不能重提");
  EXPECT_EQ(v->Rejections[1].Message, "同一批注在同一轮只能出现一次");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid));
  // One of the four blocks was good, but the proposal has not moved: it is still in round 1 with
  // its two blocks.
  auto same = store->GetProposal(doc, "prop_1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Round, 1);
  EXPECT_EQ(same->Changes.size(), 2u);
}

TEST_F(ContinuationTest, ContinuedProposalTakesTheNextRound) {
  // Both blocks of round 1 are rejected here, unlike in the fixture, and the agent answers only
  // one of them. That leaves op_b for the check near the end, where its old rejection must not
  // count.
  seed(doc,
       {model::Proposal{.ID = "prop_1",
                        .BatchID = kBatch,
                        .BaseChecksum = "sha256:old",
                        .Agent = "model-old",
                        .AgentID = "agent_1",
                        .Round = 1,
                        .Changes = {stored("chg_1", "op_a", 1, "rejected"),
                                    stored("chg_2", "op_b", 1, "rejected")},
                        .Note = "first",
                        .CreatedAt = kT0 - 100}},
       {model::Version{.No = 2, .ID = "ver_2"}});
  clock.Advance(std::chrono::seconds(5));

  auto r = store->SubmitProposal(again({block("op_a")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "prop_1");
  EXPECT_EQ(r->Round, 2);
  // Earlier rounds stay: the two old blocks keep their places and the new one is appended as
  // Changes[2].
  ASSERT_EQ(r->Changes.size(), 3u);
  EXPECT_EQ(r->Changes[0].ID, "chg_1");
  EXPECT_EQ(r->Changes[0].Status, "rejected");
  EXPECT_EQ(r->Changes[2].Round, 2);
  EXPECT_EQ(r->Changes[2].CreatedAt, kT0 + 5);
  // Version, checksum, agent and agent name now describe the new round, while the id and the
  // creation time remain those of the proposal.
  EXPECT_EQ(r->BaseVersion, 2);
  EXPECT_EQ(r->BaseChecksum, checksum());
  EXPECT_EQ(r->Agent, "model-new");
  EXPECT_EQ(r->AgentName, "New");
  EXPECT_EQ(r->Note, "first");  // a blank note keeps the old one
  EXPECT_EQ(r->CreatedAt, kT0 - 100);
  EXPECT_EQ(opinionOf("op_a").AgentStatus, "fixed");
  // op_b was left out of this call, so it gets no mark although its block was rejected as well.
  EXPECT_EQ(opinionOf("op_b").AgentStatus, "pending");

  // Round 2 holds no rejection yet.
  auto closed = store->SubmitProposal(again({block("op_a")}));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrProposalClosed));

  // Once round 2's block is rejected, only its opinion may come again: the
  // rejection of op_b in round 1 no longer counts.
  changeCached([](Entry& e) { e.props.at("prop_1").Changes[2].Status = "rejected"; });
  auto late = store->SubmitProposal(again({block("op_b")}));
  ASSERT_FALSE(late);
  ASSERT_NE(AsValidationError(late.error()), nullptr);
  EXPECT_THAT(codes(*AsValidationError(late.error())), ElementsAre("0:opinion_not_rejected"));
  // op_a was rejected again in round 2, the current one, so it may be answered once more; there is
  // no limit at two rounds.
  auto third = store->SubmitProposal(again({block("op_a")}));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->Round, 3);
}

struct ContinueCase {
  const char* name;
  std::function<void(model::Proposal&, ProposalParams&)> change;
  const ErrorDef* want;  // nullptr: accepted
  int64_t round = 0;     // the round reached when accepted
};

void PrintTo(const ContinueCase& c, std::ostream* os) { *os << c.name; }

class ContinueCallTest : public ContinuationTest,
                         public ::testing::WithParamInterface<ContinueCase> {};

// Starts from a continuation that would be accepted: one rejected block in round 1, the same agent
// and the same batch. The change has to run before seed, because it may alter the stored proposal
// as well as the call.
TEST_P(ContinueCallTest, WhoMayContinueWhat) {
  const ContinueCase& c = GetParam();
  model::Proposal p{.ID = "prop_1",
                    .BatchID = kBatch,
                    .AgentID = "agent_1",
                    .Round = 1,
                    .Changes = {stored("chg_1", "op_a", 1, "rejected")},
                    .CreatedAt = kT0 - 100};
  ProposalParams in = again({block("op_a")});
  c.change(p, in);
  seed(doc, {p});
  auto r = store->SubmitProposal(in);
  if (c.want == nullptr) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Round, c.round);
    EXPECT_EQ(r->Changes.back().Round, c.round);
    // Holds for a proposal that had no agent id too: it now carries the id of the agent that
    // continued it.
    EXPECT_EQ(r->AgentID, in.AgentID);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  auto same = store->GetProposal(doc, "prop_1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Changes.size(), p.Changes.size());
}

// Another agent gets ErrNotFound, the same answer as for an id that does not exist, so it does not
// learn that the proposal is there. A wrong batch is ErrInvalid, and a proposal with no rejection
// in its current round is ErrProposalClosed. Proposal ids are matched with case, although blanks
// around them are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContinueCallTest,
    ::testing::Values(
        ContinueCase{"SameAgent", [](model::Proposal&, ProposalParams&) {}, nullptr, 2},
        ContinueCase{"AnotherAgentIsNotShownTheProposal",
                     [](model::Proposal&, ProposalParams& in) { in.AgentID = "agent_2"; },
                     &ErrNotFound},
        ContinueCase{"ProposalWithoutAgentIDTakesTheContinuingAgent",
                     [](model::Proposal& p, ProposalParams& in) {
                       p.AgentID = "";
                       in.AgentID = "agent_2";
                     },
                     nullptr, 2},
        ContinueCase{"AnotherBatch",
                     [](model::Proposal&, ProposalParams& in) { in.BatchID = kSecondBatch; },
                     &ErrInvalid},
        ContinueCase{"ClosedBatch",
                     [](model::Proposal& p, ProposalParams& in) {
                       // Proposal and call both move to the closed batch. If only the call did,
                       // the batches would differ and the refusal could come from that instead.
                       p.BatchID = kClosedBatch;
                       in.BatchID = kClosedBatch;
                     },
                     &ErrProposalClosed},
        ContinueCase{"NoRejectionInTheCurrentRound",
                     [](model::Proposal& p, ProposalParams&) {
                       p.Round = 2;  // the rejection is of round 1
                     },
                     &ErrProposalClosed},
        ContinueCase{"StoredRoundZeroReadsAsOne",
                     [](model::Proposal& p, ProposalParams&) {
                       // Round 0 stands for 1, on the proposal and on the block alike. The
                       // rejection thus belongs to the current round, and the next round is 2, not
                       // 1.
                       p.Round = 0;
                       p.Changes[0].Round = 0;
                     },
                     nullptr, 2},
        ContinueCase{"ProposalIDMatchesExactly",
                     [](model::Proposal&, ProposalParams& in) { in.ProposalID = "PROP_1"; },
                     &ErrNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a failed save

// Each run starts a fresh store over a copy of the fixture's stored document.
TEST_F(ProposalsTest, FailedSaveOfASubmissionUndoesEverything) {
  // Taken from the fixture's repository and put into the run's own one; the reviewed file is still
  // the one in this test's directory.
  const model::Doc seeded = *repo->Stored(doc);
  auto run = fakes::RunWhileStopping<model::Proposal>(
      [&](fakes::FakeRepo& r) { r.Put(seeded); }, doc,
      [&](StoreCore& s) {
        // Names two opinions, so the undo has to take back two marks as well as the new proposal.
        return submitProposal(s, params({block("op_a"), block("op_b")}));
      });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_THAT(run.repo->Saves(doc), IsEmpty()) << "the undone submission left nothing to write";
  auto disk = run.repo->Stored(doc);
  ASSERT_TRUE(disk);
  EXPECT_THAT(disk->Proposals, IsEmpty());
  ASSERT_EQ(disk->Opinions.size(), seeded.Opinions.size());
  for (const auto& op : disk->Opinions) EXPECT_EQ(op.AgentStatus, "pending") << op.ID;
}

TEST_F(ContinuationTest, FailedSaveOfAContinuationRestoresTheProposal) {
  const model::Doc seeded = *repo->Stored(doc);
  auto run = fakes::RunWhileStopping<model::Proposal>(
      [&](fakes::FakeRepo& r) { r.Put(seeded); }, doc,
      [&](StoreCore& s) { return submitProposal(s, again({block("op_a")})); });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_THAT(run.repo->Saves(doc), IsEmpty()) << "the undone continuation left nothing to write";
  auto disk = run.repo->Stored(doc);
  ASSERT_TRUE(disk);
  ASSERT_EQ(disk->Proposals.size(), 1u);
  const model::Proposal& p = disk->Proposals[0];
  // A continuation changes these fields on an existing proposal, so undoing it means restoring the
  // old values and dropping the added block, not removing the proposal.
  EXPECT_EQ(p.Round, 1);
  EXPECT_EQ(p.Changes.size(), 2u);
  EXPECT_EQ(p.Agent, "model-old");
  EXPECT_EQ(p.BaseChecksum, "sha256:old");
}

// ---------------------------------------------------------------- reading and listing

TEST_F(ProposalsTest, GetProposalChecksItsArguments) {
  // The blank document id is paired with a plausible proposal id and the blank proposal id with a
  // good document, so the error shows which argument was at fault.
  struct Case {
    std::string docID, id;
    const ErrorDef* want;
  } cases[] = {
      {" ", "prop_1", &ErrDocID}, {doc, " ", &ErrInvalid}, {doc, "prop_none", &ErrNotFound}};
  for (const Case& c : cases) {
    auto r = store->GetProposal(c.docID, c.id);
    ASSERT_FALSE(r) << c.docID << " " << c.id;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().message();
  }
}

TEST_F(ProposalsTest, ListsByCreationTimeThenIDWithRevisionsInTheFullList) {
  // prop_a and prop_b share a time and are seeded with b first, so their order in the list comes
  // from the id. prop_d has the earliest time and no batch.
  seed(doc, {model::Proposal{.ID = "prop_b", .BatchID = kBatch, .CreatedAt = kT0 - 10},
             model::Proposal{.ID = "prop_c", .BatchID = kSecondBatch, .CreatedAt = kT0 - 20},
             model::Proposal{.ID = "prop_a", .BatchID = kBatch, .CreatedAt = kT0 - 10},
             model::Proposal{.ID = "prop_d", .Kind = "draft", .CreatedAt = kT0 - 30}});
  // A blank batch id means no filter. That is how prop_d, which belongs to no batch, gets into the
  // list.
  auto all = store->ListProposals(doc, " ");
  ASSERT_TRUE(all);
  EXPECT_THAT(proposalIDs(*all), ElementsAre("prop_d", "prop_c", "prop_a", "prop_b"));
  auto one = store->ListProposals(doc, std::string(" ") + kBatch);
  ASSERT_TRUE(one);
  EXPECT_THAT(proposalIDs(*one), ElementsAre("prop_a", "prop_b"));
  // A well-formed id that names no batch gives an empty list, not an error; a malformed one is
  // refused below.
  auto none = store->ListProposals(doc, "batch_777777");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  auto bad = store->ListProposals(doc, kOtherBatch);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalid));
  auto blank = store->ListProposals("", "");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrDocID));
}

TEST_F(ProposalsTest, DocumentWithoutProposalsListsAnEmptyArray) {
  auto r = store->ListProposals(doc, "");
  ASSERT_TRUE(r);
  // The result has to be written as an empty array, not as null.
  EXPECT_EQ(base::DumpJSON(base::Json(*r), -1), "[]");
}

// ---------------------------------------------------------------- withdrawing

TEST_F(ProposalsTest, WithdrawalRemovesTheProposalAndTakesBackItsOwnMarks) {
  auto mine = store->SubmitProposal(params({block("op_a"), block("op_b")}));
  ASSERT_TRUE(mine) << mine.error().message();
  // Both proposals name op_b, mine through the first batch and this one through the second; op_a
  // is named by mine alone.
  ProposalParams otherParams = params({block("op_b")});
  otherParams.BatchID = kSecondBatch;
  auto other = store->SubmitProposal(otherParams);
  ASSERT_TRUE(other);
  // The agent rewrote the mark of op_a meanwhile, and the reviewer rejected
  // a block, which does not keep the proposal from being withdrawn.
  changeCached([&](Entry& e) {
    // AgentStatus stays fixed and only the note now differs from what the submission wrote. That
    // difference is what keeps the mark when the proposal goes.
    e.ops.at("op_a").AgentNote = "reworded by hand";
    // Changes[1] is the block for op_b.
    e.props.at(mine->ID).Changes[1].Status = "rejected";
  });

  ASSERT_TRUE(store->WithdrawProposal(doc, " " + mine->ID));
  EXPECT_FALSE(store->GetProposal(doc, mine->ID));
  // op_a keeps the rewritten mark; op_b is still named by the other proposal.
  EXPECT_EQ(opinionOf("op_a").AgentStatus, "fixed");
  EXPECT_EQ(opinionOf("op_b").AgentStatus, "fixed");

  // With this one gone no proposal names op_b any more, so its status returns to pending and the
  // note is emptied.
  ASSERT_TRUE(store->WithdrawProposal(doc, other->ID));
  EXPECT_EQ(opinionOf("op_b").AgentStatus, "pending");
  EXPECT_EQ(opinionOf("op_b").AgentNote, "");
  // Written at once.
  auto disk = repo->Stored(doc);
  ASSERT_TRUE(disk);
  EXPECT_THAT(disk->Proposals, IsEmpty());
}

// The later proposal's mark replaces the earlier one's note; withdrawing
// both, in either order, still leaves the opinion pending and deletable.
// A change to a file that is not UTF-8 would come back with its other bytes
// rewritten: the proposal is refused and nothing is stored.
TEST_F(ProposalsTest, FileThatIsNotUTF8IsRefused) {
  tree.write("doc.md", "caf\xe9\nbeta\n");
  const size_t saves = repo->Saves(doc).size();
  auto r = store->SubmitProposal(params({block("op_a")}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), reviewtarget::ErrNotText)) << r.error().message();
  EXPECT_EQ(r.error().message(), "评审对象不是有效的 UTF-8 文本: " + doc);
  // Compared with the count from before the call, so the test does not depend on whether anything
  // was saved earlier.
  EXPECT_EQ(repo->Saves(doc).size(), saves);
  EXPECT_THAT(repo->Stored(doc)->Proposals, IsEmpty());
}

TEST_F(ProposalsTest, WithdrawingTheLastMarkingProposalClearsTheMarkWhateverTheNotes) {
  // Withdrawing both proposals clears the mark, so the second pass starts from the same state as
  // the first.
  for (bool laterFirst : {true, false}) {
    SCOPED_TRACE(laterFirst ? "later one withdrawn first" : "earlier one withdrawn first");
    ProposalParams withNote = params({block("op_a")});
    auto p = store->SubmitProposal(withNote);
    ASSERT_TRUE(p) << p.error().message();
    // Submitted second and without a note, it overwrites "done" on the opinion with the default
    // text. If it is withdrawn first, the note left there may not be the one the remaining
    // proposal wrote, yet the last withdrawal has to clear the mark.
    ProposalParams noNote = params({block("op_a")});
    noNote.BatchID = kSecondBatch;
    noNote.Note = "";
    auto q = store->SubmitProposal(noNote);
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_EQ(opinionOf("op_a").AgentStatus, "fixed");

    ASSERT_TRUE(store->WithdrawProposal(doc, laterFirst ? q->ID : p->ID));
    EXPECT_EQ(opinionOf("op_a").AgentStatus, "fixed") << "the other proposal still names it";
    ASSERT_TRUE(store->WithdrawProposal(doc, laterFirst ? p->ID : q->ID));
    EXPECT_EQ(opinionOf("op_a").AgentStatus, "pending");
    EXPECT_EQ(opinionOf("op_a").AgentNote, "");
  }
  // Deleting a fixed opinion is refused, so success here confirms that the mark is gone.
  EXPECT_TRUE(store->DeleteOpinion(doc, "op_a")) << "no stuck mark keeps it";
}

TEST_F(ProposalsTest, LandedProposalCannotBeWithdrawn) {
  // prop_1 has one rejected block and one that landed in version 2; a single landed block is
  // enough to hold the whole proposal. prop_2 has an accepted block as well, but with applied
  // version 0.
  seed(doc, {model::Proposal{.ID = "prop_1",
                             .BatchID = kBatch,
                             .Round = 1,
                             .Changes = {stored("chg_1", "op_a", 1, "rejected"),
                                         stored("chg_2", "op_b", 1, "accepted", 2)}},
             model::Proposal{.ID = "prop_2",
                             .BatchID = kBatch,
                             .Round = 1,
                             .Changes = {stored("chg_3", "op_a", 1, "accepted", 0)}}});
  auto r = store->WithdrawProposal(doc, "prop_1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProposalClosed));
  EXPECT_TRUE(store->GetProposal(doc, "prop_1"));
  // Accepted without a version has not landed.
  EXPECT_TRUE(store->WithdrawProposal(doc, "prop_2"));

  // prop_2 was withdrawn just above, so withdrawing it again is ErrNotFound.
  struct Case {
    std::string docID, id;
    const ErrorDef* want;
  } cases[] = {{"", "prop_1", &ErrDocID}, {doc, "", &ErrInvalid}, {doc, "prop_2", &ErrNotFound}};
  for (const Case& c : cases) {
    auto w = store->WithdrawProposal(c.docID, c.id);
    ASSERT_FALSE(w);
    EXPECT_TRUE(base::Is(w.error(), *c.want)) << w.error().message();
  }
}

TEST_F(ProposalsTest, FailedWithdrawalPutsEverythingBack) {
  auto mine = store->SubmitProposal(params({block("op_a")}));
  ASSERT_TRUE(mine);
  // Turned on only now, so that the submission is stored and the withdrawal is the call that
  // fails.
  repo->FailSaves(doc, true);
  auto r = store->WithdrawProposal(doc, mine->ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fakes::kDiskFull);
  auto back = store->GetProposal(doc, mine->ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Changes.size(), 1u);
  // The withdrawal had two things to put back: the proposal it removed and the mark it took off
  // op_a.
  EXPECT_EQ(opinionOf("op_a").AgentStatus, "fixed");
  // Saves work again before the fixture destroys the store.
  repo->FailSaves(doc, false);
}

// ---------------------------------------------------------------- with the real repository

TEST(ProposalsOnDisk, SubmissionSurvivesAReopenedStore) {
  TempDir tree;
  // The lines end in carriage return and line feed, while the quote below has bare line feeds.
  const std::string doc = tree.write("notes.md", "one\r\ntwo\r\nthree\r\n");
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  const std::string data = tree.path("data/review");
  {
    // This scope writes the document through a repository and drops it. What the stores below know
    // can then only come from the files under data.
    auto repo = reviewfile::New(data, "", base::DefaultEnv());
    model::Doc d{.DocID = doc, .NextVersion = 1};
    d.Opinions = {opinion("op_a", "resolved", "accept")};
    d.Opinions[0].DocID = doc;
    d.Batches = {model::Batch{.ID = kBatch, .DocID = doc, .Version = 1, .OpinionIDs = {"op_a"}}};
    ASSERT_TRUE(repo->Save(d));
  }
  std::string id;
  {
    auto store = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                            base::DefaultEnv());
    // A quote with bare line feeds finds the text's carriage returns.
    ChangeInput in{.OpinionID = "op_a",
                   .Line = 2,
                   .EndLine = 3,
                   .Quote = "two\nthree",
                   .Replace = "",
                   .Reason = "drop"};
    // No agent id, note or checksum is sent; the document, the batch, the agent and one block are
    // enough.
    auto r = store->SubmitProposal(
        ProposalParams{.DocID = doc, .BatchID = kBatch, .Agent = "model-x", .Changes = {in}});
    ASSERT_TRUE(r) << r.error().message();
    id = r->ID;
    // Closing finishes this store's work before the next one opens the same directory.
    ASSERT_TRUE(store->Close());
  }
  auto store = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                          base::DefaultEnv());
  auto got = store->GetProposal(doc, id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Changes.size(), 1u);
  // The quote is stored as the agent sent it, not with the line endings of the file.
  EXPECT_EQ(got->Changes[0].Quote, "two\nthree");
  EXPECT_EQ(got->Changes[0].Status, "pending");
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Opinions.size(), 1u);
  EXPECT_EQ(snap->Opinions[0].AgentStatus, "fixed");
  // The withdrawal is made by a store that did not create the proposal and knows it only from
  // disk; yet another store, opened below, must no longer see it.
  ASSERT_TRUE(store->WithdrawProposal(doc, id));
  ASSERT_TRUE(store->Close());
  auto reopened = Store::New(reviewfile::New(data, "", base::DefaultEnv()), "", 0, 0, clock,
                             base::DefaultEnv());
  auto list = reopened->ListProposals(doc, "");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, IsEmpty());
}

}  // namespace
}  // namespace qo::review
