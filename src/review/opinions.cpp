// Opinions and inline insertions: adding, editing, resolving and deleting.
#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "review/opinions_internal.h"
#include "review/review.h"
#include "review/store_internal.h"

namespace qo::review {

namespace {

// A member path as a client may send it: back slashes or slashes, with
// surrounding blanks, possibly with "." elements; cleaned to slash form.
std::string cleanMemberPath(std::string_view file) {
  // Back slashes are turned before the path is cleaned, since cleaning works on slash form: "
  // .\pkg\a.go " becomes "./pkg/a.go" after trimming and then "pkg/a.go".
  std::string slashed(file);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return base::CleanPath(base::TrimSpace(slashed));
}

// Counts code points, not bytes, so accented or Chinese text gets the same room as ASCII. A text
// of exactly the limit passes.
bool longerThan(std::string_view text, size_t limit) { return base::RuneCount(text) > limit; }

Result<void> deleteOpinion(StoreCore& s, const std::string& docID, const std::string& id) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  auto it = e.ops.find(id);
  if (it == e.ops.end()) return base::Fail(ErrNotFound);
  // An agent reported this one handled; deleting it would hide that report.
  if (it->second.AgentStatus == model::kAgentFixed) return base::Fail(ErrOpinionFixed);
  // Erasing destroys the stored opinion, so it is moved out first; it is needed again if the save
  // fails.
  model::Opinion removed = std::move(it->second);
  e.ops.erase(it);
  // On a failed save the opinion goes back under the same id, so a delete reported as failed
  // leaves the entry as it was.
  if (auto r = s.flushNow(e); !r) {
    e.ops.emplace(id, std::move(removed));
    return base::Fail(r.error());
  }
  return {};
}

// Follows the same steps as deleteOpinion, but no state of an insertion stands in the way of
// deleting it.
Result<void> deleteRevision(StoreCore& s, const std::string& docID, const std::string& id) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  auto it = e.revs.find(id);
  if (it == e.revs.end()) return base::Fail(ErrNotFound);
  model::Revision removed = std::move(it->second);
  e.revs.erase(it);
  // The insertion was moved out before the erase so that it can be restored here when the save
  // fails.
  if (auto r = s.flushNow(e); !r) {
    e.revs.emplace(id, std::move(removed));
    return base::Fail(r.error());
  }
  return {};
}

}  // namespace

// The kind, file and language are written into p before the remaining checks run, so p may be
// partly changed when this fails. Pass a copy, as addOpinion does, or discard p on an error.
Result<void> validateOpinion(model::OpinionParams& p) {
  std::string kind = base::ToLower(base::TrimSpace(p.TargetKind));
  // An absent or blank kind means a plain file.
  if (kind.empty()) kind = reviewtarget::kKindFile;
  if (kind == reviewtarget::kKindGo || kind == reviewtarget::kKindDir) {
    std::string file = cleanMemberPath(p.File);
    const bool isGo = kind == reviewtarget::kKindGo;
    // These two kinds point at a member, so the cleaned path must pass the check of its kind. The
    // language is then set from the kind, and whatever the client sent for it is overwritten.
    auto ok = isGo ? reviewtarget::ValidateGoRel(file) : reviewtarget::ValidateSetRel(file);
    if (!ok) return base::Fail(ErrInvalid);
    p.TargetKind = kind;
    p.File = std::move(file);
    p.Language = isGo ? "go" : "";
  } else if (kind == reviewtarget::kKindFile || kind == "markdown") {
    // "file", "markdown" and a blank kind are all stored as an empty kind, so later code has one
    // form to compare with. A single-file target has no member, so a path or language sent along
    // is dropped.
    p.TargetKind.clear();
    p.File.clear();
    p.Language.clear();
  } else {
    return base::Fail(ErrInvalid);
  }
  if (p.Version < 0 || p.Version > kMaxVersionNo) return base::Fail(ErrInvalid);
  if (p.Line < 1 || p.QuoteIndex < 0 || p.EndLine < p.Line) return base::Fail(ErrInvalid);
  if (base::IsBlank(p.Quote) || base::IsBlank(p.Comment)) return base::Fail(ErrInvalid);
  // Suggest may be empty; only its length is checked.
  if (longerThan(p.Comment, kMaxCommentChars) || longerThan(p.Quote, kMaxOpinionQuoteChars) ||
      longerThan(p.Suggest, kMaxSuggestChars)) {
    return base::Fail(ErrInvalid);
  }
  return {};
}

