// An in-memory review repository for the store's tests: it can fail loads
// and saves on demand, hold saves of a document at a gate, and records every
// save it was asked for.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "review/review.h"

namespace qo::review::fakes {

// The failure text of a save that the fake refuses.
inline constexpr const char* kDiskFull = "disk full";

class FakeRepo : public Repo {
 public:
  explicit FakeRepo(std::string dir = "/data/review") : dir_(std::move(dir)) {}

  std::string Dir() const override { return dir_; }
  Result<std::vector<model::Batch>> ListBatches() override;
  Result<std::vector<std::string>> ListDocIDs() override;
  Result<model::Doc> Load(const std::string& docID) override;
  Result<void> Save(const model::Doc& doc) override;
  Result<std::string> VersionContent(const std::string& docID, int64_t no) override;

  // ---- setting up
  // Stores doc as if saved earlier (its version texts included).
  void Put(model::Doc doc);
  void SetLoadWarning(const std::string& docID, std::string warning);
  void FailLoads(const std::string& docID, bool on);
  // Saves of docID (or of every document, for "") fail with kDiskFull.
  void FailSaves(const std::string& docID, bool on);
  // Saves of docID wait at a closed gate until OpenGate.
  void CloseGate(const std::string& docID);
  void OpenGate(const std::string& docID);

  // ---- looking
  // The stored state, without its version texts.
  std::optional<model::Doc> Stored(const std::string& docID) const;
  // Every successful save of docID, oldest first.
  std::vector<model::Doc> Saves(const std::string& docID) const;
  int SaveAttempts(const std::string& docID) const;
  int LoadCalls(const std::string& docID) const;
  // The most saves of docID that were running at the same moment.
  int MaxConcurrentSaves(const std::string& docID) const;
  // Blocks until docID has had n save attempts (n waiting at a gate count).
  void WaitForSaveAttempts(const std::string& docID, int n) const;

 private:
  struct PerDoc {
    std::optional<model::Doc> stored;
    std::map<int64_t, std::string> texts;
    std::vector<model::Doc> saves;
    std::string loadWarning;
    bool failLoads = false;
    bool failSaves = false;
    bool gateClosed = false;
    int attempts = 0;
    int loads = 0;
    int active = 0;
    int maxActive = 0;
  };
  PerDoc& doc(const std::string& docID);
  const PerDoc* find(const std::string& docID) const;

  std::string dir_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, PerDoc> docs_;  // by DocKey
  bool failAll_ = false;
};

// ---- small helpers shared by the store's tests

// The ids of the opinions in a document or snapshot, in their order.
std::vector<std::string> OpinionIDs(const std::vector<model::Opinion>& ops);

// A body that adds the opinion `id` to docID (created at `at`) and saves it in
// the background, or at once when sync is set; on a failed save the opinion
// is taken out again, as real operations undo their change.
Result<void> AddNote(StoreCore& s, const std::string& docID, const std::string& id, int64_t at,
                     bool sync);

}  // namespace qo::review::fakes
