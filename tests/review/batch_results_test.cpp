// Importing batch results and closing batches: the result-table reader and
// its keyword tables, where result files are looked for, the import in its
// two modes, closing, and the whole way from export to close on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "review/batch_testing.h"
#include "review/batches_internal.h"
#include "review/fake_repo.h"
#include "review/target_text.h"
#include "reviewfile/reviewfile.h"
#include "testing/clock.h"
#include "testing/fault_env.h"

namespace qo::review {
namespace {

using fakes::FakeRepo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::opinion;
using testing::readText;
using ::testing::StartsWith;
using testing::TempDir;
using testing::version;
using testing::writeText;

// Start time of the manual clocks in this file, in Unix seconds. Later stamps are asserted as
// offsets from it, such as kNow + 30 after the clock has moved on by 30 seconds.
constexpr int64_t kNow = 1709647629;

// Compact JSON of a whole value, so that two records compare in one assertion and a mismatch
// prints both texts. A field that the JSON conversion leaves out is not compared.
std::string dumped(const auto& v) { return base::DumpJSON(base::Json(v), -1); }

// A row of a batch list with its status and verdict cells filled in.
std::string fillRow(const std::string& list, const std::string& id, const std::string& status,
                    const std::string& verdict) {
  // Splitting and joining at the same line feed keeps the other rows as they were exported, so
  // only the row of id differs from the list on disk.
  std::vector<std::string> lines = base::Split(list, "\n");
  for (auto& line : lines) {
    // The id is matched together with its backquotes, so op_1 does not also hit a row of op_10.
    if (line.find("`" + id + "`") == std::string::npos) continue;
    // What an export writes for an open opinion without a verdict: the word open, then a dash. The
    // pattern runs from bar to bar, so the columns before and after it stay in place.
    const std::string from = " | open | — | ";
    const size_t at = line.find(from);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // returns a string. The test therefore runs on, and the next check keeps replace from getting
    // npos, for which it would throw.
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos)
      line.replace(at, from.size(), " | " + status + " | " + verdict + " | ");
  }
  return base::Join(lines, "\n");
}

// A Unix socket at path: there, not a folder, and impossible to open for reading.
class SocketFile {
 public:
  // The descriptor is opened in the initialiser list; a negative fd_ means that this failed and is
  // tested before both bind and close.
  explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is all zero at first and at most one byte less than the field is copied, so sun_path
    // ends in a zero byte whatever the length of path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // It is bind that creates the entry on disk. The order of the && keeps it from being called
    // with a failed descriptor.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing a bound socket does not unlink its path, so the entry outlives this object.
  ~SocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Setup failure is reported here rather than thrown; a test must assert it, or it would go on to
  // look at a file that was never made.
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// ---------------------------------------------------------------- keyword tables

TEST(ResultKeywords, StatusWordsTryOpenFirst) {
  // An empty want stands for a cell in which no status word is found, be it blank, a dash or other
  // text.
  struct Case {
    std::string cell, want;
  };
  // Markers around a word do not matter, as with the backquoted 待处理 and the starred 已处理, and
  // neither does letter case, as with DONE and FALSE. Cells that hold words of both kinds fix the
  // order: with the resolved words first, 未完成 would count as finished and 10 as resolved.
  for (const Case& c : {
           Case{"未完成", "open"},  // holds "完成", but the open words come first
           Case{"10", "open"},      // holds "0" as well as "1"
           Case{"open", "open"},
           Case{"Pending", "open"},
           Case{"`待处理`", "open"},
           Case{"处理中", "open"},
           Case{"否", "open"},
           Case{"FALSE", "open"},
           Case{"resolved", "resolved"},
           Case{"已完成", "resolved"},
           Case{"**已处理**", "resolved"},
           Case{"DONE", "resolved"},
           Case{"closed", "resolved"},
           Case{"是", "resolved"},
           Case{"1", "resolved"},
           Case{"已审批", "resolved"},
           Case{"", ""},
           Case{"—", ""},
           Case{"maybe", ""},
       }) {
    // The cell is printed in brackets so that an empty or padded one can be recognised in the
    // failure text.
    EXPECT_EQ(normalizeResultStatus(c.cell), c.want) << "[" << c.cell << "]";
  }
}

// A Chinese refusal often contains the word of approval. With the accept words first, 不同意 and 不采纳
// would be imported as accepted, the opposite of what the cell says.
TEST(ResultKeywords, VerdictWordsTryRejectFirst) {
  struct Case {
    std::string cell, verdict, reason;
    // Tells a blank cell from an unknown word, since both have an empty verdict. Blank counts as
    // recognised, so applyResultRow keeps silent about it, while false makes it warn.
    bool recognised;
  };
  // The ASCII and the full-width colon both part the verdict from its reason, and the reason is
  // trimmed: "Reject:  too long " gives "too long". Only a reject carries a reason out; the text
  // after accept is dropped.
  for (const Case& c : {
           Case{"接受", "accept", "", true},
           Case{"OK", "accept", "", true},
           Case{"accept: the reason is dropped", "accept", "", true},
           Case{"否决：与上文冲突", "reject", "与上文冲突", true},
           Case{"Reject:  too long ", "reject", "too long", true},
           Case{"否决", "reject", "", true},
           Case{"不同意", "reject", "", true},             // holds "同意"
           Case{"不采纳", "reject", "", true},             // holds "采纳"
           Case{"decline：a: b", "reject", "a: b", true},  // split at the first colon
           Case{"  **否决**  ", "reject", "", true},
           Case{"说明：否决", "", "", false},  // only the part before the colon decides
           Case{"—", "", "", false},
           Case{"maybe", "", "", false},
           Case{"", "", "", true},
           Case{" `` ", "", "", true},
       }) {
    VerdictWord v = normalizeVerdict(c.cell);
    EXPECT_EQ(v.verdict, c.verdict) << "[" << c.cell << "]";
    EXPECT_EQ(v.reason, c.reason) << "[" << c.cell << "]";
    EXPECT_EQ(v.recognised, c.recognised) << "[" << c.cell << "]";
  }
}

// Four helpers with rules of their own: cleaning strips markers, splitting respects escaped bars,
// the id check trims but minds letter case, and a separator row may have blank cells.
TEST(ResultCells, CleaningSplittingAndOpinionIDs) {
  struct Clean {
    std::string in, want;
  };
  // The strip steps run once and in a fixed order. `**op_1**` loses its backquotes and then its
  // stars; **`op_1`** loses only the stars, because the backquote step is already past when they
  // go.
  for (const Clean& c :
       {Clean{" `op_1` ", "op_1"}, Clean{"**op_1**", "op_1"}, Clean{"`**op_1**`", "op_1"},
        Clean{"__x__", "x"}, Clean{"**`op_1`**", "`op_1`"},  // backquotes go first, then markers
        Clean{" \t ", ""}}) {
    EXPECT_EQ(cleanCell(c.in), c.want) << "[" << c.in << "]";
  }

  // An escaped bar belongs to the cell: this row has two cells, not three, and the second comes
  // back without its backslash.
  EXPECT_THAT(splitTableRow("| a | b \\| c |"), ElementsAre("a", "b | c"));
  // The outer bars are optional, and cells are returned already trimmed and free of backquotes.
  EXPECT_THAT(splitTableRow("  a|`b`  "), ElementsAre("a", "b"));
  // The last bar is escaped, so it is the end of the second cell and not the border of the row.
  // Removing a final bar without looking at the backslash would lose it.
  EXPECT_THAT(splitTableRow("| a | b \\|"), ElementsAre("a", "b |"));
  // Just one closing bar is removed. The nothing between the last two bars is an empty cell and
  // has to be kept, or the row would come out a column short.
  EXPECT_THAT(splitTableRow("| a ||"), ElementsAre("a", ""));
  EXPECT_THAT(splitTableRow("|x|"), ElementsAre("x"));

  struct ID {
    std::string in;
    bool want;
  };
  // After op_ come hex digits of either case, hyphens or underscores, and 300 of them are still
  // accepted. op_xyz fails because x is no hex digit. Blanks around the id are tolerated, blanks
  // inside are not.
  for (const ID& c :
       {ID{"op_1", true}, ID{" op_abc-_DEF9 ", true}, ID{"op_" + std::string(300, 'a'), true},
        ID{"op_", false}, ID{"op_xyz", false}, ID{"OP_1", false}, ID{"op-1", false},
        ID{"op_1 2", false}}) {
    EXPECT_EQ(looksLikeOpinionID(c.in), c.want) << "[" << c.in << "]";
  }

  // Empty cells do not stop a row from being a separator, but a single cell with other text does.
  EXPECT_TRUE(isSeparatorRow({"---", ":--:", "", " - "}));
  EXPECT_FALSE(isSeparatorRow({"---", "x"}));
}

// ---------------------------------------------------------------- the table reader

TEST(ParseResultMarkdown, ReadsHeaderAndHeaderlessTables) {
  struct Case {
    std::string name, text;
    std::vector<std::string> rows;  // "id status verdict"
    std::vector<std::string> warnings;
  };
  // In the second text the row of batch_1 is no opinion row, op_2 has a blank status and gets a
  // warning, and op_3 has a single cell and vanishes silently. In the third, op_ and note are no
  // ids and go without a warning, while op_3 is one and its unreadable status is reported. In the
  // fourth no header precedes op_1, so id, status and verdict are taken by position; the later
  // header does not alter that, and the verdict that op_2 lacks reads as empty.
  const std::vector<Case> cases = {
      {"header in any column order, CR LF lines, rows after other text",
       "| 结论 | 状态 | 批注ID |\r\n|:--|---|--|\r\n| 接受 | done | op_1 |\r\n\r\nsome words\r\n"
       "| 否决：a \\| b | 已完成 | `op_2` |\r\n",
       {"op_1 resolved 接受", "op_2 resolved 否决：a | b"},
       {}},
      {"an id column named id, no verdict column, a one-cell line is no row",
       "# title\n| 项 | 值 |\n| 批次意见 ID | `batch_1` |\n\n| Id | 状态 |\n|---|---|\n"
       "| op_1 | open |\n| op_2 | |\n| op_3 |\n",
       {"op_1 open "},
       {"批注 op_2 的状态「」无法识别，已跳过"}},
      {"a second header and rows that are not opinions are dropped",
       "| 批注 ID | 状态 | 处理结果 |\n| op_1 | 待处理 | x |\n| 批注 ID | 状态 | 处理结果 |\n"
       "| op_ | done | |\n| note | done | |\n| op_3 | 说不清 | |\n",
       {"op_1 open x"},
       {"批注 op_3 的状态「说不清」无法识别，已跳过"}},
      {"without a header the first id row fixes the columns",
       "| 说明 | 状态 |\n| op_1 | 已完成 | 否决：理由 |\n| 批注 ID | 状态 |\n| op_2 | resolved |\n",
       {"op_1 resolved 否决：理由", "op_2 resolved "},
       {}},
      {"nothing to read", "no table here\n| only one cell |\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad rows do not fail the parse: the readable rows and the warnings come back side by side.
    auto [rows, warnings] = parseResultMarkdown(c.text);
    std::vector<std::string> got;
    // Status is already one of the normalised words here, but Verdict is still the text of the
    // cell, such as 接受. A blank at the end, as in "op_1 open ", means an empty verdict.
    for (const auto& r : rows) got.push_back(r.ID + " " + r.Status + " " + r.Verdict);
    EXPECT_EQ(got, c.rows);
    EXPECT_EQ(warnings, c.warnings);
  }
}

// An open status wins over whatever the verdict cell says and clears verdict and reason. For a
// resolved status, a blank cell keeps the verdict the opinion has, or accepts if it has none. The
// return value says whether any of the three fields moved.
TEST(ApplyResultRow, ChangesOnlyStatusVerdictAndReason) {
  struct Case {
    std::string name, status, verdict, reason;  // the opinion before
    std::string rowStatus, cell;
    std::string wantStatus, wantVerdict, wantReason;
    bool changed;
    std::string warning;
  };
  // A dash is not a blank cell but a word that no verdict matches, so it accepts with this warning
  // instead of silently.
  const std::string unknown = "批注 op_1 的结论「—」无法识别，按接受处理";
  for (const Case& c : {
           // In the second case status and verdict stay the same and only the reason r goes, which
           // is enough for changed to be true. The last case repeats what is already stored and
           // must return false.
           Case{"open clears the verdict", "resolved", "reject", "r", "open", "接受", "open", "",
                "", true, ""},
           Case{"blank cell keeps a reject and drops its reason", "resolved", "reject", "r",
                "resolved", "", "resolved", "reject", "", true, ""},
           Case{"blank cell accepts an opinion without verdict", "open", "", "", "resolved", "",
                "resolved", "accept", "", true, ""},
           Case{"an unknown verdict accepts with a warning", "open", "", "", "resolved", "—",
                "resolved", "accept", "", true, unknown},
           Case{"a reject with a reason", "open", "", "", "resolved", "否决：太长", "resolved",
                "reject", "太长", true, ""},
           Case{"an accept drops an old reason", "resolved", "reject", "r", "resolved", "同意",
                "resolved", "accept", "", true, ""},
           Case{"the same result changes nothing", "resolved", "accept", "", "resolved", "接受",
                "resolved", "accept", "", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    model::Opinion op = opinion("op_1", 1, 1);
    op.Status = c.status;
    op.Verdict = c.verdict;
    op.RejectReason = c.reason;
    // These fields get values that the opinion helper does not give them, so that a row which
    // reset them would show in the dump at the end.
    op.AgentStatus = model::kAgentFixed;
    op.Thread = {model::OpinionMessage{.Role = "agent", .Text = "done", .At = 5}};
    // The copy has to be taken before the call, since applyResultRow edits op in place.
    model::Opinion before = op;
    std::vector<std::string> warnings;
    EXPECT_EQ(applyResultRow(op, "op_1", c.rowStatus, c.cell, warnings), c.changed);
    EXPECT_EQ(op.Status, c.wantStatus);
    EXPECT_EQ(op.Verdict, c.wantVerdict);
    EXPECT_EQ(op.RejectReason, c.wantReason);
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // Nothing else moves, not even the review status.
    op.Status = before.Status;
    op.Verdict = before.Verdict;
    op.RejectReason = before.RejectReason;
    // With the three permitted fields put back, equal dumps mean that no other field in the JSON
    // was touched.
    EXPECT_EQ(dumped(op), dumped(before));
  }
}

// ---------------------------------------------------------------- where result files are

TEST(LocateResultFile, ExportFolderThenDocumentFolderThenRecords) {
  TempDir tmp;
  // The folder x is never made, so the system could not resolve x/../exp as written. The path must
  // be cleaned before the lookup, and the result is expected without the detour.
  const model::Batch b{.ID = "batch_0001", .ExportFile = tmp / "x/../exp/list.md"};
  const std::string name = "batch_0001_result.md";
  struct Case {
    std::vector<std::string> present;  // folders holding the file
    std::string want;                  // "" for none
  };
  // Each case drops the first folder of the case before, so every place is seen to win over those
  // behind it and, at last, none is left.
  for (const Case& c : {Case{{"exp", "doc", "rec"}, "exp"}, Case{{"doc", "rec"}, "doc"},
                        Case{{"rec"}, "rec"}, Case{{}, ""}}) {
    // A new folder for each case, so that files written for an earlier one cannot be found.
    TempDir run;
    auto in = [&](const std::string& f) { return run / f; };
    for (const auto& f : c.present) writeText(in(f) + "/" + name, "x");
    const model::Batch rb{.ID = b.ID, .ExportFile = run / "x/../exp/list.md"};
    ResultLocation loc =
        locateResultFile(run / "doc/guide.md", run / "rec", rb, base::DefaultEnv());
    if (c.want.empty()) {
      EXPECT_FALSE(loc.found);
      EXPECT_EQ(loc.path, "");
      // After a miss, names holds the bare file name for use in a message; after a hit it holds
      // the full path.
      EXPECT_THAT(loc.names, ElementsAre(name));
    } else {
      EXPECT_TRUE(loc.found);
      EXPECT_EQ(loc.path, in(c.want) + "/" + name);
      EXPECT_THAT(loc.names, ElementsAre(loc.path));
    }
  }

  // A folder of that name is not a result file; a folder target is looked
  // for beside the folder.
  ASSERT_TRUE(base::MkdirAll(tmp / ("exp/" + name), 0755, base::DefaultEnv()));
  writeText(tmp / ("doc/" + name), "x");
  ResultLocation loc = locateResultFile(tmp / "doc/book", tmp / "rec", b, base::DefaultEnv());
  // The export folder comes first in the order, but its entry is a folder and is passed over. The
  // target doc/book is never created: its path alone leads to doc.
  EXPECT_EQ(loc.path, tmp / ("doc/" + name));
}

// The list was exported to Same while the result lies in same. If the folders to search were
// compared without regard to case, the second would be dropped as a duplicate and the file would
// be missed.
TEST(LocateResultFile, FoldersDifferingInCaseAreDifferentFolders) {
  TempDir tmp;
  writeText(tmp / "same/batch_0001_result.md", "x");
  ASSERT_TRUE(base::MkdirAll(tmp / "Same", 0755, base::DefaultEnv()));
  const model::Batch b{.ID = "batch_0001", .ExportFile = tmp / "Same/list.md"};
  ResultLocation loc = locateResultFile(tmp / "same/guide.md", "", b, base::DefaultEnv());
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.path, tmp / "same/batch_0001_result.md");
}

// The id becomes part of a file name, so one with slashes and dots yields no candidate at all.
// That is why names is empty here, whereas an ordinary miss still names the expected file.
TEST(LocateResultFile, AStoredIDThatIsNoBatchIDNamesNoFile) {
  TempDir tmp;
  // What the damaged id would point at, two folders up from the records.
  writeText(tmp / "escape_result.md", "| op_1 | done |\n");
  const model::Batch b{.ID = "batch_1/../../escape"};
  ResultLocation loc =
      locateResultFile(tmp / "a/b/guide.md", tmp / "a/b/rec", b, base::DefaultEnv());
  EXPECT_FALSE(loc.found);
  EXPECT_THAT(loc.names, IsEmpty());
}

// ---------------------------------------------------------------- the import

class ImportTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the store and the objects it works with are gone before
  // the folder is.
  TempDir tmp;
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  // clock and env stand above store because it is built from them. It also notices when a test
  // later moves the clock or makes a read fail, so they have to outlive it.
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kNow);
  qo::testing::FaultEnv env;  // the real disk unless a test fails a call
  std::unique_ptr<Store> store = Store::New(repo, tmp / "records", 0, 0, clock, env);
  // The import tests never create this file. Only its path counts, as it makes docs one of the
  // folders in which results are looked for.
  const std::string doc = tmp / "docs/guide.md";

  // The document with opinions op_1 to op_3 of version 1, op_4 outside every
  // batch, and the given batches.
  void seed(std::vector<model::Batch> batches) {
    model::Doc d{.DocID = doc, .NextVersion = 2, .Versions = {version(1)}};
    for (const char* id : {"op_1", "op_2", "op_3", "op_4"}) {
      model::Opinion op = opinion(id, 1, 1);
      op.DocID = doc;
      d.Opinions.push_back(op);
    }
    for (auto& b : batches) b.DocID = doc;
    d.Batches = std::move(batches);
    // Writes to the repository behind the store's back, which is why each test seeds before its
    // first store call.
    repo->Put(std::move(d));
  }
  // A ClosedAt of 0 marks an open batch; any other time marks a closed one, which an import
  // without a batch id passes over.
  static model::Batch batch(std::string id, int64_t closedAt = 0) {
    return model::Batch{.ID = std::move(id),
                        .Version = 1,
                        .CreatedAt = 10,
                        .OpinionIDs = {"op_1", "op_2", "op_3"},
                        .ClosedAt = closedAt};
  }
  // These batches have no ExportFile, so the folder of the document is the first place where their
  // results can be.
  std::string resultPath(const std::string& id) { return tmp / ("docs/" + id + "_result.md"); }
  // Shows the state as the store gives it. Where a test must prove that a change was also saved,
  // it asks repo->Stored instead.
  model::Snapshot get() {
    auto s = store->Get(doc);
    // The streamed part runs only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(model::Snapshot{});
  }
  model::Opinion op(const std::string& id) {
    for (const auto& o : get().Opinions) {
      if (o.ID == id) return o;
    }
    // ADD_FAILURE records the failure without leaving the function, hence the default opinion that
    // follows.
    ADD_FAILURE() << "no opinion " << id;
    return {};
  }
};

TEST_F(ImportTest, WithoutOpenBatches) {
  // The only batch is closed. For the automatic mode that is simply no work, for the manual mode
  // it is an error.
  seed({batch("batch_0001", 99)});
  auto automatic = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(automatic) << automatic.error().message();
  // Batches and Opinions come out as null and not as empty lists when there was nothing to import.
  EXPECT_EQ(dumped(*automatic),
            R"({"checked":0,"files":0,"updated":0,"skipped":0,"batches":null,"opinions":null})");
  // A blank batch id means no particular batch, so the error is ErrNoBatch and not one about the
  // form of the id.
  auto manual = store->SyncBatchResults(doc, " ", true);
  ASSERT_FALSE(manual);
  EXPECT_TRUE(base::Is(manual.error(), ErrNoBatch));
}

TEST_F(ImportTest, ArgumentsAndUnknownBatches) {
  seed({batch("batch_0001")});
  struct Case {
    std::string doc, batch;
    const ErrorDef* want;
  };
  // batch-0001 and op_1 do not have the form of a batch id and are invalid; batch_0002 has it but
  // is not in the document, so it is not found.
  for (const Case& c : {Case{" ", "", &ErrDocID}, Case{doc, "batch-0001", &ErrInvalid},
                        Case{doc, "op_1", &ErrInvalid}, Case{doc, "batch_0002", &ErrNotFound}}) {
    // The automatic mode is lenient about result files only: bad arguments fail in both modes.
    for (bool manual : {false, true}) {
      auto r = store->SyncBatchResults(c.doc, c.batch, manual);
      ASSERT_FALSE(r) << c.batch;
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.batch << ": " << r.error().message();
    }
  }
}

// The hash saved with the batch decides whether the automatic mode takes a file: equal bytes are
// skipped, changed bytes are imported. The manual mode reads the file whatever the hash says and
// renews ImportedAt even if no opinion changes.
TEST_F(ImportTest, AutomaticImportSkipsAnUnchangedFileAndManualReadsItAgain) {
  seed({batch("batch_0001")});
  const std::string path = resultPath("batch_0001");
  writeText(path, "| 批注 ID | 状态 | 结论 |\n|---|---|---|\n| op_1 | done | 接受 |\n");

  auto first = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(first) << first.error().message();
  // Checked counts the batches looked at, Files the results taken in and Updated the opinions that
  // changed, so the three can differ.
  EXPECT_EQ(first->Checked, 1);
  EXPECT_EQ(first->Files, 1);
  EXPECT_EQ(first->Updated, 1);
  ASSERT_TRUE(first->Batches);
  ASSERT_EQ(first->Batches->size(), 1u);
  const model::Batch& b = first->Batches->front();
  EXPECT_EQ(b.ResultFile, path);
  EXPECT_EQ(b.ResultHash, sha256Hex(readText(path)));
  EXPECT_EQ(b.ImportedAt, kNow);
  EXPECT_EQ(repo->Stored(doc)->Batches.front().ResultHash, b.ResultHash);  // saved at once

  // Without this step a second import would leave the same stamp, and the check that ImportedAt is
  // still kNow would prove nothing.
  clock.Advance(std::chrono::seconds(30));
  auto again = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Checked, 1);
  EXPECT_EQ(again->Files, 0);
  EXPECT_EQ(again->Updated, 0);
  EXPECT_EQ(get().Batches.front().ImportedAt, kNow);

