/*
 * Keeps one record per document key in a map and plays a review repository from it, so the store
 * can be tested without a disk. Setup calls seed the stored state or set flags, Load and Save
 * consult those flags and update counters, and the query methods return copies of what was
 * recorded. One mutex guards the records, and one condition variable serves both saves waiting at
 * a gate and tests waiting for attempts. To catch a save midway, a test closes the gate, starts
 * the save on another thread, waits for the attempt, then opens the gate.
 */
#include <algorithm>
#include <thread>

#include "review/fake_repo.h"
#include "review/store_internal.h"

namespace qo::review::fakes {

// Creates the record on first use, so flags can be set before a document exists. The caller must
// hold mu_. Map references survive later insertions, which lets Save keep its reference while it
// waits unlocked.
FakeRepo::PerDoc& FakeRepo::doc(const std::string& docID) { return docs_[model::DocKey(docID)]; }

// Lookup without insertion, so queries about unknown documents leave no record behind. The caller
// must hold mu_.
const FakeRepo::PerDoc* FakeRepo::find(const std::string& docID) const {
  auto it = docs_.find(model::DocKey(docID));
  return it == docs_.end() ? nullptr : &it->second;
}

Result<std::vector<model::Batch>> FakeRepo::ListBatches() {
  std::lock_guard lk(mu_);
  std::vector<model::Batch> out;
  for (const auto& [key, d] : docs_) {
    // A record may exist just because a flag was set or a load was tried; without stored state it
    // is not listed.
    if (d.stored) out.insert(out.end(), d.stored->Batches.begin(), d.stored->Batches.end());
  }
  return out;
}

Result<std::vector<std::string>> FakeRepo::ListDocIDs() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, d] : docs_) {
    if (d.stored) out.push_back(d.stored->DocID);
  }
  return out;
}

Result<model::Doc> FakeRepo::Load(const std::string& docID) {
  std::lock_guard lk(mu_);
  PerDoc& d = doc(docID);
  // Counted before the failure check, so refused loads show up in LoadCalls too.
  d.loads++;
  if (d.failLoads) return base::Fail(Error::New("index unreadable"));
  model::Doc out;
  if (d.stored) {
    out = *d.stored;
  } else {
    out.DocID = docID;
    // An unknown document loads as a fresh one, not as an error, and nothing is stored for it.
    out.NextVersion = 1;
  }
  out.Warning = d.loadWarning;
  return out;
}

Result<void> FakeRepo::Save(const model::Doc& in) {
  std::unique_lock lk(mu_);
  PerDoc& d = doc(in.DocID);
  d.attempts++;
  // Decided on entry, so a test may switch failing off once it has seen the attempt.
  const bool fail = failAll_ || d.failSaves;
  // A save counts as running from its call to its return, also while it
  // waits at the gate, so overlapping saves of one document show up.
  d.active++;
  // With two saves held at the gate, active goes 1, 2 and maxActive stays 2 after both return.
  d.maxActive = std::max(d.maxActive, d.active);
  // Wakes WaitForSaveAttempts before this save blocks at the gate.
  cv_.notify_all();
  cv_.wait(lk, [&] { return !d.gateClosed; });
  // Give an overlapping save the chance to start before this one ends.
  lk.unlock();
  std::this_thread::yield();
  lk.lock();
  d.active--;
  cv_.notify_all();
  // All or nothing: a refused save leaves the stored state as it was.
  if (fail) return base::Fail(nothingReplaced(Error::New(kDiskFull)));
  model::Doc stored = in;
  stored.Warning.clear();
  for (auto& v : stored.Versions) {
    // The first text saved for a version number wins: if version 3 holds "a", a later save with
    // "b" leaves "a". Put overwrites instead.
    if (!v.Content.empty() && !d.texts.contains(v.No)) d.texts[v.No] = v.Content;
    v.Content.clear();
  }
  d.stored = stored;
  // The copy into d.stored must come first, since this moves the document away.
  d.saves.push_back(std::move(stored));
  return {};
}

