// The agent registry: which outside agents may work with the program, the one
// credential of each (kept in a file of its own for the agent tools), the
// documents granted to each (default deny) and the batch leases, all behind
// one lock in one Store on the data folder ("agents.json", "agents/<id>.token",
// "leases.json"). Every change is on disk when it returns, or memory is as it
// was before the call and the write's error is returned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "model/model.h"

namespace qo::agent {

using base::Error;
using base::ErrorDef;
using base::Result;
using model::AgentConfig;
using model::AgentProfile;
using model::Grant;
using model::Lease;

// ---------------------------------------------------------------- error values

inline constexpr ErrorDef ErrAgentNotFound{"智能体档案不存在"};
// A name, kind or channel folder that is not acceptable, a grant without a
// document, a lease asked for by a disabled agent.
inline constexpr ErrorDef ErrAgentInvalid{"智能体参数不合法"};
// The credential file's path is not acceptable, or the file cannot be read or
// holds only white space.
inline constexpr ErrorDef ErrAgentToken{"智能体凭据不可用"};
// The named lease does not exist, has run out or belongs to another agent.
inline constexpr ErrorDef ErrNoLease{"没有有效租约"};
// Eight drawn ids in a row were taken.
inline constexpr ErrorDef ErrAgentID{"生成智能体 ID 失败"};
inline constexpr ErrorDef ErrNoRoot{"应用数据目录为空"};

// The record of a claim's error when another agent holds the batch (found
// with base::As<LeaseConflictError>); the error's text is
// "批次已被「<name>」占用，租约到 HH:MM:SS" with the expiry in local time.
struct LeaseConflictError {
  std::string HolderID;
  std::string HolderName;
  int64_t ExpiresAt = 0;
};

// ---------------------------------------------------------------- vocabulary

inline constexpr std::string_view kKindMCP = "mcp";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindREST = "rest";
inline constexpr std::string_view kKindManual = "manual";

inline constexpr size_t kMaxNameRunes = 40;
inline constexpr int64_t kDefaultMaxBlocks = 20;
inline constexpr int64_t kDefaultMaxDocBytes = 2097152;
inline constexpr std::string_view kDefaultReadScope = "doc";

inline constexpr int64_t kDefaultLeaseTTL = 900;
inline constexpr int64_t kMinLeaseTTL = 60;
inline constexpr int64_t kMaxLeaseTTL = 3600;

// What LeaseStatus sees on a batch.
inline constexpr std::string_view kLeaseFree = "free";
inline constexpr std::string_view kLeaseHeldByMe = "held_by_me";
inline constexpr std::string_view kLeaseHeldByOther = "held_by_other";

struct LeaseView {
  std::string View;        // kLeaseFree, kLeaseHeldByMe or kLeaseHeldByOther
  std::string HolderName;  // empty when free
  int64_t ExpiresAt = 0;   // 0 when free
};

// The form in which grants keep and compare a document path: trimmed and
// cleaned lexically ("/" separators, no "//", "." or ".." elements, no
// trailing "/"), letter case kept; "" for a blank path. Paths are compared
// exactly: two spellings that differ in case are two files. A caller that
// checked a grant hands this same string on (to the review store), never the
// path it was given, so that a ".." after a link cannot reach another file.
std::string GrantPath(std::string_view docPath);

// A requested time to live in seconds: 0 or less is 900, then 60 to 3600.
int64_t clampLeaseTTL(int64_t ttlSec);

// ---------------------------------------------------------------- the store

struct Options {
  const base::Clock* clock = nullptr;  // none: the system clock
  base::Env* env = nullptr;            // none: the real file system
  // n random bytes; none: the kernel's source. Tests hand in one that fails
  // or repeats itself.
  std::function<Result<std::string>(size_t n)> random;
};

struct Opened;

// Safe to call from any thread; every profile or list returned is a copy.
// Agent ids are trimmed and then compared exactly; when several profiles
// share an id, the first in file order is the one used.
class Store {
 public:
  Store(std::string root, const Options& opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // What opening found wrong (a damaged file set aside, credentials or leases
  // that could not be set up); the management list shows it.
  std::optional<Error> Warn() const;
  // The full path of "agents.json".
  const std::string& Path() const { return path_; }
  // The data folder.
  const std::string& Root() const { return root_; }

  // ---- profiles
  // Every profile, by creation time; equal times keep file order.
  std::vector<AgentProfile> List() const;
  Result<AgentProfile> Get(std::string_view id) const;
  // A new enabled agent with the default capability, its credential and, for
  // kind "file" (also a blank kind), its inbox and outbox folders (0700).
  // The name is trimmed (1 to 40 characters); the kind must be exactly one
  // of the four. A failed write takes the credential back; the folders stay.
  Result<AgentProfile> Create(std::string_view name, std::string_view kind);
  Result<void> Rename(std::string_view id, std::string_view name);
  // Changes only the flag: the agent's leases stay.
  Result<void> SetEnabled(std::string_view id, bool enabled);
  // Removes the profile and its grants, then its credential (file and
  // tables) and its leases. The inbox and outbox stay on disk.
  Result<void> Delete(std::string_view id);
  // The full path of a profile's "inbox" or "outbox" (which is compared with
  // "outbox" ignoring case; anything else means the inbox), kept inside the
  // data folder: a folder that would leave it is ErrAgentInvalid.
  Result<std::string> ChannelPath(std::string_view which, const AgentProfile& profile) const;
  // Adds to the statistics and stamps the last-seen time; an unknown id does
  // nothing. A failed write is ignored.
  void Touch(std::string_view id, int64_t proposals, int64_t acceptedBlocks,
             int64_t rejectedBlocks);

  // ---- grants (default deny)
  // Grants (allow) or revokes one document; a blank path is ErrAgentInvalid.
  // Revoking what was never granted succeeds.
  Result<void> SetGrant(std::string_view docPath, std::string_view agentID, bool allow);
  // Whether the document, in its GrantPath form, is granted to the agent.
  bool Granted(std::string_view docPath, std::string_view agentID) const;
  // The doc ids of the agent's grants with allow true, in stored order.
  std::vector<std::string> Grants(std::string_view agentID) const;

  // ---- credentials
  // The agent whose credential this is (trimmed), compared in constant time
  // against every credential held; none for a blank or unknown one.
  std::optional<std::string> VerifyToken(std::string_view credential) const;
  // The agent's credential; read from its file when not yet held.
  Result<std::string> Token(std::string_view id);
  // The full path of the agent's credential file.
  Result<std::string> TokenFile(std::string_view id) const;
  // A new credential in the file and the tables; the old one stops working
  // at once.
  Result<std::string> RotateToken(std::string_view id);

  // ---- leases (leases.cpp)
  // Takes the agent's lease on the batch, or renews its own (never
  // shortening it). Errors: ErrAgentNotFound, ErrAgentInvalid (disabled), a
  // LeaseConflictError, the random source's, the write's.
  Result<Lease> ClaimLease(std::string_view batchID, std::string_view docID,
                           std::string_view agentID, int64_t ttlSec);
  // Extends the agent's lease to now plus its time to live.
  Result<Lease> TouchLease(std::string_view leaseID, std::string_view agentID);
  // The agent's live lease on the batch.
  Result<Lease> LeaseFor(std::string_view batchID, std::string_view agentID);
  Result<void> ReleaseLease(std::string_view leaseID, std::string_view agentID);
  // LeaseFor, then ReleaseLease: two holds of the lock, so the second may
  // answer ErrNoLease when the lease changed in between.
  Result<void> ReleaseLeaseByBatch(std::string_view batchID, std::string_view agentID);
  // The agent's own lease on the batch first, else the first other holder's.
  LeaseView LeaseStatus(std::string_view batchID, std::string_view agentID);
  // The live leases in stored order.
  std::vector<Lease> Leases();
  // Sets the profile's parallel mode and carries it to the agent's leases.
  Result<void> SetParallel(std::string_view id, bool parallel);

 private:
  friend Opened New(std::string root, const Options& opts);

  // store.cpp
  std::optional<size_t> index(std::string_view id) const;
  Result<std::string> newID() const;
  Result<void> ensureChannel(const AgentProfile& p) const;
  Result<void> writeLocked() const;
  Result<void> writableLocked() const;
  void warnLocked(Error err);
  Result<void> mutate(std::string_view id, const std::function<void(AgentProfile&)>& change);
  int64_t now() const { return clock_.UnixSeconds(); }

  // credentials.cpp
  Result<std::string> tokenPath(size_t idx) const;
  // The first of the profiles before `before` whose credential file is path.
  std::optional<size_t> tokenFileOwner(const std::string& path, size_t before) const;
  Result<bool> loadTokensLocked();
  Result<void> issueTokenLocked(AgentProfile& p);
  void removeTokenLocked(const std::string& id);
  Result<std::string> newToken() const;
  Result<void> writeTokenFile(const std::string& path, const std::string& credential) const;
  std::optional<std::string> readTokenFile(const std::string& path) const;

  // leases.cpp
  Result<bool> loadLeasesLocked();
  Result<void> writeLeasesLocked() const;
  bool purgeLeasesLocked(int64_t now);
  void purgeAndWriteLocked();
  void removeLeasesForAgentLocked(const std::string& id);
  Result<std::string> newLeaseID() const;

  const base::Clock& clock_;
  base::Env& env_;
  std::function<Result<std::string>(size_t)> random_;

  mutable std::mutex mu_;  // over everything below, leases included
  const std::string root_;
  const std::string path_;
  AgentConfig cfg_;
  std::optional<Error> err_;
  // Set when "agents.json" could not be moved out of the way: writing would
  // overwrite what it holds, so every write of it is refused.
  std::optional<Error> blocked_;
  // Agent id → credential. There is no table keyed by the credential: a
  // lookup by the secret would leak it through its timing.
  std::map<std::string, std::string> tokenByAgent_;
  std::vector<Lease> leases_;
  const std::string leasePath_;
};

// A store and, when opening found something wrong, the warning (also kept
// for Warn).
struct Opened {
  std::shared_ptr<Store> store;  // always usable
  std::optional<Error> err;
};

// Opens the registry in the data folder: loads "agents.json" (a file that
// cannot be read or parsed is moved aside to "agents.json.bad-<local
// YYYYMMDDhhmmss>" and the registry starts empty), the credentials (a
// missing or blank credential file gets a new credential) and the live
// leases. A blank root gives a store that refuses every change.
Opened New(std::string root, const Options& opts = {});

}  // namespace qo::agent
