// The review data the page works on: targets, a document's whole review
// state and the page's reference on it, opinions, inline insertions, the
// revisions waiting for a verdict and the text of stored versions. Each
// handler checks its request and runs one store operation; the store
// serialises them, so nothing here takes a lock.
#include "controller/internal.h"
#include "controller/replies.h"
#include "model/model.h"
#include "review/review.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::controller {

namespace {

// The page's request to add an opinion: the document and the fields an
// opinion is added with, under an opinion's own keys.
struct opinionAddReq : model::OpinionParams {
  std::string Path;
  static auto Fields() {
    return std::tuple_cat(std::tuple{PathField<opinionAddReq>()},
                          model::OpinionParamFields<opinionAddReq>());
  }
};

struct opinionUpdateReq {
  std::string Path;
  std::string ID;
  std::string Comment;
  std::string Suggest;
  static auto Fields() {
    using R = opinionUpdateReq;
    return std::tuple{PathField<R>(), IDField<R>(), field("comment", &R::Comment),
                      field("suggest", &R::Suggest)};
  }
};

struct opinionStatusReq {
  std::string Path;
  std::string ID;
  std::string Status;
  static auto Fields() {
    using R = opinionStatusReq;
    return std::tuple{PathField<R>(), IDField<R>(), StatusField<R>()};
  }
};

struct opinionDeleteReq {
  std::string Path;
  std::string ID;
  static auto Fields() {
    using R = opinionDeleteReq;
    return std::tuple{PathField<R>(), IDField<R>()};
  }
};

struct opinionCompleteReq {
  std::string Path;
  std::string ID;
  std::vector<std::string> IDs;
  std::string Verdict;
  std::string Reason;
  static auto Fields() {
    using R = opinionCompleteReq;
    return std::tuple{PathField<R>(), IDField<R>(), IDsField<R>(), field("verdict", &R::Verdict),
                      ReasonField<R>()};
  }
};

struct opinionReplyReq {
  std::string Path;
  std::string ID;
  std::string Text;
  std::string Author;
  std::string AuthorName;
  static auto Fields() {
    using R = opinionReplyReq;
    return std::tuple{PathField<R>(), IDField<R>(), field("text", &R::Text), AuthorField<R>(),
                      AuthorNameField<R>()};
  }
};

struct revisionAddReq : model::RevisionParams {
  std::string Path;
  static auto Fields() {
    return std::tuple_cat(std::tuple{PathField<revisionAddReq>()},
                          model::RevisionParamFields<revisionAddReq>());
  }
};

struct revisionDeleteReq {
  std::string Path;
  std::string ID;
  static auto Fields() {
    using R = revisionDeleteReq;
    return std::tuple{PathField<R>(), IDField<R>()};
  }
};

// A list that is empty is sent as null, as the page expects for "none".
template <typename T>
Json listOrNull(const std::vector<T>& v) {
  return v.empty() ? Json(nullptr) : Json(v);
}

// A little more than a snapshot's reply takes: its texts plus an allowance
// for each record's keys and numbers. A reply of a megabyte is then built in
// one allocation, not in a row of doublings.
size_t replySize(const model::Snapshot& s) {
  size_t n = 1024 + 400 * (s.Opinions.size() + s.Revisions.size() + s.Versions.size() +
                           s.Batches.size() + s.Proposals.size());
  for (const auto& o : s.Opinions) {
    n += o.Quote.size() + o.Comment.size() + o.Suggest.size() + o.AgentNote.size();
    for (const auto& m : o.Thread) n += 120 + m.Text.size();
  }
  for (const auto& r : s.Revisions) n += r.Text.size();
  for (const auto& p : s.Proposals) {
    n += p.Summary.size() + p.Note.size();
    for (const auto& c : p.Changes) n += 300 + c.Quote.size() + c.Replace.size() + c.Reason.size();
  }
  return n + n / 8;  // escapes
}

}  // namespace

void cReview::Target(const Request& r, Response& w) const {
  const std::string path = queryString(r, "path");
  if (path.empty()) return fail(w, 400, "缺少 path");
  auto t = reviewtarget::Resolve(path, svc.env());
  if (!t) return failTargetErr(w, t.error());
  // A review of bytes that are not UTF-8 would rewrite them: refused at the
  // opening, as the editor refuses such files.
  if (t->Kind != reviewtarget::kKindGo) {
    if (auto text = reviewtarget::CheckText(*t, svc.env()); !text)
      return failTargetErr(w, text.error());
  }
  ok(w, Table{{"files", listOrNull(t->Files)},
              {"id", t->ID},
              {"kind", t->Kind},
              {"name", t->Name},
              {"root", t->Root}});
}

void cReview::Get(const Request& r, Response& w) const {
  const std::string path = queryString(r, "path");
  if (path.empty()) return fail(w, 400, "缺少 path");
  auto view = svc.review->GetView(path);
  if (!view) return failReviewErr(w, view.error());
  // Written from the store's shared snapshot, without a copy of the records
  // or a JSON tree: a document with a thousand opinions is a megabyte of
  // reply.
  const model::Snapshot& snap = *view->Records;
  const ReviewView reply{.Batches = {&snap.Batches},
                         .DocID = path,
                         .Meta = {&view->Meta},
                         .Opinions = {&snap.Opinions},
                         .Proposals = {&snap.Proposals},
                         .Revisions = {&snap.Revisions},
                         .Versions = {&snap.Versions}};
  okWith(
      w, [&](base::JsonSink& sink) { Write(sink, reply); }, replySize(snap));
}