Result<std::string> FakeRepo::VersionContent(const std::string& docID, int64_t no) {
  std::lock_guard lk(mu_);
  const PerDoc* d = find(docID);
  // A version saved with empty content has no entry either, so it also reports ErrNotFound.
  if (d == nullptr || !d->texts.contains(no)) return base::Fail(ErrNotFound);
  return d->texts.at(no);
}

void FakeRepo::Put(model::Doc in) {
  std::lock_guard lk(mu_);
  PerDoc& d = doc(in.DocID);
  for (auto& v : in.Versions) {
    if (!v.Content.empty()) d.texts[v.No] = v.Content;
    v.Content.clear();
  }
  d.stored = std::move(in);
}

void FakeRepo::SetLoadWarning(const std::string& docID, std::string warning) {
  std::lock_guard lk(mu_);
  doc(docID).loadWarning = std::move(warning);
}

void FakeRepo::FailLoads(const std::string& docID, bool on) {
  std::lock_guard lk(mu_);
  doc(docID).failLoads = on;
}

void FakeRepo::FailSaves(const std::string& docID, bool on) {
  std::lock_guard lk(mu_);
  if (docID.empty()) {
    // Independent of the per-document flags: switching this off leaves those as they were.
    failAll_ = on;
  } else {
    doc(docID).failSaves = on;
  }
}

void FakeRepo::CloseGate(const std::string& docID) {
  std::lock_guard lk(mu_);
  doc(docID).gateClosed = true;
}

void FakeRepo::OpenGate(const std::string& docID) {
  std::lock_guard lk(mu_);
  doc(docID).gateClosed = false;
  cv_.notify_all();
}

std::optional<model::Doc> FakeRepo::Stored(const std::string& docID) const {
  std::lock_guard lk(mu_);
  const PerDoc* d = find(docID);
  return d == nullptr ? std::nullopt : d->stored;
}

std::vector<model::Doc> FakeRepo::Saves(const std::string& docID) const {
  std::lock_guard lk(mu_);
  const PerDoc* d = find(docID);
  return d == nullptr ? std::vector<model::Doc>{} : d->saves;
}

int FakeRepo::SaveAttempts(const std::string& docID) const {
  std::lock_guard lk(mu_);
  const PerDoc* d = find(docID);
  return d == nullptr ? 0 : d->attempts;
}

int FakeRepo::LoadCalls(const std::string& docID) const {
  std::lock_guard lk(mu_);
  const PerDoc* d = find(docID);
  return d == nullptr ? 0 : d->loads;
}

int FakeRepo::MaxConcurrentSaves(const std::string& docID) const {
  std::lock_guard lk(mu_);
  const PerDoc* d = find(docID);
  return d == nullptr ? 0 : d->maxActive;
}

void FakeRepo::WaitForSaveAttempts(const std::string& docID, int n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    // Looked up anew on each wakeup, because the record may not exist when the wait begins. There
    // is no timeout, and attempts count from the fake's construction.
    const PerDoc* d = find(docID);
    return d != nullptr && d->attempts >= n;
  });
}

std::vector<std::string> OpinionIDs(const std::vector<model::Opinion>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(o.ID);
  return out;
}

Result<void> AddNote(StoreCore& s, const std::string& docID, const std::string& id, int64_t at,
                     bool sync) {
  auto e = s.entryOf(docID);
  if (!e) return base::Fail(e.error());
  Entry& entry = **e;
  entry.ops[id] = model::Opinion{.ID = id,
                                 .DocID = docID,
                                 .Comment = "note " + id,
                                 .CreatedAt = at,
                                 .Status = model::kOpinionOpen};
  auto r = sync ? s.flushNow(entry) : s.persist(entry);
  // Undoes just a failure returned by this call.
  if (!r) entry.ops.erase(id);
  return r;
}

}  // namespace qo::review::fakes
