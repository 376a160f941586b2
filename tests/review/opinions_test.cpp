// Opinions and inline insertions: their input rules, the records they make,
// editing, resolving, reopening and deleting, and the undo of failed saves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "review/fake_repo.h"
#include "review/opinions_internal.h"
#include "review/stopping_store.h"
#include "review/store_internal.h"
#include "testing/clock.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr int64_t kT0 = 1'700'000'000;
const std::string kDoc = "/r/plan.md";

// n counts copies of the unit, not bytes. repeat("评", 2000) yields 2000 characters but 6000 bytes
// in UTF-8, which lets the limit cases tell a count of characters from a count of bytes.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += unit;
  return out;
}

// Records are compared through their JSON form, so a test can demand equality of whole records
// without listing fields. Only what the conversion writes is compared.
std::string json(const auto& record) { return base::DumpJSON(base::Json(record), -1); }

model::OpinionParams validParams() {
  return {.Version = 1,
          .Line = 3,
          .EndLine = 4,
          .Quote = "the quote",
          .Comment = "needs a source",
          .Author = "u1",
          .AuthorName = "User One"};
}

// Kind and Origin stay unset, so the Defaults case shows what they become. The span runs from 10
// to 14; a case that sets End to Start leaves it empty and is refused.
model::RevisionParams validInsert() {
  return {.Version = 2, .Start = 10, .End = 14, .Line = 2, .Col = 5, .Text = "new "};
}

// ---------------------------------------------------------------- input rules

struct OpinionCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores, as GoogleTest demands.
  std::string name;
  std::function<void(model::OpinionParams&)> change;
  bool ok;
  // Expected normalised kind, file and language when ok.
  std::string kind, file, language;
};

class ValidateOpinionTable : public ::testing::TestWithParam<OpinionCase> {};

// validateOpinion rewrites the record it is given, so the normalised values are read from p after
// the call and not from the result.
TEST_P(ValidateOpinionTable, AcceptsOrRefusesAndNormalises) {
  const OpinionCase& c = GetParam();
  model::OpinionParams p = validParams();
  c.change(p);
  auto r = validateOpinion(p);
  ASSERT_EQ(r.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_TRUE(base::Is(ErrorOf(r), ErrInvalid));
    return;
  }
  EXPECT_EQ(p.TargetKind, c.kind);
  EXPECT_EQ(p.File, c.file);
  EXPECT_EQ(p.Language, c.language);
}

// Sits exactly on the limit of a comment; adding one "!" makes 2001 and is refused. As 评 takes
// three bytes in UTF-8, a limit counted in bytes would refuse this one as well.
const std::string k2000 = repeat("评", 2000);
const std::string k4000 = repeat("引", 4000);

