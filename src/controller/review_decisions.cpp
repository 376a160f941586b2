// The reviewer's decisions: committing and releasing versions, exporting and
// closing batches, importing batch results, and deciding the blocks of agent
// proposals and author-driven revisions. Every decision that lands is also
// recorded as a notice the user has already read. The store never writes the
// reviewed file: the apply routes hand the new text back for the page to save.
#include "controller/internal.h"
#include "controller/replies.h"
#include "notice/notice.h"
#include "review/review.h"

namespace qo::controller {

// Fills each of the two on its own, so a sent value is never overwritten. The local user is looked
// up only when at least one is empty.
void fillAuthor(std::string& author, std::string& authorName) {
  if (!author.empty() && !authorName.empty()) return;
  const LocalUser user = localUser();
  if (author.empty()) author = user.ID;
  if (authorName.empty()) authorName = user.Name;
}

namespace {

bool blank(std::string_view s) { return base::IsBlank(s); }

// ---------------------------------------------------------------- request records

struct commitReq {
  std::string Path, Content, Author, AuthorName, Note;
  static auto Fields() {
    return std::tuple{PathField<commitReq>(), ContentField<commitReq>(), AuthorField<commitReq>(),
                      AuthorNameField<commitReq>(), NoteField<commitReq>()};
  }
};

struct exportReq {
  std::string Path, Content, SavePath, BatchID;
  static auto Fields() {
    return std::tuple{PathField<exportReq>(), ContentField<exportReq>(),
                      field("save_path", &exportReq::SavePath), BatchIDField<exportReq>()};
  }
};

struct batchCloseReq {
  std::string Path, BatchID;
  static auto Fields() {
    return std::tuple{PathField<batchCloseReq>(), BatchIDField<batchCloseReq>()};
  }
};

struct batchSyncReq {
  std::string Path, BatchID;
  bool Manual = false;
  static auto Fields() {
    return std::tuple{PathField<batchSyncReq>(), BatchIDField<batchSyncReq>(),
                      field("manual", &batchSyncReq::Manual)};
  }
};

// One block choice as the page sends it; decoded by the request rules (keys
// in any letter case) rather than by the record's own reader.
struct changeRefReq {
  std::string ProposalID, ChangeID, RejectReason;
  static auto Fields() {
    return std::tuple{ProposalIDField<changeRefReq>(), field("change_id", &changeRefReq::ChangeID),
                      field("reject_reason", &changeRefReq::RejectReason)};
  }
};

// Shared by ApplyProposal and ApplyRevision, which both refuse an empty Refs before they ask the
// store. Each reference names its own proposal, so the request has no proposal id of its own.
struct proposalApplyReq {
  std::string Path, Author, AuthorName, Note;
  std::vector<changeRefReq> Refs;
  static auto Fields() {
    return std::tuple{PathField<proposalApplyReq>(), AuthorField<proposalApplyReq>(),
                      AuthorNameField<proposalApplyReq>(), NoteField<proposalApplyReq>(),
                      field("refs", &proposalApplyReq::Refs)};
  }
};

struct proposalWithdrawReq {
  std::string Path, ProposalID;
  static auto Fields() {
    return std::tuple{PathField<proposalWithdrawReq>(), ProposalIDField<proposalWithdrawReq>()};
  }
};

// Shared by AcceptRevision and RejectRevision. ChangeIDs and All choose the blocks in
// revisionRefs; Reason is read only for a rejection.
struct revisionDecideReq {
  std::string Path, ProposalID;
  std::vector<std::string> ChangeIDs;
  bool All = false;
  std::string Reason, Note, Author, AuthorName;
  static auto Fields() {
    return std::tuple{PathField<revisionDecideReq>(),
                      ProposalIDField<revisionDecideReq>(),
                      field("change_ids", &revisionDecideReq::ChangeIDs),
                      AllField<revisionDecideReq>(),
                      ReasonField<revisionDecideReq>(),
                      NoteField<revisionDecideReq>(),
                      AuthorField<revisionDecideReq>(),
                      AuthorNameField<revisionDecideReq>()};
  }
};

struct releaseReq {
  std::string Path, Author, AuthorName, Note;
  static auto Fields() {
    return std::tuple{PathField<releaseReq>(), AuthorField<releaseReq>(),
                      AuthorNameField<releaseReq>(), NoteField<releaseReq>()};
  }
};

// Keeps the order and the number of the references and copies the ids as sent. Unlike revisionRefs
// it neither trims nor drops blank ones, so those reach the store.
std::vector<review::ChangeRef> toChangeRefs(const std::vector<changeRefReq>& in) {
  std::vector<review::ChangeRef> out;
  out.reserve(in.size());
  for (const changeRefReq& r : in) {
    out.push_back(review::ChangeRef{r.ProposalID, r.ChangeID, r.RejectReason});
  }
  return out;
}

// ---------------------------------------------------------------- helpers

// Records one of the user's own decisions. It is added after the store's
// operation succeeded; whatever the notice store does, the reply stays.
void addOwnNotice(const Services& svc, notice::Notice n) {
  // Without a notice store the decision still stands and is answered; it just leaves no notice.
  if (!svc.notices) return;
  svc.notices->Add(std::move(n));
}

// The blocks a revision verdict names: the sent change ids, or every block
// still pending when none is named or "all" is set. Each reference carries
// the reject reason (empty for an acceptance). Whether the proposal is
// author-driven and the blocks exist is the store's to check.
Result<std::vector<review::ChangeRef>> revisionRefs(const Services& svc,
                                                    const revisionDecideReq& req,
                                                    const std::string& reason) {
  // Both handlers leave the check of path and proposal id to this line, so it has to come before
  // the store is asked.
  if (blank(req.Path) || blank(req.ProposalID)) return base::Fail(review::ErrInvalid);
  std::vector<std::string> ids;
  // "all" outranks the ids sent with it: change_ids ["c1"] with all set takes every pending block,
  // not just c1.
  if (req.ChangeIDs.empty() || req.All) {
    auto p = svc.review->GetProposal(req.Path, req.ProposalID);
    if (!p) return base::Fail(p.error());
    for (const model::ChangeBlock& c : p->Changes) {
      // Blocks that already have a verdict are left out, so deciding "all" a second time does not
      // name them again.
      if (c.Status == model::kBlockPending) ids.push_back(c.ID);
    }
  } else {
    ids = req.ChangeIDs;
  }
  std::vector<review::ChangeRef> refs;
  for (const std::string& raw : ids) {
    // The ids [" c1 ", ""] become the single reference c1. Repeated ids are kept as they are.
    std::string id = trimmed(raw);
    if (id.empty()) continue;
    refs.push_back(review::ChangeRef{req.ProposalID, std::move(id), reason});
  }
  // Reached when no block is pending or when only blank ids were sent. Failing here keeps an empty
  // list from being handed to ApplyRevision as if it were a decision.
  if (refs.empty()) return base::Fail(review::ErrInvalid);
  return refs;
}

// The notice of an accepted revision or proposal, only when a version was
// committed.
void noticeLanded(const Services& svc, const review::ApplyResult& res, const std::string& docPath,
                  bool revision) {
  const model::Version& v = res.Version;
  // The store can succeed without committing a version. The number is then 0 or less, and the
  // caller still sends its reply but records nothing.
  if (v.No <= 0) return;
  // Counts the blocks the store applied, not the references sent: three references of which two
  // were applied give 2.
  const auto blocks = static_cast<int64_t>(res.Applied.size());
  addOwnNotice(
      svc, revision
               ? notice::RevisionAccepted(v.Formal, v.Revision, blocks, docPath, res.ProposalID)
               : notice::ProposalAccepted(v.Formal, v.Revision, blocks, docPath, res.ProposalID));
}

// Runs ApplyRevision for a decision request whose references are built.
void decideRevision(const Services& svc, Response& w, revisionDecideReq& req,
                    const std::vector<review::ChangeRef>& refs, std::string_view defaultNote,
                    bool reject, const std::string& reason) {
  // The request is changed in place here, so the author and note given to the store may differ
  // from what the page sent.
  fillAuthor(req.Author, req.AuthorName);
  // A note of only spaces counts as missing and is replaced by the default as well.
  if (blank(req.Note)) req.Note = defaultNote;
  auto res = svc.review->ApplyRevision(req.Path, req.Author, req.AuthorName, req.Note, refs);
  // Must stay ahead of the notices, so that a decision the store refused is answered with its
  // error and never recorded.
  if (!res) return failReviewErr(w, res.error());
  // A rejection is recorded whether or not a version came of it, since its notice is built from
  // the request alone. An acceptance goes through noticeLanded, which needs a committed version.
  if (reject) {
    addOwnNotice(svc, notice::RevisionRejected(reason, req.Path, req.ProposalID));
  } else {
    noticeLanded(svc, *res, req.Path, true);
  }
  ok(w, Json(*res));
}

}  // namespace

// ---------------------------------------------------------------- versions

void cReview::Commit(const Request& r, Response& w) const {
  commitReq req;
  // When decoding fails the handler writes nothing of its own; the reply is left to decodeRequest.
  // All the handlers here follow this pattern.
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  fillAuthor(req.Author, req.AuthorName);
  // The content goes to the store unchecked, so an empty text is passed on like any other; only an
  // empty path is refused here.
  auto v = svc.review->Commit(req.Path, req.Content, req.Author, req.AuthorName, req.Note);
  if (!v) return failReviewErr(w, v.error());
  ok(w, Json(*v));
}

void cReview::ReleaseVersion(const Request& r, Response& w) const {
  releaseReq req;
  if (!decodeRequest(r, w, req)) return;
  if (blank(req.Path)) return fail(w, 400, "缺少 path");
  fillAuthor(req.Author, req.AuthorName);
  auto v = svc.review->ReleaseVersion(req.Path, req.Author, req.AuthorName, req.Note);
  if (!v) return failReviewErr(w, v.error());
  // The notice takes its formal number and id from the version the store returned, so it can only
  // be built after the error check.
  addOwnNotice(svc, notice::VersionReleased(v->Formal, req.Path, v->ID));
  ok(w, Json(*v));
}

// ---------------------------------------------------------------- batches

void cReview::Export(const Request& r, Response& w) const {
  exportReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  // Only the path is required. The save path and the batch id are passed on as sent, even when
  // empty.
  auto res = svc.review->ExportBatch(req.Path, req.Content, req.SavePath, {req.BatchID});
  if (!res) return failReviewErr(w, res.error());
  ok(w, Json(*res));
}

void cReview::CloseBatch(const Request& r, Response& w) const {
  batchCloseReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty() || req.BatchID.empty()) return fail(w, 400, "缺少 path 或 batch_id");
  auto snap = svc.review->CloseBatch(req.Path, req.BatchID);
  if (!snap) return failReviewErr(w, snap.error());
  // The reply only points into the snapshot, so snap has to stay alive and unchanged until ok has
  // written it. Moving the lists out or building the reply in a narrower scope would leave
  // dangling pointers.
  ok(w, BatchClosedReply{.Batches = {&snap->Batches},
                         .Meta = {&snap->meta},
                         .Opinions = {&snap->Opinions},
                         .Versions = {&snap->Versions}});
}