void cReview::Acquire(const Request& r, Response& w) const {
  const std::string path = docPath(r);
  if (path.empty()) return fail(w, 400, "缺少 path");
  if (auto res = svc.review->Acquire(path); !res) return failReviewErr(w, res.error());
  ok(w, Table{{"acquired", true}, {"path", path}});
}

void cReview::Release(const Request& r, Response& w) const {
  const std::string path = docPath(r);
  if (path.empty()) return fail(w, 400, "缺少 path");
  if (auto res = svc.review->Release(path); !res) return failReviewErr(w, res.error());
  ok(w, Table{{"path", path}, {"released", true}});
}

void cReview::AddOpinion(const Request& r, Response& w) const {
  opinionAddReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  fillAuthor(req.Author, req.AuthorName);
  auto op = svc.review->AddOpinion(req.Path, req);
  if (!op) return failReviewErr(w, op.error());
  ok(w, Json(*op));
}

void cReview::UpdateOpinion(const Request& r, Response& w) const {
  opinionUpdateReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty() || req.ID.empty()) return fail(w, 400, "缺少 path 或 id");
  auto op = svc.review->UpdateOpinion(req.Path, req.ID, req.Comment, req.Suggest);
  if (!op) return failReviewErr(w, op.error());
  ok(w, Json(*op));
}

void cReview::SetOpinionStatus(const Request& r, Response& w) const {
  opinionStatusReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty() || req.ID.empty()) return fail(w, 400, "缺少 path 或 id");
  auto op = svc.review->SetStatus(req.Path, req.ID, req.Status);
  if (!op) return failReviewErr(w, op.error());
  ok(w, Json(*op));
}

void cReview::DeleteOpinion(const Request& r, Response& w) const {
  opinionDeleteReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty() || req.ID.empty()) return fail(w, 400, "缺少 path 或 id");
  if (auto res = svc.review->DeleteOpinion(req.Path, req.ID); !res) {
    return failReviewErr(w, res.error());
  }
  ok(w, DeletedReply{.ID = req.ID});
}

void cReview::CompleteOpinion(const Request& r, Response& w) const {
  opinionCompleteReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  if (!req.Verdict.empty() && req.Verdict != "accept" && req.Verdict != "reject") {
    return fail(w, 400, "verdict 只能是 accept 或 reject");
  }
  if (req.Verdict == "reject" && base::IsBlank(req.Reason)) {
    return fail(w, 400, "否决必须填写原因");
  }
  if (req.IDs.empty() && req.ID.empty()) return fail(w, 400, "缺少 id 或 ids");
  const std::vector<std::string> ids = req.IDs.empty() ? std::vector<std::string>{req.ID} : req.IDs;
  auto res = svc.review->CompleteOpinion(req.Path, ids, req.Verdict, req.Reason);
  if (!res) return failReviewErr(w, res.error());
  ok(w, Json(*res));
}

void cReview::ReplyOpinion(const Request& r, Response& w) const {
  opinionReplyReq req;
  if (!decodeRequest(r, w, req)) return;
  if (base::IsBlank(req.Path) || base::IsBlank(req.ID)) return fail(w, 400, "缺少 path 或 id");
  fillAuthor(req.Author, req.AuthorName);
  auto op = svc.review->ReplyOpinion(req.Path, req.ID, req.Author, req.AuthorName, req.Text);
  if (!op) return failReviewErr(w, op.error());
  ok(w, Json(*op));
}

void cReview::AddRevision(const Request& r, Response& w) const {
  revisionAddReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty()) return fail(w, 400, "缺少 path");
  fillAuthor(req.Author, req.AuthorName);
  auto rev = svc.review->AddRevision(req.Path, req);
  if (!rev) return failReviewErr(w, rev.error());
  ok(w, Json(*rev));
}

void cReview::DeleteRevision(const Request& r, Response& w) const {
  revisionDeleteReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty() || req.ID.empty()) return fail(w, 400, "缺少 path 或 id");
  if (auto res = svc.review->DeleteRevision(req.Path, req.ID); !res) {
    return failReviewErr(w, res.error());
  }
  ok(w, DeletedReply{.ID = req.ID, .Path = req.Path});
}

void cReview::Revisions(const Request& r, Response& w) const {
  // A blank path asks for the pending revisions of every document.
  const std::string path = trimmedQuery(r, "path");
  auto rows = svc.review->ListPendingRevisions(path);
  if (!rows) return failReviewErr(w, rows.error());
  ok(w, Table{{"count", static_cast<int64_t>(rows->size())}, {"revisions", listOrNull(*rows)}});
}

void cReview::VersionContent(const Request& r, Response& w) const {
  const std::string path = queryString(r, "path");
  const int64_t no = atoiQuery(r, "no");
  if (path.empty() || no <= 0) return fail(w, 400, "缺少 path 或 no 非法");
  auto text = svc.review->VersionContent(path, no);
  if (!text) return failReviewErr(w, text.error());
  ok(w, Table{{"content", *text}, {"no", no}});
}

}  // namespace qo::controller