// Limits are tried from both sides, as with Version, where 1 << 30 passes and one more is refused.
// A comment of blanks counts as empty, the wide space U+3000 included. Its length is taken before
// trimming, so one blank in front of 2000 characters makes 2001 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateOpinionTable,
    ::testing::Values(
        OpinionCase{"Plain", [](auto&) {}, true},
        OpinionCase{"MarkdownInCapitalsDropsFileAndLanguage",
                    [](auto& p) {
                      // The kind is trimmed and its case folded. Markdown is stored as an empty
                      // string, the same as no kind at all, so the expected kind, file and
                      // language are empty here although a file and a language came in.
                      p.TargetKind = " MarkDown ";
                      p.File = "a.md";
                      p.Language = "go";
                    },
                    true},
        OpinionCase{"FileKindDropsFile",
                    [](auto& p) {
                      p.TargetKind = "FILE";
                      p.File = "x.md";
                    },
                    true},
        OpinionCase{"DirWithBackslashesAndCurrentFolder",
                    [](auto& p) {
                      p.TargetKind = "Dir";
                      // Without the outer blanks, the backslashes and the leading ./ this becomes
                      // docs/intro.md.
                      p.File = " .\\docs\\intro.md ";
                      p.Language = "go";
                    },
                    true, "dir", "docs/intro.md", ""},
        OpinionCase{"DirClimbingOut",
                    [](auto& p) {
                      p.TargetKind = "dir";
                      // docs/.. cancels out, which leaves ../secret.md, one level above the
                      // folder.
                      p.File = "docs/../../secret.md";
                    },
                    false},
        OpinionCase{"DirNotMarkdown",
                    [](auto& p) {
                      p.TargetKind = "dir";
                      p.File = "notes.txt";
                    },
                    false},
        OpinionCase{"DirWithoutFile", [](auto& p) { p.TargetKind = "dir"; }, false},
        OpinionCase{"GoSetsLanguage",
                    [](auto& p) {
                      p.TargetKind = "go";
                      // Becomes pkg/store/cache.go, with the ./ in the middle dropped too. The
                      // language is not passed in: the kind alone sets it to go.
                      p.File = "pkg\\store\\./cache.go";
                    },
                    true, "go", "pkg/store/cache.go", "go"},
        OpinionCase{"GoNotGoSource",
                    [](auto& p) {
                      p.TargetKind = "go";
                      p.File = "README.md";
                    },
                    false},
        OpinionCase{"UnknownKind", [](auto& p) { p.TargetKind = "pdf"; }, false},
        OpinionCase{"VersionZeroAndQuoteIndexZero",
                    [](auto& p) {
                      p.Version = 0;
                      p.QuoteIndex = 0;
                    },
                    true},
        OpinionCase{"VersionAtLimit", [](auto& p) { p.Version = int64_t{1} << 30; }, true},
        OpinionCase{"VersionOverLimit", [](auto& p) { p.Version = (int64_t{1} << 30) + 1; }, false},
        OpinionCase{"VersionNegative", [](auto& p) { p.Version = -1; }, false},
        OpinionCase{"LineZero",
                    [](auto& p) {
                      // With both ends at zero the range is in order, so the zero itself is the
                      // reason for the refusal: lines count from 1.
                      p.Line = 0;
                      p.EndLine = 0;
                    },
                    false},
        OpinionCase{"EndLineBelowLine", [](auto& p) { p.EndLine = 2; }, false},
        OpinionCase{"SingleLine", [](auto& p) { p.EndLine = 3; }, true},
        OpinionCase{"QuoteIndexNegative", [](auto& p) { p.QuoteIndex = -1; }, false},
        OpinionCase{"BlankQuote", [](auto& p) { p.Quote = " \n\t"; }, false},
        OpinionCase{"BlankComment", [](auto& p) { p.Comment = "\u3000 "; }, false},
        OpinionCase{"Comment2000", [](auto& p) { p.Comment = k2000; }, true},
        OpinionCase{"Comment2001", [](auto& p) { p.Comment = k2000 + "!"; }, false},
        OpinionCase{"CommentBlanksCount", [](auto& p) { p.Comment = " " + k2000; }, false},
        OpinionCase{"Quote4000", [](auto& p) { p.Quote = k4000; }, true},
        OpinionCase{"Quote4001", [](auto& p) { p.Quote = k4000 + "x"; }, false},
        OpinionCase{"Suggest4000", [](auto& p) { p.Suggest = k4000; }, true},
        OpinionCase{"Suggest4001", [](auto& p) { p.Suggest = k4000 + "x"; }, false}),
    [](const auto& info) { return info.param.name; });

struct RevisionCase {
  std::string name;
  std::function<void(model::RevisionParams&)> change;
  bool ok;
  std::string kind = "insert", origin = "source";
};

class ValidateRevisionTable : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(ValidateRevisionTable, AcceptsOrRefusesAndNormalises) {
  const RevisionCase& c = GetParam();
  model::RevisionParams p = validInsert();
  c.change(p);
  auto r = validateRevision(p);
  ASSERT_EQ(r.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_TRUE(base::Is(ErrorOf(r), ErrInvalid));
    return;
  }
  EXPECT_EQ(p.Kind, c.kind);
  EXPECT_EQ(p.Origin, c.origin);
}