  auto manual = store->SyncBatchResults(doc, "", true);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->Files, 1);
  EXPECT_EQ(manual->Updated, 0);  // the row is already in force
  EXPECT_EQ(get().Batches.front().ImportedAt, kNow + 30);

  // Other bytes give another hash, so no manual import is needed. The row has no header above it
  // and is read by position.
  writeText(path, "| op_1 | open |\n");
  auto changed = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Files, 1);
  EXPECT_EQ(changed->Updated, 1);
  EXPECT_EQ(op("op_1").Status, model::kOpinionOpen);
}

// Four rows with four outcomes. op_1 is applied; op_4 exists outside the batch and op_99 does not
// exist, which makes two skipped; op_2 has an unreadable status and gives a warning but is not
// part of Skipped.
TEST_F(ImportTest, RowsOutsideTheBatchAreSkippedWithWarnings) {
  seed({batch("batch_0001")});
  writeText(
      resultPath("batch_0001"),
      "| op_1 | done | 否决：x \\| y |\n| op_4 | done |\n| op_99 | done |\n| op_2 | 也许 |\n");
  auto r = store->SyncBatchResults(doc, "batch_0001", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Updated, 1);
  EXPECT_EQ(r->Skipped, 2);
  // op_2 leads although its row is the last: its warning arises when the table is parsed, the
  // other two when the parsed rows are matched with the batch.
  EXPECT_THAT(r->Warnings,
              ElementsAre("批注 op_2 的状态「也许」无法识别，已跳过",
                          "批注 op_4 不属于批次 batch_0001，已跳过", "批注 op_99 不存在，已跳过"));
  EXPECT_EQ(op("op_1").RejectReason, "x | y");
  EXPECT_EQ(op("op_4").Status, model::kOpinionOpen);
  ASSERT_TRUE(r->Opinions);
  // The answer carries all opinions of the document, op_4 included, and not just the three of the
  // batch.
  EXPECT_EQ(r->Opinions->size(), 4u);
}

