/*
 * Pins how four mapper functions turn an error into a JSON reply with a code and the error's whole
 * message. The case builders pair a mapper with an error factory and the expected code; allCases
 * joins them, and one parameterised test runs the mapper on a fresh Response and parses the body.
 * The cases also fix how far a table looks: failErr matches the bare value, while failReviewErr
 * searches the wrapped causes. Separate tests hold exact reply bytes and the rejections sent for a
 * refused submission.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "controller/internal.h"
#include "fsops/fsops.h"
#include "review/review.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::controller {
namespace {

using base::Error;
using Mapper = void (*)(Response&, const Error&);

struct MapCase {
  std::string name;
  Mapper map;
  std::function<Error()> err;
  int64_t code;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class ErrorTables : public ::testing::TestWithParam<MapCase> {};

TEST_P(ErrorTables, GiveCodeAndWholeText) {
  const Error err = GetParam().err();
  Response w;
  GetParam().map(w, err);
  const Json reply = Json::parse(w.body);
  EXPECT_EQ(reply["code"], GetParam().code);
  EXPECT_EQ(reply["msg"], err.message());
  EXPECT_FALSE(reply.contains("data"));
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

// Puts the table's value one level down, under a new text, so comparing just the outer error with
// def finds no match. For ErrDenied, failErr gives 403 bare and 500 wrapped.
Error wrapped(const base::ErrorDef& def) {
  return Error::Wrap(Error(def), fmt::format("读取 /x 失败: {}", def.message));
}

// failErr knows the plain value alone: ErrDenied gives 403, but the same value with a wrapper or
// with the detail /root drops to 500. A caller that adds context first loses the specific code.
std::vector<MapCase> fileCases() {
  return {
      {"FilePathNotFound", failErr, [] { return Error(fsops::ErrPathNotFound); }, 404},
      {"FileNotText", failErr, [] { return Error(fsops::ErrNotText); }, 415},
      {"FileTooLarge", failErr, [] { return Error(fsops::ErrFileTooLarge); }, 413},
      {"FileChanged", failErr, [] { return Error(fsops::ErrFileChanged); }, 409},
      {"FileDenied", failErr, [] { return Error(fsops::ErrDenied); }, 403},
      {"FileWrappedDeniedIsUnknown", failErr, [] { return wrapped(fsops::ErrDenied); }, 500},
      {"FileDeniedWithDetailIsUnknown", failErr,
       [] { return Error::WithDetail(fsops::ErrDenied, "/root"); }, 500},
      {"FileOther", failErr, [] { return Error::New("文件已存在: /a.md"); }, 500},
  };
}

// Both mappers here see through a wrapper, and a detail on ErrTargetTooLarge still gives 413 from
// failTargetErr. They part on two values: ErrNoMarkdown is 400 for failTargetErr and 500 for
// failCodeErr, ErrNoGoFiles the other way round. failCodeErr also goes by text: a message ending
// in "file does not exist" gives 404 with no known value in the chain.
std::vector<MapCase> targetCases() {
  return {
      {"TargetMissingWrapped", failTargetErr,
       [] { return wrapped(reviewtarget::ErrTargetMissing); }, 404},
      {"TargetNoMarkdown", failTargetErr, [] { return Error(reviewtarget::ErrNoMarkdown); }, 400},
      {"TargetKind", failTargetErr, [] { return Error(reviewtarget::ErrTargetKind); }, 400},
      {"TargetEmpty", failTargetErr, [] { return Error(reviewtarget::ErrTargetEmpty); }, 400},
      {"TargetBadRel", failTargetErr, [] { return Error(reviewtarget::ErrBadRel); }, 403},
      {"TargetTooLarge", failTargetErr,
       [] { return Error::WithDetail(reviewtarget::ErrTargetTooLarge, "501 个文件"); }, 413},
      {"TargetWrappedDenied", failTargetErr, [] { return wrapped(fsops::ErrDenied); }, 500},
      {"TargetNoGoFilesIsNotItsValue", failTargetErr,
       [] { return Error(reviewtarget::ErrNoGoFiles); }, 500},
      {"CodeTargetMissing", failCodeErr, [] { return wrapped(reviewtarget::ErrTargetMissing); },
       404},
      {"CodeNoGoFiles", failCodeErr, [] { return Error(reviewtarget::ErrNoGoFiles); }, 400},
      {"CodeKind", failCodeErr, [] { return Error(reviewtarget::ErrTargetKind); }, 400},
      {"CodeEmpty", failCodeErr, [] { return Error(reviewtarget::ErrTargetEmpty); }, 400},
      {"CodeBadRel", failCodeErr, [] { return wrapped(reviewtarget::ErrBadRel); }, 403},
      {"CodeTooLarge", failCodeErr, [] { return Error(reviewtarget::ErrTargetTooLarge); }, 413},
      {"CodeNoMarkdownIsNotItsValue", failCodeErr,
       [] { return Error(reviewtarget::ErrNoMarkdown); }, 500},
      {"CodeTextNotExist", failCodeErr,
       [] { return Error::New("open /w/a.go: file does not exist"); }, 404},
      {"CodeOther", failCodeErr, [] { return Error::New("语法树构建失败"); }, 500},
  };
}

// Expands 23 rows to two cases apiece, bare and wrapped, with the same code expected for both,
// then adds two errors outside the table that must fall to 500: 48 cases in all.
std::vector<MapCase> reviewCases() {
  using namespace review;
  struct Row {
    const char* name;
    const base::ErrorDef* def;
    int64_t code;
  };
  const Row rows[] = {
      {"DocID", &ErrDocID, 400},
      {"Invalid", &ErrInvalid, 400},
      {"ExportPath", &ErrExportPath, 400},
      {"BlockOpinion", &ErrBlockOpinion, 400},
      {"BlockReason", &ErrBlockReason, 400},
      {"NoDiff", &ErrNoDiff, 400},
      {"WholeImportDir", &ErrWholeImportDir, 400},
      {"WholeImportTooLarge", &ErrWholeImportTooLarge, 400},
      {"ClarifyNote", &ErrClarifyNote, 400},
      {"NotFound", &ErrNotFound, 404},
      {"Stale", &ErrStale, 409},
      {"ProposalClosed", &ErrProposalClosed, 409},
      {"MixedBase", &ErrMixedBase, 409},
      {"Unresolved", &ErrUnresolved, 409},
      {"BatchUnresolved", &ErrBatchUnresolved, 409},
      {"RevisionsPending", &ErrRevisionsPending, 409},
      {"ReplyClosed", &ErrReplyClosed, 409},
      {"OpinionFixed", &ErrOpinionFixed, 409},
      {"NothingToRelease", &ErrNothingToRelease, 409},
      {"NotDraft", &ErrNotDraft, 400},
      {"NoBatch", &ErrNoBatch, 404},
      {"NoResultFile", &ErrNoResultFile, 404},
      {"StoreClosed", &ErrStoreClosed, 500},
  };
  std::vector<MapCase> out;
  for (const Row& row : rows) {
    // Copied out because the lambdas outlive rows, which dies on return; they hold this pointer by
    // value, and it points at the review value itself, not at the row.
    const base::ErrorDef* def = row.def;
    out.push_back({fmt::format("Review{}", row.name), failReviewErr, [def] { return Error(*def); },
                   row.code});
    // The review table looks along the whole chain.
    out.push_back({fmt::format("Review{}Wrapped", row.name), failReviewErr,
                   [def] { return wrapped(*def); }, row.code});
  }
  out.push_back(
      {"ReviewWrappedDenied", failReviewErr, [] { return wrapped(fsops::ErrDenied); }, 500});
  out.push_back({"ReviewOther", failReviewErr, [] { return Error::New("磁盘已满"); }, 500});
  return out;
}

// Names from all three builders end up in one suite, and GoogleTest needs them unique there, so
// the prefixes File, Target, Code and Review matter.
std::vector<MapCase> allCases() {
  auto out = fileCases();
  for (auto& c : targetCases()) out.push_back(std::move(c));
  for (auto& c : reviewCases()) out.push_back(std::move(c));
  return out;
}

INSTANTIATE_TEST_SUITE_P(Controller, ErrorTables, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return info.param.name; });

// Comparing raw bodies also fixes what parsing hides: key order, no spaces, and the closing
// newline.
TEST(ErrorTables, ExactTextsOfTheTables) {
  // The values' own texts are what the page shows.
  Response w;
  failErr(w, Error(fsops::ErrFileChanged));
  EXPECT_EQ(w.body, "{\"code\":409,\"msg\":\"文件在打开后已被外部修改\"}\n");
  Response w2;
  failReviewErr(w2, Error(review::ErrStoreClosed));
  EXPECT_EQ(w2.body, "{\"code\":500,\"msg\":\"审阅数据存储已关闭\"}\n");
  Response w3;
  failTargetErr(w3, Error(reviewtarget::ErrTargetKind));
  EXPECT_EQ(w3.body, "{\"code\":400,\"msg\":\"只支持 Markdown 文件或评审目录\"}\n");
}

// The refusal sits two wrappers deep and itself has ErrStale as its cause, which alone would give
// 409. A mapper that searched the table before looking for the ValidationError would answer 409
// and drop the rejections.
TEST(ErrorTables, RefusedSubmissionDeepInTheChainGivesRejections) {
  review::ValidationError ve;
  review::ChangeRejection a;
  a.Index = 0;
  a.Code = "quote_mismatch";
  a.Field = "quote";
  a.Message = "原文已变化，提案基于的快照已过期";
  review::ChangeRejection b;
  b.Index = 2;
  b.Code = "opinion_not_in_batch";
  // Field stays unset on b, which lets the later check see that an unset field is left out of the
  // JSON.
  b.Message = "批注不在批次内";
  ve.Rejections = {a, b};
  ve.cause = Error(review::ErrStale);
  const Error err = Error::Wrap(Error::Wrap(ve.ToError(), "提交失败: " + ve.Error()),
                                "外层: 提交失败: " + ve.Error());

  Response w;
  failReviewErr(w, err);
  const Json reply = Json::parse(w.body);
  EXPECT_EQ(reply["code"], 400) << "the refusal wins over the stale cause it wraps";
  EXPECT_EQ(reply["msg"], err.message());
  ASSERT_TRUE(reply["data"].is_object());
  EXPECT_EQ(reply["data"].size(), 1u);
  const Json& rej = reply["data"]["rejections"];
  ASSERT_EQ(rej.size(), 2u);
  EXPECT_EQ(rej[0]["code"], "quote_mismatch");
  EXPECT_EQ(rej[0]["field"], "quote");
  EXPECT_EQ(rej[1]["index"], 2);
  EXPECT_FALSE(rej[1].contains("field"));
  // Keys in byte order: code, data, msg.
  EXPECT_TRUE(w.body.starts_with("{\"code\":400,\"data\":{\"rejections\":[{")) << w.body;
}

}  // namespace
}  // namespace qo::controller