void cReview::SyncBatches(const Request& r, Response& w) const {
  batchSyncReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  // Unlike CloseBatch, this route does not insist on a batch id; an empty one is handed to the
  // store.
  auto res = svc.review->SyncBatchResults(req.Path, req.BatchID, req.Manual);
  if (!res) return failReviewErr(w, res.error());
  ok(w, Json(*res));
}

// ---------------------------------------------------------------- proposals

void cReview::ApplyProposal(const Request& r, Response& w) const {
  proposalApplyReq req;
  if (!decodeRequest(r, w, req)) return;
  if (blank(req.Path)) return fail(w, 400, "缺少 path");
  if (req.Refs.empty()) return fail(w, 400, "缺少 refs");
  // The author stays as sent: the version of an agent's proposal carries the agent.
  auto res = svc.review->ApplyProposal(req.Path, req.Author, req.AuthorName, req.Note,
                                       toChangeRefs(req.Refs));
  if (!res) return failReviewErr(w, res.error());
  // The false selects the proposal notice instead of the revision one.
  noticeLanded(svc, *res, req.Path, false);
  ok(w, Json(*res));
}

void cReview::WithdrawProposal(const Request& r, Response& w) const {
  proposalWithdrawReq req;
  if (!decodeRequest(r, w, req)) return;
  if (blank(req.Path) || blank(req.ProposalID)) {
    return fail(w, 400, "缺少 path 或 proposal_id");
  }
  // Only success or failure matters here. The reply repeats the proposal id exactly as the request
  // sent it.
  if (auto res = svc.review->WithdrawProposal(req.Path, req.ProposalID); !res) {
    return failReviewErr(w, res.error());
  }
  ok(w, Table{{"proposal_id", req.ProposalID}});
}

