// The agent registry: which outside agents may work with the program, the one
// credential of each (kept in a file of its own for the agent tools), the
// documents granted to each (default deny) and the batch leases, all behind
// one lock in one Store on the data folder ("agents.json", "agents/<id>.token",
// "leases.json"). Every change is on disk when it returns, or memory is as it
// was before the call and the write's error is returned.
//
// The file channel sits beside it: WriteHandoff puts a work order into a file
// agent's inbox, and the Scanner takes the agent's answers from its outbox
// to the review store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "base/record.h"
#include "model/model.h"
#include "review/review.h"

namespace qo::agent {

using base::Error;
using base::ErrorDef;
using base::field;
using base::kOmitEmpty;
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

// The submitter an agent's work is stored under: the profile's model
// (trimmed) when it names one, else its name; never what a request says.
std::string SubmitterAgent(const AgentProfile& p);

// The most annotations one hand-off to the agent carries: its own limit, or
// kDefaultMaxBlocks where it has none (profiles are created and loaded with one).
inline int64_t MaxBlocks(const AgentProfile& p) {
  return p.Capability.MaxBlocks > 0 ? p.Capability.MaxBlocks : kDefaultMaxBlocks;
}

// One change block as agents send it, in an outbox file or a REST request.
struct ChangeBlock {
  std::string OpinionID;
  std::string File;
  int64_t Line = 0;
  int64_t EndLine = 0;
  std::string Quote;
  std::string Replace;
  std::string Reason;
  static constexpr auto Fields() { return model::ChangeInputFields<ChangeBlock>(); }
};

// The blocks as the review store takes them: a missing end line is the first.
std::vector<review::ChangeInput> ChangeInputs(const std::vector<ChangeBlock>& in);
// What is wrong with a submission's blocks, as the text to show; none when
// nothing is. A proposal needs a block; a revision needs blocks or a whole new
// text (hasContent), not both.
std::optional<std::string_view> ProposalChangesFault(const std::vector<ChangeBlock>& changes);
std::optional<std::string_view> RevisionChangesFault(const std::vector<ChangeBlock>& changes,
                                                     bool hasContent);

// A requested time to live in seconds: 0 or less is 900, then 60 to 3600.
int64_t clampLeaseTTL(int64_t ttlSec);

// ---------------------------------------------------------------- the work order

// What WriteHandoff wrote, for the page.
struct HandoffResult {
  std::string Handoff;  // full path of the work order
  std::string Schema;   // full path of the schema file
  std::string BatchID;
  int64_t Blocks = 0;            // the opinions handed over
  int64_t Skipped = 0;           // the batch's other opinions
  std::string Outbox;            // full path of the agent's outbox
  std::string ExpectedProposal;  // the file name the agent is to write
  std::string Checksum;
  static constexpr auto Fields() {
    using R = HandoffResult;
    return std::tuple{field("handoff", &R::Handoff),
                      field("schema", &R::Schema),
                      field("batch_id", &R::BatchID),
                      field("blocks", &R::Blocks),
                      field("skipped", &R::Skipped),
                      field("outbox", &R::Outbox),
                      field("expected_proposal", &R::ExpectedProposal),
                      field("checksum", &R::Checksum)};
  }
};

QO_JSON_WRITTEN_RECORD(HandoffResult);

// ---------------------------------------------------------------- the store

struct Options {
  const base::Clock* clock = nullptr;  // none: the system clock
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
  Store(std::string root, base::Env& env, const Options& opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // What opening found wrong (a damaged file set aside, credentials or leases
  // that could not be set up, a credential file that holds no well-formed
  // credential, for as long as it is not rotated); the management list shows
  // it.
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

  // ---- the file channel (handoff.cpp)
  // Writes "<batch>_handoff.md" and "<batch>_proposal.schema.json" (0600)
  // into the inbox of a profile of kind "file", making its inbox and outbox
  // (0700). Each file is written under a temporary name and renamed, so a
  // link planted in the inbox is replaced, never followed. A work order
  // written before the schema failed stays. Takes no lock of the registry's
  // beyond ChannelPath's.
  Result<HandoffResult> WriteHandoff(const review::HandoffInfo& ticket,
                                     const AgentProfile& profile) const;

 private:
  friend Opened New(std::string root, base::Env& env, const Options& opts);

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
  // The kept warning and the damaged credential files, or none.
  std::optional<Error> warningLocked() const;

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
  // Agent id → the warning about its damaged credential file, which naming
  // the file: that agent has no credential until it is rotated.
  std::map<std::string, std::string> damagedTokens_;
  std::vector<Lease> leases_;
  const std::string leasePath_;
};

// ---------------------------------------------------------------- Hermes's configuration
// (hermes.cpp)

// Hermes is the one host whose own configuration the program writes: its
// "config.yaml", merged as text (the YAML parser only finds the places and
// checks the result), the old file kept as a dated backup.

// HOME is unset or blank.
inline constexpr ErrorDef ErrHermesDir{"无法定位 HOME，找不到 Hermes 配置目录"};
// A config.yaml the entry cannot be put into without changing something
// else of it (not YAML, not a mapping, a section written twice, ...).
inline constexpr ErrorDef ErrHermesMerge{"Hermes 配置无法安全合并，未作改动"};
// Only Hermes's configuration is written by the program.
inline constexpr ErrorDef ErrHostUnsupported{"该宿主暂不支持自动写入，请复制配置后手动粘贴"};

struct HermesWriteResult {
  std::string Path;    // Hermes's configuration file
  std::string Backup;  // the copy of the old file; "" when none was made
  bool Created = false;
  static constexpr auto Fields() {
    using R = HermesWriteResult;
    return std::tuple{field("path", &R::Path), field("backup", &R::Backup, kOmitEmpty),
                      field("created", &R::Created)};
  }
};
QO_JSON_WRITTEN_RECORD(HermesWriteResult);

// "$HOME/.hermes/config.yaml".
Result<std::string> HermesConfigPath();
// The server entry of a rendered Hermes text: from the first "  quillorbit:"
// to the end, trailing line breaks removed; "" when it has none.
std::string HermesServerBlock(std::string_view rendered);
// The file's text with the server entry (block, as HermesServerBlock gives
// it) put into its "mcp_servers" mapping: an existing "quillorbit" entry is
// replaced, else the entry goes first; without a section one is appended.
// Only those lines change: the entry takes the indentation of the entries
// beside it, a section in flow style gets the entry in flow style, every
// other line, comment and line ending stays. The result is read back and
// must hold the original data with the entry in place; a file that is not
// one YAML mapping, or that cannot be merged so, gives ErrHermesMerge with
// the reason. A blank block returns the text unchanged.
Result<std::string> MergeHermesConfig(std::string_view existing, std::string_view block);
// Merges block into Hermes's file (folder 0700, file 0600), after copying an
// existing file to "<file>.bak-YYYYMMDD-HHMMSS" (local time of clock). The new
// text is written beside the file and renamed over it, so a failure leaves
// the old file as it was; a file the merge refuses is left as it was too,
// and the error names it and its backup.
Result<HermesWriteResult> WriteHermesConfig(std::string_view block, const base::Clock& clock,
                                            base::Env& env);

// ---------------------------------------------------------------- the outbox scanner

// Where the scanner hands what it found: the review store.
using review::ReviewService;

// What became of one outbox file.
struct ScanFileResult {
  std::string ProfileID;
  std::string ProfileName;
  std::string File;        // its path after renaming (the old one when that failed)
  std::string Status;      // "accepted" or "rejected"
  std::string ProposalID;  // accepted only
  std::string DocID;       // accepted only
  std::string Code;        // rejected only
  std::string Message;
  std::vector<review::ChangeRejection> Rejections;
  static constexpr auto Fields() {
    using R = ScanFileResult;
    return std::tuple{field("profile_id", &R::ProfileID),
                      field("profile_name", &R::ProfileName),
                      field("file", &R::File),
                      field("status", &R::Status),
                      field("proposal_id", &R::ProposalID, kOmitEmpty),
                      field("doc_id", &R::DocID, kOmitEmpty),
                      field("code", &R::Code, kOmitEmpty),
                      field("message", &R::Message, kOmitEmpty),
                      field("rejections", &R::Rejections, kOmitEmpty)};
  }
};

QO_JSON_WRITTEN_RECORD(ScanFileResult);

// One scan's counts, or (Last) the sum of every scan so far with the latest
// outcomes and errors.
struct ScanReport {
  int64_t At = 0;  // Unix seconds of the (latest) scan
  int64_t Scanned = 0;
  int64_t Accepted = 0;
  int64_t Rejected = 0;
  int64_t Skipped = 0;  // content that had been processed already
  std::vector<ScanFileResult> Files;
  std::vector<std::string> Errors;
  static constexpr auto Fields() {
    using R = ScanReport;
    return std::tuple{field("at", &R::At),
                      field("scanned", &R::Scanned),
                      field("accepted", &R::Accepted),
                      field("rejected", &R::Rejected),
                      field("skipped", &R::Skipped),
                      field("files", &R::Files, kOmitEmpty),
                      field("errors", &R::Errors, kOmitEmpty)};
  }
};

QO_JSON_WRITTEN_RECORD(ScanReport);

// An outbox file larger than this is refused unread: no document the review
// store takes is larger, so no honest submission is.
inline constexpr int64_t kMaxSubmissionBytes = 32 << 20;

struct ScannerOptions {
  const base::Clock* clock = nullptr;  // none: the system clock
};

// The receiving half of the file channel: a background task that, once a
// second, scans the outbox of one enabled agent of kind "file" (taking them
// in turn), submits each new "*_proposal.json" and "*_revision.json" to the
// review service and renames it "<base>.<proposal id>.done.json", or
// "<base>.<ns>.rejected.json" with "<base>.<ns>.error.json" beside it.
// Content already processed (by hash, without a byte-order mark) is not
// submitted again: the copy is counted as skipped and renamed like a refused
// file with its record, so that a new scanner (after a restart, with an
// empty seen table) finds nothing to take again. Only regular files are read, never through a link,
// and a file is judged only once it has settled (unchanged since the previous look, or older than
// two seconds), so one still being written is left for a later turn. Safe to call from any thread.
class Scanner {
 public:
  // The outboxes are read, renamed and written through env.
  Scanner(std::shared_ptr<Store> store, std::shared_ptr<ReviewService> rv, base::Env& env,
          ScannerOptions opts = {});
  // Stops the task and waits for it to end.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Called on the scanning thread for every file accepted or rejected, while
  // a scan is under way: it must not call back into the scanner.
  void SetNotifier(std::function<void(const ScanFileResult&)> notify);
  // Starts the background task once; later calls (also after Stop) do nothing.
  void Start();
  // Tells the task to end and waits until it has, or 3 s have passed on the
  // clock; returns at once when never started.
  void Stop();
  // Scans every scannable agent now, in registry order; the run's own report.
  ScanReport ScanOnce();
  // The cumulative report.
  ScanReport Last() const;

