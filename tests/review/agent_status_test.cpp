// The agent's side of opinions: threads, replies, agent status reports and
// the automatic "fixed" marks of submissions with their undoing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "review/agent_status_internal.h"
#include "review/fake_repo.h"
#include "review/stopping_store.h"
#include "review/store_internal.h"
#include "testing/clock.h"

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Tests what the agent's side may do to an opinion, at three levels: free functions on a bare
// opinion or proposal, automatic marks on a hand-built Entry, and reports and replies through a
// Store over FakeRepo. The functions that set or clear marks hand back copies of the opinions as
// they were, and restoreOpinions puts those back, so several tests compare whole opinions as JSON
// before and after. The last two tests let the save fail and expect the change to be gone again.
// Time stands at kT0 unless a test advances the clock.
constexpr int64_t kT0 = 1'700'000'000;
const std::string kDoc = "/r/plan.md";

// The unit is appended whole, so n counts characters, not bytes: repeat("注", 500) has 500
// characters in 1500 bytes of UTF-8. This is how the tests tell a limit in characters from one in
// bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += unit;
  return out;
}

model::OpinionMessage msg(std::string role, std::string text) {
  return {.Role = std::move(role), .Text = std::move(text), .At = kT0};
}

// One string for the whole opinion lets a single comparison cover each field that the JSON
// conversion writes. A field the conversion leaves out would not be noticed here.
std::string json(const model::Opinion& op) { return base::DumpJSON(base::Json(op), -1); }

// Gives the same value for the same id, with an empty thread, note and verdict. The save-failure
// tests rely on that: they compare the stored opinion with a freshly built one.
model::Opinion openOpinion(const std::string& id) {
  return model::Opinion{.ID = id,
                        .DocID = kDoc,
                        .Line = 1,
                        .EndLine = 1,
                        .Quote = "q",
                        .Comment = "c " + id,
                        .CreatedAt = kT0,
                        .Status = model::kOpinionOpen,
                        .AgentStatus = model::kAgentPending,
                        .ReviewStatus = model::kReviewOpen};
}

// ---------------------------------------------------------------- threads and notes

TEST(AppendThread, SkipsBlankAndRepeatedMessagesAndKeepsTheNewestFifty) {
  model::Opinion op = openOpinion("op_1");
  appendThread(&op, model::kRoleHuman, "  \n", "u", "U", kT0);
  EXPECT_THAT(op.Thread, IsEmpty()) << "a blank text adds nothing";

  // The second call comes a second later and is dropped, so the message keeps its first stamp, kT0
  // and not kT0 + 1.
  appendThread(&op, model::kRoleHuman, "why?", "u", "U", kT0);
  appendThread(&op, model::kRoleHuman, "why?", "u", "U", kT0 + 1);
  ASSERT_EQ(op.Thread.size(), 1u) << "the same role and text again adds nothing";
  EXPECT_EQ(op.Thread[0].Author, "u");
  EXPECT_EQ(op.Thread[0].AuthorName, "U");
  EXPECT_EQ(op.Thread[0].At, kT0);

  // Role and text are both compared, and with the newest message only. The agent's "why?" differs
  // in role from the human one before it, and the next human "why?" differs from the agent's, so
  // the thread grows to three.
  appendThread(&op, model::kRoleAgent, "why?", "", "", kT0 + 2);
  appendThread(&op, model::kRoleHuman, "why?", "u", "U", kT0 + 3);
  EXPECT_THAT(op.Thread, ElementsAre(Field(&model::OpinionMessage::Role, "human"),
                                     Field(&model::OpinionMessage::Role, "agent"),
                                     Field(&model::OpinionMessage::Role, "human")))
      << "a repeat after a message of the other role is a new message";

  op.Thread.clear();
  // Fills the thread directly with m0 to m49, exactly the limit. The next append makes 51, so m0
  // has to go and m1 becomes the front.
  for (int i = 0; i < 50; i++) op.Thread.push_back(msg("human", "m" + std::to_string(i)));
  appendThread(&op, model::kRoleAgent, "m50", "", "", kT0);
  ASSERT_EQ(op.Thread.size(), 50u);
  EXPECT_EQ(op.Thread.front().Text, "m1") << "the oldest message left";
  EXPECT_EQ(op.Thread.back().Text, "m50");

  appendThread(nullptr, model::kRoleHuman, "x", "", "", kT0);  // no opinion: nothing to do
}