// batch_000c is closed, so it is neither named in the message nor counted in Checked.
TEST_F(ImportTest, ManualImportNamesTheMissingFiles) {
  seed({batch("batch_000a"), batch("batch_000b"), batch("batch_000c", 5)});
  auto none = store->SyncBatchResults(doc, "", true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoResultFile));
  EXPECT_EQ(none.error().message(),
            "未找到处理结论文件：batch_000a_result.md、batch_000b_result.md");

  auto quiet = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Checked, 2);
  // The automatic mode looked at two batches and found no file, yet it does not even list them as
  // missing.
  EXPECT_THAT(quiet->Missing, IsEmpty());

  // One file is enough for a manual import to succeed; the batch without a file moves from the
  // error to the Missing list.
  writeText(resultPath("batch_000b"), "| op_2 | done |\n");
  auto one = store->SyncBatchResults(doc, "", true);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Checked, 2);
  EXPECT_EQ(one->Files, 1);
  EXPECT_THAT(one->Missing, ElementsAre("batch_000a_result.md"));
  // The row has no verdict cell, and for a resolved opinion without an earlier verdict that means
  // accept.
  EXPECT_EQ(op("op_2").Verdict, model::kVerdictAccept);
}

TEST_F(ImportTest, AResultFileThatCannotBeReadIsNotAMissingOne) {
  seed({batch("batch_0001")});
  // bind does not create folders, so docs has to exist before the socket is made.
  ASSERT_TRUE(base::MkdirAll(tmp / "docs", 0755, base::DefaultEnv()));
  SocketFile socket(resultPath("batch_0001"));
  ASSERT_TRUE(socket.bound());

  auto manual = store->SyncBatchResults(doc, "", true);
  ASSERT_FALSE(manual);
  // The socket is found under the right name and fails only when opened. Reporting that as a
  // missing file would send the user looking for one that is there.
  EXPECT_FALSE(base::Is(manual.error(), ErrNoResultFile));
  EXPECT_THAT(manual.error().message(), StartsWith("读取 batch_0001_result.md 失败: open "));
  ASSERT_NE(manual.error().cause(), nullptr);  // the read failure itself

  auto automatic = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->Files, 0);
  ASSERT_EQ(automatic->Warnings.size(), 1u);
  // The failure that ends a manual import is a mere warning here, with the same text.
  EXPECT_EQ(automatic->Warnings[0], manual.error().message());
  // A hash kept after a failed read would make the next automatic import take the file for
  // unchanged and skip it.
  EXPECT_EQ(get().Batches.front().ResultHash, "");
}

