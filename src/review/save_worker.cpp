// The save worker: drains the save queue in the background, merging queued
// copies of one document, and shares the write lock and the flushed marks
// with the direct saves of the operation loop.
#include <algorithm>

#include "review/store_internal.h"

namespace qo::review {

SaveWorker::~SaveWorker() { CloseAndJoin(); }

void SaveWorker::Start() {
  thread_ = std::jthread([this] { run(); });
}

bool SaveWorker::Enqueue(PersistJob job) {
  std::unique_lock lk(qmu_);
  if (closed_) return false;
  if (auto it = queued_.find(job.key); it != queued_.end()) {
    *it->second = std::move(job);  // the worker would keep only the newest copy anyway
    return true;
  }
  notFull_.wait(lk, [&] { return queue_.size() < kQueueSize || stopping_ || closed_; });
  if (queue_.size() >= kQueueSize || closed_) return false;
  const std::string key = job.key;
  queue_.push_back(std::move(job));
  queued_.emplace(key, std::prev(queue_.end()));
  notEmpty_.notify_one();
  return true;
}

void SaveWorker::RaiseStop() {
  std::lock_guard lk(qmu_);
  stopping_ = true;
  notFull_.notify_all();
}

bool SaveWorker::StopRaised() const {
  std::lock_guard lk(qmu_);
  return stopping_;
}

void SaveWorker::CloseAndJoin() {
  {
    std::lock_guard lk(qmu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void SaveWorker::run() {
  for (;;) {
    std::vector<PersistJob> batch;
    bool closed = false;
    {
      std::unique_lock lk(qmu_);
      notEmpty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      // Take everything that is waiting: one job per document, its newest copy.
      batch.reserve(queue_.size());
      for (auto& job : queue_) batch.push_back(std::move(job));
      queue_.clear();
      queued_.clear();
      closed = closed_;
      notFull_.notify_all();
    }
    WriteBatch(batch);
    if (closed) return;  // Enqueue refuses jobs once the queue is closed
  }
}

void SaveWorker::WriteBatch(std::vector<PersistJob>& jobs) {
  for (PersistJob& job : jobs) {
    std::lock_guard w(writeMu_);
    if (job.rev <= Mark(job.key)) continue;  // a newer state is already written
    Result<void> r;
    try {
      r = repo_.Save(job.doc);
    } catch (const std::exception& e) {
      r = base::Fail(internalError(e.what()));
    } catch (...) {
      r = base::Fail(internalError("unknown exception"));
    }
    if (r) {
      raiseMark(job.key, job.rev);
    } else {
      // Not retried: the document is still dirty in the cache, so its next
      // change, its release, its eviction or the store's close writes it.
      setPersistErr(r.error());
    }
  }
}

Result<void> SaveWorker::SaveNow(const std::string& key, const model::Doc& doc, uint64_t rev) {
  std::lock_guard w(writeMu_);
  auto r = repo_.Save(doc);
  if (r) raiseMark(key, rev);
  return r;
}

uint64_t SaveWorker::Mark(const std::string& key) const {
  std::lock_guard p(persistMu_);
  auto it = flushed_.find(key);
  return it == flushed_.end() ? 0 : it->second;
}

void SaveWorker::raiseMark(const std::string& key, uint64_t rev) {
  std::lock_guard p(persistMu_);
  uint64_t& m = flushed_[key];
  m = std::max(m, rev);
}

void SaveWorker::setPersistErr(Error err) {
  std::lock_guard p(persistMu_);
  persistErr_ = std::move(err);
}

std::optional<Error> SaveWorker::Failure() const {
  std::lock_guard p(persistMu_);
  return persistErr_;
}

}  // namespace qo::review