// The order of steps matters: trim, then use the fallback if nothing is left, then cut. The
// ellipsis counts towards the limit, so 600 characters become 499 and "…", 500 in all.
TEST(AgentNoteFor, TrimsFallsBackAndCutsToFiveHundredCharacters) {
  struct Case {
    std::string name, note, want;
  };
  const std::string cjk500 = repeat("注", 500);
  // The third case is 503 characters long with its blanks. It comes back whole only because
  // trimming happens before the length is measured.
  const std::vector<Case> cases = {
      {"trimmed", "  done \n", "done"},
      {"blank uses fallback", " \t", "已提交修改提案"},
      {"500 characters stay", "  " + cjk500 + " ", cjk500},
      {"600 characters cut", repeat("改", 600), repeat("改", 499) + "…"},
  };
  for (const auto& c : cases) {
    std::string got = agentNoteFor(c.note, kAutoAgentNote);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(base::RuneCount(got), 500u) << c.name;
  }
}

// The kind picks the field that is read. A draft with a blank summary gets the fallback text and
// not its note, although " note " is still set; a null proposal gives an empty string instead of
// the fallback.
TEST(AutoAgentNoteForProposal, DraftUsesSummaryOthersTheirNote) {
  model::Proposal prop{.Kind = "", .Summary = "summary", .Note = " note "};
  EXPECT_EQ(autoAgentNoteForProposal(&prop), "note");
  prop.Kind = model::kProposalDraft;
  EXPECT_EQ(autoAgentNoteForProposal(&prop), "summary");
  prop.Summary = "  ";
  EXPECT_EQ(autoAgentNoteForProposal(&prop), "已提交修改提案");
  EXPECT_EQ(autoAgentNoteForProposal(nullptr), "");
}

// ---------------------------------------------------------------- automatic marks

class AutoMarksTest : public ::testing::Test {
 protected:
  // The marks work on a bare entry with no store and no save behind it, so a test can change a
  // field by hand between two steps.
  Entry e;
  void SetUp() override {
    e.docID = kDoc;
    for (const char* id : {"op_1", "op_2", "op_3", "op_4"}) e.ops[id] = openOpinion(id);
    // Only op_1 has a thread and a verdict, so that a test can see the marks leave both alone.
    e.ops["op_1"].Thread = {msg("human", "please fix")};
    e.ops["op_1"].Verdict = model::kVerdictAccept;
  }
  static model::ChangeBlock block(std::string opinionID) {
    return {.OpinionID = std::move(opinionID), .Status = model::kBlockPending};
  }
  static model::Proposal proposal(std::string id, std::string note,
                                  std::vector<model::ChangeBlock> blocks) {
    return {
        .ID = std::move(id), .DocID = kDoc, .Changes = std::move(blocks), .Note = std::move(note)};
  }
};

