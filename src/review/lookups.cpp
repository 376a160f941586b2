// Read-only look-ups for agents and the revision inbox: the batch ticket,
// open batches, batches and proposals by id, the agent's view of a text and
// the pending author-driven revisions. None of them changes a review record.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "review/batches_internal.h"
#include "review/blocks.h"
#include "review/lookups_internal.h"
#include "review/target_text.h"
#include "review/versions_internal.h"

namespace qo::review {

namespace {

// The inbox reads at most this many stored documents per call, so that one
// look at it never floods the cache or holds the loop for long.
constexpr int kMaxPendingReads = 300;

// Starts from 0, so a document without versions gives 0, and the list need not be sorted. source()
// relies on this: with no versions stored, any version number above 0 is refused.
int64_t highestVersion(const std::vector<model::Version>& versions) {
  int64_t top = 0;
  for (const auto& v : versions) top = std::max(top, v.No);
  return top;
}

// Both the ticket's Checksum and source()'s BaseChecksum are built here, so equal text gives equal
// strings in the two. A change to the prefix or the hash changes both at once.
std::string checksumOf(std::string_view text) { return "sha256:" + sha256Hex(text); }

// An empty verdict qualifies too: setStatus resolves an opinion without giving it a verdict, and
// such an opinion still belongs on the ticket.
bool qualifiesForTicket(const model::Opinion& op) {
  return op.Status == model::kOpinionResolved && op.Verdict != model::kVerdictReject;
}

// A listing that found nothing stored is no failure for the searches that
// ignore it; anything else is.
template <typename T>
Result<T> orEmptyWhenNotFound(Result<T> listed) {
  // Only ErrNotFound turns into an empty value. Other errors pass through unchanged, so a storage
  // failure is not mistaken for an empty store.
  if (!listed && base::Is(listed.error(), ErrNotFound)) return T{};
  return listed;
}

// ---------------------------------------------------------------- ticket

Result<HandoffInfo> handoffInfo(StoreCore& s, const std::string& docID,
                                const std::string& batchID) {
  auto e = s.viewOf(docID);
  if (!e) return base::Fail(e.error());
  const Entry& entry = **e;

  // Only this document's batches are searched, so the id of a batch that belongs to another
  // document ends in ErrNotFound. A batch that is found but already closed gets its own error.
  auto batch = std::find_if(entry.batches.begin(), entry.batches.end(),
                            [&](const model::Batch& b) { return b.ID == batchID; });
  if (batch == entry.batches.end()) return base::Fail(ErrNotFound);
  if (batch->ClosedAt != 0) return base::Fail(ErrProposalClosed);

  // The text is read from the target at this moment, while BaseVersion comes from the stored
  // versions. Checksum and LineCount are both taken from this one text, so they describe the same
  // content.
  auto target = proposalTarget(docID, s.env());
  if (!target) return base::Fail(target.error());
  auto text = targetSnapshotText(*target, s.env());
  if (!text) return base::Fail(text.error());

  HandoffInfo info{
      .DocID = docID,
      .DocName = docNameOf(docID),
      .TargetKind = target->Kind,
      .FileCount =
          target->Kind == reviewtarget::kKindDir ? static_cast<int64_t>(target->Files.size()) : 1,
      .BatchID = batch->ID,
      .BaseVersion = highestVersion(entry.versions),
      .Checksum = checksumOf(*text),
      .CreatedAt = batch->CreatedAt,
      .LineCount = countLines(*text),
  };
  // Ids with no opinion left are passed over without being counted, while opinions that do not
  // qualify raise Skipped. A batch of 5 ids with one deleted and one rejected gives 3 opinions and
  // adds 1 to Skipped.
  for (const auto& id : batch->OpinionIDs) {
    auto it = entry.ops.find(id);
    if (it == entry.ops.end()) continue;  // deleted since the export
    const model::Opinion& op = it->second;
    if (!qualifiesForTicket(op)) {
      info.Skipped++;
      continue;
    }
    info.Opinions.push_back(HandoffOpinion{.ID = op.ID,
                                           .File = op.File,
                                           .Line = op.Line,
                                           .EndLine = op.EndLine,
                                           .Quote = op.Quote,
                                           .Comment = op.Comment,
                                           .Suggest = op.Suggest,
                                           .AuthorName = op.AuthorName,
                                           .Status = op.Status,
                                           .Verdict = op.Verdict,
                                           .Version = op.Version});
  }
  // The sort is stable, so opinions on the same line of the same file keep the order of the batch.
  // File names compare as plain strings: "a10.go" comes before "a2.go".
  std::stable_sort(info.Opinions.begin(), info.Opinions.end(),
                   [](const HandoffOpinion& a, const HandoffOpinion& b) {
                     if (a.File != b.File) return a.File < b.File;
                     return a.Line < b.Line;
                   });
  return info;
}

// ---------------------------------------------------------------- batches and proposals

Result<model::Batch> findBatch(StoreCore& s, const std::string& batchID) {
  // The cache is asked first because it may hold changes that are not saved yet. Closed batches
  // are returned as well, so a caller that needs an open one must look at ClosedAt.
  for (const Entry* e : s.cachedEntries()) {
    for (const auto& b : e->batches) {
      if (b.ID == batchID) return b;
    }
  }
  // With nothing stored the list is empty and the search falls through to ErrNotFound at the end.
  // Any other listing error is returned as it is.
  auto listed = orEmptyWhenNotFound(s.repo().ListBatches());
  if (!listed) return base::Fail(listed.error());
  for (auto& b : *listed) {
    // b is a reference into the local list, so a plain return would copy it. Moving is fine
    // because the list is dropped right after.
    if (b.ID == batchID) return std::move(b);
  }
  return base::Fail(ErrNotFound);
}

// Works in two passes: the documents in memory first, then the listed ones that are not cached,
// opened one at a time until the id turns up. An unknown id therefore costs a visit to each stored
// document.
Result<model::Proposal> findProposal(StoreCore& s, const std::string& id) {
  std::unordered_set<std::string> cached;
  for (const Entry* e : s.cachedEntries()) {
    if (auto it = e->props.find(id); it != e->props.end()) return it->second;
    // Keys are collected, not document ids, so the second pass must put each listed id through
    // DocKey before it compares.
    cached.insert(e->key);
  }
  auto listed = orEmptyWhenNotFound(s.repo().ListDocIDs());
  if (!listed) return base::Fail(listed.error());
  for (const auto& docID : *listed) {
    if (cached.contains(model::DocKey(docID))) continue;
    auto e = s.viewOf(docID);
    if (!e) continue;  // an unreadable document does not end the search
    if (auto it = (*e)->props.find(id); it != (*e)->props.end()) return it->second;
  }
  // Since documents that fail to open are passed over, this answer means that no readable document
  // holds the id.
  return base::Fail(ErrNotFound);
}

// ---------------------------------------------------------------- revision inbox

// Collects the rows of each document once, by document key.
class InboxVisit {
 public:
  // Lets the caller skip the load of a document whose rows are already in. A key counts as seen
  // once visit() has taken it, even if the document gave no rows.
  bool seen(const std::string& key) const { return seen_.contains(key); }
  void visit(const std::string& key, const model::Doc& doc) {
    // The first visit to a key wins. Cached entries are visited before stored documents, so
    // unsaved decisions in memory take precedence over the stored copy.
    if (!seen_.insert(key).second) return;
    auto rows = summariesOf(doc);
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
  }
  void visit(const Entry& e) {
    // Fills just the three fields that summariesOf reads. If summariesOf comes to need another
    // field, it must be set here too, or rows from cached documents will differ from rows of
    // loaded ones.
    model::Doc doc{.DocID = e.docID, .Versions = e.versions, .Proposals = proposalsOf(e)};
    visit(e.key, doc);
  }
  // Newest first; equal times are ordered by document id and then by proposal id, so the order
  // does not depend on which documents were cached. It gives the rows away, so call it once, after
  // the last visit.
  std::vector<RevisionSummary> take() {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const RevisionSummary& a, const RevisionSummary& b) {
                       if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
                       if (a.DocID != b.DocID) return a.DocID < b.DocID;
                       return a.ProposalID < b.ProposalID;
                     });
    // rows_ is a member, so it would be copied without the explicit move.
    return std::move(rows_);
  }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<RevisionSummary> rows_;
};

