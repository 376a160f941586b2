// Versions: numbering, formal numbers, superseding, the open-opinion rule,
// folder commits, failed saves, reading texts back, and a round trip over the
// real review repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "review/fake_repo.h"
#include "review/store_internal.h"
#include "review/versions_internal.h"
#include "reviewfile/reviewfile.h"
#include "reviewtarget/reviewtarget.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Unix seconds. The manual clock starts here and moves only when told to, so record times can be
// compared exactly.
constexpr int64_t kT0 = 1'700'000'000;
const std::string kDoc = "/r/plan.md";

// Records are compared through their JSON text, which covers all the serialized fields at once;
// the parameter is generic, so a single record and a whole list both work.
std::string json(const auto& record) { return base::DumpJSON(base::Json(record), -1); }

using qo::testing::TempDir;

// What the cache holds for a document, taken on the loop.
struct Held {
  std::vector<model::Version> versions;
  // Texts by version number that are not yet written to the repository; empty again once a commit
  // has been saved or undone.
  std::map<int64_t, std::string> pending;
  // The number the next commit will get. It must not move when a commit fails.
  int64_t nextVer = 0;
};

// Only the id, the status and the version matter to the commit rule; the rest is filler that makes
// a complete record.
model::Opinion opinion(const std::string& id, const std::string& status, int64_t version = 1) {
  return {.ID = id,
          .DocID = kDoc,
          .Version = version,
          .Line = 1,
          .EndLine = 1,
          .Quote = "q",
          .Comment = "c",
          .CreatedAt = kT0,
          .Status = status};
}

// Builds a version as the repository would hold it. An empty state reads back as "released" once
// the store has loaded it, and a formal number of 0 stands for the version's own number, so
// stored(1) acts as released version 1.0. The content follows the number: version 2 holds "text
// 2".
model::Version stored(int64_t no, std::string state = "", int64_t formal = 0,
                      int64_t revision = 0) {
  return {.No = no,
          .ID = "ver_" + std::to_string(no),
          .DocID = kDoc,
          .CreatedAt = kT0,
          .Note = "",
          .Formal = formal,
          .Revision = revision,
          .State = std::move(state),
          .Content = "text " + std::to_string(no)};
}

// Gives entries such as "2:superseded", so that one matcher checks order, numbers and states
// together.
std::vector<std::string> states(const std::vector<model::Version>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(std::to_string(v.No) + ":" + v.State);
  return out;
}

// The store is built from repo, clock and env, so they are declared before it: members are
// initialised in this order and destroyed in reverse, which lets the store go first.
class VersionsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  qo::testing::FaultEnv env;  // the real disk unless a test fails a call
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, env);

  // Puts a document straight into the repository, behind the store's back. Call it before the
  // store first touches kDoc, as the cases here do, so that the store loads what was seeded.
  void seed(std::vector<model::Version> versions, std::vector<model::Opinion> ops = {}) {
    int64_t next = 1;
    // The counter ends one above the highest number, whatever the order of the list: versions 1
    // and 2 give 3, and no versions give 1.
    for (const auto& v : versions) next = std::max(next, v.No + 1);
    repo->Put(model::Doc{.DocID = kDoc,
                         .NextVersion = next,
                         .Opinions = std::move(ops),
                         .Versions = std::move(versions)});
  }
  // Returns copies made inside a job on the store's loop, where the cache belongs. A result taken
  // before an operation therefore stays unchanged and can be compared with one taken after it.
  Held held(const std::string& doc = kDoc) {
    auto r = doJob<Held>(coreOf(*store), [&](StoreCore& s) -> Result<Held> {
      auto e = s.entryOf(doc);
      if (!e) return base::Fail(e.error());
      return Held{(*e)->versions, (*e)->pending, (*e)->nextVer};
    });
    // ASSERT macros need a function that returns void, so a failure is recorded here and an empty
    // Held is returned.
    EXPECT_TRUE(r.has_value());
    return r.value_or(Held{});
  }
  // Calls commitVersion directly on the loop, because Store::Commit has no parameter for a
  // template. The blanks around the note are there to be trimmed.
  Result<model::Version> commitWith(const model::Version& tmpl, const std::string& text = "t") {
    return doJob<model::Version>(coreOf(*store), [&](StoreCore& s) {
      return commitVersion(s, kDoc, text, "u1", "User One", " note ", tmpl);
    });
  }
};

