// Versions: committing the current text and reading a version's text back.
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "review/review.h"
#include "review/store_internal.h"
#include "review/target_text.h"
#include "review/versions_internal.h"

namespace qo::review {

namespace {

// The states a new release may supersede; a version in any other state keeps it.
bool isDraftOrInReview(std::string_view state) {
  return state == model::kStateDraft || state == model::kStateInReview;
}

Result<model::Version> commit(StoreCore& s, const std::string& docID, const std::string& content,
                              const std::string& author, const std::string& authorName,
                              const std::string& note) {
  // A folder is committed as the text its members have on disk now, the same
  // text that agents see and proposal checksums cover; the caller's copy may
  // be stale.
  const std::string* text = &content;
  // Declared outside the branch because text may point to it until commitVersion has run.
  std::string folderText;
  struct stat st {};
  // When the status query fails or docID is not a folder, the caller's content is committed
  // unchanged.
  if (s.env().Stat(docID, st, true) == 0 && S_ISDIR(st.st_mode)) {
    auto target = reviewtarget::ResolveDir(docID, s.env());
    if (!target) return base::Fail(target.error());
    auto joined = concatTargetTextWith(*target, "<!-- file: ", " -->", s.env());
    if (!joined) return base::Fail(joined.error());
    folderText = std::move(*joined);
    text = &folderText;
  }
  // The empty template makes this a released version by a human author, so unresolved opinions
  // block it.
  return commitVersion(s, docID, *text, author, authorName, note, model::Version{});
}

}  // namespace

bool isReleasedState(std::string_view state) {
  return state.empty() || state == model::kStateReleased;
}

// A released version with No 3 and Formal 0 counts as 3, while a draft with Formal 5 is skipped.
int64_t currentFormal(const Entry& e) {
  int64_t formal = 0;
  for (const auto& v : e.versions) {
    if (!isReleasedState(v.State)) continue;
    formal = std::max(formal, v.Formal != 0 ? v.Formal : v.No);
  }
  return formal;
}

// Works in three stages: checks that can refuse, then changes to the cached entry, then the save
// with a rollback. Nothing in the entry's versions, pending texts or next number is touched before
// the last check has passed, so the early returns need no undo.
Result<model::Version> commitVersion(StoreCore& s, const std::string& docID,
                                     const std::string& content, const std::string& author,
                                     const std::string& authorName, const std::string& note,
                                     const model::Version& tmpl) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  std::string state(base::TrimSpace(tmpl.State));
  if (state.empty()) state = model::kStateReleased;
  const bool released = state == model::kStateReleased;
  // Only a release is held back by open opinions; a draft or in-review version can be committed
  // while they are pending.
  if (released) {
    for (const auto& [id, op] : e.ops) {
      if (op.Status != model::kOpinionResolved) return base::Fail(ErrUnresolved);
    }
  }

  // Takes the highest number plus one, not the count, so gaps are never refilled: versions 1, 2
  // and 5 give 6. An empty list gives 1.
  int64_t no = 1;
  for (const auto& v : e.versions) no = std::max(no, v.No + 1);
  // Must be read before the new version is appended. A release would raise it, and the superseding
  // loop would then miss the drafts of the old number.
  const int64_t formalNow = currentFormal(e);

  // With a current formal number of 2 and an empty template, the release gets Formal 3 and
  // Revision 0.
  model::Version v{
      .No = no,
      .ID = newID("ver"),
      .DocID = docID,
      .CreatedAt = s.now(),
      .Author = author,
      .AuthorName = authorName,
      .Note = std::string(base::TrimSpace(note)),
      .Agent = tmpl.Agent,
      .AgentID = tmpl.AgentID,
      .AppliedChanges = tmpl.AppliedChanges,
      .Formal = released ? (tmpl.Formal > 0 ? tmpl.Formal : formalNow + 1) : tmpl.Formal,
      .Revision = released ? 0 : tmpl.Revision,
      .State = state,
      .AuthorKind = tmpl.AuthorKind.empty() ? std::string(model::kAuthorHuman) : tmpl.AuthorKind,
      .BaseVersion = tmpl.BaseVersion,
      .Summary = std::string(base::TrimSpace(tmpl.Summary)),
      .AcceptedBy = tmpl.AcceptedBy,
      .ReleasedAt = tmpl.ReleasedAt,
      .ReleasedBy = tmpl.ReleasedBy,
  };

  // Remember what the commit changes, so a failed save leaves no trace.
  std::vector<std::string> oldStates;
  // States are saved by position, which holds because the commit only appends to the list and
  // never reorders it.
  oldStates.reserve(e.versions.size());
  for (const auto& old : e.versions) oldStates.push_back(old.State);
  const int64_t oldNextVer = e.nextVer;
  // Kept apart from the text itself, since an empty pending text and no pending text must be
  // restored differently.
  const bool hadPending = e.pending.contains(no);
  const std::string oldPending = hadPending ? e.pending.at(no) : std::string();

  if (released) {
    for (auto& old : e.versions) {
      // Compares with the number before this release: going from 2 to 3 supersedes open versions
      // whose Formal is 2.
      if (old.Formal == formalNow && isDraftOrInReview(old.State)) {
        old.State = model::kStateSuperseded;
      }
    }
  }
  e.versions.push_back(v);
  // Until the repository holds the text, versionContent answers from here.
  e.pending[no] = content;
  e.nextVer = no + 1;

  if (auto r = s.flushNow(e); !r) {
    // The appended version goes first, so that the list is again as long as oldStates and the
    // indexes below line up.
    e.versions.pop_back();
    for (size_t i = 0; i < e.versions.size(); i++) e.versions[i].State = oldStates[i];
    if (hadPending) {
      e.pending[no] = oldPending;
    } else {
      e.pending.erase(no);
    }
    e.nextVer = oldNextVer;
    return base::Fail(r.error());
  }
  return v;
}

Result<std::string> versionContent(StoreCore& s, const std::string& docID, int64_t no) {
  // The pending text is tried first because the repository may not have it yet. A document that is
  // not cached goes straight to the repository.
  if (const Entry* e = s.lookup(docID)) {
    if (auto it = e->pending.find(no); it != e->pending.end()) return it->second;
  }
  return s.repo().VersionContent(docID, no);
}

Result<model::Version> Store::Commit(const std::string& docID, const std::string& content,
                                     const std::string& author, const std::string& authorName,
                                     const std::string& note) {
  // The work runs as a job body because commit reads and changes the shared entry, which belongs
  // to the operation loop.
  return doJob<model::Version>(
      *core_, [&](StoreCore& s) { return commit(s, docID, content, author, authorName, note); });
}

Result<std::string> Store::VersionContent(const std::string& docID, int64_t no) {
  return doJob<std::string>(*core_, [&](StoreCore& s) { return versionContent(s, docID, no); });
}

}  // namespace qo::review
