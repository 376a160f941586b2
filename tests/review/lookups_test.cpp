// The look-ups that agents and the revision inbox use: line counts and
// version labels, the batch ticket, the agent's view of a text, open
// batches, batches and proposals by id, and the pending revisions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "review/blocks.h"
#include "review/fake_repo.h"
#include "review/lookups_internal.h"
#include "review/target_text.h"
#include "reviewfile/reviewfile.h"
#include "testing/clock.h"
#include "testing/temp_dir.h"

namespace qo::review {
namespace {

using qo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Base time in Unix seconds for the manual clock and the seeded records. Tests write times as
// offsets from it, so kT0 + 1 shows up as 1700000001 in the expected JSON of an inbox row.
constexpr int64_t kT0 = 1'700'000'000;

// ---------------------------------------------------------------- seeding

model::Opinion opinion(std::string id, std::string status, std::string verdict = "",
                       std::string file = "", int64_t line = 1) {
  // The opinion covers a single line, because EndLine takes the same value as Line. DocID stays
  // empty here; seed() fills it in, and a test that saves a document without seed() must set it
  // itself.
  return model::Opinion{.ID = std::move(id),
                        .File = std::move(file),
                        .Version = 1,
                        .Line = line,
                        .EndLine = line,
                        .Quote = "quoted",
                        .Comment = "comment",
                        .Status = std::move(status),
                        .Verdict = std::move(verdict)};
}

// A closedAt of 0 stands for an open batch, and another value makes the look-ups treat it as
// closed. The opinion ids are kept in the order given, which later decides ties in a ticket.
model::Batch batch(std::string id, std::vector<std::string> ops, int64_t createdAt,
                   int64_t closedAt = 0) {
  return model::Batch{.ID = std::move(id),
                      .Version = 1,
                      .CreatedAt = createdAt,
                      .OpinionIDs = std::move(ops),
                      .ClosedAt = closedAt};
}

// The ID is derived from the number, so version 3 becomes "ver_3". The defaults give an empty
// state, which the labels treat like a released version.
model::Version version(int64_t no, std::string content = "", std::string state = "",
                       int64_t formal = 0, int64_t revision = 0) {
  return model::Version{.No = no,
                        .ID = "ver_" + std::to_string(no),
                        .Formal = formal,
                        .Revision = revision,
                        .State = std::move(state),
                        .Content = std::move(content)};
}

// A proposal with one block per status given.
model::Proposal proposal(std::string id, std::string batchID, std::string kind, int64_t createdAt,
                         const std::vector<std::string>& statuses, int64_t baseVersion = 0) {
  // An empty batchID makes the proposal an author-driven revision, the kind the inbox lists; a
  // filled one ties it to an exported batch.
  model::Proposal p{.ID = std::move(id),
                    .BatchID = std::move(batchID),
                    .BaseVersion = baseVersion,
                    .Agent = "writer",
                    .AgentName = "Writer",
                    .Kind = std::move(kind),
                    .Summary = "tighten the intro",
                    .Round = 2,
                    .CreatedAt = createdAt};
  // Block ids come from the proposal id and the position, so "prop_1" with two statuses gets
  // prop_1_chg0 and prop_1_chg1. An empty status list leaves a proposal without blocks.
  for (size_t i = 0; i < statuses.size(); i++) {
    p.Changes.push_back(
        model::ChangeBlock{.ID = p.ID + "_chg" + std::to_string(i), .Status = statuses[i]});
  }
  return p;
}

// This and the two helpers after it keep the order of their input, so an ElementsAre on the result
// checks the sorting as well as the contents.
std::vector<std::string> batchIDs(const std::vector<model::Batch>& bs) {
  std::vector<std::string> out;
  for (const auto& b : bs) out.push_back(b.ID);
  return out;
}

std::vector<std::string> opinionIDs(const std::vector<HandoffOpinion>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(o.ID);
  return out;
}

std::vector<std::string> rowIDs(const std::vector<RevisionSummary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ProposalID);
  return out;
}

// The -1 asks for the compact one-line form that the expected strings are written in.
std::string dumped(const base::Json& j) { return base::DumpJSON(j, -1); }

// The fake repository whose listings can be made to fail and are counted.
class ListingRepo : public fakes::FakeRepo {
 public:
  // Counted before the failure check, so a listing that fails is counted too. The failure is
  // copied out of listFailure and stays in force until the test resets or replaces it.
  Result<std::vector<model::Batch>> ListBatches() override {
    listings++;
    if (listFailure) return base::Fail(*listFailure);
    return FakeRepo::ListBatches();
  }
  Result<std::vector<std::string>> ListDocIDs() override {
    listings++;
    if (listFailure) return base::Fail(*listFailure);
    return FakeRepo::ListDocIDs();
  }
  // Set and read between jobs only: handing in a job orders the accesses.
  std::optional<Error> listFailure;
  // One counter for both kinds of listing, so a test can show that a search answered from the
  // cache asked the repository for neither.
  int listings = 0;
};

// GoogleTest builds a new fixture for each test, so no documents, cache or clock carry over. The
// store is declared last because it is built from repo and clock; it is also destroyed first,
// while both still exist.
class LookupsTest : public ::testing::Test {
 protected:
  TempDir tree;
  std::shared_ptr<ListingRepo> repo = std::make_shared<ListingRepo>();
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  std::unique_ptr<Store> store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());