TEST_F(AutoMarksTest, SubmissionMarksEveryNamedOpinionFixedAndReturnsTheOldState) {
  // This must be a copy: a reference into the entry would change together with the marks and the
  // comparison would prove nothing.
  const model::Opinion before = e.ops["op_1"];
  // Five blocks name two known opinions: " op_1 " matches once trimmed, the blank and the unknown
  // id are passed over, and op_1 comes twice. The repeat must not replace its copy with the
  // already marked state, or undoing would bring back "fixed".
  std::vector<model::ChangeBlock> blocks = {block(" op_1 "), block(""), block("op_missing"),
                                            block("op_1"), block("op_2")};
  OpinionCopies copies = markLinkedOpinionsFixed(&e, blocks, repeat("长", 600));

  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(json(copies.at("op_1")), json(before));
  const model::Opinion& op = e.ops["op_1"];
  EXPECT_EQ(op.AgentStatus, "fixed");
  EXPECT_EQ(op.AgentNote, repeat("长", 499) + "…");
  EXPECT_EQ(op.Status, "open") << "the reviewer's status is not the agent's to set";
  EXPECT_EQ(op.Verdict, "accept");
  EXPECT_EQ(op.Thread.size(), 1u);
  EXPECT_EQ(e.ops["op_2"].AgentStatus, "fixed");
  EXPECT_EQ(e.ops["op_3"].AgentStatus, "pending") << "not named by a block";

  restoreOpinions(e, copies);
  EXPECT_EQ(json(e.ops["op_1"]), json(before)) << "a failed save puts everything back";
  EXPECT_EQ(e.ops["op_2"].AgentStatus, "pending");

  // No blocks, no entry and no known opinion are all accepted. The copies are then empty and op_1
  // keeps the state restored above.
  EXPECT_THAT(markLinkedOpinionsFixed(&e, {}, "n"), IsEmpty());
  EXPECT_THAT(markLinkedOpinionsFixed(nullptr, blocks, "n"), IsEmpty());
  EXPECT_THAT(markLinkedOpinionsFixed(&e, std::vector{block("nobody")}, "n"), IsEmpty());
  EXPECT_EQ(e.ops["op_1"].AgentStatus, "pending");
}

TEST_F(AutoMarksTest, WithdrawalClearsOnlyMarksThatAreStillItsOwnAndUncovered) {
  // Withdrawing clears a mark when three things hold: the status is still "fixed", the note is
  // still the one the submission wrote, and no remaining proposal names the opinion. op_1 meets
  // all three; op_2 fails the third, op_3 the second and op_4 the first.
  model::Proposal first = proposal("prop_1", " first note ",
                                   {block("op_1"), block("op_2"), block("op_3"), block("op_4")});
  model::Proposal second = proposal("prop_2", "second", {block(" op_2 ")});
  // The mark is written through agentNoteFor, so " first note " is stored as "first note". The
  // withdrawal has to compare with that form, not with the proposal's raw note.
  markLinkedOpinionsFixed(&e, first.Changes, agentNoteFor(first.Note, kAutoAgentNote));
  e.props[first.ID] = first;
  markLinkedOpinionsFixed(&e, second.Changes, agentNoteFor(second.Note, kAutoAgentNote));
  e.props[second.ID] = second;
  // The agent rewrote op_3's note and reported op_4 as a question.
  e.ops["op_3"].AgentNote = "fixed it by hand";
  e.ops["op_4"].AgentStatus = model::kAgentClarify;
  e.ops["op_4"].AgentNote = "first note";
  // op_2 is covered by both; the second submission's note is now its mark.
  e.ops["op_2"].AgentNote = "first note";
  // Taken after the edits by hand, because the copies must show the state just before the
  // withdrawal, not the state after the submissions.
  const auto before = e.ops;

  // The proposal leaves the entry first, so that only the second one is there to cover op_2. The
  // local variable stays valid for the call below.
  e.props.erase(first.ID);
  OpinionCopies copies = clearAutoAgentFixed(&e, &first);

  EXPECT_EQ(e.ops["op_1"].AgentStatus, "pending");
  EXPECT_EQ(e.ops["op_1"].AgentNote, "");
  EXPECT_EQ(e.ops["op_2"].AgentStatus, "fixed") << "another proposal still answers it";
  EXPECT_EQ(e.ops["op_3"].AgentStatus, "fixed") << "the agent's own note is kept";
  EXPECT_EQ(e.ops["op_4"].AgentStatus, "clarify");
  // The copies hold the four opinions the proposal names, including the three whose marks stay.
  // Restoring those three changes nothing.
  ASSERT_EQ(copies.size(), 4u);
  for (const auto& [id, op] : copies) EXPECT_EQ(json(op), json(before.at(id))) << id;

  restoreOpinions(e, copies);
  for (const auto& [id, op] : before) EXPECT_EQ(json(e.ops[id]), json(op)) << id;

  EXPECT_THAT(clearAutoAgentFixed(&e, nullptr), IsEmpty());
  EXPECT_THAT(clearAutoAgentFixed(nullptr, &first), IsEmpty());
}