 private:
  struct Submission {
    std::string content;
    std::string key;  // the seen-table key
  };
  // What the previous look saw of a file, to tell whether it is still being
  // written.
  struct Look {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Look&) const = default;
  };
  enum class Kind { kProposal, kRevision };

  void loop(std::stop_token stop);
  std::vector<AgentProfile> scannable() const;
  void scanProfile(const AgentProfile& p, ScanReport& rep);
  void scanFile(const std::string& outbox, const std::string& name, ScanReport& rep,
                const AgentProfile& p);
  void scanRevisionFile(const std::string& outbox, const std::string& name, ScanReport& rep,
                        const AgentProfile& p);
  std::optional<Submission> readSubmission(const std::string& path, const std::string& name,
                                           Kind kind, ScanReport& rep, const AgentProfile& p);
  // A proposal (batch given) or block revision (batch empty) that the agent
  // already has stored with this note or summary, checksum and blocks: what
  // a scanner killed between storing a file's content and renaming the file
  // left behind. The stored proposals are the memory that survives a kill.
  std::optional<model::Proposal> storedBefore(const std::string& doc, const std::string& batch,
                                              const AgentProfile& p, std::string_view noteOrSummary,
                                              std::string_view checksum,
                                              const std::vector<review::ChangeInput>& changes);
  // With a stored proposal, finishes the file as accepted under its id (or,
  // when another file was finished under that id, as a copy) and answers
  // true; without one, false.
  bool finishStored(const std::string& outbox, const std::string& path, Kind kind,
                    const std::optional<model::Proposal>& stored, const std::string& key,
                    const std::string& docID, ScanReport& rep, const AgentProfile& p);
  void accept(const std::string& path, const std::string& name, Kind kind,
              const model::Proposal& stored, const std::string& docID, ScanReport& rep,
              const AgentProfile& p);
  // Rejects the file for the review store's refusal; false (the file left
  // alone) when the store is closed.
  bool refuse(const std::string& path, const std::string& name, const base::Error& err,
              ScanReport& rep, const AgentProfile& p);
  void reject(const std::string& path, std::string code, std::string message, ScanReport& rep,
              const AgentProfile& p, std::vector<review::ChangeRejection> rejections = {});
  // A copy of processed content: skipped, and renamed with its record.
  void rejectRepeat(const std::string& path, bool acceptedBefore, ScanReport& rep,
                    const AgentProfile& p);
  // The rename, result, notice and record of a refused file.
  void archiveRefused(const std::string& path, std::string code, std::string message,
                      ScanReport& rep, const AgentProfile& p,
                      std::vector<review::ChangeRejection> rejections);
  void markSeen(const std::string& key, bool accepted);
  void emit(const ScanFileResult& result);
  void merge(const ScanReport& rep);

  std::shared_ptr<Store> store_;
  std::shared_ptr<ReviewService> rv_;
  const base::Clock& clock_;
  base::Env& env_;

  std::mutex scanMu_;                  // held for the whole scan of one outbox
  std::map<std::string, Look> looks_;  // under scanMu_: by full path
  std::set<std::string> odd_;          // under scanMu_: special files reported once
  // Under scanMu_: processed files whose rename failed; found again, such a
  // file is the one already answered, not a copy.
  std::set<std::string> unmoved_;

  mutable std::mutex mu_;             // over what follows
  std::map<std::string, bool> seen_;  // whether the content was accepted
  ScanReport last_;
  std::function<void(const ScanFileResult&)> notify_;
  bool started_ = false;
  std::stop_source done_;  // requested when the background task has ended
  std::jthread thread_;    // last: joined before the rest goes
};

// Whether an outbox name is one the scanner has renamed already, a proposal
// or a revision to take (letter case ignored).
bool isArchivedName(std::string_view name);
bool isProposalName(std::string_view name);
bool isRevisionName(std::string_view name);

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
// leases. A blank root gives a store that refuses every change. Every file
// of the registry is read and written through env.
Opened New(std::string root, base::Env& env, const Options& opts = {});

}  // namespace qo::agent