  // Writes straight to the repository, past the store, so the document starts out stored but not
  // cached. The owner's DocID is stamped on the opinions, batches and proposals, which is why the
  // builders above leave it out. A test that needs the cached state calls cache() afterwards.
  void seed(const std::string& docID, std::vector<model::Version> versions,
            std::vector<model::Opinion> ops, std::vector<model::Batch> batches,
            std::vector<model::Proposal> props = {}) {
    model::Doc d{.DocID = docID, .NextVersion = 1};
    for (auto& op : ops) op.DocID = docID;
    for (auto& b : batches) b.DocID = docID;
    for (auto& p : props) p.DocID = docID;
    d.Versions = std::move(versions);
    d.Opinions = std::move(ops);
    d.Batches = std::move(batches);
    d.Proposals = std::move(props);
    repo->Put(std::move(d));
  }
  // Brings the stored document into the cache.
  void cache(const std::string& docID) { ASSERT_TRUE(store->Get(docID)) << docID; }
  // Changes the cached document without saving it, as an operation whose
  // save is still queued would have left it.
  void changeCached(const std::string& docID, const std::function<void(Entry&)>& change) {
    // The change runs inside the store's core through call(), in turn with the store's other work,
    // instead of touching the entry from the test's thread. Its captures are references, which
    // works because call() hands back the result before this function returns.
    auto r = call(coreOf(*store), [&](StoreCore& s) -> Result<void> {
      Entry* e = s.lookup(docID);
      // A document that is not cached is an error here and is not loaded, so cache() has to come
      // first.
      if (e == nullptr) return base::Fail(ErrNotFound);
      change(*e);
      return {};
    });
    // A failed ASSERT in a helper leaves the helper but not the calling test, which carries on
    // with the failure recorded.
    ASSERT_TRUE(r) << docID << " is not cached";
  }
  // Returns -1 when the statistics cannot be read. No document count equals that, so the caller's
  // comparison fails as well.
  int64_t cachedDocs() {
    auto st = store->Stats();
    EXPECT_TRUE(st);
    return st ? st->Docs : -1;
  }
  // Reads the target's text from disk with the review helpers and not through the store. Folder
  // tests compare against it, so they need not spell out how the members are joined.
  std::string snapshotText(const std::string& docID) {
    auto t = proposalTarget(docID, base::DefaultEnv());
    EXPECT_TRUE(t);
    if (!t) return "";
    auto text = targetSnapshotText(*t, base::DefaultEnv());
    EXPECT_TRUE(text);
    return text.value_or("");
  }
};

// ---------------------------------------------------------------- line counts and labels

struct LineCase {
  // Becomes the last part of the generated test name, so it must be unique within the suite and
  // hold no spaces or punctuation.
  const char* name;
  std::string text;
  int64_t want;
};

class CountLinesTest : public ::testing::TestWithParam<LineCase> {};

// The same count is reported as LineCount in batch tickets and in the agent's view, so a change to
// these expectations changes both replies.
TEST_P(CountLinesTest, CountsLinesOfTicketsAndViews) {
  EXPECT_EQ(countLines(GetParam().text), GetParam().want);
}