// Text is judged differently from an opinion's comment: the empty string is refused, while blanks
// and a line feed count as real content. The limit is 4000 characters, which is 12000 bytes for
// the character used here. Kind and origin are trimmed or folded where needed and then matched
// against known values, which "delete" and "clipboard" are not.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateRevisionTable,
    ::testing::Values(RevisionCase{"Defaults", [](auto&) {}, true},
                      RevisionCase{"InsertInCapitalsAndPreview",
                                   [](auto& p) {
                                     p.Kind = " INSERT ";
                                     p.Origin = "Preview";
                                   },
                                   true, "insert", "preview"},
                      RevisionCase{"OtherKind", [](auto& p) { p.Kind = "delete"; }, false},
                      RevisionCase{"OtherOrigin", [](auto& p) { p.Origin = "clipboard"; }, false},
                      RevisionCase{"VersionOverLimit",
                                   [](auto& p) { p.Version = (int64_t{1} << 30) + 1; }, false},
                      RevisionCase{"VersionNegative", [](auto& p) { p.Version = -1; }, false},
                      RevisionCase{"StartNegative", [](auto& p) { p.Start = -1; }, false},
                      RevisionCase{"EndEqualsStart", [](auto& p) { p.End = p.Start; }, false},
                      RevisionCase{"LineZero", [](auto& p) { p.Line = 0; }, false},
                      RevisionCase{"ColZero", [](auto& p) { p.Col = 0; }, false},
                      RevisionCase{"EmptyText", [](auto& p) { p.Text = ""; }, false},
                      RevisionCase{"WhiteSpaceText", [](auto& p) { p.Text = "  \n"; }, true},
                      RevisionCase{"Text4000", [](auto& p) { p.Text = repeat("字", 4000); }, true},
                      RevisionCase{"Text4001", [](auto& p) { p.Text = repeat("字", 4001); },
                                   false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- through the store

class OpinionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // Members are built in the order they are declared, and the store takes the two above, so it has
  // to come after them. It is also destroyed before them.
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());

  // A function that returns a value cannot use ASSERT, so a failed add is reported and an empty
  // opinion handed back; the test goes on from there.
  model::Opinion add(model::OpinionParams p = validParams()) {
    auto op = store->AddOpinion(kDoc, p);
    EXPECT_TRUE(op.has_value()) << (op ? "" : op.error().message());
    return op.value_or(model::Opinion{});
  }
  // Reads through the store and so shows the cached document, which can be ahead of what
  // repo->Stored returns until the background save has run.
  model::Snapshot snap() {
    auto s = store->Get(kDoc);
    EXPECT_TRUE(s.has_value());
    return s.value_or(model::Snapshot{});
  }
  // Changes a cached opinion directly, as other parts of the workflow do.
  void edit(const std::string& id, std::function<void(model::Opinion&)> f) {
    // The lambda runs on the store's core and changes the same cached entry that the public
    // methods read. This sets up states the public calls used here do not reach, such as an
    // opinion the agent has fixed.
    auto r = call(coreOf(*store), [&](StoreCore& s) -> Result<void> {
      auto e = s.entryOf(kDoc);
      if (!e) return base::Fail(e.error());
      // at throws on an unknown id, where operator[] would quietly add an empty opinion.
      f((*e)->ops.at(id));
      return s.persist(**e);
    });
    // A failed ASSERT leaves edit only; the calling test keeps running, with the failure recorded.
    ASSERT_TRUE(r.has_value());
  }
};