// ---------------------------------------------------------------- revisions

void cReview::ApplyRevision(const Request& r, Response& w) const {
  proposalApplyReq req;
  if (!decodeRequest(r, w, req)) return;
  if (blank(req.Path) || req.Refs.empty()) return fail(w, 400, "缺少 path 或 refs");
  // Here, unlike in ApplyProposal, a missing author becomes the local user. The note is passed on
  // as sent, without the default that decideRevision would put in.
  fillAuthor(req.Author, req.AuthorName);
  auto res = svc.review->ApplyRevision(req.Path, req.Author, req.AuthorName, req.Note,
                                       toChangeRefs(req.Refs));
  if (!res) return failReviewErr(w, res.error());
  noticeLanded(svc, *res, req.Path, true);
  ok(w, Json(*res));
}

// Works in two steps: revisionRefs turns the request into block references, then decideRevision
// applies them, records the notice and answers. A missing path or id therefore comes back as the
// store's ErrInvalid through failReviewErr, not as a message written here.
void cReview::AcceptRevision(const Request& r, Response& w) const {
  revisionDecideReq req;
  if (!decodeRequest(r, w, req)) return;
  auto refs = revisionRefs(svc, req, "");
  if (!refs) return failReviewErr(w, refs.error());
  decideRevision(svc, w, req, *refs, "接受修订", false, "");
}

// Takes the same two steps as AcceptRevision, but one reason is attached to every block named.
void cReview::RejectRevision(const Request& r, Response& w) const {
  revisionDecideReq req;
  if (!decodeRequest(r, w, req)) return;
  // The trimmed text is used for both the references and the notice, so " too long " is stored and
  // shown as "too long".
  const std::string reason = trimmed(req.Reason);
  // Checked before the references are built, because an empty reason on a reference stands for an
  // acceptance: without this check a rejection lacking one would reach the store as its opposite.
  if (reason.empty()) return fail(w, 400, "否决必须填写原因");
  auto refs = revisionRefs(svc, req, reason);
  if (!refs) return failReviewErr(w, refs.error());
  decideRevision(svc, w, req, *refs, "否决修订", true, reason);
}

}  // namespace qo::controller
