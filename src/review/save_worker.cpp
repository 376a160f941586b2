// The save worker: drains the save queue in the background, merging queued
// copies of one document, tries failed saves again, and shares the write lock
// and the flushed marks with the direct saves of the operation loop.
#include <algorithm>

#include "review/store_internal.h"

namespace qo::review {

SaveWorker::~SaveWorker() { CloseAndJoin(); }

void SaveWorker::Start() {
  thread_ = std::jthread([this] {
    run();
    ended_.request_stop();
  });
}

void SaveWorker::wake() {
  notEmpty_.notify_all();
  wake_.request_stop();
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
  wake();
  return true;
}

void SaveWorker::RaiseStop() {
  std::lock_guard lk(qmu_);
  stopping_ = true;
  notFull_.notify_all();
  notEmpty_.notify_all();
}

void SaveWorker::CloseAndJoin() {
  {
    std::lock_guard lk(qmu_);
    closed_ = true;
    wake();
    notFull_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool SaveWorker::CloseWithin(base::Clock::mono_point deadline) {
  {
    std::lock_guard lk(qmu_);
    closed_ = true;
    wake();
    notFull_.notify_all();
  }
  clock_.SleepUntil(deadline, ended_.get_token());
  if (!ended_.stop_requested()) {
    // Its owner is never freed now, so the worker may finish on its own.
    if (thread_.joinable()) thread_.detach();
    return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

void SaveWorker::Hold(bool on) {
  std::lock_guard lk(qmu_);
  held_ = on;
  wake();
}

void SaveWorker::WaitForStop() const {
  std::unique_lock lk(qmu_);
  notEmpty_.wait(lk, [&] { return stopping_; });
}

void SaveWorker::WaitForMark(const std::string& key, uint64_t rev) const {
  std::unique_lock p(persistMu_);
  marked_.wait(p, [&] {
    auto it = flushed_.find(key);
    return it != flushed_.end() && it->second >= rev;
  });
}

void SaveWorker::run() {
  for (;;) {
    std::vector<PersistJob> batch;
    bool closed = false;
    {
      std::unique_lock lk(qmu_);
      for (;;) {
        if (closed_ || (!held_ && !queue_.empty())) break;
        if (held_ || retries_.empty()) {
          notEmpty_.wait(lk);
          continue;
        }
        auto next = retries_.begin()->second.second;
        for (const auto& [key, r] : retries_) next = std::min(next, r.second);
        if (next <= clock_.Monotonic()) break;
        wake_ = std::stop_source();
        std::stop_token woken = wake_.get_token();
        lk.unlock();
        clock_.SleepUntil(next, woken);
        lk.lock();
      }
      // At the close, saves waiting for another try are the store's to write.
      if (closed_ && queue_.empty()) return;
      // Take everything that is waiting: one job per document, its newest copy.
      batch.reserve(queue_.size() + retries_.size());
      for (auto& job : queue_) {
        retries_.erase(job.key);  // this copy is newer than the failed one
        batch.push_back(std::move(job));
      }
      queue_.clear();
      queued_.clear();
      closed = closed_;
      if (!closed) {
        const auto now = clock_.Monotonic();
        for (auto it = retries_.begin(); it != retries_.end();) {
          if (it->second.second > now) {
            ++it;
            continue;
          }
          batch.push_back(std::move(it->second.first));
          it = retries_.erase(it);
        }
      }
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
      failed(std::move(job), r.error());
    }
  }
}

void SaveWorker::failed(PersistJob job, Error err) {
  {
    std::lock_guard p(persistMu_);
    persistErr_ = err;
    failing_.insert_or_assign(job.key, std::pair{std::move(err), job.rev});
  }
  job.failures++;
  auto pause = kRetryFirst * (1 << std::min(job.failures - 1, 5));
  if (pause > kRetryMax) pause = kRetryMax;
  const auto at = clock_.Monotonic() + pause;
  std::lock_guard lk(qmu_);
  if (closed_ || queued_.contains(job.key)) return;  // a newer copy is on its way
  const std::string key = job.key;
  retries_.insert_or_assign(key, std::pair{std::move(job), at});
  wake();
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
  marked_.notify_all();
  if (auto it = failing_.find(key); it != failing_.end() && it->second.second <= m) {
    failing_.erase(it);
  }
}

std::optional<Error> SaveWorker::Failure() const {
  std::lock_guard p(persistMu_);
  return persistErr_;
}

std::optional<Error> SaveWorker::FailureOf(const std::string& key) const {
  std::lock_guard p(persistMu_);
  auto it = failing_.find(key);
  if (it == failing_.end()) return std::nullopt;
  return it->second.first;
}

}  // namespace qo::review