TEST_F(VersionsTest, FirstCommitIsReleasedVersionOneAndWrittenAtOnce) {
  auto v = store->Commit(kDoc, "# Plan\n", "u1", "User One", "  first draft \n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->No, 1);
  EXPECT_THAT(v->ID, StartsWith("ver_"));
  EXPECT_EQ(v->DocID, kDoc);
  EXPECT_EQ(v->CreatedAt, kT0);
  EXPECT_EQ(v->Author, "u1");
  EXPECT_EQ(v->AuthorName, "User One");
  EXPECT_EQ(v->Note, "first draft");
  EXPECT_EQ(v->Formal, 1);
  EXPECT_EQ(v->Revision, 0);
  EXPECT_EQ(v->State, "released");
  EXPECT_EQ(v->AuthorKind, "human");
  EXPECT_EQ(v->Content, "") << "the text travels apart from the record";

  // On the repository before Commit returned: record, counter and text.
  auto doc = repo->Stored(kDoc);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->NextVersion, 2);
  ASSERT_EQ(doc->Versions.size(), 1u);
  // The stored record must equal the returned one in every serialized field, so a caller can rely
  // on the reply without reading the document again.
  EXPECT_EQ(json(doc->Versions[0]), json(*v));
  EXPECT_EQ(repo->VersionContent(kDoc, 1).value_or("<none>"), "# Plan\n");
  EXPECT_THAT(held().pending, IsEmpty());

  auto same = store->Commit(kDoc, "# Plan\n", "u1", "User One", "");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->No, 2) << "an unchanged text is still a new version";
  EXPECT_EQ(same->Formal, 2);
  EXPECT_EQ(store->VersionContent(kDoc, 2).value_or("<none>"), "# Plan\n");
}

// The open opinion belongs to version 1 while version 2 is the newest, and it still blocks the
// commit. One resolved opinion beside it does not help; all of them count.
TEST_F(VersionsTest, ReleasedCommitWaitsForEveryOpinionEvenOnOldVersions) {
  seed({stored(1), stored(2)}, {opinion("op_a", "resolved", 2), opinion("op_b", "open", 1)});
  const Held before = held();
  auto v = store->Commit(kDoc, "new", "u1", "User One", "");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(base::Is(v.error(), ErrUnresolved));
  EXPECT_EQ(v.error().message(), "还有未处理的批注，全部处理完成后才能提交");
  const Held after = held();
  EXPECT_EQ(json(after.versions), json(before.versions));
  EXPECT_THAT(after.pending, IsEmpty());
  EXPECT_EQ(after.nextVer, 3);
  // No save was even tried, so the refusal comes before the repository is touched and there is
  // nothing to undo.
  EXPECT_EQ(repo->SaveAttempts(kDoc), 0);

  ASSERT_TRUE(store->SetStatus(kDoc, "op_b", "resolved").has_value());
  auto ok = store->Commit(kDoc, "new", "u1", "User One", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->No, 3);
}

TEST_F(VersionsTest, ReleasedCommitSupersedesDraftsAndInReviewOfTheCurrentFormal) {
  // 1.0 released; 1.1 in review; 1.2 a draft; and an in-review version of
  // another formal number, which is left alone.
  seed({stored(1), stored(2, "in_review", 1, 1), stored(3, "draft", 1, 2),
        stored(4, "in_review", 7, 5)});
  // Version 1 makes the current formal number 1, so the release becomes 1 + 1 = 2. Versions 2 and
  // 3 carry formal number 1 and are superseded; version 4 carries 7 and stays in review.
  auto v = store->Commit(kDoc, "2.0 text", "u1", "User One", "release");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->No, 5);
  EXPECT_EQ(v->Formal, 2);
  EXPECT_EQ(v->Revision, 0);
  EXPECT_THAT(states(held().versions), ElementsAre("1:released", "2:superseded", "3:superseded",
                                                   "4:in_review", "5:released"));
  // The changed states of the older versions must reach the repository with the new record;
  // otherwise a restart would bring 1.1 and 1.2 back as unfinished work.
  EXPECT_THAT(
      states(repo->Stored(kDoc)->Versions),
      ElementsAre("1:released", "2:superseded", "3:superseded", "4:in_review", "5:released"));
}