TEST_F(OpinionsTest, AddedOpinionCarriesItsInputAndStartsOpenAndPending) {
  model::OpinionParams p = validParams();
  p.TargetKind = "dir";
  p.File = "a\\b.md";
  p.QuoteIndex = 2;
  p.Quote = "  quoted  ";
  p.Comment = "  needs a source \n";
  p.Suggest = " ";
  const std::string docID = " /r/plan.md";  // kept exactly as passed
  auto op = store->AddOpinion(docID, p);
  ASSERT_TRUE(op.has_value()) << op.error().message();

  EXPECT_THAT(op->ID, StartsWith("op_"));
  EXPECT_EQ(op->DocID, docID);
  EXPECT_EQ(op->TargetKind, "dir");
  EXPECT_EQ(op->File, "a/b.md");
  EXPECT_EQ(op->Language, "");
  EXPECT_EQ(op->Version, 1);
  EXPECT_EQ(op->Line, 3);
  EXPECT_EQ(op->EndLine, 4);
  EXPECT_EQ(op->QuoteIndex, 2);
  // Only the comment is trimmed. Quote and Suggest keep their blanks, even a suggestion that
  // consists of a single one.
  EXPECT_EQ(op->Quote, "  quoted  ");
  EXPECT_EQ(op->Comment, "needs a source");
  EXPECT_EQ(op->Suggest, " ");
  EXPECT_EQ(op->Author, "u1");
  EXPECT_EQ(op->AuthorName, "User One");
  EXPECT_EQ(op->CreatedAt, kT0);
  // An opinion carries three states side by side. In the tests below SetStatus moves Status and
  // ReviewStatus together and leaves AgentStatus alone.
  EXPECT_EQ(op->Status, "open");
  EXPECT_EQ(op->AgentStatus, "pending");
  EXPECT_EQ(op->ReviewStatus, "open");
  EXPECT_EQ(op->Verdict, "");
  EXPECT_THAT(op->Thread, IsEmpty());

  // The padded id finds the same document that the repository holds under kDoc, although the
  // opinion's DocID keeps the blank.
  auto s = store->Get(docID);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->Opinions.size(), 1u);
  EXPECT_EQ(json(s->Opinions[0]), json(*op));
  // Adding saves in the background. Close waits for that save, so the repository can be read
  // reliably only after it.
  ASSERT_TRUE(store->Close().has_value());
  auto stored = repo->Stored(kDoc);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->Opinions.size(), 1u);
  EXPECT_EQ(json(stored->Opinions[0]), json(*op));
}

TEST_F(OpinionsTest, RefusedInputLoadsNothing) {
  model::OpinionParams bad = validParams();
  bad.Line = 0;
  auto op = store->AddOpinion(kDoc, bad);
  ASSERT_FALSE(op.has_value());
  EXPECT_TRUE(base::Is(op.error(), ErrInvalid));
  model::RevisionParams badInsert = validInsert();
  badInsert.Text.clear();
  auto rev = store->AddRevision(kDoc, badInsert);
  ASSERT_FALSE(rev.has_value());
  EXPECT_TRUE(base::Is(rev.error(), ErrInvalid));
  // Both calls were refused on their input alone, so the repository was not asked for the
  // document. The count is taken before the calls below, which use blank ids.
  EXPECT_EQ(repo->LoadCalls(kDoc), 0);

  for (const std::string& blank : {std::string(""), std::string(" \t")}) {
    auto a = store->AddOpinion(blank, validParams());
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(base::Is(a.error(), ErrDocID));
    // op_1 exists nowhere, so ErrDocID and not ErrNotFound shows that the document id is looked at
    // first. SetStatus is not in this loop: it answers a blank id with ErrNotFound.
    auto u = store->UpdateOpinion(blank, "op_1", "c", "");
    ASSERT_FALSE(u.has_value());
    EXPECT_TRUE(base::Is(u.error(), ErrDocID));
    auto d = store->DeleteOpinion(blank, "op_1");
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), ErrDocID));
    auto r = store->AddRevision(blank, validInsert());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrDocID));
    auto dr = store->DeleteRevision(blank, "rev_1");
    ASSERT_FALSE(dr.has_value());
    EXPECT_TRUE(base::Is(dr.error(), ErrDocID));
  }
}

TEST_F(OpinionsTest, LoadFailureIsReturnedUnchanged) {
  repo->FailLoads(kDoc, true);
  auto op = store->AddOpinion(kDoc, validParams());
  ASSERT_FALSE(op.has_value());
  // The text is the fake repository's own; the store adds nothing around it.
  EXPECT_EQ(op.error().message(), "index unreadable");
}

