// The document cache: entries, their size estimate, copies for saving and
// for callers, eviction, and the two ways of saving an entry.
#include <algorithm>

#include "review/store_internal.h"

namespace qo::review {

namespace {

constexpr int64_t kMB = 1048576;
constexpr int64_t kIdleEvictSeconds = 600;
constexpr size_t kMaxWarnings = 5;

int64_t len(const std::string& s) { return static_cast<int64_t>(s.size()); }

// Copies of the map's records in the order of less, ties by id. Records are
// large, so pointers are sorted and each record is copied once.
template <typename T, typename Less>
std::vector<T> sortedValues(const std::map<std::string, T>& m, Less less) {
  std::vector<const T*> order;
  order.reserve(m.size());
  for (const auto& [id, v] : m) order.push_back(&v);
  // The map is ordered by id, so a stable sort keeps ties in id order.
  std::stable_sort(order.begin(), order.end(),
                   [&](const T* a, const T* b) { return less(*a, *b); });
  std::vector<T> out;
  out.reserve(order.size());
  for (const T* v : order) out.push_back(*v);
  return out;
}

std::vector<model::Opinion> orderedOpinions(const Entry& e) {
  return sortedValues(e.ops, [](const model::Opinion& a, const model::Opinion& b) {
    return a.CreatedAt < b.CreatedAt;
  });
}

std::vector<model::Revision> orderedRevisions(const Entry& e) {
  return sortedValues(e.revs, [](const model::Revision& a, const model::Revision& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.CreatedAt < b.CreatedAt;
  });
}

std::vector<model::Proposal> orderedProposals(const Entry& e) {
  return sortedValues(e.props, [](const model::Proposal& a, const model::Proposal& b) {
    return a.CreatedAt < b.CreatedAt;
  });
}

}  // namespace

// ---------------------------------------------------------------- figures

int64_t ClampMaxMemoryMB(int64_t mb) {
  if (mb < 200) return 200;
  if (mb > 2048) return 2048;
  return mb;
}

double CacheStats::HitRate() const {
  if (Hits + Misses == 0) return 0;
  return static_cast<double>(Hits) / static_cast<double>(Hits + Misses);
}

int64_t entryBytes(const Entry& e) {
  int64_t n = 240 + len(e.docID);
  for (const auto& [id, o] : e.ops) {
    n += 320 + len(id) + len(o.TargetKind) + len(o.DocID) + len(o.File) + len(o.Language) +
         len(o.Quote) + len(o.Comment) + len(o.Suggest) + len(o.Author) + len(o.AuthorName) +
         len(o.Status) + len(o.Verdict) + len(o.RejectReason) + len(o.AgentStatus) +
         len(o.AgentNote) + len(o.ReviewStatus);
  }
  for (const auto& [id, r] : e.revs) {
    n += 160 + len(id) + len(r.Kind) + len(r.DocID) + len(r.Origin) + len(r.Text) + len(r.Author) +
         len(r.AuthorName);
  }
  for (const auto& v : e.versions) {
    n += 140 + len(v.ID) + len(v.Author) + len(v.AuthorName) + len(v.Note) + len(v.Agent) +
         len(v.AgentID) + 24 * static_cast<int64_t>(v.AppliedChanges.size());
  }
  for (const auto& [id, p] : e.props) {
    n += 320 + len(p.ID) + len(p.BatchID) + len(p.BaseChecksum) + len(p.Agent) + len(p.AgentName) +
         len(p.AgentID) + len(p.Note);
    for (const auto& c : p.Changes) {
      n += 200 + len(c.ID) + len(c.OpinionID) + len(c.File) + len(c.Quote) + len(c.Replace) +
           len(c.Reason) + len(c.Status) + len(c.RejectReason);
    }
  }
  for (const auto& [no, text] : e.pending) n += len(text);
  for (const auto& b : e.batches) {
    n += 320 + len(b.ID) + len(b.ExportFile) + len(b.ResultFile) + len(b.ResultHash);
    for (const auto& id : b.OpinionIDs) n += len(id);
  }
  return n;
}

// ---------------------------------------------------------------- entries and copies

std::unique_ptr<Entry> newEntry(const model::Doc& doc, int64_t now) {
  auto e = std::make_unique<Entry>();
  e->docID = doc.DocID;
  for (const auto& o : doc.Opinions) e->ops[o.ID] = o;
  for (const auto& r : doc.Revisions) e->revs[r.ID] = r;
  for (const auto& p : doc.Proposals) e->props[p.ID] = p;
  e->versions = doc.Versions;
  e->batches = doc.Batches;
  e->nextVer = doc.NextVersion;
  e->warning = doc.Warning;
  e->lastAt = now;
  // The repository keeps none of these fields, so every loaded version is a
  // released one of its own formal number, made by a person.
  for (auto& v : e->versions) {
    if (v.State.empty()) v.State = model::kStateReleased;
    if (v.Formal == 0) v.Formal = v.No;
    if (v.AuthorKind.empty()) v.AuthorKind = model::kAuthorHuman;
  }
  e->bytes = entryBytes(*e);
  return e;
}

model::Doc toDoc(const Entry& e) {
  model::Doc d;
  d.DocID = e.docID;
  d.NextVersion = e.nextVer;
  d.Warning = e.warning;
  d.Opinions = orderedOpinions(e);
  d.Revisions = orderedRevisions(e);
  d.Proposals = orderedProposals(e);
  d.Versions = e.versions;
  for (auto& v : d.Versions) {
    auto it = e.pending.find(v.No);
    v.Content = it == e.pending.end() ? std::string() : it->second;
    if (it != e.pending.end()) d.TextsToWrite.insert(v.No);
  }
  d.Batches = e.batches;
  return d;
}

model::Snapshot snapshot(const Entry& e, int64_t at) {
  model::Snapshot s;
  s.Opinions = orderedOpinions(e);
  s.Revisions = orderedRevisions(e);
  s.Proposals = orderedProposals(e);
  s.Versions = e.versions;
  for (auto& v : s.Versions) v.Content.clear();
  s.Batches = e.batches;
  for (const auto& v : e.versions) s.meta.CurrentVersion = std::max(s.meta.CurrentVersion, v.No);
  s.meta.LoadedAt = at;
  s.meta.Warning = e.warning;
  return s;
}

// ---------------------------------------------------------------- look-ups

Entry* StoreCore::find(std::string_view docID) {
  if (auto it = byID_.find(docID); it != byID_.end()) return it->second;
  auto it = docs_.find(model::DocKey(docID));
  if (it == docs_.end()) return nullptr;
  Entry* e = it->second.get();
  // A handful of spellings per document is normal; more are not remembered.
  if (e->aliases.size() < 8) {
    e->aliases.emplace_back(docID);
    byID_.emplace(e->aliases.back(), e);
  }
  return e;
}

Entry* StoreCore::lookup(std::string_view docID) {
  Entry* e = find(docID);
  if (e == nullptr) return nullptr;
  e->lastAt = monoSeconds();
  e->view.reset();  // the caller may change it
  return e;
}

Result<Entry*> StoreCore::fetch(std::string_view docID) {
  if (Entry* e = find(docID)) {
    e->lastAt = monoSeconds();
    hits_++;
    return e;
  }
  misses_++;
  auto doc = repo_->Load(std::string(docID));
  if (!doc) return base::Fail(doc.error());
  auto e = newEntry(*doc, monoSeconds());
  e->key = model::DocKey(docID);
  // The counter continues from the newest saved state, so a reloaded
  // document's saves are never mistaken for older ones.
  e->rev = saver_.Mark(e->key);
  e->aliases.emplace_back(docID);
  total_ += e->bytes;
  Entry* raw = e.get();
  docs_[raw->key] = std::move(e);
  byID_.emplace(raw->aliases.back(), raw);
  evictIfNeeded(raw);
  return raw;
}

Result<Entry*> StoreCore::entryOf(std::string_view docID) {
  auto e = fetch(docID);
  if (e) (*e)->view.reset();  // the caller may change it
  return e;
}

Result<const Entry*> StoreCore::viewOf(std::string_view docID) {
  auto e = fetch(docID);
  if (!e) return base::Fail(e.error());
  return *e;
}

// ---------------------------------------------------------------- saving

void StoreCore::measure(Entry& e) {
  int64_t nb = entryBytes(e);
  total_ += nb - e.bytes;
  e.bytes = nb;
}

Result<void> StoreCore::saveEntry(Entry& e) {
  const uint64_t rev = e.rev;
  const bool dirty = e.dirty;
  e.rev++;
  auto r = saver_.SaveNow(e.key, toDoc(e), e.rev);
  if (!r) {
    if (base::As<NothingReplaced>(r.error()) != nullptr) {
      // The stored document is as it was: once the caller has undone its
      // change, nothing is left to write.
      e.rev = rev;
      e.dirty = dirty;
    } else {
      // Part of this state may be stored: whatever the caller puts back is
      // written again after the job.
      e.dirty = true;
      resave_.push_back(e.key);
    }
    return r;
  }
  e.dirty = false;
  e.pending.clear();
  return {};
}

Result<void> StoreCore::persist(Entry& e) {
  // A document whose newest state could not be saved takes no further
  // change: it could not be stored either, and must not be acknowledged.
  if (auto failure = saver_.FailureOf(e.key)) {
    return base::Fail(Error::Wrap(*failure, "落盘失败: " + failure->message()));
  }
  const uint64_t rev = e.rev;
  const bool dirty = e.dirty;
  e.dirty = true;
  e.rev++;
  measure(e);
  evictIfNeeded(&e);
  if (saver_.Enqueue(PersistJob{e.key, e.docID, toDoc(e), e.rev})) return {};
  // The store is stopping and the queue is full: write it now instead.
  e.rev = rev;
  e.dirty = dirty;
  return flushNow(e);
}

Result<void> StoreCore::flushNow(Entry& e) {
  if (auto r = saveEntry(e); !r) return r;
  measure(e);
  evictIfNeeded(&e);
  return {};
}

bool StoreCore::drop(Entry& e) {
  if (e.dirty) {
    if (auto r = saveEntry(e); !r) {
      addWarning("缓存淘汰前落盘失败: " + r.error().message());
      return false;
    }
  }
  total_ = std::max<int64_t>(0, total_ - e.bytes);
  for (const auto& id : e.aliases) byID_.erase(id);
  docs_.erase(e.key);  // destroys e
  return true;
}

// ---------------------------------------------------------------- eviction

void StoreCore::evictIfNeeded(const Entry* spare) {
  evictWanted_ = true;
  if (spare != nullptr) spare_.push_back(spare->key);
}

Entry* StoreCore::pickVictim(const std::vector<std::string>& spare) {
  const int64_t t = monoSeconds();
  Entry* best = nullptr;
  for (auto& [key, e] : docs_) {
    if (std::find(spare.begin(), spare.end(), key) != spare.end()) continue;
    if (e->refs > 0 && t - e->lastAt < kIdleEvictSeconds) continue;
    if (best == nullptr || e->lastAt < best->lastAt ||
        (e->lastAt == best->lastAt && e->docID < best->docID)) {
      best = e.get();
    }
  }
  return best;
}

void StoreCore::addWarning(std::string w) {
  warnings_.push_back(std::move(w));
  if (warnings_.size() > kMaxWarnings) {
    warnings_.erase(warnings_.begin(), warnings_.end() - kMaxWarnings);
  }
}

CacheStats StoreCore::stats() const {
  return CacheStats{.Docs = static_cast<int64_t>(docs_.size()),
                    .Bytes = total_,
                    .Limit = maxBytes_,
                    .Hits = hits_,
                    .Misses = misses_};
}

void StoreCore::setMaxMemoryMB(int64_t mb) {
  maxBytes_ = ClampMaxMemoryMB(mb) * kMB;
  evictIfNeeded(nullptr);
}

}  // namespace qo::review