TEST_F(AutoMarksTest, WithdrawnRevisionMatchesItsSummaryAndLongNotesMatchAfterTheCut) {
  model::Proposal draft = proposal("prop_d", "", {block("op_1")});
  draft.Kind = model::kProposalDraft;
  // The mark keeps 499 of the 700 characters and "…". Comparing it with the uncut summary would
  // never match, so the withdrawal must shorten the summary in the same way before it compares.
  draft.Summary = repeat("稿", 700);
  markLinkedOpinionsFixed(&e, draft.Changes, agentNoteFor(draft.Summary, kAutoAgentNote));
  ASSERT_EQ(e.ops["op_1"].AgentStatus, "fixed");
  clearAutoAgentFixed(&e, &draft);  // never added to the entry: nothing else covers op_1
  EXPECT_EQ(e.ops["op_1"].AgentStatus, "pending");
}

TEST_F(AutoMarksTest, BackupOpinionsPassesOverBlankRepeatedAndUnknownIds) {
  // Five ids give two copies: both spellings of op_2 trim to the same id, the blank is skipped and
  // op_9 is not in the entry.
  std::vector<std::string> ids = {" op_2", "", "op_2 ", "op_9", "op_1"};
  OpinionCopies copies = backupOpinions(e, ids);
  EXPECT_THAT(copies, UnorderedElementsAre(::testing::Key("op_1"), ::testing::Key("op_2")));
  e.ops["op_1"].Thread.push_back(msg("agent", "later"));
  EXPECT_EQ(copies.at("op_1").Thread.size(), 1u) << "the copy's thread is its own";
}

// ---------------------------------------------------------------- through the store

class AgentStatusTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // Declared last and so destroyed first, while the clock it was given still exists.
  std::unique_ptr<Store> store;

  void SetUp() override {
    seed(*repo);
    store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  }

 public:
  // op_1 and op_2 open, op_3 resolved.
  static void seed(FakeRepo& r) {
    // Static and public because the save-failure tests, which do not use the fixture, pass this
    // function to RunWhileStopping.
    model::Doc d{.DocID = kDoc, .NextVersion = 1};
    for (const char* id : {"op_1", "op_2", "op_3"}) d.Opinions.push_back(openOpinion(id));
    d.Opinions[2].Status = model::kOpinionResolved;
    d.Opinions[2].ReviewStatus = model::kReviewAccepted;
    r.Put(d);
  }
  // Reads the store's own view, which shows a change before it need have reached the repository.
  // An unknown id fails the test and gives an empty opinion.
  model::Opinion cached(const std::string& id) {
    auto snap = store->Get(kDoc);
    EXPECT_TRUE(snap.has_value());
    for (const auto& op : snap->Opinions) {
      if (op.ID == id) return op;
    }
    ADD_FAILURE() << "no opinion " << id;
    return {};
  }
  // Reads what the repository holds. The tests close the store first, so that their changes have
  // been written by then.
  model::Opinion stored(const std::string& id) {
    auto d = repo->Stored(kDoc);
    EXPECT_TRUE(d.has_value());
    for (const auto& op : d->Opinions) {
      if (op.ID == id) return op;
    }
    ADD_FAILURE() << "no stored opinion " << id;
    return {};
  }
};

