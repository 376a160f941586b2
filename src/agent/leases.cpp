// Batch leases: one agent's hold on one batch for a limited time, under the
// registry's lock and in "leases.json". A lease that has run out is invisible
// at once and leaves the list at the next operation that looks.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"

namespace qo::agent {

namespace {

// The message shows the holder's end as a local clock time for a person, while the attached record
// keeps the holder's ID and the raw Unix seconds for code that must act on them.
Error conflict(const Lease& holder) {
  const std::string until = localStamp(
      std::chrono::system_clock::from_time_t(static_cast<time_t>(holder.ExpiresAt)), "%H:%M:%S");
  return Error::New(fmt::format("批次已被「{}」占用，租约到 {}", holder.AgentName, until))
      .WithRecord(LeaseConflictError{.HolderID = holder.AgentID,
                                     .HolderName = holder.AgentName,
                                     .ExpiresAt = holder.ExpiresAt});
}

}  // namespace

// Zero or less counts as no wish and gets the default, not the minimum; any other value is pulled
// into the allowed range.
int64_t clampLeaseTTL(int64_t ttlSec) {
  if (ttlSec <= 0) return kDefaultLeaseTTL;
  return std::clamp(ttlSec, kMinLeaseTTL, kMaxLeaseTTL);
}

// ---------------------------------------------------------------- the file

Result<bool> Store::loadLeasesLocked() {
  // Emptied first, so that every early return below leaves an empty list and not a stale one.
  leases_.clear();
  auto text = base::ReadRegularFile(leasePath_, env_);
  if (!text) {
    // No file simply means no leases yet; false says that nothing was dropped.
    if (base::Is(text.error(), base::ErrNotExist)) return false;
    return base::Fail(text.error());
  }
  auto file = base::ParseJSON<model::LeaseFile>(*text);
  if (!file) {
    (void)moveAside(env_, leasePath_, clock_);  // leases are short-lived: starting without is fine
    return base::Fail(Error::Wrap(file.error(), "leases.json 解析失败: " + file.error().message()));
  }
  const int64_t t = now();
  for (auto& l : file->Leases) {
    // An entry lacking one of these IDs can't be held, touched or released by its owner, so it
    // goes the same way as one that has run out.
    if (l.ID.empty() || l.BatchID.empty() || l.AgentID.empty() || !l.Active(t)) continue;
    if (l.TTLSec <= 0) l.TTLSec = kDefaultLeaseTTL;
    leases_.push_back(std::move(l));
  }
  // Moving entries out leaves the size of file->Leases unchanged. With 3 read and 2 kept this is
  // true: the file still lists something memory has dropped. A repaired TTLSec alone doesn't
  // count.
  return leases_.size() < file->Leases.size();
}

Result<void> Store::writeLeasesLocked() const {
  if (root_.empty()) return base::Fail(ErrNoRoot);
  return writeStateFile(env_, leasePath_, base::Json(model::LeaseFile{leases_}));
}

// Changes memory only. The result tells the caller whether the file now lags behind and needs
// writing.
bool Store::purgeLeasesLocked(int64_t t) {
  return std::erase_if(leases_, [t](const Lease& l) { return !l.Active(t); }) > 0;
}

void Store::purgeAndWriteLocked() {
  // A failed write does no harm here: loadLeasesLocked drops leases that have run out when it
  // reads them again.
  if (purgeLeasesLocked(now())) (void)writeLeasesLocked();
}

void Store::removeLeasesForAgentLocked(const std::string& id) {
  if (std::erase_if(leases_, [&](const Lease& l) { return l.AgentID == id; }) > 0) {
    (void)writeLeasesLocked();
  }
}

Result<std::string> Store::newLeaseID() const {
  // Eight random bytes give sixteen hex digits after the prefix.
  auto bytes = random_(8);
  if (!bytes) return base::Fail(bytes.error());
  return "lease_" + base::HexEncode(*bytes);
}

// ---------------------------------------------------------------- operations

Result<Lease> Store::ClaimLease(std::string_view batchID, std::string_view docID,
                                std::string_view agentID, int64_t ttlSec) {
  // Held from the conflict check to the written file, so two agents can't both find the same batch
  // free.
  std::lock_guard lk(mu_);
  auto i = index(agentID);
  if (!i) return base::Fail(ErrAgentNotFound);
  const AgentProfile& p = cfg_.Agents[*i];
  if (!p.Enabled) return base::Fail(ErrAgentInvalid);
  const int64_t ttl = clampLeaseTTL(ttlSec);
  const int64_t t = now();
  purgeLeasesLocked(t);

  for (auto& l : leases_) {
    // The agent's own lease is looked for before any conflict. Claiming twice therefore renews one
    // lease, which keeps its ID and CreatedAt, even while others share the batch.
    if (l.BatchID != batchID || l.AgentID != p.ID) continue;
    const Lease before = l;
    l.TTLSec = ttl;
    // With t = 1000, a clamped ttl of 600 and an old end of 1900, the end stays 1900, because 1600
    // would be earlier.
    l.ExpiresAt = std::max(l.ExpiresAt, t + ttl);  // a renewal never shortens
    l.DocID = docID;
    l.AgentName = p.Name;
    l.Parallel = p.Lease.Parallel;
    if (auto w = writeLeasesLocked(); !w) {
      // Memory goes back to what it was, so that the caller's error and the list agree.
      l = before;
      return base::Fail(w.error());
    }
    return l;
  }
  for (const auto& l : leases_) {
    // Two agents clash only when neither is parallel; one parallel side is enough to share. The
    // holder's flag comes from its lease, the claimant's from its profile.
    if (l.BatchID == batchID && l.AgentID != p.ID && !l.Parallel && !p.Lease.Parallel) {
      return base::Fail(conflict(l));
    }
  }
  auto id = newLeaseID();
  if (!id) return base::Fail(id.error());
  leases_.push_back(Lease{.ID = std::move(*id),
                          .BatchID = std::string(batchID),
                          .DocID = std::string(docID),
                          .AgentID = p.ID,
                          .AgentName = p.Name,
                          .Parallel = p.Lease.Parallel,
                          .TTLSec = ttl,
                          .CreatedAt = t,
                          .ExpiresAt = t + ttl});
  if (auto w = writeLeasesLocked(); !w) {
    // Still under the lock, so the last element is the lease just added.
    leases_.pop_back();
    return base::Fail(w.error());
  }
  return leases_.back();
}

// Both IDs must match: knowing a lease's ID is not enough to extend another agent's lease.
Result<Lease> Store::TouchLease(std::string_view leaseID, std::string_view agentID) {
  const std::string_view agent = base::TrimSpace(agentID);
  std::lock_guard lk(mu_);
  const int64_t t = now();
  purgeLeasesLocked(t);
  for (auto& l : leases_) {
    if (l.ID != leaseID || l.AgentID != agent) continue;
    const Lease before = l;
    // The end is counted afresh from now by the lease's own TTLSec, whatever time was left.
    l.ExpiresAt = t + clampLeaseTTL(l.TTLSec);
    if (auto w = writeLeasesLocked(); !w) {
      l = before;
      return base::Fail(w.error());
    }
    return l;
  }
  return base::Fail(ErrNoLease);
}

Result<Lease> Store::LeaseFor(std::string_view batchID, std::string_view agentID) {
  const std::string_view agent = base::TrimSpace(agentID);
  std::lock_guard lk(mu_);
  purgeAndWriteLocked();
  for (const auto& l : leases_) {
    if (l.BatchID == batchID && l.AgentID == agent) return l;
  }
  return base::Fail(ErrNoLease);
}

Result<void> Store::ReleaseLease(std::string_view leaseID, std::string_view agentID) {
  const std::string_view agent = base::TrimSpace(agentID);
  std::lock_guard lk(mu_);
  // Remembered because the not-found path must still write the purge; on the other path the write
  // after the erase covers it.
  const bool ranOut = purgeLeasesLocked(now());
  auto it = std::find_if(leases_.begin(), leases_.end(),
                         [&](const Lease& l) { return l.ID == leaseID && l.AgentID == agent; });
  if (it == leases_.end()) {
    if (ranOut) (void)writeLeasesLocked();
    return base::Fail(ErrNoLease);
  }
  // Copied after the purge, so a rollback restores the released lease in its old place but none
  // that had run out.
  const std::vector<Lease> before = leases_;
  leases_.erase(it);
  if (auto w = writeLeasesLocked(); !w) {
    leases_ = before;
    return w;
  }
  return {};
}

// Takes no lock itself, since both calls lock mu_. If the lease ends between them, ReleaseLease
// answers ErrNoLease.
Result<void> Store::ReleaseLeaseByBatch(std::string_view batchID, std::string_view agentID) {
  auto lease = LeaseFor(batchID, agentID);
  if (!lease) return base::Fail(lease.error());
  return ReleaseLease(lease->ID, agentID);
}

LeaseView Store::LeaseStatus(std::string_view batchID, std::string_view agentID) {
  const std::string_view agent = base::TrimSpace(agentID);
  std::lock_guard lk(mu_);
  purgeAndWriteLocked();
  const Lease* other = nullptr;
  for (const auto& l : leases_) {
    if (l.BatchID != batchID) continue;
    if (l.AgentID == agent) return {std::string(kLeaseHeldByMe), l.AgentName, l.ExpiresAt};
    // Only remembered, because the agent's own lease may come later in the list and takes
    // precedence. Among several other holders the first is named.
    if (other == nullptr) other = &l;
  }
  if (other != nullptr) {
    return {std::string(kLeaseHeldByOther), other->AgentName, other->ExpiresAt};
  }
  return {std::string(kLeaseFree), "", 0};
}

std::vector<Lease> Store::Leases() {
  std::lock_guard lk(mu_);
  purgeAndWriteLocked();
  return leases_;
}

// The profile is written first and rolled back on failure; leases change only once it is stored.
Result<void> Store::SetParallel(std::string_view id, bool parallel) {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  AgentProfile& p = cfg_.Agents[*i];
  const AgentProfile before = p;
  p.Lease.Parallel = parallel;
  if (auto w = writeLocked(); !w) {
    p = before;
    return w;
  }
  bool changed = false;
  // Running leases carry their own copy of the flag, and ClaimLease reads that copy for the
  // holder, so it has to follow the profile.
  for (auto& l : leases_) {
    if (l.AgentID == p.ID && l.Parallel != parallel) {
      l.Parallel = parallel;
      changed = true;
    }
  }
  if (changed) (void)writeLeasesLocked();  // the profile decides claims from now on
  return {};
}

}  // namespace qo::agent
