// Service errors to reply codes. Only these tables turn an error value into a
// code; "msg" is always the error's whole text.
#include <utility>

#include "controller/internal.h"
#include "fsops/fsops.h"
#include "review/review.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::controller {

namespace {

using Row = std::pair<const base::ErrorDef*, int64_t>;

// The value itself, not a wrapping of it nor the value with a detail added.
bool isExactly(const Error& err, const base::ErrorDef& def) {
  // Definitions are compared by address, so two that share a text still count as different errors.
  // The other two tests turn away an error that has a cause or a text of its own.
  return err.def() == &def && err.cause() == nullptr && err.message() == def.message;
}

// Gives the code of the first row whose definition base::Is finds in err, or otherwise when no row
// matches. Rows are tried from the top, so if an error matched two of them, the upper one would
// decide.
template <size_t N>
int64_t codeThroughChain(const Error& err, const Row (&rows)[N], int64_t otherwise) {
  for (const auto& [def, code] : rows) {
    if (base::Is(err, *def)) return code;
  }
  return otherwise;
}

const Row kFileRows[] = {
    {&fsops::ErrPathNotFound, 404}, {&fsops::ErrNotText, 415}, {&fsops::ErrFileTooLarge, 413},
    {&fsops::ErrFileChanged, 409},  {&fsops::ErrDenied, 403},
};

const Row kTargetRows[] = {
    {&reviewtarget::ErrTargetMissing, 404}, {&reviewtarget::ErrNoMarkdown, 400},
    {&reviewtarget::ErrTargetKind, 400},    {&reviewtarget::ErrTargetEmpty, 400},
    {&reviewtarget::ErrBadRel, 403},        {&reviewtarget::ErrTargetTooLarge, 413},
    {&reviewtarget::ErrNotText, 415},       {&reviewtarget::ErrNotRegular, 415},
};

// A target error without a row here, such as ErrNotText, goes on to the text test in failCodeErr.
const Row kCodeRows[] = {
    {&reviewtarget::ErrTargetMissing, 404}, {&reviewtarget::ErrNoGoFiles, 400},
    {&reviewtarget::ErrTargetKind, 400},    {&reviewtarget::ErrTargetEmpty, 400},
    {&reviewtarget::ErrBadRel, 403},        {&reviewtarget::ErrTargetTooLarge, 413},
};

const Row kReviewRows[] = {
    {&review::ErrDocID, 400},
    {&review::ErrInvalid, 400},
    {&review::ErrExportPath, 400},
    {&review::ErrBlockOpinion, 400},
    {&review::ErrBlockReason, 400},
    {&review::ErrNoDiff, 400},
    {&review::ErrWholeImportDir, 400},
    {&review::ErrWholeImportTooLarge, 400},
    {&review::ErrClarifyNote, 400},
    {&review::ErrNotFound, 404},
    {&review::ErrStale, 409},
    {&review::ErrProposalClosed, 409},
    {&review::ErrMixedBase, 409},
    {&review::ErrUnresolved, 409},
    {&review::ErrBatchUnresolved, 409},
    {&review::ErrRevisionsPending, 409},
    {&review::ErrReplyClosed, 409},
    {&review::ErrOpinionFixed, 409},
    {&review::ErrNothingToRelease, 409},
    {&review::ErrNotDraft, 400},
    {&review::ErrNoBatch, 404},
    {&review::ErrNoResultFile, 404},
    {&reviewtarget::ErrNotText, 415},     // a target that is not UTF-8 text, as the editor answers
    {&reviewtarget::ErrNotRegular, 415},  // a FIFO or device under a document's name
};

}  // namespace

// ErrDenied itself answers 403, but the same error wrapped with a cause matches no row and answers
// 500.
void failErr(Response& w, const Error& err) {
  for (const auto& [def, code] : kFileRows) {
    if (isExactly(err, *def)) return fail(w, code, err.message());
  }
  fail(w, 500, err.message());
}

void failTargetErr(Response& w, const Error& err) {
  fail(w, codeThroughChain(err, kTargetRows, 500), err.message());
}

void failCodeErr(Response& w, const Error& err) {
  // 0 stands for "no row matched", so no row of kCodeRows may use it as its code.
  int64_t code = codeThroughChain(err, kCodeRows, 0);
  // The text is searched only when the table gave nothing: ErrNoGoFiles stays 400 whatever its
  // message says. The search is case-sensitive, so "file does not exist" gives 404 and "Not Exist"
  // gives 500.
  if (code == 0) code = err.message().find("not exist") != std::string::npos ? 404 : 500;
  fail(w, code, err.message());
}

void failReviewErr(Response& w, const Error& err) {
  // Tested before the table, whose path ends in fail and would lose the list of rejections.
  if (const auto* ve = review::AsValidationError(err)) {
    // The envelope is built by hand because fail writes no "data".
    Json env = Json::object();
    env["code"] = 400;
    env["data"] = Json::object({{"rejections", Json(ve->Rejections)}});
    env["msg"] = err.message();
    return writeJSON(w, env);
  }
  fail(w, codeThroughChain(err, kReviewRows, 500), err.message());
}

}  // namespace qo::controller