// The template's 7 replaces the 2 that counting would give. Superseding still goes by the formal
// number that was current before the commit, here 1, so version 2 (1.1) is closed although the new
// number is not its direct successor.
TEST_F(VersionsTest, TemplateFormalNumberIsTakenAndStillSupersedes) {
  seed({stored(1), stored(2, "in_review", 1, 1)});
  model::Version tmpl{.Formal = 7,
                      .Revision = 4,
                      .State = " released ",
                      .Summary = "  the summary ",
                      .ReleasedAt = kT0 + 9,
                      .ReleasedBy = "lead"};
  auto v = commitWith(tmpl);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->No, 3);
  EXPECT_EQ(v->Formal, 7);
  EXPECT_EQ(v->Revision, 0) << "a released version has no revision number";
  EXPECT_EQ(v->State, "released");
  EXPECT_EQ(v->Summary, "the summary");
  EXPECT_EQ(v->ReleasedAt, kT0 + 9);
  EXPECT_EQ(v->ReleasedBy, "lead");
  EXPECT_EQ(v->Note, "note");
  EXPECT_THAT(states(held().versions), ElementsAre("1:released", "2:superseded", "3:released"));
  // currentFormal reads a cache entry, so it too runs as a job on the loop.
  auto formal = doJob<int64_t>(coreOf(*store), [](StoreCore& s) -> Result<int64_t> {
    auto e = s.viewOf(kDoc);
    if (!e) return base::Fail(e.error());
    return currentFormal(**e);
  });
  // The fallback of -1 keeps a failed job from passing as a formal number.
  EXPECT_EQ(formal.value_or(-1), 7);
}

// An in-review commit is not a release: the open opinion does not stop it, 1.2 is kept as given
// instead of being counted up, and 1.1 stays in review beside it. The agent fields and the base
// version pass through from the template unchanged.
TEST_F(VersionsTest, InReviewTemplateKeepsItsNumbersSkipsTheOpinionRuleAndSupersedesNothing) {
  seed({stored(1), stored(2, "in_review", 1, 1)}, {opinion("op_open", "open")});
  model::Version tmpl{.Agent = "bot",
                      .AgentID = "ag_1",
                      .AppliedChanges = {"chg_1", "chg_2"},
                      .Formal = 1,
                      .Revision = 2,
                      .State = "in_review",
                      .AuthorKind = "agent",
                      .BaseVersion = 2,
                      .AcceptedBy = "u1"};
  auto v = commitWith(tmpl, "1.2 text");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->No, 3);
  EXPECT_EQ(v->Formal, 1);
  EXPECT_EQ(v->Revision, 2);
  EXPECT_EQ(v->State, "in_review");
  EXPECT_EQ(v->AuthorKind, "agent");
  EXPECT_EQ(v->Agent, "bot");
  EXPECT_EQ(v->AgentID, "ag_1");
  EXPECT_THAT(v->AppliedChanges, ElementsAre("chg_1", "chg_2"));
  EXPECT_EQ(v->BaseVersion, 2);
  EXPECT_EQ(v->AcceptedBy, "u1");
  EXPECT_THAT(states(held().versions), ElementsAre("1:released", "2:in_review", "3:in_review"));
  EXPECT_EQ(store->VersionContent(kDoc, 3).value_or("<none>"), "1.2 text");

  // The next release still counts from the released versions only.
  ASSERT_TRUE(store->SetStatus(kDoc, "op_open", "resolved").has_value());
  // Formal number 1 is still the highest released one, so this becomes 2. It closes both 1.1 and
  // 1.2, while version 1 stays released.
  auto rel = store->Commit(kDoc, "2.0", "u1", "User One", "");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->Formal, 2);
  EXPECT_THAT(states(held().versions),
              ElementsAre("1:released", "2:superseded", "3:superseded", "4:released"));
}

// A commit changes the cache before the save is known to succeed: it adds a record and a pending
// text, moves the counter and supersedes version 2. When the save fails, all four must be put
// back, or the cache would show a release that the repository does not have.
TEST_F(VersionsTest, FailedCommitIsUndoneAndTheNextOneGetsTheSameNumber) {
  seed({stored(1), stored(2, "in_review", 1, 1)});
  const Held before = held();
  repo->FailSaves(kDoc, true);
  auto failed = store->Commit(kDoc, "lost text", "u1", "User One", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), fakes::kDiskFull);
  const Held after = held();
  EXPECT_EQ(json(after.versions), json(before.versions)) << "the superseded state is put back";
  EXPECT_THAT(after.pending, IsEmpty());
  EXPECT_EQ(after.nextVer, before.nextVer);

  repo->FailSaves(kDoc, false);
  auto ok = store->Commit(kDoc, "kept text", "u1", "User One", "");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The failed attempt leaves no gap: the number is 3 again, the formal number is 2, and the text
  // read back is the second one, not "lost text".
  EXPECT_EQ(ok->No, 3);
  EXPECT_EQ(ok->Formal, 2);
  EXPECT_EQ(store->VersionContent(kDoc, 3).value_or("<none>"), "kept text");
  EXPECT_EQ(repo->Stored(kDoc)->NextVersion, 4);
}

