// Batch export and work orders: batch ids, the cell and file-name helpers,
// the batch list and work order bytes, and the two operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "base/json.h"
#include "base/text.h"
#include "review/batch_testing.h"
#include "review/batches_internal.h"
#include "review/fake_repo.h"
#include "review/target_text.h"
#include "testing/clock.h"

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using testing::golden;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::opinion;
using testing::readText;
using testing::TempDir;
using testing::version;
using testing::writeText;

// 2024-03-05 14:07:09 UTC. Work orders show local time; the tests pin it to UTC.
constexpr int64_t kNow = 1709647629;
// Set while static objects are initialised and so before any test runs. In another zone the
// expected 14:07:09 would come out as a different time.
const bool kUTC = [] {
  // The last argument replaces a TZ that the environment already has, and tzset makes the C
  // library take up the new value at once.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// SHA-256 of the three bytes abc, the content that the export tests pass when the text itself does
// not matter.
const std::string kABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Whole batch records are compared through their JSON, so the returned, the current and the saved
// copy can be checked against each other in one line each.
std::string dumped(const model::Batch& b) { return base::DumpJSON(base::Json(b), -1); }

// Both operations run on a fake repository and a manual clock, while lists and work orders are
// written to the real disk below tmp. The folder is declared first and the store last, so the
// store is gone before the things it works with.
class BatchTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kNow);
  // The records folder is not created here; it appears with the first work order, and one test
  // relies on its absence.
  std::unique_ptr<Store> store = Store::New(repo, tmp / "records", 0, 0, clock, base::DefaultEnv());

  // Stores a document with the given versions, opinions and batches.
  void seed(const std::string& docID, std::vector<int64_t> versions,
            std::vector<model::Opinion> ops, std::vector<model::Batch> batches = {}) {
    // versions may be empty, which gives a document whose latest version counts as 0.
    model::Doc d{.DocID = docID, .NextVersion = 1};
    for (int64_t no : versions) d.Versions.push_back(version(no));
    // Opinions get the id of their document here, so the tests can build them without it.
    for (auto& op : ops) op.DocID = docID;
    d.Opinions = std::move(ops);
    d.Batches = std::move(batches);
    // Goes straight into the repository, so a document has to be seeded before the store is first
    // asked for it.
    repo->Put(std::move(d));
  }
  model::Snapshot get(const std::string& docID) {
    auto s = store->Get(docID);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(model::Snapshot{});
  }
  // Fetches a new snapshot on each call and returns a copy. An unknown id is recorded as a failure
  // and gives an empty opinion, so the test goes on.
  model::Opinion opinionOf(const std::string& docID, const std::string& id) {
    for (const auto& op : get(docID).Opinions) {
      if (op.ID == id) return op;
    }
    ADD_FAILURE() << "no opinion " << id;
    return {};
  }
};

// ---------------------------------------------------------------- helpers

TEST(NormalizeBatchID, AcceptsOnlyTheBatchIDForm) {
  struct Case {
    // An empty want means that the id is refused.
    std::string in, want;
  };
  // Six bytes of prefix and 58 of hex digits make 64, so adding one more digit crosses the limit.
  const std::string max = "batch_" + std::string(58, 'F');
  for (const Case& c : {
           Case{"batch_0123456789abcdef", "batch_0123456789abcdef"},
           Case{"  batch_ABCdef-_09 \t", "batch_ABCdef-_09"},
           Case{"batch_1", "batch_1"},   // 7 bytes, the shortest
           Case{max, max},               // 64 bytes, the longest
           Case{max + "0", ""},          // 65 bytes
           Case{"batch_", ""},           // nothing after the prefix
           Case{"batch-0123", ""},       // hyphen for the underscore
           Case{"batch_00g1", ""},       // a letter beyond f
           Case{"Batch_0123", ""},       // the prefix is lower case
           Case{"batch_12 34", ""},      // inner blank
           Case{"batch_../../etc", ""},  // path characters
           Case{"batch_0a/b", ""},       //
           Case{"", ""},                 //
       }) {
    EXPECT_EQ(normalizeBatchID(c.in), c.want) << "[" << c.in << "]";
  }
  // Generated ids must pass the same check; otherwise a batch exported under a new id could not be
  // imported or closed by naming it.
  const std::string made = newID("batch");
  EXPECT_EQ(normalizeBatchID(made), made);
}