// A final line feed ends a line and does not start another: "a\n" is 1 and "a\n\n" is 2. Text
// after the last feed still counts, so "a\nb" is 2. Carriage returns add nothing, so "a\r\nb\r\n"
// is 2 as well.
INSTANTIATE_TEST_SUITE_P(Cases, CountLinesTest,
                         ::testing::Values(LineCase{"Empty", "", 0}, LineCase{"LoneBreak", "\n", 1},
                                           LineCase{"Letter", "a", 1},
                                           LineCase{"LetterAndBreak", "a\n", 1},
                                           LineCase{"LetterAndTwoBreaks", "a\n\n", 2},
                                           LineCase{"TwoBreaks", "\n\n", 2},
                                           LineCase{"TwoLinesOpenEnd", "a\nb", 2},
                                           LineCase{"CarriageReturns", "a\r\nb\r\n", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two counters agree on the six texts in the loop, including "\n\n", and part only on a single
// "\n", where countLines gives 1 and lineCountOf gives 0. Replacing one by the other would change
// the result for a file holding just a line break.
TEST(CountLines, DiffersFromExportCountOnlyForALoneBreak) {
  for (std::string_view text : {"", "a", "a\n", "a\n\n", "a\nb", "\n\n"}) {
    EXPECT_EQ(countLines(text), lineCountOf(text)) << '"' << text << '"';
  }
  EXPECT_EQ(countLines("\n"), 1);
  EXPECT_EQ(lineCountOf("\n"), 0);
}

// The number to look up in the fixture's version list and the label expected for it; the name
// again ends up in the test name.
struct LabelCase {
  const char* name;
  int64_t no;
  std::string want;
};

class BaseLabelTest : public ::testing::TestWithParam<LabelCase> {
 protected:
  // The arguments are number, content, state, formal and revision. Version 5 is released without a
  // formal number and so is labelled from its own number, "5.0", whereas version 7 in review takes
  // formal 2 and revision 3 and becomes "2.3".
  const std::vector<model::Version> versions = {
      version(4, "", "released", 2),
      version(5, "", "released", 0),
      version(6, "", "", 0),
      version(7, "", "in_review", 2, 3),
      version(8, "", "superseded", 1, 1),
      version(9, "", "draft", 3, 0),
  };
};

TEST_P(BaseLabelTest, LabelsTheVersion) {
  EXPECT_EQ(baseLabelOf(versions, GetParam().no), GetParam().want);
}

// Zero and negative numbers mean there is no base and give an em dash. A positive number that the
// list does not hold, such as 12, falls back to "v12" instead of failing.
INSTANTIATE_TEST_SUITE_P(Cases, BaseLabelTest,
                         ::testing::Values(LabelCase{"ZeroIsDash", 0, "\u2014"},
                                           LabelCase{"NegativeIsDash", -3, "\u2014"},
                                           LabelCase{"ReleasedFormal", 4, "2.0"},
                                           LabelCase{"ReleasedWithoutFormal", 5, "5.0"},
                                           LabelCase{"EmptyStateIsReleased", 6, "6.0"},
                                           LabelCase{"InReview", 7, "2.3"},
                                           LabelCase{"Superseded", 8, "1.1"},
                                           LabelCase{"DraftRevisionZero", 9, "3.0"},
                                           LabelCase{"UnknownNumber", 12, "v12"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both separators split on whatever platform the test runs, even when mixed in one path. A name
// without a separator comes back whole.
TEST(DocName, IsTheLastElementUnderEitherSeparator) {
  EXPECT_EQ(docNameOf("/home/me/notes/plan.md"), "plan.md");
  EXPECT_EQ(docNameOf("C:\\docs\\book"), "book");
  EXPECT_EQ(docNameOf("mixed\\path/to\\x.md"), "x.md");
  EXPECT_EQ(docNameOf("plain.md"), "plain.md");
}

// ---------------------------------------------------------------- JSON forms

TEST(LookupRecords, WriteTheirKeysInOrderAndOmitWhatIsEmpty) {
  // CreatedAt is left at 0 and its key is missing from the expected text, while base_version is
  // written although it is 0 too. The empty opinion list is written as null.
  HandoffInfo ticket{.DocID = "/d/a.md",
                     .DocName = "a.md",
                     .TargetKind = "file",
                     .FileCount = 1,
                     .BatchID = "batch_1",
                     .Checksum = "sha256:00",
                     .LineCount = 1,
                     .Skipped = 2};
  EXPECT_EQ(dumped(ticket),
            R"({"doc_id":"/d/a.md","doc_name":"a.md","target_kind":"file","file_count":1,)"
            R"("batch_id":"batch_1","base_version":0,"checksum":"sha256:00","line_count":1,)"
            R"("opinions":null,"skipped":2})");

  // A non-zero time brings created_at back in its fixed place between checksum and line_count. The
  // short opinion leaves out its empty file, suggest, author_name, status and verdict but still
  // writes the empty quote and comment and the zero version.
  ticket.CreatedAt = 7;
  ticket.Opinions.push_back(HandoffOpinion{.ID = "op_1", .Line = 3, .EndLine = 4});
  EXPECT_EQ(dumped(ticket),
            R"({"doc_id":"/d/a.md","doc_name":"a.md","target_kind":"file","file_count":1,)"
            R"("batch_id":"batch_1","base_version":0,"checksum":"sha256:00","created_at":7,)"
            R"("line_count":1,"opinions":[{"id":"op_1","line":3,"end_line":4,"quote":"",)"
            R"("comment":"","version":0}],"skipped":2})");

  // With a value in each optional member, the output shows the complete key order, which the
  // shorter opinion above cannot.
  HandoffOpinion full{.ID = "op_2",
                      .File = "a.md",
                      .Line = 1,
                      .EndLine = 1,
                      .Quote = "q",
                      .Comment = "c",
                      .Suggest = "s",
                      .AuthorName = "Ann",
                      .Status = "resolved",
                      .Verdict = "accept",
                      .Version = 2};
  EXPECT_EQ(dumped(full),
            R"({"id":"op_2","file":"a.md","line":1,"end_line":1,"quote":"q","comment":"c",)"
            R"("suggest":"s","author_name":"Ann","status":"resolved","verdict":"accept",)"
            R"("version":2})");

  // An empty content is still written, so a reader can count on the key, while an empty file list
  // is left out altogether.
  SourceInfo view{.DocID = "d", .DocName = "d", .TargetKind = "file", .Content = ""};
  EXPECT_EQ(dumped(view), R"({"doc_id":"d","doc_name":"d","target_kind":"file","version":0,)"
                          R"("current_version":0,"base_checksum":"","line_count":0,"content":""})");
  // An AppliedFile writes both of its keys even when they are empty, which matters because a
  // single-file view carries an entry with an empty file name.
  view.Files.push_back(AppliedFile{});
  base::Json withFiles = view;
  EXPECT_EQ(dumped(withFiles["files"]), R"([{"file":"","content":""}])");

  // An inbox row leaves nothing out: empty strings and zero counts appear with their keys. The em
  // dash is expected as the character itself and not as an escape sequence.
  RevisionSummary row{
      .DocID = "d", .ProposalID = "prop_1", .BaseLabel = "\u2014", .Total = 1, .Pending = 1};
  EXPECT_EQ(dumped(row),
            R"({"doc_id":"d","doc_name":"","proposal_id":"prop_1","agent":"","agent_name":"",)"
            R"("summary":"","round":0,"created_at":0,"base_version":0,"base_label":"—",)"
            R"("total":1,"pending":1,"accepted":0,"rejected":0})");
}

TEST(LookupRecords, ReadBackWhatTheyWrite) {
  // The round trips compare the text before and after. A member that is written but not read back
  // shows up as a difference; one left at its default here would not, so a new member needs a
  // value that stands out.
  HandoffInfo ticket{
      .DocID = "/d/a.md",
      .DocName = "a.md",
      .TargetKind = "dir",
      .FileCount = 3,
      .BatchID = "batch_1",
      .BaseVersion = 4,
      .Checksum = "sha256:ab",
      .CreatedAt = 9,
      .LineCount = 12,
      .Opinions = {HandoffOpinion{.ID = "op_1", .File = "x.md", .Verdict = "accept"}},
      .Skipped = 1};
  auto back = base::ParseJSON<HandoffInfo>(dumped(ticket));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(dumped(*back), dumped(ticket));

  SourceInfo view{.DocID = "d",
                  .Version = 2,
                  .CurrentVersion = 3,
                  .Content = "x",
                  .Files = {AppliedFile{.File = "a.md", .Content = "x"}}};
  auto v = base::ParseJSON<SourceInfo>(dumped(view));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(dumped(*v), dumped(view));

  RevisionSummary row{.DocID = "d",
                      .ProposalID = "p",
                      .Round = 2,
                      .Total = 3,
                      .Pending = 1,
                      .Accepted = 1,
                      .Rejected = 1};
  auto r = base::ParseJSON<RevisionSummary>(dumped(row));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dumped(*r), dumped(row));

  // A value of the wrong type fails the whole parse and does not fall back to the default of 0.
  EXPECT_FALSE(base::ParseJSON<HandoffInfo>(R"({"skipped":"two"})"));
}

// ---------------------------------------------------------------- batch ticket

TEST_F(LookupsTest, TicketListsResolvedOpinionsThatWereNotRejected) {
  const std::string doc = tree.write("notes/plan.md", "one\ntwo\nthree\nfour\nfive\n");
  auto accepted = opinion("op_acc", "resolved", "accept", "", 5);
  accepted.Suggest = "better";
  accepted.AuthorName = "Ann";
  accepted.Version = 2;
  // Of the five ids in the batch, op_acc and op_plain qualify. op_open is undecided and op_rej was
  // rejected, which makes Skipped 2, and op_gone matches no stored opinion. The version texts
  // differ from the file on disk, so the checksum below tells which of them was used.
  seed(doc, {version(1, "old"), version(2, "older"), version(3, "newest")},
       {opinion("op_open", "open"), opinion("op_rej", "resolved", "reject"), accepted,
        opinion("op_plain", "resolved", "", "", 2)},
       {batch("batch_01", {"op_open", "op_rej", "op_gone", "op_acc", "op_plain"}, kT0 - 60)});

  // Spaces around the batch id are trimmed before it is checked and looked up, and the ticket
  // carries the trimmed form.
  auto t = store->HandoffInfo(doc, " batch_01 ");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->DocID, doc);
  EXPECT_EQ(t->DocName, "plan.md");
  EXPECT_EQ(t->TargetKind, "file");
  EXPECT_EQ(t->FileCount, 1);
  EXPECT_EQ(t->BatchID, "batch_01");
  EXPECT_EQ(t->BaseVersion, 3);  // the document's newest, not the batch's version 1
  // The checksum and the line count describe the file as it is on disk, not the stored text
  // "newest" of version 3, even though BaseVersion names that version.
  EXPECT_EQ(t->Checksum, "sha256:" + sha256Hex("one\ntwo\nthree\nfour\nfive\n"));
  EXPECT_EQ(t->CreatedAt, kT0 - 60);
  EXPECT_EQ(t->LineCount, 5);
  // The deleted opinion is neither listed nor skipped; the rest go by line.
  EXPECT_THAT(opinionIDs(t->Opinions), ElementsAre("op_plain", "op_acc"));
  EXPECT_EQ(t->Skipped, 2);
  // The opinion keeps its own version 2, independent of the batch's version 1 and the ticket's
  // base version 3. The empty file name is left out because the target is a single file.
  EXPECT_EQ(dumped(t->Opinions[1]),
            R"({"id":"op_acc","line":5,"end_line":5,"quote":"quoted","comment":"comment",)"
            R"("suggest":"better","author_name":"Ann","status":"resolved","verdict":"accept",)"
            R"("version":2})");
  EXPECT_EQ(repo->SaveAttempts(doc), 0);  // a look-up changes nothing
}

TEST_F(LookupsTest, TicketWithoutQualifyingOpinionsCarriesNull) {
  const std::string doc = tree.write("blank.md", "\n");
  // The document has no versions, which gives a base version of 0. With one opinion open, one
  // rejected and one missing, nothing qualifies, and the call still succeeds with an empty list.
  seed(doc, {}, {opinion("op_a", "open"), opinion("op_b", "resolved", "reject")},
       {batch("batch_02", {"op_a", "op_b", "op_missing"}, kT0)});

  auto t = store->HandoffInfo(doc, "batch_02");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Skipped, 2);
  EXPECT_EQ(t->BaseVersion, 0);
  EXPECT_EQ(t->LineCount, 1);  // a lone line feed is one line here
  // Checked on the converted JSON because the null appears only when the record is written; in the
  // record itself the list is simply empty.
  base::Json j = *t;
  EXPECT_TRUE(j["opinions"].is_null());
}

TEST_F(LookupsTest, FolderTicketGroupsByFileThenLineKeepingBatchOrder) {
  tree.write("book/b.md", "b\n");
  tree.write("book/a.md", "a\n");
  tree.write("book/sub/c.md", "c\n");
  const std::string doc = tree.path("book");
  seed(doc, {version(1, "v1")},
       {opinion("op_1", "resolved", "accept", "b.md", 5),
        opinion("op_2", "resolved", "accept", "sub/c.md", 1),
        opinion("op_3", "resolved", "accept", "a.md", 9),
        opinion("op_4", "resolved", "accept", "b.md", 1),
        opinion("op_5", "resolved", "", "a.md", 9), opinion("op_6", "resolved", "", "a.md", 2)},
       {batch("batch_03", {"op_1", "op_2", "op_3", "op_4", "op_5", "op_6"}, kT0)});

  auto t = store->HandoffInfo(doc, "batch_03");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->TargetKind, "dir");
  EXPECT_EQ(t->FileCount, 3);
  EXPECT_EQ(t->DocName, "book");
  // For a folder, the checksum and the line count are taken over the joined text of its members,
  // not over one file.
  const std::string text = snapshotText(doc);
  EXPECT_EQ(t->Checksum, "sha256:" + sha256Hex(text));
  EXPECT_EQ(t->LineCount, countLines(text));
  EXPECT_THAT(opinionIDs(t->Opinions), ElementsAre("op_6", "op_3", "op_5", "op_4", "op_1", "op_2"));
}

TEST_F(LookupsTest, TicketRefusals) {
  const std::string doc = tree.write("t.md", "x\n");
  // batch_0a is open and batch_0c was closed five seconds after its export, so the two tell a
  // usable batch from one that is refused as closed.
  seed(doc, {}, {opinion("op_a", "resolved")},
       {batch("batch_0a", {"op_a"}, kT0), batch("batch_0c", {"op_a"}, kT0, kT0 + 5)});
  tree.write("gomod/go.mod", "module x\n");
  // The Go file exists and has a resolved opinion and an open batch of its own, so its refusal
  // comes from the kind of target and not from missing data.
  const std::string goFile = tree.write("gomod/main.go", "package main\n");
  seed(goFile, {}, {opinion("op_g", "resolved")}, {batch("batch_0a", {"op_g"}, kT0)});
  // Only the path is built here; no file is written. The batch is found in the stored document,
  // and the ticket still fails because there is no text on disk to describe.
  const std::string gone = tree.path("gone.md");
  seed(gone, {}, {opinion("op_x", "resolved")}, {batch("batch_0a", {"op_x"}, kT0)});

  struct Case {
    std::string doc, batch;
    const ErrorDef* want;
  };
  // The blank document id is reported before the batch is considered. batch_0b is well formed but
  // unknown, which gives not found, whereas the ids with a bad form are invalid.
  for (const Case& c : {
           Case{" \t", "batch_0a", &ErrDocID},
           Case{doc, "batch-0a", &ErrInvalid},  // hyphen after "batch"
           Case{doc, "batch_0g", &ErrInvalid},  // a letter beyond "f"
           Case{doc, "", &ErrInvalid},
           Case{doc, "batch_0b", &ErrNotFound},
           Case{doc, "batch_0c", &ErrProposalClosed},
           Case{goFile, "batch_0a", &ErrInvalid},
           Case{gone, "batch_0a", &ErrNotFound},
       }) {
    auto t = store->HandoffInfo(c.doc, c.batch);
    ASSERT_FALSE(t) << c.doc << " " << c.batch;
    // Error definitions are compared by address, which tells two kinds of error apart without
    // relying on the message text.
    EXPECT_EQ(t.error().def(), c.want) << c.doc << " " << c.batch << ": " << t.error().message();
  }
}

// ---------------------------------------------------------------- the agent's view

TEST_F(LookupsTest, SourceReadsTheTextOnDiskOrAPastVersion) {
  const std::string doc = tree.write("draft.md", "on disk\nnow\n");
  // The text on disk differs from all three stored versions, so the content of the reply shows
  // where it was read from.
  seed(doc, {version(1, "first\n"), version(2, "second\ntext\nhere"), version(3, "third\n")}, {},
       {});

  struct Case {
    int64_t ask;
    std::string content;
    int64_t version, lines;
  };
  // Asking for 0 returns the text on disk under the newest version number, 3. Asking for 3
  // outright returns the stored "third\n" instead, so the two requests share a number but not a
  // text.
  for (const Case& c : {Case{0, "on disk\nnow\n", 3, 2}, Case{2, "second\ntext\nhere", 2, 3},
                        Case{3, "third\n", 3, 1}}) {
    auto v = store->Source(doc, c.ask);
    ASSERT_TRUE(v) << c.ask << ": " << v.error().message();
    EXPECT_EQ(v->DocName, "draft.md");
    EXPECT_EQ(v->TargetKind, "file");
    EXPECT_EQ(v->Content, c.content) << c.ask;
    EXPECT_EQ(v->Version, c.version) << c.ask;
    EXPECT_EQ(v->CurrentVersion, 3);
    EXPECT_EQ(v->BaseChecksum, "sha256:" + sha256Hex(c.content)) << c.ask;
    EXPECT_EQ(v->LineCount, c.lines) << c.ask;
    // A single file is also given as a list with one entry, whose name is empty because the
    // document itself is the file.
    ASSERT_EQ(v->Files.size(), 1u);
    EXPECT_EQ(v->Files[0].File, "");
    EXPECT_EQ(v->Files[0].Content, c.content) << c.ask;
  }

  // A number beyond the newest version is not found, while a negative one is refused as an invalid
  // argument.
  auto future = store->Source(doc, 4);
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().def(), &ErrNotFound);
  auto negative = store->Source(doc, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().def(), &ErrInvalid);
}

TEST_F(LookupsTest, SourceOfAMissingVersionBelowTheNewestIsNotFound) {
  const std::string doc = tree.write("gap.md", "x");
  // Number 2 lies below the newest version, 3, so comparing with the newest number is not enough
  // to accept it. The version has to be present in the list.
  seed(doc, {version(1, "one"), version(3, "three")}, {}, {});
  auto v = store->Source(doc, 2);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrNotFound)) << v.error().message();
}