TEST_F(ImportTest, AFIFONamedLikeAResultFileIsRefusedWithoutWaitingForAWriter) {
  seed({batch("batch_0001")});
  ASSERT_TRUE(base::MkdirAll(tmp / "docs", 0755, base::DefaultEnv()));
  // If the import opened this path in the blocking way, the test would hang rather than fail,
  // because nothing here ever writes to it.
  ASSERT_EQ(::mkfifo(resultPath("batch_0001").c_str(), 0644), 0);

  // Opening a FIFO for reading would wait for a writer forever.
  auto manual = store->SyncBatchResults(doc, "", true);
  ASSERT_FALSE(manual);
  EXPECT_THAT(manual.error().message(), StartsWith("读取 batch_0001_result.md 失败: "));
  EXPECT_THAT(manual.error().message(), HasSubstr("not a regular file"));
  // A lock left behind by the refused import would show up here as a call that does not return.
  EXPECT_TRUE(store->Get(doc)) << "the store still answers";
}

// The result file is looked for and read through the store's Env: a read
// that the disk fails is reported with its cause and imports nothing.
TEST_F(ImportTest, AResultFileTheDiskFailsToReadIsReported) {
  seed({batch("batch_0001")});
  writeText(resultPath("batch_0001"), "| op_1 | done |\n");
  // pathHas limits the fault to reads of result files, so the file can still be located and only
  // reading it fails.
  env.Fail({.op = qo::testing::FsOp::kRead, .err = EIO, .pathHas = "_result.md"});

  auto manual = store->SyncBatchResults(doc, "", true);
  ASSERT_FALSE(manual);
  // The message goes from the outside in: the bare file name, then the failed call with the full
  // path, then the system's own text for EIO.
  EXPECT_EQ(manual.error().message(), "读取 batch_0001_result.md 失败: read " +
                                          resultPath("batch_0001") + ": " + std::strerror(EIO));
  ASSERT_NE(manual.error().cause(), nullptr);
  auto automatic = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(automatic) << automatic.error().message();
  EXPECT_EQ(automatic->Files, 0);
  EXPECT_THAT(automatic->Warnings, ElementsAre(manual.error().message()));
  EXPECT_EQ(op("op_1").Status, model::kOpinionOpen);
  EXPECT_EQ(get().Batches.front().ResultHash, "");

  // The failed runs saved no hash, so the automatic mode picks the file up as soon as the disk
  // works again.
  env.Clear();
  auto healed = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(healed) << healed.error().message();
  EXPECT_EQ(healed->Files, 1);
  EXPECT_EQ(op("op_1").Status, model::kOpinionResolved);
}