TEST(MdCell, EscapesBarsAndLineBreaksThenTrims) {
  struct Case {
    std::string in, want;
  };
  // Line breaks are replaced before the trim, so a break at either end survives as <br> instead of
  // vanishing with the blanks. CR LF is one break. A lone CR is none: it stays inside the text and
  // is trimmed like a blank at the end.
  for (const Case& c : {
           Case{"a|b", "a\\|b"},
           Case{"one\r\ntwo", "one<br>two"},
           Case{"one\ntwo", "one<br>two"},
           Case{"ends in a break\n", "ends in a break<br>"},
           Case{"\r\nstarts with one", "<br>starts with one"},
           Case{"  padded \t", "padded"},
           Case{"lone\rcr", "lone\rcr"},
           Case{"cr at the end\r", "cr at the end"},
           Case{"a\r\n|\r\nb", "a<br>\\|<br>b"},
           Case{"", ""},
       }) {
    EXPECT_EQ(mdCell(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(DocBase, MakesASafeFileStem) {
  struct Case {
    std::string in, want;
  };
  // Each character that is not fit for a file name becomes one underscore, so the seven after q
  // give seven. The extension goes first and the trailing blanks and dots after it: "name . ..md"
  // turns into "name . ." and then into "name". If nothing is left, the stem is doc.
  for (const Case& c : {
           Case{"/home/u/guide.md", "guide"},
           Case{"/home/u/a:b.md", "a_b"},
           Case{"/home/u/q\"*<>?|\\.md", "q_______"},
           Case{"/home/u/.md", "doc"},           // only an extension
           Case{"/home/u/name . ..md", "name"},  // trailing blanks and dots go
           Case{"/home/u/a.b.md", "a.b"},        // only the last extension goes
           Case{"/home/u/book", "book"},         // a folder target
           Case{"/home/u/book/", "book"},
           Case{"", "doc"},
       }) {
    EXPECT_EQ(docBase(c.in), c.want) << "[" << c.in << "]";
  }
}

TEST(OpsOfVersion, SortsByFileThenLineThenCreation) {
  Entry e;
  // Builds the entry by hand, keyed by opinion id, so the order in the result can only come from
  // opsOfVersion.
  auto add = [&](std::string id, int64_t v, std::string file, int64_t line, int64_t at) {
    model::Opinion op = opinion(id, v, line, line, at);
    op.File = std::move(file);
    e.ops[op.ID] = op;
  };
  add("op_1", 2, "b.md", 1, 5);
  add("op_2", 2, "", 9, 5);
  add("op_3", 2, "a.md", 4, 9);
  add("op_4", 2, "a.md", 4, 3);
  add("op_5", 1, "", 1, 1);  // another version
  add("op_6", 2, "a.md", 2, 7);
  EXPECT_THAT(fakes::OpinionIDs(opsOfVersion(e, 2)),
              ElementsAre("op_2", "op_6", "op_4", "op_3", "op_1"));
  EXPECT_THAT(fakes::OpinionIDs(opsOfVersion(e, 1)), ElementsAre("op_5"));
  // A version without opinions gives an empty list and not an error.
  EXPECT_TRUE(opsOfVersion(e, 3).empty());
}

TEST(WriteTextFile, MakesFoldersAndReplacesTheFile) {
  TempDir tmp;
  const std::string path = tmp / "a/b/list.md";
  // The first call has to create a/b, the second finds both the folder and the file already there.
  ASSERT_TRUE(writeTextFile(path, "old\n", base::DefaultEnv()));
  ASSERT_TRUE(writeTextFile(path, "new\n", base::DefaultEnv()));
  EXPECT_EQ(readText(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the bits for the file type, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file may stay beside the list once it has been replaced.
  EXPECT_FALSE(base::PathExists(path + ".tmp", base::DefaultEnv()));

  writeText(tmp / "plain", "x");
  EXPECT_FALSE(writeTextFile(tmp / "plain/list.md", "x",
                             base::DefaultEnv()));  // a file where a folder must be
}

TEST(RenderWorkOrder, MatchesGoldenFile) {
  // a is the simple case: one line, a named author, no file and no suggestion. b brings the rest:
  // a range of lines, a file, a blank author name beside a set author, a bar in the comment and a
  // padded suggestion.
  model::Opinion a = opinion("op_w1", 2, 3);
  a.AuthorName = "张三";
  a.Comment = "句子太长";
  model::Opinion b = opinion("op_w2", 2, 5, 8);
  b.File = "ch1.md";
  b.Author = "u2";
  b.AuthorName = " ";
  b.Comment = "a|b";
  b.Suggest = " 改为这样 ";
  // The time is an argument and not read from a clock, which together with the pinned zone keeps
  // the bytes the same on every run.
  const std::string got = renderWorkOrder("guide.md", "/home/u/docs/guide.md", kABC, 2, 12,
                                          std::chrono::system_clock::from_time_t(kNow), {a, b});
  EXPECT_EQ(got, golden("work_order.md"));
}

// ---------------------------------------------------------------- ExportBatch

TEST_F(BatchTest, BatchListsMatchGoldenFiles) {
  // Without a file column; an opinion of an older version stays out.
  model::Opinion a1 = opinion("op_a1", 4, 3);
  a1.Comment = "句子太长";
  a1.AuthorName = "张三";
  model::Opinion a2 = opinion("op_a2", 4, 5, 7);
  // Holds a bar and a CR LF, the two things that would break a table row if they were written as
  // they are.
  a2.Comment = "用词 | 不当\r\n请改";
  a2.Suggest = "改成：简洁\n";
  a2.Status = model::kOpinionResolved;
  a2.Verdict = model::kVerdictReject;
  a2.RejectReason = "原文正确";
  a2.Author = "u2";
  a2.AuthorName = "  ";
  model::Opinion a3 = opinion("op_a3", 4, 9);
  a3.Comment = "ok";
  a3.Suggest = "新的";
  // A blank status next to a set verdict, a combination that the other opinions do not cover.
  a3.Status = "  ";
  a3.Verdict = model::kVerdictAccept;
  a3.AuthorName = "李四";
  seed("/home/u/guide.md", {3, 4}, {a3, a2, a1, opinion("op_old", 3, 1)});

  // With a file column: a folder target whose opinions name member files.
  model::Opinion b1 = opinion("op_b1", 1, 2);
  // The kind is set on the opinions themselves, so it does not depend on what is found on disk
  // under this path.
  b1.TargetKind = "dir";
  b1.File = "ch1.md";
  b1.Comment = "标题";
  b1.Suggest = "新标题";
  b1.AuthorName = "王五";
  model::Opinion b2 = opinion("op_b2", 1, 4);
  b2.TargetKind = "dir";
  b2.File = " ";
  b2.Comment = "总体";
  b2.Status = model::kOpinionResolved;
  b2.Verdict = model::kVerdictAccept;
  b2.Author = "u9";
  seed("/home/u/book", {1}, {b1, b2});

  // The latest version has no opinion at all.
  seed("/home/u/notes.md", {1, 2}, {opinion("op_n1", 1, 1)});

  struct Case {
    std::string doc, batch, goldenName;
    int64_t count;
    std::string kind;
  };
  for (const Case& c :
       {Case{"/home/u/guide.md", "batch_0123456789abcdef", "batch_list_plain.md", 3, "file"},
        Case{"/home/u/book", "batch_42", "batch_list_files.md", 2, "dir"},
        Case{"/home/u/notes.md", "batch_0123456789abcdef", "batch_list_empty.md", 0, "file"}}) {
    SCOPED_TRACE(c.goldenName);
    const std::string out = tmp / ("out/" + c.goldenName);
    // The batch id and the content are both given, since a generated id would make the list differ
    // from its golden file on every run.
    auto r = store->ExportBatch(c.doc, "abc", out, {c.batch});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readText(out), golden(c.goldenName));
    EXPECT_EQ(r->Count, c.count);
    EXPECT_EQ(r->Checksum, kABC);
    ASSERT_TRUE(r->BatchRecord);
    EXPECT_EQ(r->BatchRecord->TargetKind, c.kind);
    // Count and the list of ids kept in the batch must agree, also for the empty batch.
    EXPECT_EQ(r->BatchRecord->OpinionIDs.size(), static_cast<size_t>(c.count));
  }
}

TEST_F(BatchTest, ExportFreezesTheLatestVersionAndRecordsTheBatch) {
  const std::string doc = "/home/u/guide.md";
  model::Opinion done = opinion("op_done", 2, 8);
  done.Status = model::kOpinionResolved;
  done.Verdict = model::kVerdictReject;
  done.RejectReason = "no";
  // Version 2 is the latest, so of the three opinions only the two made on it belong in the batch.
  seed(doc, {1, 2}, {opinion("op_old", 1, 1), opinion("op_open", 2, 3), done});

  const std::string out = tmp / "exports/deep/list.md";
  // The path is trimmed, and the result and the batch record both name the trimmed form.
  auto r = store->ExportBatch(doc, "abc", "  " + out + "\t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->File, out);
  EXPECT_THAT(r->Batch, MatchesRegex("batch_[0-9a-f]{16}"));
  EXPECT_EQ(r->Count, 2);
  ASSERT_TRUE(r->BatchRecord);
  const model::Batch& b = *r->BatchRecord;
  EXPECT_EQ(b.ID, r->Batch);
  EXPECT_EQ(b.DocID, doc);
  EXPECT_EQ(b.Version, 2);
  EXPECT_EQ(b.CreatedAt, kNow);
  EXPECT_EQ(b.ExportFile, out);
  // The ids stand in line order, 3 before 8.
  EXPECT_THAT(b.OpinionIDs, ElementsAre("op_open", "op_done"));  // open and resolved alike
  EXPECT_EQ(b.ClosedAt, 0);

  const std::string list = readText(out);
  EXPECT_THAT(list, HasSubstr("| 批次意见 ID | `" + r->Batch + "` |\n"));
  EXPECT_THAT(list, Not(HasSubstr("op_old")));

  auto snap = get(doc);
  ASSERT_EQ(snap.Batches.size(), 1u);
  // The snapshot and the returned record are compared whole, so a field set in only one of them
  // would show.
  EXPECT_EQ(dumped(snap.Batches[0]), dumped(b));
  // The saved copy is looked at only after Close, by which time the export has to have reached the
  // repository.
  ASSERT_TRUE(store->Close());
  auto stored = repo->Stored(doc);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Batches.size(), 1u);
  EXPECT_EQ(dumped(stored->Batches[0]), dumped(b));
}

TEST_F(BatchTest, DocumentWithoutVersionsExportsVersionZero) {
  const std::string doc = "/home/u/draft.md";
  // With no versions the export takes version 0, so op_z goes in and op_y of version 1 stays out.
  seed(doc, {}, {opinion("op_z", 0, 2), opinion("op_y", 1, 1)});
  auto r = store->ExportBatch(doc, "abc", tmp / "list.md");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->BatchRecord->Version, 0);
  EXPECT_THAT(r->BatchRecord->OpinionIDs, ElementsAre("op_z"));
}

TEST_F(BatchTest, EmptyBatchKeepsAnEmptyOpinionList) {
  const std::string doc = "/home/u/notes.md";
  seed(doc, {1}, {});
  auto r = store->ExportBatch(doc, "abc", tmp / "list.md");
  ASSERT_TRUE(r) << r.error().message();
  base::Json j = *r->BatchRecord;
  ASSERT_TRUE(j.contains("opinion_ids"));
  // A batch without opinions is written as an empty array, so readers of the JSON find a list in
  // either case. A closing time of 0 is left out instead.
  EXPECT_EQ(j["opinion_ids"], base::Json::array());
  EXPECT_FALSE(j.contains("closed_at"));
}

TEST_F(BatchTest, CallerBatchIDIsUsedOnlyWhenValid) {
  const std::string doc = "/home/u/guide.md";
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  struct Case {
    std::vector<std::string> ids;
    std::string want;  // "" for a new id
  };
  // An unusable id does not fail the export; a new one takes its place. z is no hex digit, and 59
  // zeros after the six bytes of the prefix make 65 bytes, one too many.
  for (const Case& c : {Case{{"  batch_00ff  "}, "batch_00ff"}, Case{{"batch-00ff"}, ""},
                        Case{{"batch_zz"}, ""}, Case{{"batch_" + std::string(59, '0')}, ""},
                        Case{{"bad", "batch_0001"}, ""},  // only the first counts
                        Case{{}, ""}}) {
    auto r = store->ExportBatch(doc, "abc", tmp / "list.md", c.ids);
    ASSERT_TRUE(r) << r.error().message();
    if (c.want.empty()) {
      EXPECT_THAT(r->Batch, MatchesRegex("batch_[0-9a-f]{16}"));
    } else {
      EXPECT_EQ(r->Batch, c.want);
    }
  }
  // Six exports with six different ids leave six records, although all of them wrote to the same
  // list file.
  EXPECT_EQ(get(doc).Batches.size(), 6u);
}

TEST_F(BatchTest, ReexportRefreshesTheBatchInPlace) {
  const std::string doc = "/home/u/guide.md";
  // Everything that the checks below look at is set to a recognisable value, so it shows what an
  // export under a known id keeps and what it resets.
  model::Batch old{.ID = "batch_0001",
                   .DocID = doc,
                   .TargetKind = "file",
                   .Version = 1,
                   .CreatedAt = 10,
                   .ExportFile = "/old/list.md",
                   .OpinionIDs = {"op_gone"},
                   .ClosedAt = 20,
                   .ResultFile = "/old/batch_0001_result.md",
                   .ResultHash = std::string(64, 'a'),
                   .ImportedAt = 30};
  model::Batch other{.ID = "batch_0002", .DocID = doc, .Version = 1, .CreatedAt = 11};
  seed(doc, {1, 2}, {opinion("op_x", 2, 4)}, {old, other});

  auto r = store->ExportBatch(doc, "abc", tmp / "new.md", {"batch_0001"});
  ASSERT_TRUE(r) << r.error().message();
  auto snap = get(doc);
  ASSERT_EQ(snap.Batches.size(), 2u);
  // Still at index 0: the record is changed where it stands and not moved behind batch_0002.
  const model::Batch& b = snap.Batches[0];
  EXPECT_EQ(b.ID, "batch_0001");
  // The times of creation and closing belong to the batch and survive. Version, export file and
  // opinions describe the latest export and are replaced.
  EXPECT_EQ(b.CreatedAt, 10);
  EXPECT_EQ(b.ClosedAt, 20);
  EXPECT_EQ(b.Version, 2);
  EXPECT_EQ(b.ExportFile, tmp / "new.md");
  EXPECT_THAT(b.OpinionIDs, ElementsAre("op_x"));
  // The traces of the old import have to go. A hash that stayed could make the automatic import
  // skip a result file as already read, although it now answers a new list.
  EXPECT_EQ(b.ResultFile, "");
  EXPECT_EQ(b.ResultHash, "");
  EXPECT_EQ(b.ImportedAt, 0);
  EXPECT_EQ(dumped(snap.Batches[1]), dumped(other));
  EXPECT_EQ(dumped(*r->BatchRecord), dumped(b));
}

TEST_F(BatchTest, FailedExportLeavesTheBatchesAsTheyWere) {
  const std::string doc = "/home/u/guide.md";
  model::Batch old{.ID = "batch_0001",
                   .DocID = doc,
                   .Version = 1,
                   .CreatedAt = 10,
                   .ExportFile = "/old/list.md",
                   .OpinionIDs = {"op_gone"},
                   .ResultFile = "/old/batch_0001_result.md",
                   .ResultHash = std::string(64, 'a'),
                   .ImportedAt = 30};
  seed(doc, {1, 2}, {opinion("op_x", 2, 4)}, {old});
  // A plain file stands where the folder of the list would have to be, so the export gets as far
  // as writing and fails there.
  writeText(tmp / "blocker", "a file where a folder must be");

  // The two ids take different ways back: batch_0001 must get its old contents again, and
  // batch_0002 must not remain as a new record.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{"batch_0001"}, std::vector<std::string>{"batch_0002"}}) {
    SCOPED_TRACE(ids[0]);
    auto r = store->ExportBatch(doc, "abc", tmp / "blocker/list.md", ids);
    ASSERT_FALSE(r);
    auto snap = get(doc);
    ASSERT_EQ(snap.Batches.size(), 1u);
    EXPECT_EQ(dumped(snap.Batches[0]), dumped(old));
  }
}

TEST_F(BatchTest, BadArgumentsAreRefusedBeforeTheDocumentIsLoaded) {
  const std::string doc = "/home/u/guide.md";
  seed(doc, {1}, {});
  // Only absolute paths are taken, since a relative one would depend on the folder the process
  // happens to run in.
  for (const std::string path : {"", "   ", "rel/list.md", "./list.md", "list.md"}) {
    auto r = store->ExportBatch(doc, "abc", path);
    ASSERT_FALSE(r) << "[" << path << "]";
    EXPECT_TRUE(base::Is(r.error(), ErrExportPath)) << r.error().message();
  }
  auto blank = store->ExportBatch("  ", "abc", tmp / "list.md");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrDocID));
  // The load count covers both kinds of refusal, the bad paths and the blank document id.
  EXPECT_EQ(repo->LoadCalls(doc), 0);
}

TEST_F(BatchTest, ExportReadsTheTargetWhenNoContentIsGivenAndNamesItsKind) {
  // A Markdown file, a folder of Markdown files, and a folder of Go sources.
  writeText(tmp / "t/guide.md", "# 指南\n正文\n");
  writeText(tmp / "t/book/ch1.md", "# 一\n");
  writeText(tmp / "t/code/main.go", "package main\n");
  struct Case {
    std::string doc, kind;
  };
  // Two of the targets are folders, and what they contain decides: Markdown files make a dir, Go
  // sources make it go.
  for (const Case& c : {Case{tmp / "t/guide.md", "file"}, Case{tmp / "t/book", "dir"},
                        Case{tmp / "t/code", "go"}}) {
    SCOPED_TRACE(c.doc);
    seed(c.doc, {1}, {opinion("op_1", 1, 1)});
    // The expected checksum is worked out from targetText, so a folder is checked the same way as
    // a single file.
    auto text = targetText(c.doc, base::DefaultEnv());
    ASSERT_TRUE(text);
    // Content made up of blanks and line breaks counts as not given, so the target is read.
    auto r = store->ExportBatch(c.doc, " \n", tmp / "list.md");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Checksum, sha256Hex(*text));
    EXPECT_EQ(r->BatchRecord->TargetKind, c.kind);
  }

  // The opinions' own kind wins over what the path is.
  model::Opinion member = opinion("op_m", 1, 1);
  member.TargetKind = "go";
  // book2 is not on disk, and op_plain has been given no kind. The second opinion's go decides, so
  // the search must not stop at the first one.
  seed(tmp / "t/book2", {1}, {opinion("op_plain", 1, 1), member});
  auto r = store->ExportBatch(tmp / "t/book2", "abc", tmp / "list.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->BatchRecord->TargetKind, "go");
}

TEST_F(BatchTest, ExportOfAnUnreadableTargetFailsAndAddsNoBatch) {
  const std::string doc = tmp / "missing.md";
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  // The text would have to come from the target, and the target is missing. When the caller passes
  // the content, the path need not exist.
  auto r = store->ExportBatch(doc, "", tmp / "list.md");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().message();
  EXPECT_TRUE(get(doc).Batches.empty());
  // The target is read before anything is written, so a failed read leaves no list behind.
  EXPECT_FALSE(base::PathExists(tmp / "list.md", base::DefaultEnv()));
}

TEST(ExportResultJSON, LeavesOutAnAbsentRecord) {
  ExportResult r{.File = "/x/list.md", .Batch = "batch_1", .Count = 0, .Checksum = kABC};
  // Compared as text, which fixes the order of the keys as well as their names.
  EXPECT_EQ(base::DumpJSON(base::Json(r), -1),
            R"({"file":"/x/list.md","batch":"batch_1","count":0,"checksum":")" + kABC + R"("})");
  r.BatchRecord = model::Batch{.ID = "batch_1"};
  EXPECT_TRUE(base::Json(r).contains("batch_record"));
}

// ---------------------------------------------------------------- CompleteOpinion

TEST_F(BatchTest, CompleteRefusesBadVerdictsAndReasons) {
  const std::string doc = "/home/u/guide.md";
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  std::string r2000;  // 2000 characters of 3 bytes each
  // The limit counts characters and not bytes: 2000 of these take 6000 bytes and still pass, and
  // one more is refused.
  for (int i = 0; i < 2000; ++i) r2000 += "理";
  const std::string r2001 = r2000 + "由";
  struct Case {
    std::string verdict, reason;
    bool ok;
  };
  // Verdicts must be written exactly, unlike the words of a result file. A blank reason is an
  // error for reject only, while the length is checked for accept too. The reason is trimmed
  // first, so 2000 characters with four blanks around them are fine.
  for (const Case& c :
       {Case{"Accept", "", false}, Case{"REJECT", "why", false}, Case{"maybe", "", false},
        Case{"reject", " \t ", false}, Case{"accept", r2001, false}, Case{"reject", r2001, false},
        Case{"reject", "  " + r2000 + "  ", true}, Case{"", "", true}}) {
    auto r = store->CompleteOpinion(doc, {"op_1"}, c.verdict, c.reason);
    EXPECT_EQ(r.has_value(), c.ok) << "[" << c.verdict << "] " << base::RuneCount(c.reason);
    if (!c.ok && !r) {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalid));
    }
  }
  model::Opinion op = opinionOf(doc, "op_1");
  // The cases run one after the other on the same opinion: the last but one rejected it with a
  // reason, and the last had to clear that reason again.
  EXPECT_EQ(op.Verdict, model::kVerdictAccept);  // the empty verdict accepted last
  EXPECT_EQ(op.ReviewStatus, model::kReviewAccepted);
  EXPECT_EQ(op.RejectReason, "");
}