TEST_F(LookupsTest, SourceReadsAVersionWhoseTextIsNotSavedYet) {
  const std::string doc = tree.write("busy.md", "x\n");
  seed(doc, {version(1, "one\n")}, {}, {});
  cache(doc);
  // Version 2 is added with empty content and its text goes into the pending map under its number,
  // the state of an entry whose save is still queued. The repository holds version 1 alone, so the
  // expected text can come only from the pending map.
  changeCached(doc, [&](Entry& e) {
    e.versions.push_back(version(2));
    e.pending[2] = "two, still queued\n";
  });
  auto v = store->Source(doc, 2);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Content, "two, still queued\n");
  EXPECT_EQ(v->CurrentVersion, 2);
}

TEST_F(LookupsTest, SourceOfAFolderShowsEachMembersCurrentText) {
  tree.write("book/a.md", "A now\n");
  // The capital letter is deliberate in the expectation below: names sort by byte value, so "B.md"
  // comes before "a.md", and "sub/c.md" comes last.
  tree.write("book/B.md", "B now\n");
  tree.write("book/sub/c.md", "C now\n");
  tree.write("book/notes.txt", "not a member\n");
  const std::string doc = tree.path("book");
  seed(doc, {version(1, "the joined text of version 1\n")}, {}, {});

  // A past version of a folder mixes two sources: Content and the checksum come from the stored
  // joined text, while Files shows the members as they are on disk now.
  auto past = store->Source(doc, 1);
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(past->TargetKind, "dir");
  EXPECT_EQ(past->Content, "the joined text of version 1\n");
  EXPECT_EQ(past->BaseChecksum, "sha256:" + sha256Hex("the joined text of version 1\n"));
  base::Json files = past->Files;
  EXPECT_EQ(dumped(files), R"([{"file":"B.md","content":"B now\n"},)"
                           R"({"file":"a.md","content":"A now\n"},)"
                           R"({"file":"sub/c.md","content":"C now\n"}])");

  // Without a version number, the content is joined from the members on disk but is still reported
  // as version 1, the newest one stored. The file list is the same as for the past version.
  auto now = store->Source(doc, 0);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->Content, snapshotText(doc));
  EXPECT_EQ(now->Version, 1);
  EXPECT_EQ(dumped(base::Json(now->Files)), dumped(files));
}