TEST_F(ImportTest, AStoredBatchWithADamagedIDIsSkipped) {
  // Joined to docs, this id would lead through docs/batch_1/../.. up to escape_result.md in tmp,
  // the very file written below. That op_1 stays open proves it was not read.
  model::Batch bad = batch("batch_1/../../escape");
  seed({bad});
  writeText(tmp / "escape_result.md", "| op_1 | done |\n");
  auto r = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(r) << r.error().message();
  // The damaged batch counts as checked although no file is looked up for it.
  EXPECT_EQ(r->Checked, 1);
  EXPECT_EQ(r->Files, 0);
  EXPECT_THAT(r->Warnings, ElementsAre("批次 batch_1/../../escape 的 ID 不合法，已跳过"));
  EXPECT_EQ(op("op_1").Status, model::kOpinionOpen);
  // No other batch offers a file, so the manual mode ends as it does when files are missing.
  auto manual = store->SyncBatchResults(doc, "", true);
  ASSERT_FALSE(manual);
  EXPECT_TRUE(base::Is(manual.error(), ErrNoResultFile));
}

TEST_F(ImportTest, AFailedSaveTakesTheImportBack) {
  seed({batch("batch_0001")});
  writeText(resultPath("batch_0001"), "| op_1 | done | 否决：no |\n| op_2 | done |\n");
  // Taken before saving is made to fail, as the state that both comparisons below must find again.
  const model::Snapshot before = get();
  repo->FailSaves(doc, true);
  auto failed = store->SyncBatchResults(doc, "", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fakes::kDiskFull);
  const model::Snapshot after = get();
  // Opinions and batches have to go back together. Resolved opinions without the saved hash, or
  // the hash without the opinions, would each leave the store at odds with the repository.
  EXPECT_EQ(dumped(after.Opinions), dumped(before.Opinions));
  EXPECT_EQ(dumped(after.Batches), dumped(before.Batches));

  // Nothing was kept that would make the next automatic import skip the file.
  repo->FailSaves(doc, false);
  auto retried = store->SyncBatchResults(doc, "", false);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->Files, 1);
  // Both rows count as changes once more, which they could not if the first attempt had left its
  // verdicts in place.
  EXPECT_EQ(retried->Updated, 2);
  EXPECT_EQ(op("op_1").Verdict, model::kVerdictReject);
}