Result<std::vector<RevisionSummary>> listPendingRevisions(StoreCore& s, const std::string& docID) {
  InboxVisit inbox;
  // Only an empty id selects all documents. With an id, an unreadable document fails the call,
  // whereas the sweep over all documents below leaves it out.
  if (!docID.empty()) {
    auto e = s.viewOf(docID);
    if (!e) return base::Fail(e.error());
    inbox.visit(**e);
    return inbox.take();
  }
  for (const Entry* e : s.cachedEntries()) inbox.visit(*e);
  auto listed = s.repo().ListDocIDs();
  if (!listed) return base::Fail(listed.error());
  int reads = 0;
  for (const auto& id : *listed) {
    // The limit counts loads, not documents. With 500 listed and 250 cached, the other 250 are all
    // read; with 100 cached, 300 of the other 400 are read and 100 are left out, without an error.
    if (reads >= kMaxPendingReads) break;
    std::string key = model::DocKey(id);
    if (inbox.seen(key)) continue;
    // Counted before the load, so a document that fails to load uses up one read as well. Cached
    // documents were skipped above and cost none.
    reads++;
    // Read past the cache: the inbox must not fill it with every document.
    auto doc = s.repo().Load(id);
    if (!doc) continue;
    inbox.visit(key, *doc);
  }
  return inbox.take();
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::vector<Entry*> StoreCore::cachedEntries() {
  // The list is a snapshot of raw pointers that own nothing. Use them up before doing anything
  // that could drop an entry from docs_.
  std::vector<Entry*> out;
  out.reserve(docs_.size());
  for (auto& [key, e] : docs_) out.push_back(e.get());
  return out;
}

int64_t countLines(std::string_view text) {
  // Must come first, since back() on an empty view is undefined.
  if (text.empty()) return 0;
  int64_t breaks = std::count(text.begin(), text.end(), '\n');
  // A final line feed ends the last line and does not begin another. "a\nb" has 1 break and gives
  // 2; "a\nb\n" has 2 breaks, less 1, and also gives 2.
  if (text.back() == '\n') breaks--;
  return breaks + 1;
}

std::string baseLabelOf(const std::vector<model::Version>& versions, int64_t no) {
  if (no <= 0) return "\u2014";
  auto v = std::find_if(versions.begin(), versions.end(),
                        [&](const model::Version& x) { return x.No == no; });
  if (v == versions.end()) return "v" + std::to_string(no);
  // An empty state counts as released. A released version with No 7 and Formal 0 reads "7.0"; one
  // in another state with Formal 2 and Revision 3 reads "2.3".
  if (v->State.empty() || v->State == model::kStateReleased) {
    return std::to_string(v->Formal == 0 ? v->No : v->Formal) + ".0";
  }
  return std::to_string(v->Formal) + "." + std::to_string(v->Revision);
}

std::string docNameOf(std::string_view docID) {
  // find_last_of takes a set of characters, so whichever separator comes last decides: "a\b/c.md"
  // gives "c.md". An id without a separator is returned whole, and one that ends in a separator
  // gives "".
  size_t cut = docID.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? docID : docID.substr(cut + 1));
}