TEST_F(LookupsTest, SourceServesAnyMarkdownFileWithoutReviewData) {
  // The file is written but no document is seeded. The look-up then works from the disk alone and
  // reports both version numbers as 0 instead of failing.
  const std::string doc = tree.write("fresh.md", "hello");
  auto v = store->Source(doc, 0);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Version, 0);
  EXPECT_EQ(v->CurrentVersion, 0);
  EXPECT_EQ(v->Content, "hello");
  EXPECT_EQ(v->LineCount, 1);
}

TEST_F(LookupsTest, SourceServesMarkdownTargetsOnly) {
  tree.write("gomod/go.mod", "module x\n");
  const std::string goFile = tree.write("gomod/main.go", "package main\n");
  const std::string gone = tree.path("gone.md");
  tree.write("gone-dir/readme.md", "x");
  const std::string emptied = tree.path("gone-dir");
  // Writing and then removing the file leaves a folder that exists without a Markdown member. That
  // is refused as invalid, unlike the path of a missing file, which is not found.
  ASSERT_EQ(::unlink((emptied + "/readme.md").c_str()), 0);

  struct Case {
    std::string doc;
    const ErrorDef* want;
  };
  for (const Case& c : {Case{"", &ErrDocID}, Case{goFile, &ErrInvalid}, Case{gone, &ErrNotFound},
                        Case{emptied, &ErrInvalid}}) {
    auto v = store->Source(c.doc, 0);
    ASSERT_FALSE(v) << c.doc;
    EXPECT_EQ(v.error().def(), c.want) << c.doc << ": " << v.error().message();
  }
}

// ---------------------------------------------------------------- open batches