// ---------------------------------------------------------------- closing

TEST_F(ImportTest, CloseRefusesBadIDsBeforeLoading) {
  seed({batch("batch_0001")});
  struct Case {
    std::string doc, batch;
    const ErrorDef* want;
  };
  // The empty id is refused here, while the import accepts it as meaning all open batches: closing
  // always needs a named batch.
  for (const Case& c : {Case{" ", "batch_0001", &ErrDocID}, Case{doc, "0001", &ErrInvalid},
                        Case{doc, "batch-0001", &ErrInvalid}, Case{doc, "", &ErrInvalid}}) {
    auto r = store->CloseBatch(c.doc, c.batch);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << "[" << c.batch << "] " << r.error().message();
  }
  // No load so far shows that the form of the ids is checked first. The well-formed but unknown id
  // below can only be refused by looking into the document.
  EXPECT_EQ(repo->LoadCalls(doc), 0);
  auto missing = store->CloseBatch(doc, "batch_0002");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
}

TEST_F(ImportTest, CloseWaitsForEveryRemainingOpinion) {
  model::Batch b = batch("batch_0001");
  b.OpinionIDs = {"op_1", "op_deleted"};
  seed({b});
  // op_1 is still open, which blocks the close, and the check on ClosedAt shows that the refusal
  // left no stamp.
  auto open = store->CloseBatch(doc, "batch_0001");
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::Is(open.error(), ErrBatchUnresolved));
  EXPECT_EQ(get().Batches.front().ClosedAt, 0);

  // The opinion that was deleted since the export does not count.
  writeText(resultPath("batch_0001"), "| op_1 | done |\n");
  ASSERT_TRUE(store->SyncBatchResults(doc, "", true));
  clock.Advance(std::chrono::seconds(5));
  // The id is trimmed before it is checked and looked up.
  auto closed = store->CloseBatch(doc, " batch_0001 ");
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Batches.front().ClosedAt, kNow + 5);
  // The time of the snapshot moves together with the closing time.
  EXPECT_EQ(closed->meta.LoadedAt, kNow + 5);
  EXPECT_EQ(repo->Stored(doc)->Batches.front().ClosedAt, kNow + 5);  // saved at once

  // A closed batch still takes an import by its id; closing it again
  // changes nothing, even with an opinion open again.
  writeText(resultPath("batch_0001"), "| op_1 | 未完成 |\n");
  auto reopened = store->SyncBatchResults(doc, "batch_0001", true);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Updated, 1);
  clock.Advance(std::chrono::seconds(5));
  auto again = store->CloseBatch(doc, "batch_0001");
  ASSERT_TRUE(again) << again.error().message();
  // The clock stands at kNow + 10 by now, so kNow + 5 is the first closing time, kept and not
  // renewed.
  EXPECT_EQ(again->Batches.front().ClosedAt, kNow + 5);
  EXPECT_EQ(op("op_1").Status, model::kOpinionOpen);
}