TEST_F(BatchTest, CompleteResolvesAndWritesTheWorkOrder) {
  const std::string doc = tmp / "docs/guide.md";
  writeText(doc, "one\ntwo\nthree\n");
  // op_1 starts out rejected with a reason, so accepting it has to replace the verdict and drop
  // the reason, not just resolve it.
  model::Opinion first = opinion("op_1", 2, 5);
  first.Comment = "太长";
  first.AuthorName = "张三";
  first.Status = model::kOpinionResolved;
  first.Verdict = model::kVerdictReject;
  first.RejectReason = "old reason";
  model::Opinion second = opinion("op_2", 2, 2, 3);
  second.Comment = "换个词";
  second.Suggest = "新词";
  model::Opinion plain = opinion("op_3", 2, 9);  // resolved without a verdict: listed
  plain.Status = model::kOpinionResolved;
  plain.Author = "u3";
  model::Opinion rejected = opinion("op_4", 2, 1);  // never listed
  rejected.Status = model::kOpinionResolved;
  rejected.Verdict = model::kVerdictReject;
  rejected.RejectReason = "不改";
  seed(doc, {1, 2}, {first, second, plain, rejected, opinion("op_5", 2, 4)});

  // Padding, the duplicate, the blank and the unknown id are all tolerated, and five entries come
  // down to op_1 and op_2. The reason is dropped because the empty verdict accepts.
  auto r = store->CompleteOpinion(doc, {" op_1 ", "op_1", "", "op_nope", "op_2"}, "", "ignored");
  ASSERT_TRUE(r) << r.error().message();
  // The file name is made of the stem of the document and the version of the opinions, so
  // completing more of them later writes to the same file.
  const std::string path = tmp / "records/guide_v2_请处理批注.md";
  EXPECT_EQ(r->File, path);
  EXPECT_THAT(r->Files, ElementsAre(path));
  EXPECT_EQ(r->Version, 2);
  // This counts the rows of the work order and not the ids handled: op_1, op_2 and op_3, which was
  // resolved earlier. op_4 is rejected and op_5 is open.
  EXPECT_EQ(r->Count, 3);
  EXPECT_EQ(r->LineCount, 3);
  EXPECT_EQ(r->Checksum, sha256Hex("one\ntwo\nthree\n"));
  EXPECT_THAT(fakes::OpinionIDs(r->Opinions), ElementsAre("op_1", "op_2"));
  // The single Opinion is the last of the given ids that was found.
  EXPECT_EQ(r->Opinion.ID, "op_2");
  for (const auto& op : r->Opinions) {
    EXPECT_EQ(op.Status, model::kOpinionResolved);
    EXPECT_EQ(op.Verdict, model::kVerdictAccept);
    EXPECT_EQ(op.RejectReason, "");
    EXPECT_EQ(op.ReviewStatus, model::kReviewAccepted);
    // The returned copies must equal what the store now holds, so a caller can show them without
    // loading the document again.
    EXPECT_EQ(base::DumpJSON(base::Json(op)), base::DumpJSON(base::Json(opinionOf(doc, op.ID))));
  }

  const std::string order = readText(path);
  EXPECT_THAT(order, HasSubstr("# 请处理批注 · guide.md\n"));
  EXPECT_THAT(order, HasSubstr("| 文件 | `" + doc + "` |\n| 版本 | v2 |\n"));
  EXPECT_THAT(order, HasSubstr("| 正文行数 | 3 |\n| 批注数 | 3 |\n"
                               "| 生成时间 | 2024-03-05 14:07:09 |\n"));
  EXPECT_THAT(order, HasSubstr("\n\n1. `L2-3` ｜ u1 ｜ 换个词 ｜ 建议改为：新词\n"
                               "2. `L5` ｜ 张三 ｜ 太长\n"
                               "3. `L9` ｜ u3 ｜ comment\n"));
  EXPECT_TRUE(order.ends_with("3. `L9` ｜ u3 ｜ comment\n"));
}