TEST_F(LookupsTest, OpenBatchesOfOneDocumentKeepExportOrder) {
  // batch_0b is stored before batch_0a although its id sorts later and it was created later, so
  // the expected order shows that the stored order is kept. batch_0c has a closing time and drops
  // out.
  seed("/d/one.md", {}, {},
       {batch("batch_0b", {}, kT0 + 10), batch("batch_0c", {}, kT0 + 20, kT0 + 30),
        batch("batch_0a", {}, kT0)});
  auto bs = store->OpenBatches("  /d/one.md ");
  ASSERT_TRUE(bs) << bs.error().message();
  EXPECT_THAT(batchIDs(*bs), ElementsAre("batch_0b", "batch_0a"));

  // A document the repository does not know has no open batches; the answer is an empty list and
  // not an error.
  auto none = store->OpenBatches("/d/empty.md");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(LookupsTest, OpenBatchesOfAllDocumentsPreferTheCache) {
  // A: cached, its cache closed batch_0a1 and exported batch_0a3, neither saved yet.
  seed("/d/a.md", {}, {},
       {batch("batch_0a1", {}, kT0 + 100), batch("batch_0a2", {}, kT0 + 300),
        batch("batch_0a4", {}, kT0 + 400)});
  cache("/d/a.md");
  // For a cached document the entry replaces its rows in the stored index. batch_0a1 disappears
  // because the entry closed it, batch_0a4 because the entry no longer has it, and batch_0a3
  // appears although it was not saved.
  changeCached("/d/a.md", [](Entry& e) {
    e.batches[0].ClosedAt = kT0 + 500;
    e.batches.pop_back();  // batch_0a4 is only in the stored index now
    e.batches.push_back(batch("batch_0a3", {}, kT0 + 200));
    // This batch does not pass through seed(), so its owner has to be set by hand.
    e.batches.back().DocID = "/d/a.md";
  });
  // B: stored only.
  seed("/d/b.md", {}, {},
       {batch("batch_0b1", {}, kT0 + 300), batch("batch_0b2", {}, kT0 + 600, kT0 + 700)});
  // Taken before the look-up, so the later comparison shows that listing open batches added no
  // load of this document.
  const int64_t bLoads = repo->LoadCalls("/d/b.md");

  auto bs = store->OpenBatches("");
  ASSERT_TRUE(bs) << bs.error().message();
  // Across documents the newest batch comes first: batch_0a2 and batch_0b1 share kT0 + 300 and
  // stand in the order of their documents and ids, and batch_0a3 at kT0 + 200 follows.
  EXPECT_THAT(batchIDs(*bs), ElementsAre("batch_0a2", "batch_0b1", "batch_0a3"));
  EXPECT_EQ(repo->LoadCalls("/d/b.md"), bLoads);  // read from the index, not loaded
  EXPECT_EQ(cachedDocs(), 1);
}

TEST_F(LookupsTest, ListingFailuresAreReturnedButNotFoundIsIgnoredWhereSearching) {
  seed("/d/a.md", {}, {}, {batch("batch_0a", {}, kT0)},
       {proposal("prop_a", "batch_0a", "", kT0, {"pending"})});
  cache("/d/a.md");
  changeCached("/d/a.md", [](Entry& e) { e.props.clear(); });

  // The searches ignore a listing that found nothing stored (OpenBatches then
  // answers from the cache, the others find nothing); the inbox passes it on.
  struct Op {
    // One row per look-up. An empty errorOnNotFound means that the look-up must succeed when the
    // listing reports not found; otherwise it holds the exact message expected.
    const char* name;
    std::function<Result<void>()> run;
    std::optional<std::string> errorOnNotFound;
  };
  // The look-ups return different value types. Dropping the value and keeping the error lets them
  // share one table.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return base::Fail(r.error());
    return {};
  };
  const std::vector<Op> ops = {
      {"OpenBatches", [&] { return drop(store->OpenBatches("")); }, std::nullopt},
      {"FindBatch", [&] { return drop(store->FindBatch("batch_0ff")); }, "记录不存在"},
      {"FindProposal", [&] { return drop(store->FindProposal("prop_zz")); }, "记录不存在"},
      {"ListPendingRevisions", [&] { return drop(store->ListPendingRevisions("")); },
       "记录不存在: review folder"},
  };
  for (const Op& op : ops) {
    // The detail "review folder" marks this error, so the message shows whether a look-up passed
    // it on or made its own.
    repo->listFailure = Error::WithDetail(ErrNotFound, "review folder");
    auto r = op.run();
    if (!op.errorOnNotFound) {
      EXPECT_TRUE(r) << op.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << op.name;
      EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << op.name;
      // FindBatch and FindProposal report a plain not-found message for the id they searched,
      // without the detail. ListPendingRevisions returns the listing's own error, so its message
      // ends in the detail.
      EXPECT_EQ(r.error().message(), *op.errorOnNotFound) << op.name;
    }

    // A failure of another kind must reach the caller unchanged from all four look-ups. Treating
    // it like not found would present an unreadable index as an empty result.
    repo->listFailure = Error::New("index unreadable");
    r = op.run();
    ASSERT_FALSE(r) << op.name;
    EXPECT_EQ(r.error().message(), "index unreadable") << op.name;
  }
  // With nothing to be had from the index, the open batch of the cached document is still
  // returned.
  repo->listFailure = Error::WithDetail(ErrNotFound, "review folder");
  auto cachedOnly = store->OpenBatches("");
  ASSERT_TRUE(cachedOnly) << cachedOnly.error().message();
  EXPECT_THAT(batchIDs(*cachedOnly), ElementsAre("batch_0a"));
  repo->listFailure.reset();
}

// ---------------------------------------------------------------- by id

TEST_F(LookupsTest, FindBatchSearchesTheCacheThenTheIndex) {
  seed("/d/a.md", {}, {}, {batch("batch_0a", {}, kT0)});
  cache("/d/a.md");
  changeCached("/d/a.md", [](Entry& e) { e.batches[0].ClosedAt = kT0 + 9; });
  // Seeded but not cached, so this batch can be found only through the index.
  seed("/d/b.md", {}, {}, {batch("batch_0b", {"op_1"}, kT0 + 1)});

  auto closed = store->FindBatch("batch_0a");
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->ClosedAt, kT0 + 9);  // the cache's state, returned although closed

  auto stored = store->FindBatch("  batch_0b\n");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->DocID, "/d/b.md");
  EXPECT_THAT(stored->OpinionIDs, ElementsAre("op_1"));
  // The index row already holds the whole batch, opinion ids included, so the document is neither
  // loaded nor added to the cache.
  EXPECT_EQ(repo->LoadCalls("/d/b.md"), 0);
  EXPECT_EQ(cachedDocs(), 1);

  auto missing = store->FindBatch("batch_0c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().def(), &ErrNotFound);
}