TEST_F(AgentStatusTest, ReplyAddsHumanMessageAndHandsTheOpinionBackToTheAgent) {
  // The thread holds one message after the reply below, so a "fixed" report leaves its note in
  // AgentNote and adds nothing to the thread.
  ASSERT_TRUE(store->SetAgentStatus(kDoc, {{"op_1", "fixed", "done"}}).has_value());
  // Moves the clock so that the reply's stamp, kT0 + 5, can be told from the time the opinion was
  // made.
  clock.Advance(std::chrono::seconds(5));
  auto got = store->ReplyOpinion(kDoc, " op_1 ", "u1", "User One", "  not quite \n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Thread.size(), 1u);
  EXPECT_EQ(got->Thread[0].Role, "human");
  EXPECT_EQ(got->Thread[0].Text, "not quite");
  EXPECT_EQ(got->Thread[0].Author, "u1");
  EXPECT_EQ(got->Thread[0].AuthorName, "User One");
  EXPECT_EQ(got->Thread[0].At, kT0 + 5);
  EXPECT_EQ(got->AgentStatus, "pending");
  EXPECT_EQ(got->AgentNote, "done") << "the agent's note stays";
  EXPECT_EQ(json(cached("op_1")), json(*got));

  // The text equals the stored one once that was trimmed. The call succeeds, yet the thread stays
  // at one message.
  ASSERT_TRUE(store->ReplyOpinion(kDoc, "op_1", "u1", "User One", "not quite").has_value());
  EXPECT_EQ(cached("op_1").Thread.size(), 1u) << "a repeated reply adds no message";

  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(stored("op_1").Thread.size(), 1u);
}

TEST_F(AgentStatusTest, ReplyRefusals) {
  struct Case {
    std::string name, doc, id, text;
    const ErrorDef* want;
  };
  // Each case has one thing wrong. op_3 is refused because it is resolved and its agent status is
  // pending, so no question waits for an answer.
  const std::vector<Case> cases = {
      {"blank document", " ", "op_1", "hi", &ErrDocID},
      {"blank id", kDoc, "  ", "hi", &ErrInvalid},
      {"blank text", kDoc, "op_1", " \n\t", &ErrInvalid},
      {"2001 characters", kDoc, "op_1", repeat("回", 2001), &ErrInvalid},
      {"unknown opinion", kDoc, "op_9", "hi", &ErrNotFound},
      {"resolved opinion", kDoc, "op_3", "hi", &ErrReplyClosed},
  };
  for (const auto& c : cases) {
    auto got = store->ReplyOpinion(c.doc, c.id, "u", "U", c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
  // The limit includes 2000 itself and counts characters: this text takes 6000 bytes.
  EXPECT_TRUE(store->ReplyOpinion(kDoc, "op_1", "u", "U", repeat("回", 2000)).has_value());
  EXPECT_THAT(cached("op_3").Thread, IsEmpty());
}

TEST_F(AgentStatusTest, AQuestionOnACompletedOpinionIsAnsweredWithoutReopeningIt) {
  // op_3 is resolved, as every opinion of a batch is before an agent reads it.
  ASSERT_TRUE(store->SetAgentStatus(kDoc, {{"op_3", "clarify", "which table?"}}).has_value());
  // The agent's "clarify" is what opens a resolved opinion to a reply. The reply sets the agent
  // status back to pending, which closes it again, while Status stays resolved. The thread then
  // holds the question and the answer.
  auto got = store->ReplyOpinion(kDoc, "op_3", "u1", "User One", "the second one");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Status, "resolved");
  EXPECT_EQ(got->AgentStatus, "pending");
  ASSERT_EQ(got->Thread.size(), 2u);
  EXPECT_EQ(got->Thread[1].Text, "the second one");
  // Once answered it is closed to replies again.
  auto again = store->ReplyOpinion(kDoc, "op_3", "u1", "User One", "and more");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrReplyClosed));
}