TEST_F(BatchTest, RejectingTheOnlyAcceptedOpinionEmptiesItsWorkOrder) {
  const std::string doc = tmp / "guide.md";
  writeText(doc, "text\n");
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  ASSERT_TRUE(store->CompleteOpinion(doc, {"op_1"}, "accept", ""));
  const std::string path = tmp / "records/guide_v1_请处理批注.md";
  // One row now, so the count of 0 after the reject shows that the file was written anew and not
  // added to.
  EXPECT_THAT(readText(path), HasSubstr("| 批注数 | 1 |\n"));

  // 61 seconds after 14:07:09 is 14:08:10, so the stamp proves that the second call wrote the
  // file.
  clock.Advance(std::chrono::seconds(61));
  auto r = store->CompleteOpinion(doc, {"op_1"}, "reject", "  原文正确  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Count, 0);
  const std::string order = readText(path);
  EXPECT_THAT(order, HasSubstr("| 批注数 | 0 |\n"));
  EXPECT_THAT(order, HasSubstr("| 生成时间 | 2024-03-05 14:08:10 |\n"));
  // The empty list is stated in words at the end, and nothing of the earlier row follows it.
  EXPECT_TRUE(order.ends_with("。\n\n_暂无已完成的批注。_\n"));
  model::Opinion op = opinionOf(doc, "op_1");
  EXPECT_EQ(op.Verdict, model::kVerdictReject);
  EXPECT_EQ(op.RejectReason, "原文正确");
  EXPECT_EQ(op.ReviewStatus, model::kReviewRejected);
}

TEST_F(BatchTest, OpinionsOfTwoVersionsWriteTwoWorkOrders) {
  const std::string doc = tmp / "guide.md";
  writeText(doc, "text\n");
  seed(doc, {1, 2}, {opinion("op_v1", 1, 1), opinion("op_v1b", 1, 2), opinion("op_v2", 2, 1)});
  auto r = store->CompleteOpinion(doc, {"op_v2", "op_v1", "op_v1b"}, "accept", "");
  ASSERT_TRUE(r) << r.error().message();
  const std::string v1 = tmp / "records/guide_v1_请处理批注.md";
  const std::string v2 = tmp / "records/guide_v2_请处理批注.md";
  // The order in which the files are written is left open; only the set of them matters.
  EXPECT_THAT(r->Files, ::testing::UnorderedElementsAre(v1, v2));
  // The single-value fields all describe version 1, to which the last id belongs, although op_v2
  // was given first. Count is 2, the rows of that file, and not the 3 opinions completed.
  EXPECT_EQ(r->File, v1);
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(r->Opinion.ID, "op_v1b");
  EXPECT_THAT(readText(v2), HasSubstr("| 批注数 | 1 |\n"));
}

TEST_F(BatchTest, CompleteWithoutAKnownOpinionIsNotFound) {
  const std::string doc = "/home/u/guide.md";
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  // A list of ids that is empty or holds only blanks is answered without loading the document, as
  // the load count below confirms.
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    auto r = store->CompleteOpinion(doc, ids, "accept", "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
  }
  EXPECT_EQ(repo->LoadCalls(doc), 0);
  auto r = store->CompleteOpinion(doc, {"op_missing"}, "accept", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
  // One unknown id alone changes nothing: the other opinion stays open, and not even the records
  // folder is made.
  EXPECT_EQ(opinionOf(doc, "op_1").Status, model::kOpinionOpen);
  EXPECT_FALSE(base::PathExists(tmp / "records", base::DefaultEnv()));
  auto blank = store->CompleteOpinion(" ", {"op_1"}, "accept", "");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrDocID));
}