std::vector<model::Proposal> proposalsOf(const Entry& e) {
  std::vector<model::Proposal> out;
  out.reserve(e.props.size());
  for (const auto& [id, p] : e.props) out.push_back(p);  // the map keeps id order
  return out;
}

std::vector<RevisionSummary> summariesOf(const model::Doc& doc) {
  std::vector<RevisionSummary> rows;
  for (const auto& p : doc.Proposals) {
    // A proposal with an empty kind counts as author-driven only if it names no batch; with a
    // batch id it answers that batch and stays out of the inbox.
    const bool authorDriven =
        p.Kind == model::kProposalDraft || (p.Kind.empty() && p.BatchID.empty());
    if (!authorDriven) continue;
    RevisionSummary row{.DocID = doc.DocID,
                        .DocName = docNameOf(doc.DocID),
                        .ProposalID = p.ID,
                        .Agent = p.Agent,
                        .AgentName = p.AgentName,
                        .Summary = p.Summary,
                        .Round = p.Round,
                        .CreatedAt = p.CreatedAt,
                        .BaseVersion = p.BaseVersion,
                        .BaseLabel = baseLabelOf(doc.Versions, p.BaseVersion),
                        .Total = static_cast<int64_t>(p.Changes.size())};
    // Each block raises exactly one counter, and any status other than accepted or rejected, an
    // empty one included, counts as pending. Of 5 blocks with 2 accepted and 1 rejected, 2 are
    // pending and the row is kept.
    for (const auto& c : p.Changes) {
      if (c.Status == model::kBlockAccepted) {
        row.Accepted++;
      } else if (c.Status == model::kBlockRejected) {
        row.Rejected++;
      } else {
        row.Pending++;
      }
    }
    // A proposal without any blocks has nothing pending either, so it gives no row.
    if (row.Pending > 0) rows.push_back(std::move(row));
  }
  return rows;
}