// For a folder the passed content is ignored, and the version holds the members joined under their
// headers in path order. The files are written out of order here, so the sorting shows.
TEST_F(VersionsTest, FolderCommitTakesTheMembersTextOnDisk) {
  TempDir dir;
  dir.write("b.md", "B\n");
  dir.write("a.md", "# A\n");
  dir.write("sub/c.md", "C\n");
  dir.write("notes.txt", "not a member\n");
  auto v = store->Commit(dir.path(), "what the page sent", "u1", "User One", "");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->DocID, dir.path());
  EXPECT_EQ(store->VersionContent(dir.path(), 1).value_or("<none>"),
            "<!-- file: a.md -->\n# A\n"
            "<!-- file: b.md -->\nB\n"
            "<!-- file: sub/c.md -->\nC\n");

  TempDir empty;
  empty.write("only.txt", "x\n");
  auto none = store->Commit(empty.path(), "text", "u1", "User One", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), reviewtarget::ErrNoMarkdown));
  // Asking for a document that was never stored gives an empty entry, not an error, so this shows
  // that the refused commit left no version behind.
  EXPECT_THAT(held(empty.path()).versions, IsEmpty());
}

// A folder's members are read through the store's Env: a member that the
// disk fails to read fails the commit with that failure, and no version is
// made from the rest.
TEST_F(VersionsTest, FolderCommitReportsAMemberTheDiskFailsToRead) {
  TempDir dir;
  dir.write("a.md", "A\n");
  dir.write("b.md", "B\n");
  // The rule matches by path, so a.md is still read normally and the failure comes at the second
  // member, when part of the text has already been gathered.
  env.Fail({.op = qo::testing::FsOp::kRead, .err = EIO, .pathHas = "b.md"});
  auto failed = store->Commit(dir.path(), "what the page sent", "u1", "User One", "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "read " + dir.path() + "/b.md: " + std::string(std::strerror(EIO)));
  EXPECT_THAT(held(dir.path()).versions, IsEmpty());

  env.Clear();
  auto v = store->Commit(dir.path(), "what the page sent", "u1", "User One", "");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The failed commit did not use up a number, so the first version that succeeds is still 1.
  EXPECT_EQ(v->No, 1);
  EXPECT_EQ(store->VersionContent(dir.path(), 1).value_or("<none>"),
            "<!-- file: a.md -->\nA\n<!-- file: b.md -->\nB\n");
}

TEST_F(VersionsTest, CommitOfAFileOrMissingPathTakesTheContentAsGiven) {
  TempDir dir;
  dir.write("doc.md", "on disk\n");
  const std::string file = dir.path() + "/doc.md";
  ASSERT_TRUE(store->Commit(file, "from the editor\n", "u1", "U", "").has_value());
  EXPECT_EQ(store->VersionContent(file, 1).value_or("<none>"), "from the editor\n");

  // An id of blanks alone is refused with its own error, not taken as a path.
  auto blank = store->Commit("  ", "x", "u1", "U", "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrDocID));
}

TEST_F(VersionsTest, VersionContentPrefersPendingTextAndNeverLoads) {
  seed({stored(1)});
  const std::string other = "/r/other.md";
  repo->Put(model::Doc{.DocID = other, .NextVersion = 2, .Versions = {stored(1)}});
  // The text comes straight from the repository, by document and number. The load counter below
  // would show it if the whole document were fetched into the cache for this.
  EXPECT_EQ(store->VersionContent(other, 1).value_or("<none>"), "text 1");
  EXPECT_EQ(repo->LoadCalls(other), 0) << "reading a text does not load the document";

  auto missing = store->VersionContent(kDoc, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // A text not yet written is served from the cache.
  ASSERT_TRUE(call(coreOf(*store), [](StoreCore& s) -> Result<void> {
                // Plants a pending text by hand, on the loop, to imitate a commit whose text is
                // not saved yet. The repository still holds "text 1" for the same version, so the
                // answer shows which source is asked first.
                auto e = s.entryOf(kDoc);
                if (!e) return base::Fail(e.error());
                (*e)->pending[1] = "newer, unwritten";
                return {};
              }).has_value());
  EXPECT_EQ(store->VersionContent(kDoc, 1).value_or("<none>"), "newer, unwritten");
}

// With no versions the result is 0, which makes a first release number 1. Versions 3 and 4 carry
// the larger numbers 9 and 8, but one is in review and the other superseded, so the answer is 2
// until a released version with number 4 is added.
TEST(CurrentFormal, CountsReleasedVersionsOnly) {
  Entry e;
  EXPECT_EQ(currentFormal(e), 0);
  e.versions = {stored(1, ""), stored(2, "released", 0), stored(3, "in_review", 9, 1),
                stored(4, "superseded", 8)};
  EXPECT_EQ(currentFormal(e), 2) << "formal 0 counts as the version's own number";
  e.versions.push_back(stored(5, "released", 4));
  EXPECT_EQ(currentFormal(e), 4);
}

// ---------------------------------------------------------------- the real repository

TEST(VersionsOnDisk, AnEmptyTextIsAVersionTextToo) {
  TempDir dir;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // Each call builds a new repository and a new store over the same directories and the same user
  // key file. The second store therefore starts with an empty cache and has to read what the first
  // one wrote.
  auto open = [&] {
    auto repo = reviewfile::New(
        dir.path() + "/review", dir.path() + "/keys", base::DefaultEnv(),
        reviewfile::RepoOptions{.provider = std::make_shared<reviewfile::UserKeyProvider>(
                                    dir.path() + "/user.key", base::DefaultEnv()),
                                .clock = &clock});
    return Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  };
  const std::string doc = dir.path() + "/empty.md";
  auto store = open();
  auto v = store->Commit(doc, "", "u1", "User One", "blank");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Closing before the second open imitates a restart and keeps two stores from working on the
  // same directory at once.
  ASSERT_TRUE(store->Close().has_value());

  // Read back after a restart, from the repository: "" is the text, not a gap.
  auto again = open();
  auto content = again->VersionContent(doc, 1);
  // An empty text and an absent one differ only here: the first is a value that holds "", the
  // second would be an error.
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, "");
  ASSERT_TRUE(again->Close().has_value());
}

TEST(VersionsOnDisk, CommittedTextAndRecordSurviveARestart) {
  TempDir dir;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  auto open = [&] {
    auto repo = reviewfile::New(
        dir.path() + "/review", dir.path() + "/keys", base::DefaultEnv(),
        reviewfile::RepoOptions{.provider = std::make_shared<reviewfile::UserKeyProvider>(
                                    dir.path() + "/user.key", base::DefaultEnv()),
                                .clock = &clock});
    return Store::New(repo, "", 0, 0, clock, base::DefaultEnv());
  };
  const std::string doc = dir.path() + "/plan.md";
  // Multi-byte characters, so that the way to disk and back is checked on more than plain ASCII.
  const std::string text = "# 计划\n第一版，含全角标点。\n";

  auto store = open();
  // The opinion is added before the document has any version, and even then it holds back the
  // first commit.
  auto op = store->AddOpinion(
      doc,
      model::OpinionParams{
          .Line = 2, .EndLine = 2, .Quote = "第一版", .Comment = "请补充来源", .Author = "u1"});
  ASSERT_TRUE(op.has_value()) << op.error().message();
  auto refused = store->Commit(doc, text, "u1", "User One", "v1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrUnresolved));
  ASSERT_TRUE(store->SetStatus(doc, op->ID, "resolved").has_value());
  // Moves the time on by 30 seconds, so the version is not created at the same moment as the
  // opinion, and the record comparison after the restart covers a time other than the starting
  // one.
  clock.Advance(std::chrono::seconds(30));
  auto v = store->Commit(doc, text, "u1", "User One", "v1");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(store->Close().has_value());

  auto again = open();
  auto content = again->VersionContent(doc, 1);
  ASSERT_TRUE(content.has_value()) << content.error().message();
  EXPECT_EQ(*content, text);
  auto snap = again->Get(doc);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  // Exactly one version: the refused commit left no trace on disk.
  ASSERT_EQ(snap->Versions.size(), 1u);
  EXPECT_EQ(json(snap->Versions[0]), json(*v));
  ASSERT_EQ(snap->Opinions.size(), 1u);
  EXPECT_EQ(snap->Opinions[0].Status, "resolved");
  auto missing = again->VersionContent(doc, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  // The counter came back too: the next commit is version 2.
  auto next = again->Commit(doc, text, "u1", "User One", "v2");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->No, 2);
  EXPECT_EQ(next->Formal, 2);
  ASSERT_TRUE(again->Close().has_value());
}

}  // namespace
}  // namespace qo::review