TEST_F(LookupsTest, FindProposalLoadsStoredDocumentsUntilFound) {
  // The three proposals differ in origin: one belongs to a batch, one is a draft revision and one
  // has neither batch nor kind. The search goes by id alone, so the first two are found in the
  // same way.
  seed("/d/1.md", {}, {}, {}, {proposal("prop_1", "batch_01", "", kT0, {"pending"})});
  seed("/d/2.md", {}, {}, {}, {proposal("prop_2", "", "draft", kT0, {"accepted"})});
  seed("/d/3.md", {}, {}, {}, {proposal("prop_3", "", "", kT0, {})});
  repo->FailLoads("/d/3.md", true);

  for (const char* id : {"prop_1", " prop_2 "}) {
    auto p = store->FindProposal(id);
    ASSERT_TRUE(p) << id << ": " << p.error().message();
    EXPECT_EQ(p->ID, base::TrimSpace(id));
  }
  // The result is the complete proposal with its change blocks, which is why the document has to
  // be loaded and a listing would not do.
  auto revision = store->FindProposal("prop_2");
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->Kind, "draft");
  ASSERT_EQ(revision->Changes.size(), 1u);

  // A document that cannot be loaded is passed over, not reported.
  auto unreadable = store->FindProposal("prop_3");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().def(), &ErrNotFound);

  // An id that is blank after trimming is refused as invalid, so it does not set off a search
  // through the stored documents.
  auto blank = store->FindProposal(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().def(), &ErrInvalid);
}

TEST_F(LookupsTest, FindProposalOfACachedDocumentTouchesNoStorage) {
  for (int i = 0; i < 5; i++) {
    const std::string id = std::to_string(i);
    seed("/d/" + id + ".md", {}, {}, {},
         {proposal("prop_" + id, "batch_01", "", kT0, {"pending"})});
  }
  // A miss reads every stored document.
  auto cold = store->FindProposal("prop_none");
  ASSERT_FALSE(cold);
  EXPECT_EQ(cold.error().def(), &ErrNotFound);
  // Recorded after the miss, whose search needed a single listing. The five hits that follow must
  // leave both this number and the load counts as they are.
  const int listings = repo->listings;
  EXPECT_EQ(listings, 1);

  // Every document it read stays cached; a second search reads nothing.
  EXPECT_EQ(cachedDocs(), 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(repo->LoadCalls("/d/" + std::to_string(i) + ".md"), 1);
  for (int i = 0; i < 5; i++) {
    auto warm = store->FindProposal("prop_" + std::to_string(i));
    ASSERT_TRUE(warm) << i;
  }
  EXPECT_EQ(repo->listings, listings);
  for (int i = 0; i < 5; i++) EXPECT_EQ(repo->LoadCalls("/d/" + std::to_string(i) + ".md"), 1);
}

// ---------------------------------------------------------------- revision inbox

TEST_F(LookupsTest, PendingRevisionsListAuthorDrivenRevisionsWithUndecidedBlocks) {
  // prop_batch is left out because it belongs to a batch, and prop_done because its blocks are all
  // decided. prop_old has no kind and is listed all the same. The newer prop_old at kT0 + 5 comes
  // before prop_draft at kT0 + 1.
  seed("/work/doc.md", {version(1, "", "released", 1), version(2, "", "in_review", 1, 1)}, {}, {},
       {proposal("prop_draft", "", "draft", kT0 + 1, {"pending", "accepted", "rejected", ""}, 2),
        proposal("prop_old", "", "", kT0 + 5, {"pending"}, 1),
        proposal("prop_batch", "batch_01", "", kT0 + 9, {"pending"}),
        proposal("prop_done", "", "draft", kT0 + 9, {"accepted", "rejected"})});

  auto rows = store->ListPendingRevisions("/work/doc.md");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_THAT(rowIDs(*rows), ElementsAre("prop_old", "prop_draft"));
  // The four blocks count as 2 pending, 1 accepted and 1 rejected, since an empty status is
  // undecided like "pending". The label "1.1" is that of base version 2, which is in review with
  // formal 1 and revision 1.
  EXPECT_EQ(dumped((*rows)[1]),
            R"({"doc_id":"/work/doc.md","doc_name":"doc.md","proposal_id":"prop_draft",)"
            R"("agent":"writer","agent_name":"Writer","summary":"tighten the intro","round":2,)"
            R"("created_at":1700000001,"base_version":2,"base_label":"1.1","total":4,)"
            R"("pending":2,"accepted":1,"rejected":1})");
  EXPECT_EQ((*rows)[0].BaseLabel, "1.0");

  auto none = store->ListPendingRevisions("/work/other.md");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(LookupsTest, PendingRevisionsOfAllDocumentsReadAtMost300) {
  // Creation times cycle through three values, so many rows share a time and the order among them
  // has to come from the document id.
  for (int i = 0; i < 302; i++) {
    const std::string id = "/inbox/" + std::to_string(i) + ".md";
    seed(id, {}, {}, {},
         {proposal("prop_" + std::to_string(i), "", "draft", kT0 + i % 3, {"pending"})});
  }
  // The bound applies in listing order, so the test asks the repository for that order instead of
  // assuming the order of seeding. The checks below pick documents by their place in this list.
  auto listed = repo->ListDocIDs();
  ASSERT_TRUE(listed);
  const std::vector<std::string> ids = *listed;
  ASSERT_EQ(ids.size(), 302u);

  // The first listed document is cached with its revision decided but not
  // saved: the cache's state counts, and no read is spent on it.
  cache(ids[0]);
  changeCached(ids[0], [](Entry& e) {
    for (auto& [id, p] : e.props) p.Changes[0].Status = "accepted";
  });
  repo->FailLoads(ids[5], true);  // a failed read still counts toward the bound

  auto rows = store->ListPendingRevisions("");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 299u);  // ids[1..300] less the unreadable one
  // The one load of the first document is the one made by cache() above. With no read spent on it,
  // the 300 reads reach ids[300], and ids[301] is left unread.
  EXPECT_EQ(repo->LoadCalls(ids[0]), 1);
  EXPECT_EQ(repo->LoadCalls(ids[300]), 1);
  EXPECT_EQ(repo->LoadCalls(ids[301]), 0);
  // Documents read for the inbox are not kept, so a long listing does not fill the cache; the one
  // cached document is the one the test put there.
  EXPECT_EQ(cachedDocs(), 1);  // read past the cache
  for (const auto& r : *rows) {
    EXPECT_NE(r.DocID, ids[0]);
    EXPECT_NE(r.DocID, ids[5]);
    EXPECT_NE(r.DocID, ids[301]);
  }
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(),
                             [](const RevisionSummary& a, const RevisionSummary& b) {
                               // Newest first, with rows of the same time ordered by document id
                               // as text, so "/inbox/10.md" sorts before "/inbox/2.md".
                               if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
                               return a.DocID < b.DocID;
                             }));
  EXPECT_EQ(rows->front().CreatedAt, kT0 + 2);
  EXPECT_EQ(rows->back().CreatedAt, kT0);
}