// ---------------------------------------------------------------- bodies

Result<std::vector<model::Batch>> openBatches(StoreCore& s, const std::string& docID) {
  // The public front passes the id on untouched, so the trimming here is what makes a blank id
  // mean all documents.
  const std::string id(base::TrimSpace(docID));
  std::vector<model::Batch> out;
  if (!id.empty()) {
    auto e = s.viewOf(id);
    if (!e) return base::Fail(e.error());
    // For a single document the batches keep the entry's own order; the sort below applies to the
    // list across documents.
    for (const auto& b : (*e)->batches) {
      if (b.ClosedAt == 0) out.push_back(b);
    }
    return out;
  }

  std::unordered_set<std::string> cached;
  // Batch ids already in the result. insert().second is true only for a new id, so a batch is
  // listed once even if it turns up twice.
  std::unordered_set<std::string> taken;
  for (const Entry* e : s.cachedEntries()) {
    cached.insert(e->key);
    for (const auto& b : e->batches) {
      if (b.ClosedAt == 0 && taken.insert(b.ID).second) out.push_back(b);
    }
  }
  // A cached document's batches come from the cache alone: its stored index
  // may lag behind changes not saved yet.
  auto listed = orEmptyWhenNotFound(s.repo().ListBatches());
  if (!listed) return base::Fail(listed.error());
  for (auto& b : *listed) {
    // The check on the document key matters for a batch closed in memory but still open in the
    // stored listing: it is not in taken, and only its cached document keeps it out.
    if (b.ClosedAt != 0 || taken.contains(b.ID) || cached.contains(model::DocKey(b.DocID))) {
      continue;
    }
    // The id must be recorded before the move, which may leave b.ID empty.
    taken.insert(b.ID);
    out.push_back(std::move(b));
  }
  std::stable_sort(out.begin(), out.end(), [](const model::Batch& a, const model::Batch& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID < b.ID;
  });
  return out;
}