// Works on local copies of kind and origin and writes them back after the last check, so p is
// unchanged when this fails.
Result<void> validateRevision(model::RevisionParams& p) {
  std::string kind = base::ToLower(base::TrimSpace(p.Kind));
  if (kind.empty()) kind = model::kRevisionInsert;
  // Insert is the only kind accepted, and a blank kind has just been turned into it.
  if (kind != model::kRevisionInsert) return base::Fail(ErrInvalid);
  std::string origin = base::ToLower(base::TrimSpace(p.Origin));
  if (origin.empty()) origin = model::kOriginSource;
  if (origin != model::kOriginSource && origin != model::kOriginPreview) {
    return base::Fail(ErrInvalid);
  }
  if (p.Version < 0 || p.Version > kMaxVersionNo) return base::Fail(ErrInvalid);
  // The range must not be empty: Start 4 with End 5 passes, Start 4 with End 4 does not.
  if (p.Start < 0 || p.End <= p.Start) return base::Fail(ErrInvalid);
  if (p.Line < 1 || p.Col < 1) return base::Fail(ErrInvalid);
  // White space alone is a real insertion, so the text is not trimmed.
  if (p.Text.empty() || longerThan(p.Text, kMaxInsertChars)) return base::Fail(ErrInvalid);
  p.Kind = std::move(kind);
  p.Origin = std::move(origin);
  return {};
}

// p is taken by value because validateOpinion rewrites it; the caller's parameters stay as they
// were.
Result<model::Opinion> addOpinion(StoreCore& s, const std::string& docID, model::OpinionParams p) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  // Checked before the entry is fetched, so bad input does not touch the document. The fields
  // copied below are the normalised ones.
  if (auto ok = validateOpinion(p); !ok) return base::Fail(ok.error());
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  model::Opinion op{
      .ID = newID("op"),
      .DocID = docID,
      .TargetKind = p.TargetKind,
      .File = p.File,
      .Language = p.Language,
      .Version = p.Version,
      .Line = p.Line,
      .EndLine = p.EndLine,
      .QuoteIndex = p.QuoteIndex,
      .Quote = p.Quote,
      .Comment = std::string(base::TrimSpace(p.Comment)),
      .Suggest = p.Suggest,
      .Author = p.Author,
      .AuthorName = p.AuthorName,
      .CreatedAt = s.now(),
      .Status = model::kOpinionOpen,
      .AgentStatus = model::kAgentPending,
      .ReviewStatus = model::kReviewOpen,
  };
  // The map gets its own copy, and op stays usable for the rollback and the return value.
  e.ops[op.ID] = op;
  // If the save cannot be arranged, the new opinion is taken out again, so the caller's error
  // matches what the entry holds.
  if (auto r = s.persist(e); !r) {
    e.ops.erase(op.ID);
    return base::Fail(r.error());
  }
  return op;
}

Result<model::Opinion> updateOpinion(StoreCore& s, const std::string& docID, const std::string& id,
                                     const std::string& comment, const std::string& suggest) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  // Trimmed before it is measured, so blanks around the comment do not count towards the limit,
  // and the measured text is the one stored.
  const std::string trimmed(base::TrimSpace(comment));
  if (trimmed.empty() || longerThan(trimmed, kMaxCommentChars) ||
      longerThan(suggest, kMaxSuggestChars)) {
    return base::Fail(ErrInvalid);
  }
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  auto it = e.ops.find(id);
  if (it == e.ops.end()) return base::Fail(ErrNotFound);
  model::Opinion& op = it->second;
  // A resolved opinion cannot be edited; setStatus has to reopen it first.
  if (op.Status != model::kOpinionOpen) return base::Fail(ErrInvalid);
  // op refers to the element in the map, so the edit happens in place. The old texts are kept to
  // undo it when persist fails.
  std::string oldComment = std::exchange(op.Comment, trimmed);
  std::string oldSuggest = std::exchange(op.Suggest, suggest);
  if (auto r = s.persist(e); !r) {
    op.Comment = std::move(oldComment);
    op.Suggest = std::move(oldSuggest);
    return base::Fail(r.error());
  }
  return op;
}