TEST_F(OpinionsTest, UpdateChangesOnlyCommentAndSuggestWhileOpen) {
  model::Opinion op = add();
  // The agent has asked back and a thread has begun. The opinion is still open, so it can be
  // edited, and the update must leave both of these alone.
  edit(op.ID, [](model::Opinion& o) {
    o.AgentStatus = model::kAgentClarify;
    o.Thread = {{.Role = "agent", .Text = "which?", .At = kT0}};
  });
  // The limit counts the comment after trimming.
  const std::string comment = "  " + k2000 + "\n";
  // The raw comment has 2003 characters: two blanks, 2000 and a line feed. It passes because an
  // update trims before counting, whereas AddOpinion refuses the same 2000 characters with one
  // blank in front.
  auto up = store->UpdateOpinion(kDoc, op.ID, comment, "  new wording ");
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->Comment, k2000);
  EXPECT_EQ(up->Suggest, "  new wording ");
  EXPECT_EQ(up->Quote, op.Quote);
  EXPECT_EQ(up->Line, op.Line);
  EXPECT_EQ(up->AgentStatus, "clarify");
  EXPECT_EQ(up->Thread.size(), 1u);
  EXPECT_EQ(json(snap().Opinions.at(0)), json(*up));

  struct Case {
    std::string name, id, comment, suggest;
    const ErrorDef* want;
  };
  // These run while the opinion is open, so a refusal comes from the input or the id and not from
  // its state.
  const std::vector<Case> cases = {
      {"blank comment", op.ID, " \n", "", &ErrInvalid},
      {"comment 2001", op.ID, k2000 + "!", "", &ErrInvalid},
      {"suggest 4001", op.ID, "ok", k4000 + "x", &ErrInvalid},
      {"unknown id", "op_missing", "ok", "", &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto r = store->UpdateOpinion(kDoc, c.id, c.comment, c.suggest);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }

  ASSERT_TRUE(store->SetStatus(kDoc, op.ID, "resolved").has_value());
  auto closed = store->UpdateOpinion(kDoc, op.ID, "later", "");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrInvalid)) << "a resolved opinion is not edited";
  // The text from the first update is still there, so neither the refused cases nor this call
  // touched the comment.
  EXPECT_EQ(snap().Opinions.at(0).Comment, k2000);
}

TEST_F(OpinionsTest, ResolvingKeepsTheVerdictAndReopeningClearsIt) {
  model::Opinion op = add();
  edit(op.ID, [](model::Opinion& o) {
    o.Status = model::kOpinionResolved;
    o.Verdict = model::kVerdictReject;
    o.RejectReason = "out of scope";
    o.ReviewStatus = model::kReviewRejected;
    o.AgentStatus = model::kAgentFixed;
    o.AgentNote = "done";
  });

  // Resolving again is no empty step: ReviewStatus goes from rejected to accepted, while the
  // verdict stays reject and keeps its reason.
  auto again = store->SetStatus(kDoc, op.ID, "resolved");
  ASSERT_TRUE(again.has_value()) << "setting the status it has is accepted";
  EXPECT_EQ(again->Verdict, "reject");
  EXPECT_EQ(again->RejectReason, "out of scope");
  EXPECT_EQ(again->ReviewStatus, "accepted");

  auto reopened = store->SetStatus(kDoc, op.ID, "open");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->Status, "open");
  EXPECT_EQ(reopened->Verdict, "");
  EXPECT_EQ(reopened->RejectReason, "");
  EXPECT_EQ(reopened->ReviewStatus, "open");
  EXPECT_EQ(reopened->AgentStatus, "fixed") << "the agent's fields are not the reviewer's";
  EXPECT_EQ(reopened->AgentNote, "done");
  EXPECT_EQ(json(snap().Opinions.at(0)), json(*reopened));

  // The status must match exactly. Unlike a target kind, it is neither trimmed nor lowered in
  // case.
  for (const char* status : {"Resolved", " resolved", "closed", ""}) {
    auto r = store->SetStatus(kDoc, op.ID, status);
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid)) << status;
  }
  auto unknown = store->SetStatus(kDoc, "op_missing", "open");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  auto blankDoc = store->SetStatus("  ", op.ID, "open");
  ASSERT_FALSE(blankDoc.has_value());
  EXPECT_TRUE(base::Is(blankDoc.error(), ErrNotFound)) << "a blank id names an empty document";
}