Result<SourceInfo> source(StoreCore& s, const std::string& docID, int64_t version) {
  auto e = s.viewOf(docID);
  if (!e) return base::Fail(e.error());
  auto target = proposalTarget(docID, s.env());
  if (!target) return base::Fail(target.error());

  const int64_t current = highestVersion((*e)->versions);
  // Refuses numbers beyond the highest stored one before any text is read: with 4 as the highest,
  // 5 gives ErrNotFound, while 0 goes on to the text on disk.
  if (version > current) return base::Fail(ErrNotFound);
  auto text =
      version > 0 ? versionContent(s, docID, version) : targetSnapshotText(*target, s.env());
  if (!text) return base::Fail(text.error());

  // For version 0 the highest stored number is reported, although the text comes from disk; the
  // two are not compared here. The checksum and the line count need *text, so this must stay ahead
  // of the move at the end.
  SourceInfo info{.DocID = docID,
                  .DocName = docNameOf(docID),
                  .TargetKind = target->Kind,
                  .Version = version > 0 ? version : current,
                  .CurrentVersion = current,
                  .BaseChecksum = checksumOf(*text),
                  .LineCount = countLines(*text)};
  if (target->Kind == reviewtarget::kKindDir) {
    // The members as they are now, also when a past version was asked for.
    for (const auto& f : target->Files) {
      // One unreadable member fails the whole call, so an agent does not get a partial set of
      // files.
      auto body = readWholeFile(f.Path, s.env());
      if (!body) return base::Fail(body.error());
      info.Files.push_back(AppliedFile{.File = f.Rel, .Content = std::move(*body)});
    }
    // Ordered by relative path, so the result does not depend on the order in which the target
    // lists its members.
    std::stable_sort(info.Files.begin(), info.Files.end(),
                     [](const AppliedFile& a, const AppliedFile& b) { return a.File < b.File; });
  } else {
    // A single text is one file with an empty name. It is copied, not moved, because Content still
    // needs it below.
    info.Files.push_back(AppliedFile{.File = "", .Content = *text});
  }
  info.Content = std::move(*text);
  return info;
}

// ---------------------------------------------------------------- fronts

Result<HandoffInfo> Store::HandoffInfo(const std::string& docID, const std::string& batchID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  // The id is normalised and checked before a job is started. The lambda borrows docID and id by
  // reference, so they must outlive the job.
  const std::string id = normalizeBatchID(batchID);
  if (id.empty()) return base::Fail(ErrInvalid);
  // The type is written in full because inside this method the bare name HandoffInfo means the
  // method itself.
  return doJob<qo::review::HandoffInfo>(*core_,
                                        [&](StoreCore& s) { return handoffInfo(s, docID, id); });
}

Result<std::vector<model::Batch>> Store::OpenBatches(const std::string& docID) {
  // A blank id is not refused here, since it asks for the open batches of all documents.
  return doJob<std::vector<model::Batch>>(*core_,
                                          [&](StoreCore& s) { return openBatches(s, docID); });
}

Result<model::Batch> Store::FindBatch(const std::string& batchID) {
  const std::string id = normalizeBatchID(batchID);
  if (id.empty()) return base::Fail(ErrInvalid);
  return doJob<model::Batch>(*core_, [&](StoreCore& s) { return findBatch(s, id); });
}

Result<model::Proposal> Store::FindProposal(const std::string& proposalID) {
  // Trimmed because the id is compared exactly during the search, where a stray blank would make
  // it miss.
  const std::string id(base::TrimSpace(proposalID));
  if (id.empty()) return base::Fail(ErrInvalid);
  return doJob<model::Proposal>(*core_, [&](StoreCore& s) { return findProposal(s, id); });
}

Result<SourceInfo> Store::Source(const std::string& docID, int64_t version) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  // source() treats whatever is not above 0 as the text on disk, so a negative number has to be
  // stopped here. 0 is valid.
  if (version < 0) return base::Fail(ErrInvalid);
  return doJob<SourceInfo>(*core_, [&](StoreCore& s) { return source(s, docID, version); });
}

Result<std::vector<RevisionSummary>> Store::ListPendingRevisions(const std::string& docID) {
  // The id goes through unchecked, because an empty one selects the whole inbox.
  return doJob<std::vector<RevisionSummary>>(
      *core_, [&](StoreCore& s) { return listPendingRevisions(s, docID); });
}

}  // namespace qo::review