TEST_F(AgentStatusTest, ReportSetsAgentFieldsOnlyAndPassesOverUnknownOpinions) {
  const std::string longNote = repeat("说", 600);
  // The unknown op_9 is passed over before its status is looked at, so "nonsense" does not fail
  // the report. The same kind of status on a known opinion refuses the whole call.
  auto r = store->SetAgentStatus(kDoc, {{"op_9", "nonsense", ""},
                                        {" op_1 ", " clarify ", "  which section? "},
                                        {"op_2", "fixed", "  " + longNote + " "},
                                        {"op_3", "unprocessable", "too vague"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();

  model::Opinion op1 = cached("op_1");
  EXPECT_EQ(op1.AgentStatus, "clarify");
  EXPECT_EQ(op1.AgentNote, "which section?");
  ASSERT_EQ(op1.Thread.size(), 1u);
  EXPECT_EQ(op1.Thread[0].Role, "agent");
  EXPECT_EQ(op1.Thread[0].Text, "which section?");
  EXPECT_EQ(op1.Thread[0].Author, "");
  EXPECT_EQ(op1.Status, "open") << "a report never resolves";
  EXPECT_EQ(cached("op_2").AgentNote, longNote) << "a reported note is trimmed, never cut";
  EXPECT_EQ(cached("op_3").AgentStatus, "unprocessable") << "resolved opinions take reports";
  EXPECT_EQ(cached("op_3").Status, "resolved");

  // A later item for the same opinion wins; a status without a note clears it.
  ASSERT_TRUE(store->SetAgentStatus(kDoc, {{"op_2", "clarify", "q?"}, {"op_2", "pending", ""}})
                  .has_value());
  EXPECT_EQ(cached("op_2").AgentStatus, "pending");
  EXPECT_EQ(cached("op_2").AgentNote, "");
  // Clearing the note does not touch the thread: the question "q?" stays there. It is the only
  // message, as the earlier "fixed" report added none.
  EXPECT_EQ(cached("op_2").Thread.size(), 1u);

  ASSERT_TRUE(store->Close().has_value());
  EXPECT_EQ(stored("op_1").AgentStatus, "clarify");
}

TEST_F(AgentStatusTest, RefusedReportChangesNothing) {
  const std::string before = json(cached("op_1"));
  // All items are checked before the first is applied. The error shows the status trimmed but with
  // its case kept.
  auto bad = store->SetAgentStatus(kDoc, {{"op_1", "fixed", "done"}, {"op_2", " Bogus ", ""}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid agent status: Bogus");
  EXPECT_EQ(json(cached("op_1")), before) << "the first item is not applied either";

  // An empty note is fine for "fixed"; only the "clarify" item is at fault, and a note of blanks
  // counts as none.
  auto noNote = store->SetAgentStatus(kDoc, {{"op_1", "fixed", ""}, {"op_2", "clarify", " "}});
  ASSERT_FALSE(noNote.has_value());
  EXPECT_TRUE(base::Is(noNote.error(), ErrClarifyNote));
  EXPECT_EQ(json(cached("op_1")), before);

  // The document id is checked even when there are no items to apply.
  auto blank = store->SetAgentStatus(" ", {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrDocID));
}

TEST(AgentStatusSaveFailure, ReportWhoseSaveFailsIsUndone) {
  // Calls the free function on the StoreCore that RunWhileStopping hands over. A clarify report
  // changes status, note and thread, so the comparison with a fresh opinion below covers the
  // undoing of all three.
  auto run = fakes::RunWhileStopping<void>(AgentStatusTest::seed, kDoc, [](StoreCore& s) {
    return setAgentStatus(s, kDoc, {{"op_1", "clarify", "which one?"}});
  });
  ASSERT_FALSE(run.result.has_value()) << "the save never failed";
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_TRUE(run.repo->Saves(kDoc).empty()) << "the undone report left nothing to write";
  auto stored = run.repo->Stored(kDoc);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json(stored->Opinions.at(0)), json(openOpinion("op_1")));
}

TEST(AgentStatusSaveFailure, ReplyWhoseSaveFailsIsUndone) {
  // The opinion is pending already, so the added message is the change that has to disappear here.
  auto run = fakes::RunWhileStopping<model::Opinion>(AgentStatusTest::seed, kDoc, [](StoreCore& s) {
    return replyOpinion(s, kDoc, "op_1", "u", "U", "hello");
  });
  ASSERT_FALSE(run.result.has_value()) << "the save never failed";
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_TRUE(run.repo->Saves(kDoc).empty());
  EXPECT_EQ(json(run.repo->Stored(kDoc)->Opinions.at(0)), json(openOpinion("op_1")));
}

}  // namespace
}  // namespace qo::review