TEST_F(LookupsTest, PendingRevisionsTieByDocumentThenProposalID) {
  seed("/d/x.md", {}, {}, {},
       {proposal("prop_b", "", "draft", kT0, {"pending"}),
        proposal("prop_a", "", "draft", kT0, {"pending"}),
        proposal("prop_c", "", "draft", kT0 + 1, {"pending"})});
  seed("/d/w.md", {}, {}, {}, {proposal("prop_z", "", "draft", kT0, {"pending"})});
  auto rows = store->ListPendingRevisions("");
  ASSERT_TRUE(rows) << rows.error().message();
  // prop_c is the newest. The other three share kT0, so /d/w.md with prop_z comes before /d/x.md,
  // and within /d/x.md prop_a comes before prop_b although it was seeded after it.
  EXPECT_THAT(rowIDs(*rows), ElementsAre("prop_c", "prop_z", "prop_a", "prop_b"));
}

// ---------------------------------------------------------------- argument checks

TEST_F(LookupsTest, ArgumentChecksAreMadeBeforeAnyJob) {
  // Closing the store first separates the two stages: a bad argument still gets its own error, and
  // a good one gets as far as the closed store.
  ASSERT_TRUE(store->Close());
  // Gives a null pointer for a call that succeeds. No row expects null, so an unexpected success
  // fails its row.
  auto err = [](auto r) -> const ErrorDef* { return r ? nullptr : r.error().def(); };
  struct Case {
    const char* name;
    const ErrorDef* got;
    const ErrorDef* want;
  };
  // The calls run while the table is being built; the loop only compares the results. "batch" has
  // no number part and "Batch_01" has a capital letter, and both are refused on form.
  for (const Case& c : {
           Case{"ticket blank doc", err(store->HandoffInfo(" ", "batch_01")), &ErrDocID},
           Case{"ticket bad batch", err(store->HandoffInfo("/d.md", "batch")), &ErrInvalid},
           Case{"ticket", err(store->HandoffInfo("/d.md", "batch_01")), &ErrStoreClosed},
           Case{"find batch bad id", err(store->FindBatch("Batch_01")), &ErrInvalid},
           Case{"find batch", err(store->FindBatch("batch_01")), &ErrStoreClosed},
           Case{"find proposal blank", err(store->FindProposal("\t")), &ErrInvalid},
           Case{"find proposal", err(store->FindProposal("prop_1")), &ErrStoreClosed},
           Case{"source blank doc", err(store->Source("", 0)), &ErrDocID},
           Case{"source negative", err(store->Source("/d.md", -1)), &ErrInvalid},
           Case{"source", err(store->Source("/d.md", 0)), &ErrStoreClosed},
           Case{"open batches", err(store->OpenBatches("")), &ErrStoreClosed},
           Case{"pending revisions", err(store->ListPendingRevisions("")), &ErrStoreClosed},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// ---------------------------------------------------------------- with the review-file repository

TEST(LookupsOnDisk, FindStoredWorkAfterARestart) {
  TempDir tree;
  const std::string doc = tree.write("drafts/plan.md", "line one\nline two\n");
  auto repo = reviewfile::New(tree.path("data/review"), "", base::DefaultEnv());
  {
    // Built by hand because this test does not use the fixture, so the opinion, the batch and the
    // proposal need their DocID set before the save.
    model::Doc d{.DocID = doc, .NextVersion = 2};
    d.Versions.push_back(version(1, "line one\n", "released", 1));
    auto op = opinion("op_1", "resolved", "accept", "", 2);
    op.DocID = doc;
    d.Opinions.push_back(op);
    d.Batches.push_back(batch("batch_0e", {"op_1"}, kT0));
    d.Batches.back().DocID = doc;
    d.Proposals.push_back(proposal("prop_r", "", "draft", kT0, {"pending"}, 1));
    d.Proposals.back().DocID = doc;
    ASSERT_TRUE(repo->Save(d));
  }
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kT0);
  // The store is created after the save and starts with an empty cache, so the first look-ups have
  // to find the work in the review files.
  auto store = Store::New(repo, "", 0, 0, clock, base::DefaultEnv());

  auto open = store->OpenBatches("");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_THAT(batchIDs(*open), ElementsAre("batch_0e"));
  auto b = store->FindBatch("batch_0e");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->DocID, doc);

  // This and the batch look-ups run before FindProposal, which keeps the documents it loads
  // cached. Moving it to the front would let the others answer from the cache and not from the
  // files.
  auto rows = store->ListPendingRevisions("");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_THAT(rowIDs(*rows), ElementsAre("prop_r"));
  EXPECT_EQ((*rows)[0].BaseLabel, "1.0");

  auto p = store->FindProposal("prop_r");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Kind, "draft");

  // The ticket joins both sources: the batch and its opinion come from the saved review, and the
  // text it describes comes from the Markdown file in the tree.
  auto t = store->HandoffInfo(doc, "batch_0e");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_THAT(opinionIDs(t->Opinions), ElementsAre("op_1"));
  EXPECT_EQ(t->BaseVersion, 1);

  // The stored version has one line and the file on disk has two, so the content shows that the
  // saved text was read back.
  auto past = store->Source(doc, 1);
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(past->Content, "line one\n");
  // Closing must succeed while the temporary folder still exists; tree is declared first and is
  // therefore destroyed last.
  ASSERT_TRUE(store->Close());
}

}  // namespace
}  // namespace qo::review
