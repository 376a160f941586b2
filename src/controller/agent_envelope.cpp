// The agent REST API's reply envelope: unlike the human API's, a failure goes
// out at the HTTP status equal to its "code", and no reply may be cached (a
// ticket or a text read through a proxy or a browser cache would outlive the
// lease and the grant that allowed it).
#include <utility>

#include "controller/agent_v1.h"
#include "controller/replies.h"
#include "review/review.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::controller {

namespace {

void noStore(Response& w) { setHeader(w, "Cache-Control", "no-store"); }

struct Row {
  const base::ErrorDef* def;
  int status;
};

const Row kV1ReviewRows[] = {
    {&review::ErrDocID, 400},
    {&review::ErrInvalid, 400},
    {&review::ErrBlockOpinion, 400},
    {&review::ErrBlockReason, 400},
    {&review::ErrNoDiff, 400},
    {&review::ErrWholeImportDir, 400},
    {&review::ErrWholeImportTooLarge, 400},
    {&review::ErrClarifyNote, 400},
    {&review::ErrBadChecksum, 400},
    {&reviewtarget::ErrNoMarkdown, 400},
    {&reviewtarget::ErrTargetKind, 400},
    {&reviewtarget::ErrTargetEmpty, 400},
    {&review::ErrNotFound, 404},
    {&review::ErrNoBatch, 404},
    {&review::ErrNoResultFile, 404},
    {&reviewtarget::ErrTargetMissing, 404},
    {&review::ErrStale, 409},
    {&review::ErrProposalClosed, 409},
    {&review::ErrUnresolved, 409},
    {&review::ErrBatchUnresolved, 409},
    {&reviewtarget::ErrBadRel, 403},
    {&reviewtarget::ErrTargetTooLarge, 413},
    {&reviewtarget::ErrNotRegular, 415},  // a FIFO or device under a document's name
};

}  // namespace

void okV1(Response& w, const Json& payload) {
  noStore(w);
  w.status = 200;
  ok(w, payload);
}

void failV1(Response& w, int status, std::string_view msg, const std::optional<Json>& data) {
  noStore(w);
  w.status = status;
  Json env = Json::object();
  env["code"] = status;
  if (data) env["data"] = *data;
  env["msg"] = std::string(msg);
  writeJSON(w, env);
}

void failV1Code(Response& w, int status, std::string_view code, std::string_view text,
                const Table& extra) {
  Table data = extra;
  data["code"] = std::string(code);
  failV1(w, status, std::string(code) + "：" + std::string(text), Json(data));
}

void failV1ReviewErr(Response& w, const Error& err) {
  if (const auto* ve = review::AsValidationError(err)) {
    int status = 400;
    for (const auto& rej : ve->Rejections) {
      if (rej.Code == "quote_mismatch") status = 409;
    }
    const RefusalReply data{.Rejected = static_cast<int64_t>(ve->Rejections.size()),
                            .Rejections = ve->Rejections};
    return failV1(w, status, err.message(), Json(data));
  }
  for (const auto& [def, status] : kV1ReviewRows) {
    if (base::Is(err, *def)) return failV1(w, status, err.message());
  }
  failV1(w, 500, err.message());
}

}  // namespace qo::controller