TEST_F(OpinionsTest, DeleteWritesAtOnceAndRefusesAFixedOpinion) {
  model::Opinion fixed = add();
  model::Opinion resolved = add();
  model::Opinion open = add();
  // Only AgentStatus is changed; Status stays open. The refusal below therefore hangs on the
  // agent's mark, and a resolved opinion without it can be deleted.
  edit(fixed.ID, [](model::Opinion& o) { o.AgentStatus = model::kAgentFixed; });
  ASSERT_TRUE(store->SetStatus(kDoc, resolved.ID, "resolved").has_value());

  auto refused = store->DeleteOpinion(kDoc, fixed.ID);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrOpinionFixed));
  EXPECT_EQ(refused.error().message(), "智能体已处理，这条批注不能删除");

  ASSERT_TRUE(store->DeleteOpinion(kDoc, resolved.ID).has_value());
  ASSERT_TRUE(store->DeleteOpinion(kDoc, open.ID).has_value());
  // Written before the call returned, not by the save worker later.
  auto stored = repo->Stored(kDoc);
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(fakes::OpinionIDs(stored->Opinions), ElementsAre(fixed.ID));
  EXPECT_THAT(fakes::OpinionIDs(snap().Opinions), ElementsAre(fixed.ID));

  auto gone = store->DeleteOpinion(kDoc, open.ID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

TEST_F(OpinionsTest, DeletesWhoseSaveFailsLeaveTheRecordInPlace) {
  model::Opinion op = add();
  auto rev = store->AddRevision(kDoc, validInsert());
  ASSERT_TRUE(rev.has_value());
  // Failing starts only after both records were added, so the deletes are the calls that report
  // it.
  repo->FailSaves(kDoc, true);
  auto d1 = store->DeleteOpinion(kDoc, op.ID);
  ASSERT_FALSE(d1.has_value());
  EXPECT_EQ(d1.error().message(), fakes::kDiskFull);
  auto d2 = store->DeleteRevision(kDoc, rev->ID);
  ASSERT_FALSE(d2.has_value());
  EXPECT_EQ(d2.error().message(), fakes::kDiskFull);
  model::Snapshot s = snap();
  ASSERT_EQ(s.Opinions.size(), 1u);
  EXPECT_EQ(json(s.Opinions[0]), json(op));
  ASSERT_EQ(s.Revisions.size(), 1u);
  EXPECT_EQ(json(s.Revisions[0]), json(*rev));

  repo->FailSaves(kDoc, false);
  // The failed attempt left the insertion fully usable: the same delete goes through once saves
  // work.
  ASSERT_TRUE(store->DeleteRevision(kDoc, rev->ID).has_value());
  EXPECT_THAT(repo->Stored(kDoc)->Revisions, IsEmpty());
  auto gone = store->DeleteRevision(kDoc, rev->ID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

TEST_F(OpinionsTest, AddedInsertionKeepsItsPositionsAndNormalisedKind) {
  model::RevisionParams p = validInsert();
  p.Kind = "Insert";
  // Two blanks are a valid insertion and come back untrimmed.
  p.Text = "  ";
  p.Author = "u2";
  p.AuthorName = "User Two";
  auto rev = store->AddRevision(kDoc, p);
  ASSERT_TRUE(rev.has_value()) << rev.error().message();
  EXPECT_THAT(rev->ID, StartsWith("rev_"));
  EXPECT_EQ(rev->DocID, kDoc);
  EXPECT_EQ(rev->Kind, "insert");
  EXPECT_EQ(rev->Origin, "source");
  EXPECT_EQ(rev->Version, 2);
  EXPECT_EQ(rev->Start, 10);
  EXPECT_EQ(rev->End, 14);
  EXPECT_EQ(rev->Line, 2);
  EXPECT_EQ(rev->Col, 5);
  EXPECT_EQ(rev->Text, "  ");
  EXPECT_EQ(rev->Author, "u2");
  EXPECT_EQ(rev->AuthorName, "User Two");
  EXPECT_EQ(rev->CreatedAt, kT0);
  model::Snapshot s = snap();
  ASSERT_EQ(s.Revisions.size(), 1u);
  EXPECT_EQ(json(s.Revisions[0]), json(*rev));
}

// Each operation saved in the background undoes its change when the save
// fails, so the failure leaves nothing for the close to write; a change whose
// save is queued while the store closes lands.
struct UndoCase {
  std::string name;
  // Returns no value, so that operations with different record types fit in one table; dropValue
  // converts their results.
  std::function<Result<void>(StoreCore&)> body;
};

class BackgroundSaveUndo : public ::testing::TestWithParam<UndoCase> {};

// Resolved and rejected on purpose: reopening it changes Status, Verdict, RejectReason and
// ReviewStatus at once, so the undo has four fields to restore.
model::Opinion seededOpinion() {
  return {.ID = "op_1",
          .DocID = kDoc,
          .Line = 1,
          .EndLine = 1,
          .Quote = "q",
          .Comment = "old",
          .Suggest = "old suggestion",
          .CreatedAt = kT0,
          .Status = model::kOpinionResolved,
          .Verdict = model::kVerdictReject,
          .RejectReason = "why",
          .AgentStatus = model::kAgentPending,
          .ReviewStatus = model::kReviewRejected};
}

model::Doc seededDoc(model::Opinion op) {
  return {.DocID = kDoc, .NextVersion = 1, .Opinions = {std::move(op)}};
}

TEST_P(BackgroundSaveUndo, FailedSaveLeavesTheDocumentAsItWas) {
  const model::Doc doc = seededDoc(seededOpinion());
  // In this mode the operation gets the disk-full error back and has to undo its own change; the
  // JSON of the whole document is then compared with the seed.
  auto run = fakes::RunWhileStopping<void>([&](FakeRepo& r) { r.Put(doc); }, kDoc, GetParam().body,
                                           fakes::Stopping::kQueueFull);
  ASSERT_FALSE(run.result.has_value()) << "the save never failed";
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_THAT(run.repo->Saves(kDoc), IsEmpty()) << "the undone change left nothing to write";
  EXPECT_EQ(json(*run.repo->Stored(kDoc)), json(doc));
}

TEST_P(BackgroundSaveUndo, ChangeQueuedAfterTheStopLands) {
  const model::Doc doc = seededDoc(seededOpinion());
  auto run = fakes::RunWhileStopping<void>([&](FakeRepo& r) { r.Put(doc); }, kDoc, GetParam().body,
                                           fakes::Stopping::kQueueHasRoom);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  ASSERT_EQ(run.repo->Saves(kDoc).size(), 1u) << "the close drained the queued save";
  model::Doc after = *run.repo->Stored(kDoc);
  // A time stamp written by the save would make the documents differ on its own, and the check
  // below would then pass even with the change lost.
  after.UpdatedAt = 0;
  EXPECT_NE(json(after), json(doc)) << "the change is on disk";
}

template <typename T>
Result<void> dropValue(Result<T> r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// Updating is not in the table, since the seeded opinion is resolved and an update of it is
// refused; it has its own test below. SetStatus reopens the seeded opinion, so it makes a real
// change. Deletes are written before they return and are tested above.
INSTANTIATE_TEST_SUITE_P(
    Operations, BackgroundSaveUndo,
    ::testing::Values(
        UndoCase{"AddOpinion",
                 [](StoreCore& s) { return dropValue(addOpinion(s, kDoc, validParams())); }},
        UndoCase{"SetStatus",
                 [](StoreCore& s) { return dropValue(setStatus(s, kDoc, "op_1", "open")); }},
        UndoCase{"AddRevision",
                 [](StoreCore& s) { return dropValue(addRevision(s, kDoc, validInsert())); }}),
    [](const auto& info) { return info.param.name; });

TEST(BackgroundSaveUndoOfUpdate, FailedSaveKeepsTheOldCommentAndSuggestion) {
  model::Opinion open = seededOpinion();
  // An update needs an open opinion, so the reviewer's decision is taken back field by field, as
  // reopening would leave it.
  open.Status = model::kOpinionOpen;
  open.Verdict.clear();
  open.RejectReason.clear();
  open.ReviewStatus = model::kReviewOpen;
  const model::Doc doc = seededDoc(open);
  auto run = fakes::RunWhileStopping<model::Opinion>(
      [&](FakeRepo& r) { r.Put(doc); }, kDoc,
      [](StoreCore& s) { return updateOpinion(s, kDoc, "op_1", "new", "new suggestion"); });
  ASSERT_FALSE(run.result.has_value()) << "the save never failed";
  EXPECT_EQ(run.result.error().message(), fakes::kDiskFull);
  EXPECT_THAT(run.repo->Saves(kDoc), IsEmpty());
  EXPECT_EQ(json(run.repo->Stored(kDoc)->Opinions.at(0)), json(open));
}

}  // namespace
}  // namespace qo::review