Result<model::Opinion> setStatus(StoreCore& s, const std::string& docID, const std::string& id,
                                 const std::string& status) {
  if (status != model::kOpinionOpen && status != model::kOpinionResolved) {
    return base::Fail(ErrInvalid);
  }
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  auto it = e.ops.find(id);
  if (it == e.ops.end()) return base::Fail(ErrNotFound);
  model::Opinion& op = it->second;
  // Several fields change together, so the whole opinion is copied and put back as one on failure.
  // A field added to the changes below is then covered by the rollback too.
  const model::Opinion before = op;
  op.Status = status;
  if (status == model::kOpinionOpen) {
    // Reopened: the earlier conclusion no longer holds.
    op.Verdict.clear();
    op.RejectReason.clear();
    op.ReviewStatus = model::kReviewOpen;
  } else {
    // Resolving leaves Verdict and RejectReason alone. An opinion that carries a reject verdict
    // keeps it and stays off the batch ticket even though its status is resolved.
    op.ReviewStatus = model::kReviewAccepted;
  }
  if (auto r = s.persist(e); !r) {
    op = before;
    return base::Fail(r.error());
  }
  return op;
}

Result<model::Revision> addRevision(StoreCore& s, const std::string& docID,
                                    model::RevisionParams p) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  // Like addOpinion, this normalises its own copy of p before it fetches the entry.
  if (auto ok = validateRevision(p); !ok) return base::Fail(ok.error());
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  model::Revision rev{
      .ID = newID("rev"),
      .DocID = docID,
      .Kind = p.Kind,
      .Origin = p.Origin,
      .Version = p.Version,
      .Start = p.Start,
      .End = p.End,
      .Line = p.Line,
      .Col = p.Col,
      .Text = p.Text,
      .Author = p.Author,
      .AuthorName = p.AuthorName,
      .CreatedAt = s.now(),
  };
  // Added first and saved second; the branch below removes it by its new id if persist fails.
  e.revs[rev.ID] = rev;
  if (auto r = s.persist(e); !r) {
    e.revs.erase(rev.ID);
    return base::Fail(r.error());
  }
  return rev;
}

Result<model::Opinion> Store::AddOpinion(const std::string& docID, const model::OpinionParams& p) {
  // p is copied into addOpinion's by-value parameter, so the normalising does not reach the
  // caller's const object.
  return doJob<model::Opinion>(*core_, [&](StoreCore& s) { return addOpinion(s, docID, p); });
}

Result<model::Opinion> Store::UpdateOpinion(const std::string& docID, const std::string& id,
                                            const std::string& comment,
                                            const std::string& suggest) {
  // The fronts in this file check nothing themselves; the bodies they run do, so other job bodies
  // that call those get the same checks.
  return doJob<model::Opinion>(
      *core_, [&](StoreCore& s) { return updateOpinion(s, docID, id, comment, suggest); });
}

Result<model::Opinion> Store::SetStatus(const std::string& docID, const std::string& id,
                                        const std::string& status) {
  return doJob<model::Opinion>(*core_,
                               [&](StoreCore& s) { return setStatus(s, docID, id, status); });
}

Result<void> Store::DeleteOpinion(const std::string& docID, const std::string& id) {
  return call(*core_, [&](StoreCore& s) { return deleteOpinion(s, docID, id); });
}

Result<model::Revision> Store::AddRevision(const std::string& docID,
                                           const model::RevisionParams& p) {
  return doJob<model::Revision>(*core_, [&](StoreCore& s) { return addRevision(s, docID, p); });
}

Result<void> Store::DeleteRevision(const std::string& docID, const std::string& id) {
  // deleteRevision saves with flushNow inside the job, so a failed save reaches the caller as this
  // call's own error.
  return call(*core_, [&](StoreCore& s) { return deleteRevision(s, docID, id); });
}

}  // namespace qo::review