TEST_F(BatchTest, UnreadableTextGivesTheFiguresOfTheEmptyText) {
  const std::string doc = tmp / "gone.md";
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  // Completing goes through although the document is gone, whereas an export without content fails
  // for the same reason.
  auto r = store->CompleteOpinion(doc, {"op_1"}, "accept", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->LineCount, 0);
  // The text counts as empty, so the checksum is that of zero bytes, in line with the 0 lines.
  EXPECT_EQ(r->Checksum, sha256Hex(""));
  EXPECT_THAT(readText(r->File), HasSubstr("| 正文行数 | 0 |\n"));
}

TEST_F(BatchTest, FailedWorkOrderKeepsTheVerdicts) {
  // A second store on the same repository, whose records path is occupied by a plain file before
  // the first work order is due.
  auto blocked = Store::New(repo, tmp / "blocker", 0, 0, clock, base::DefaultEnv());
  writeText(tmp / "blocker", "a file where the records folder must be");
  const std::string doc = tmp / "guide.md";
  seed(doc, {1}, {opinion("op_1", 1, 1)});
  auto r = blocked->CompleteOpinion(doc, {"op_1"}, "accept", "");
  ASSERT_FALSE(r);
  auto snap = blocked->Get(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Opinions.size(), 1u);
  // The call reports an error, but the verdicts are not taken back, unlike the batch after a
  // failed export. A caller must not read the failure as nothing having changed.
  EXPECT_EQ(snap->Opinions[0].Status, model::kOpinionResolved);
  EXPECT_EQ(snap->Opinions[0].Verdict, model::kVerdictAccept);
}

TEST(WorkOrderResultJSON, UsesItsKeysAndLeavesOutEmptyLists) {
  WorkOrderResult r{.File = "/r/a.md", .Version = 1, .Count = 0, .LineCount = 2, .Checksum = "c"};
  base::Json j = r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The keys come in this order. opinion is written even when no opinion was set, while the empty
  // lists files and opinions are left out.
  EXPECT_THAT(keys, ElementsAre("file", "version", "count", "line_count", "checksum", "opinion"));
  r.Files = {"/r/a.md"};
  r.Opinions = {model::Opinion{.ID = "op_1"}};
  // j is a copy made at the time of conversion, so it has to be assigned again to show the lists
  // added since.
  j = r;
  EXPECT_TRUE(j.contains("files"));
  EXPECT_TRUE(j.contains("opinions"));
}

}  // namespace
}  // namespace qo::review