TEST_F(ImportTest, AFailedCloseLeavesTheBatchOpen) {
  model::Batch b = batch("batch_0001");
  // A batch without opinions has none unresolved, so the failed save is the only thing left that
  // can stop the close.
  b.OpinionIDs = {};
  seed({b});
  repo->FailSaves(doc, true);
  auto r = store->CloseBatch(doc, "batch_0001");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fakes::kDiskFull);
  // The stamp must not stay in the store either, or the batch would look closed until a restart
  // and be open after it.
  EXPECT_EQ(get().Batches.front().ClosedAt, 0);
  repo->FailSaves(doc, false);
  ASSERT_TRUE(store->CloseBatch(doc, "batch_0001"));
}

// ---------------------------------------------------------------- from export to close, on disk

TEST(BatchRoundTrip, ExportEditImportAndCloseSurviveARestart) {
  TempDir tmp;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(kNow);
  auto provider =
      std::make_shared<reviewfile::UserKeyProvider>(tmp / "config/user.key", base::DefaultEnv());
  // Opens the same two folders anew on each call. The call after Close plays the restart: the
  // review data reaches the second store through the disk alone.
  auto openRepo = [&] {
    reviewfile::RepoOptions o;
    o.provider = provider;
    o.clock = &clock;
    return reviewfile::New(tmp / "data/review", tmp / "data/keys", base::DefaultEnv(), o);
  };
  const std::string doc = tmp / "docs/guide.md";
  const std::string text = "# 指南\n第一段\n第二段\n第三段\n";
  writeText(doc, text);
  model::Doc seeded{.DocID = doc, .NextVersion = 2};
  model::Version v1 = version(1);
  v1.DocID = doc;
  v1.Content = text;
  seeded.Versions = {v1};
  for (int i = 1; i <= 3; ++i) {
    model::Opinion op = opinion("op_" + std::to_string(i), 1, i + 1, i + 1, 100 + i);
    op.DocID = doc;
    op.Comment = "意见 " + std::to_string(i);
    seeded.Opinions.push_back(op);
  }
  // Saved through a repository object of its own, so the store below has to load the document from
  // disk.
  ASSERT_TRUE(openRepo()->Save(seeded));

  auto store = Store::New(openRepo(), tmp / "data/records", 0, 0, clock, base::DefaultEnv());
  const std::string listPath = tmp / "out/guide-list.md";
  // With no content passed in, the export reads the target itself, hence the checksum of the text
  // written above.
  auto exported = store->ExportBatch(doc, "", listPath);
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(exported->Checksum, sha256Hex(text));
  EXPECT_EQ(exported->Count, 3);
  // The id is generated, and the name of the result file has to be built from it.
  const std::string id = exported->Batch;

  std::string list = readText(listPath);
  // The exported list itself is filled in and handed back, so the reader is tested against what
  // the writer really produces.
  list = fillRow(list, "op_1", "resolved", "接受");
  list = fillRow(list, "op_2", "已完成", "否决：与上文 \\| 冲突");
  list = fillRow(list, "op_3", "done", "—");
  // The result lies beside the list in out and not in docs, so it is found only if the batch
  // remembers where it was exported to.
  const std::string resultPath = tmp / ("out/" + id + "_result.md");
  writeText(resultPath, list);

  clock.Advance(std::chrono::seconds(60));
  auto imported = store->SyncBatchResults(doc, "", true);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->Checked, 1);
  EXPECT_EQ(imported->Files, 1);
  // op_3 is among the three: its dash is not recognised as a verdict, but the row is applied all
  // the same.
  EXPECT_EQ(imported->Updated, 3);
  EXPECT_EQ(imported->Skipped, 0);
  EXPECT_THAT(imported->Warnings, ElementsAre("批注 op_3 的结论「—」无法识别，按接受处理"));
  ASSERT_TRUE(imported->Batches);
  EXPECT_EQ(imported->Batches->front().ResultFile, resultPath);
  EXPECT_EQ(imported->Batches->front().ResultHash, sha256Hex(list));

  clock.Advance(std::chrono::seconds(60));
  auto closed = store->CloseBatch(doc, id);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Batches.front().ClosedAt, kNow + 120);
  // The first store is shut before the folders are opened again, so that two stores never work on
  // them at once.
  ASSERT_TRUE(store->Close());

  auto after = Store::New(openRepo(), tmp / "data/records", 0, 0, clock, base::DefaultEnv());
  auto snap = after->Get(doc);
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ(snap->Batches.size(), 1u);
  const model::Batch& b = snap->Batches.front();
  EXPECT_EQ(b.ID, id);
  EXPECT_EQ(b.ClosedAt, kNow + 120);
  // Import and close are stamped separately, 60 and 120 seconds after the export, and both must
  // come back from disk unmixed.
  EXPECT_EQ(b.ImportedAt, kNow + 60);
  EXPECT_EQ(b.ResultHash, sha256Hex(list));
  ASSERT_EQ(snap->Opinions.size(), 3u);
  struct Want {
    std::string verdict, reason;
  };
  // In the order of the opinions' lines. The escaped bar typed into the row of op_2 arrives as a
  // plain bar in the stored reason.
  const Want want[] = {{"accept", ""}, {"reject", "与上文 | 冲突"}, {"accept", ""}};
  for (size_t i = 0; i < 3; ++i) {
    const model::Opinion& op = snap->Opinions[i];
    EXPECT_EQ(op.Status, model::kOpinionResolved) << op.ID;
    EXPECT_EQ(op.Verdict, want[i].verdict) << op.ID;
    EXPECT_EQ(op.RejectReason, want[i].reason) << op.ID;
    EXPECT_EQ(op.ReviewStatus, model::kReviewOpen) << op.ID;  // the import leaves it
  }
  ASSERT_TRUE(after->Close());
}

}  // namespace
}  // namespace qo::review
