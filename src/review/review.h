// The review store and the review workflow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/record.h"
#include "model/model.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::review {

using base::Error;
using base::ErrorDef;
using base::field;
using base::kNullWhenEmpty;
using base::kOmitEmpty;
using base::Result;

// ---------------------------------------------------------------- error values

// The shared values, the very same objects as those of package model.
inline constexpr const ErrorDef& ErrDocID = model::ErrDocID;
inline constexpr const ErrorDef& ErrNotFound = model::ErrNotFound;
inline constexpr const ErrorDef& ErrInvalid = model::ErrInvalid;
inline constexpr const ErrorDef& ErrStoreClosed = model::ErrStoreClosed;
inline constexpr const ErrorDef& ErrUnresolved = model::ErrUnresolved;
inline constexpr const ErrorDef& ErrBatchUnresolved = model::ErrBatchUnresolved;
inline constexpr const ErrorDef& ErrNoBatch = model::ErrNoBatch;
inline constexpr const ErrorDef& ErrNoResultFile = model::ErrNoResultFile;
inline constexpr const ErrorDef& ErrProposalClosed = model::ErrProposalClosed;
inline constexpr const ErrorDef& ErrBlockOpinion = model::ErrBlockOpinion;
inline constexpr const ErrorDef& ErrBlockReason = model::ErrBlockReason;
inline constexpr const ErrorDef& ErrStale = model::ErrStale;
inline constexpr const ErrorDef& ErrMixedBase = model::ErrMixedBase;

inline constexpr ErrorDef ErrExportPath{"保存路径不能为空或不是绝对路径"};
inline constexpr ErrorDef ErrRevisionsPending{"还有待裁决的修订，全部处理完成后才能放行"};
inline constexpr ErrorDef ErrNothingToRelease{"没有待放行的修订"};
inline constexpr ErrorDef ErrNotDraft{"不是作者驱动修订"};
inline constexpr ErrorDef ErrNoDiff{"新正文与当前正文没有差异"};
inline constexpr ErrorDef ErrWholeImportDir{
    "整篇导入只支持单文件评审对象，目录目标请按成员提交补丁块"};
inline constexpr ErrorDef ErrWholeImportTooLarge{"整篇导入拆出的变更过大，请改用补丁块分批提交"};
inline constexpr ErrorDef ErrClarifyNote{"澄清（clarify）必须附上具体问题"};
inline constexpr ErrorDef ErrReplyClosed{"意见已处理完成，不能再回复"};
inline constexpr ErrorDef ErrOpinionFixed{"智能体已处理，这条批注不能删除"};
// A base checksum that is no checksum at all (a doubled prefix, say): the
// submitter copied it wrong, the text did not change.
inline constexpr ErrorDef ErrBadChecksum{
    "base_checksum 格式不对：应为 sha256: 后接 64 位十六进制数字，请原样复制拿到的基准校验"};

// ---------------------------------------------------------------- storage

// What the store requires of its document storage. Save may be called from
// the operation loop and the save worker at once, also for one document, so
// each file it writes must always be found wholly old or wholly new.
class Repo {
 public:
  virtual ~Repo() = default;
  // The storage's base folder; the default records folder lies below it.
  virtual std::string Dir() const = 0;
  // Every batch of every stored document.
  virtual Result<std::vector<model::Batch>> ListBatches() = 0;
  // The ids of all stored documents.
  virtual Result<std::vector<std::string>> ListDocIDs() = 0;
  // The stored document; a new empty Doc (next_version 1) when nothing is stored.
  virtual Result<model::Doc> Load(const std::string& docID) = 0;
  // Writes the whole document and each version text that carries content.
  // A failure that left the stored document as the last successful save
  // wrote it says so with a NothingReplaced record on its error.
  virtual Result<void> Save(const model::Doc& doc) = 0;
  // The stored text of a version; ErrNotFound when there is none.
  virtual Result<std::string> VersionContent(const std::string& docID, int64_t no) = 0;
};

// The record (base::As) of a failed Save that replaced none of the stored
// document's files: a change whose save failed so can be undone without
// leaving anything to write. A failure without it may have stored part of
// the new state, and the store writes the document again.
struct NothingReplaced {};

// Error e carrying NothingReplaced, its text and identity unchanged.
inline Error nothingReplaced(const Error& e) {
  return Error::Wrap(e, e.message()).WithRecord(NothingReplaced{});
}

// ---------------------------------------------------------------- batches

// What ExportBatch wrote.
struct ExportResult {
  std::string File;      // the save path written
  std::string Batch;     // the batch id
  int64_t Count = 0;     // frozen opinions
  std::string Checksum;  // SHA-256 of the text, 64 hex digits
  std::optional<model::Batch> BatchRecord;
  static constexpr auto Fields() {
    using R = ExportResult;
    return std::tuple{field("file", &R::File), field("batch", &R::Batch), field("count", &R::Count),
                      field("checksum", &R::Checksum),
                      field("batch_record", &R::BatchRecord, kOmitEmpty)};
  }
};

QO_JSON_WRITTEN_RECORD(ExportResult);

// What CompleteOpinion changed and wrote.
struct WorkOrderResult {
  std::string File;                      // the work order of the last opinion's version
  std::vector<std::string> Files;        // every work order written
  int64_t Version = 0;                   // the last opinion's version
  int64_t Count = 0;                     // entries in File
  int64_t LineCount = 0;                 // lines of the current text
  std::string Checksum;                  // SHA-256 of the current text
  model::Opinion Opinion;                // the last opinion changed
  std::vector<model::Opinion> Opinions;  // all changed, in the order of the ids
  static constexpr auto Fields() {
    using R = WorkOrderResult;
    return std::tuple{field("file", &R::File),
                      field("files", &R::Files, kOmitEmpty),
                      field("version", &R::Version),
                      field("count", &R::Count),
                      field("line_count", &R::LineCount),
                      field("checksum", &R::Checksum),
                      field("opinion", &R::Opinion),
                      field("opinions", &R::Opinions, kOmitEmpty)};
  }
};

QO_JSON_WRITTEN_RECORD(WorkOrderResult);

// What a result import did.
struct BatchSyncResult {
  int64_t Checked = 0;                // batches examined
  int64_t Files = 0;                  // result files read and applied
  int64_t Updated = 0;                // rows that changed an opinion
  int64_t Skipped = 0;                // rows naming no opinion of the batch
  std::vector<std::string> Missing;   // manual import: result file names not found
  std::vector<std::string> Warnings;  // in the order they arose
  // The document's state after the import; absent (null) only in the empty
  // answer of an automatic import without open batches.
  std::optional<std::vector<model::Batch>> Batches;
  std::optional<std::vector<model::Opinion>> Opinions;
  static constexpr auto Fields() {
    using R = BatchSyncResult;
    return std::tuple{field("checked", &R::Checked),
                      field("files", &R::Files),
                      field("updated", &R::Updated),
                      field("skipped", &R::Skipped),
                      field("missing", &R::Missing, kOmitEmpty),
                      field("warnings", &R::Warnings, kOmitEmpty),
                      field("batches", &R::Batches),
                      field("opinions", &R::Opinions)};
  }
};

QO_JSON_WRITTEN_RECORD(BatchSyncResult);

// ---------------------------------------------------------------- agent lookups

// One file of a text: a member's relative path with "/" separators (empty
// for a single-file target) and its whole text. Serves the outcome of an
// apply and the agent's view of a text alike.
struct AppliedFile {
  std::string File;
  std::string Content;
  static constexpr auto Fields() {
    using R = AppliedFile;
    return std::tuple{field("file", &R::File), field("content", &R::Content)};
  }
};

QO_JSON_RECORD(AppliedFile);

// One opinion of a batch ticket, copied from the opinion of the same id.
struct HandoffOpinion {
  std::string ID;
  std::string File;  // the member file of a folder target
  int64_t Line = 0;
  int64_t EndLine = 0;
  std::string Quote;
  std::string Comment;
  std::string Suggest;
  std::string AuthorName;
  std::string Status;   // always "resolved"
  std::string Verdict;  // "accept", or empty when resolved without one
  int64_t Version = 0;  // the version on which the opinion was made
  static constexpr auto Fields() {
    using R = HandoffOpinion;
    return std::tuple{field("id", &R::ID),
                      field("file", &R::File, kOmitEmpty),
                      field("line", &R::Line),
                      field("end_line", &R::EndLine),
                      field("quote", &R::Quote),
                      field("comment", &R::Comment),
                      field("suggest", &R::Suggest, kOmitEmpty),
                      field("author_name", &R::AuthorName, kOmitEmpty),
                      field("status", &R::Status, kOmitEmpty),
                      field("verdict", &R::Verdict, kOmitEmpty),
                      field("version", &R::Version)};
  }
};

QO_JSON_RECORD(HandoffOpinion);

// The batch ticket: which opinions of an open batch an agent acts on, on
// which text and at which version.
struct HandoffInfo {
  std::string DocID;       // as the caller passed it
  std::string DocName;     // the last element of the document id
  std::string TargetKind;  // "file" or "dir"
  int64_t FileCount = 0;   // 1 for a file, the members of a folder
  std::string BatchID;
  int64_t BaseVersion = 0;  // the document's highest version number, not the batch's
  std::string Checksum;     // "sha256:" and the digest of the current text
  int64_t CreatedAt = 0;    // when the batch was made
  int64_t LineCount = 0;    // countLines of the current text
  // Resolved opinions without a "reject" verdict, by file and line; written
  // as null when there is none.
  std::vector<HandoffOpinion> Opinions;
  int64_t Skipped = 0;  // opinions of the batch that exist but do not qualify
  static constexpr auto Fields() {
    using R = HandoffInfo;
    return std::tuple{
        field("doc_id", &R::DocID),           field("doc_name", &R::DocName),
        field("target_kind", &R::TargetKind), field("file_count", &R::FileCount),
        field("batch_id", &R::BatchID),       field("base_version", &R::BaseVersion),
        field("checksum", &R::Checksum),      field("created_at", &R::CreatedAt, kOmitEmpty),
        field("line_count", &R::LineCount),   field("opinions", &R::Opinions, kNullWhenEmpty),
        field("skipped", &R::Skipped)};
  }
};

QO_JSON_RECORD(HandoffInfo);

// A document's text as an agent sees it: the text on disk or a past version.
struct SourceInfo {
  std::string DocID;
  std::string DocName;
  std::string TargetKind;
  int64_t Version = 0;         // the version asked for; the current one for the text on disk
  int64_t CurrentVersion = 0;  // the highest version number, 0 without versions
  std::string BaseChecksum;    // "sha256:" and the digest of Content
  int64_t LineCount = 0;       // countLines of Content
  std::string Content;
  // A folder's members with their current texts on disk, by path; for a
  // single file one entry with an empty path and Content.
  std::vector<AppliedFile> Files;
  static constexpr auto Fields() {
    using R = SourceInfo;
    return std::tuple{field("doc_id", &R::DocID),
                      field("doc_name", &R::DocName),
                      field("target_kind", &R::TargetKind),
                      field("version", &R::Version),
                      field("current_version", &R::CurrentVersion),
                      field("base_checksum", &R::BaseChecksum),
                      field("line_count", &R::LineCount),
                      field("content", &R::Content),
                      field("files", &R::Files, kOmitEmpty)};
  }
};

QO_JSON_RECORD(SourceInfo);

// One row of the revision inbox: an author-driven revision with undecided
// blocks. Pending + Accepted + Rejected == Total, and Pending > 0.
struct RevisionSummary {
  std::string DocID;
  std::string DocName;
  std::string ProposalID;
  std::string Agent;
  std::string AgentName;
  std::string Summary;
  int64_t Round = 0;
  int64_t CreatedAt = 0;
  int64_t BaseVersion = 0;
  std::string BaseLabel;  // e.g. "1.0", "1.2", "v7" or "—"
  int64_t Total = 0;
  int64_t Pending = 0;
  int64_t Accepted = 0;
  int64_t Rejected = 0;
  static constexpr auto Fields() {
    using R = RevisionSummary;
    return std::tuple{field("doc_id", &R::DocID),
                      field("doc_name", &R::DocName),
                      field("proposal_id", &R::ProposalID),
                      field("agent", &R::Agent),
                      field("agent_name", &R::AgentName),
                      field("summary", &R::Summary),
                      field("round", &R::Round),
                      field("created_at", &R::CreatedAt),
                      field("base_version", &R::BaseVersion),
                      field("base_label", &R::BaseLabel),
                      field("total", &R::Total),
                      field("pending", &R::Pending),
                      field("accepted", &R::Accepted),
                      field("rejected", &R::Rejected)};
  }
};

QO_JSON_RECORD(RevisionSummary);

// ---------------------------------------------------------------- the store

// The cache figures shown with the settings.
struct CacheStats {
  int64_t Docs = 0;    // cached documents
  int64_t Bytes = 0;   // their estimated size
  int64_t Limit = 0;   // the memory limit in bytes
  int64_t Hits = 0;    // look-ups that found the document cached
  int64_t Misses = 0;  // look-ups that had to load it
  // Hits / (hits + misses); 0 before the first look-up.
  double HitRate() const;
  static constexpr auto Fields() {
    using R = CacheStats;
    return std::tuple{field("docs", &R::Docs), field("bytes", &R::Bytes), field("limit", &R::Limit),
                      field("hits", &R::Hits), field("misses", &R::Misses)};
  }
};

QO_JSON_WRITTEN_RECORD(CacheStats);

// The memory limit in MB that the store accepts: 200 to 2048, 200 for 0 or less.
int64_t ClampMaxMemoryMB(int64_t mb);

// One entry of an agent's report on an opinion (agent_status.cpp).
struct AgentStatusItem {
  std::string OpinionID;
  std::string Status;  // "pending", "fixed", "clarify" or "unprocessable"
  std::string Note;    // the question, for "clarify"
  static constexpr auto Fields() {
    using R = AgentStatusItem;
    return std::tuple{field("opinion_id", &R::OpinionID), field("status", &R::Status),
                      field("note", &R::Note, kOmitEmpty)};
  }
};

QO_JSON_RECORD(AgentStatusItem);

class StoreCore;
struct ProposalParams;
struct RevisionSubmitParams;

// What the file channel's outbox scanner needs of the review store.
class ReviewService {
 public:
  virtual ~ReviewService() = default;
  virtual Result<model::Proposal> SubmitProposal(const ProposalParams& p) = 0;
  virtual Result<model::Proposal> SubmitRevision(const RevisionSubmitParams& p) = 0;
  // What is stored already, so that a file submitted just before the scanner
  // was killed is not submitted again after the restart.
  virtual Result<std::vector<model::Proposal>> ListProposals(const std::string& docID,
                                                             const std::string& batchID) = 0;
};

struct ChangeRef;
struct ApplyResult;

// The review store: owns all review data of all documents. Every operation
// runs as one job on a single operation loop, so callers on any thread take
// no lock of their own and wait for their job's answer. Changed documents are
// written by a save worker in the background or at once, per operation.
//
// Each operation here is a thin front over a body that runs on the loop; how
// to add one is described at the top of src/review/store_internal.h.
class Store : public ReviewService {
 public:
  // Starts the operation loop and the save worker. A positive maxBytes is the
  // memory limit as given; otherwise the limit is ClampMaxMemoryMB(maxMemoryMB)
  // MB. An empty records folder defaults to repo->Dir() + "/records". The
  // repository must not be null; the clock must outlive the store, and so
  // must env, through which the store reads the targets' files and writes
  // its records (the repository has its own).
  static std::unique_ptr<Store> New(std::shared_ptr<Repo> repo, std::string records,
                                    int64_t maxMemoryMB, int64_t maxBytes, const base::Clock& clock,
                                    base::Env& env);
  ~Store();  // closes the store
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops the loop, writes every queued save and then every cached document
  // whose newest state has not reached the repository. Runs once: a later call
  // returns no error at once, a concurrent one waits for the first. The first
  // call's error lists the documents that could not be written. Never call it
  // from inside a job.
  Result<void> Close();

  // Reference counting: a document leaves the cache when its last reference
  // is released, written first when changed.
  Result<void> Acquire(const std::string& docID);
  Result<void> Release(const std::string& docID);
  // The document's review state, loading it when it is not cached.
  Result<model::Snapshot> Get(const std::string& docID);
  // Get without the copy: the records are the document's shared snapshot,
  // which no job changes (a change makes a new one for later calls), and Meta
  // is this call's. For callers that only read, such as the reply writer.
  struct View {
    std::shared_ptr<const model::Snapshot> Records;
    model::Meta Meta;
  };
  Result<View> GetView(const std::string& docID);

  Result<CacheStats> Stats();
  // Sets the memory limit to ClampMaxMemoryMB(mb) MB and evicts as needed.
  Result<void> SetMaxMemoryMB(int64_t mb);

  // ---- workflow operations: each concern adds its fronts here, grouped
  // ---- under a comment that names its implementation file.

  // opinions.cpp
  // A new open opinion (agent status "pending", review status "open").
  Result<model::Opinion> AddOpinion(const std::string& docID, const model::OpinionParams& p);
  // New comment (trimmed) and suggestion of an open opinion.
  Result<model::Opinion> UpdateOpinion(const std::string& docID, const std::string& id,
                                       const std::string& comment, const std::string& suggest);
  // Status exactly "open" (clears verdict and reason) or "resolved".
  Result<model::Opinion> SetStatus(const std::string& docID, const std::string& id,
                                   const std::string& status);
  // Deletes an opinion unless an agent marked it "fixed"; written at once.
  Result<void> DeleteOpinion(const std::string& docID, const std::string& id);
  // A new inline insertion.
  Result<model::Revision> AddRevision(const std::string& docID, const model::RevisionParams& p);
  // Deletes an inline insertion; written at once.
  Result<void> DeleteRevision(const std::string& docID, const std::string& id);

  // versions.cpp
  // Commits content as the next released version (a folder commits its
  // current Markdown text instead); every opinion must be resolved.
  Result<model::Version> Commit(const std::string& docID, const std::string& content,
                                const std::string& author, const std::string& authorName,
                                const std::string& note);
  // The text of version no.
  Result<std::string> VersionContent(const std::string& docID, int64_t no);

  // agent_status.cpp
  // The reviewer's reply on an opinion's thread; hands the opinion back to
  // the agent (agent status "pending").
  Result<model::Opinion> ReplyOpinion(const std::string& docID, const std::string& id,
                                      const std::string& author, const std::string& authorName,
                                      const std::string& text);
  // An agent's report on opinions; changes agent fields and threads only.
  Result<void> SetAgentStatus(const std::string& docID, const std::vector<AgentStatusItem>& items);

  // batches.cpp
  // Freezes the latest version's opinions into a batch and writes the batch
  // list to savePath (absolute). An empty content means the text on disk.
  // Only the first batch id is used; a valid one that exists is re-exported
  // in place, an invalid one is replaced by a new id.
  Result<ExportResult> ExportBatch(const std::string& docID, const std::string& content,
                                   const std::string& savePath,
                                   const std::vector<std::string>& batchIDs = {});
  // Resolves the opinions with "accept" (also for "") or "reject" (with a
  // reason) and rewrites the work order of every version touched.
  Result<WorkOrderResult> CompleteOpinion(const std::string& docID,
                                          const std::vector<std::string>& ids,
                                          const std::string& verdict, const std::string& reason);

  // batch_results.cpp
  // Imports "<batch id>_result.md" for one batch, or for every open batch
  // when batchID is blank. Automatic imports (manual false) say nothing of
  // missing files and skip files unchanged since their last import.
  Result<BatchSyncResult> SyncBatchResults(const std::string& docID, const std::string& batchID,
                                           bool manual);
  // Closes a batch whose remaining opinions are all resolved; closing a
  // closed batch changes nothing.
  Result<model::Snapshot> CloseBatch(const std::string& docID, const std::string& batchID);

  // lookups.cpp
  // The ticket of an open batch of the document (ErrProposalClosed for a
  // closed one). Markdown targets only.
  Result<qo::review::HandoffInfo> HandoffInfo(const std::string& docID, const std::string& batchID);
  // The open batches of one document, or of all documents for a blank id
  // (newest first, then by id).
  Result<std::vector<model::Batch>> OpenBatches(const std::string& docID);
  // A batch by id, open or closed, wherever it lives.
  Result<model::Batch> FindBatch(const std::string& batchID);
  // A proposal of any kind by id; stored documents are loaded while searched.
  Result<model::Proposal> FindProposal(const std::string& proposalID);
  // The text on disk (version 0) or the text of a past version, as an agent
  // reads it, with its checksum; for a folder also each member's current text.
  Result<SourceInfo> Source(const std::string& docID, int64_t version);
  // Author-driven revisions with undecided blocks, of one document or of all
  // (then at most 300 stored documents are read, none of them cached).
  Result<std::vector<RevisionSummary>> ListPendingRevisions(const std::string& docID);

  // proposals.cpp
  // Checks and stores a new proposal on an open batch, or a further round of
  // one; a refused block refuses the whole call with a ValidationError and
  // nothing is stored. Marks the linked opinions "fixed" for the agent.
  Result<model::Proposal> SubmitProposal(const ProposalParams& p) override;
  // A proposal of the document, of any kind.
  Result<model::Proposal> GetProposal(const std::string& docID, const std::string& proposalID);
  // The document's proposals, all of them for a blank batch id, by creation
  // time and then id; an empty list when there is none.
  Result<std::vector<model::Proposal>> ListProposals(const std::string& docID,
                                                     const std::string& batchID) override;
  // Removes a proposal none of whose blocks has landed and takes back its
  // automatic "fixed" marks; written at once.
  Result<void> WithdrawProposal(const std::string& docID, const std::string& proposalID);

  // revisions.cpp
  // Checks and stores a new author-driven revision (blocks or a whole new
  // text) or a further round of one; a refused block refuses the whole call
  // with a ValidationError and nothing is stored.
  Result<model::Proposal> SubmitRevision(const RevisionSubmitParams& p) override;
  // Commits the text on disk as the next formal version, ending the review of
  // the current formal number; every opinion must be resolved and no revision
  // block pending.
  Result<model::Version> ReleaseVersion(const std::string& docID, const std::string& author,
                                        const std::string& authorName, const std::string& note);

  // revision_verdicts.cpp
  // The reviewer's verdicts on blocks of one author-driven revision: rejects
  // the blocks with a reason and lands the accepted ones that still match.
  // Landing commits one in-review version (formal.revision, e.g. "1.2") and
  // hands back the whole new text for the caller to save; the blocks left
  // pending move to their new lines. The author name is not used: the
  // version carries the agent's.
  Result<ApplyResult> ApplyRevision(const std::string& docID, const std::string& author,
                                    const std::string& authorName, const std::string& note,
                                    const std::vector<ChangeRef>& refs);

  // apply.cpp
  // The reviewer's verdicts on blocks of one or several proposals: rejects
  // the blocks with a reason, lands the accepted ones that still match the
  // text and resolves their opinions. When a block lands, one released
  // version is committed and the whole new text (and a folder's changed
  // members) handed back for the caller to save; otherwise Version has no
  // number and Content is empty. A repeated landing answers the earlier
  // version.
  Result<ApplyResult> ApplyProposal(const std::string& docID, const std::string& author,
                                    const std::string& authorName, const std::string& note,
                                    const std::vector<ChangeRef>& refs);

 private:
  explicit Store(std::unique_ptr<StoreCore> core);
  friend StoreCore& coreOf(Store& s);
  std::unique_ptr<StoreCore> core_;
};

// ---------------------------------------------------------------- waiting on proposals

// A long poll's wake-up (proposal_watch.cpp): while it lives, its token is
// stopped as soon as the proposal of that id gets a new round, a verdict or
// is withdrawn, or the store closes; a store that is already closed stops it
// at once. Changes before it was made are not seen: make it, then look the
// proposal up, then wait on the token.
class ProposalWatch {
 public:
  ProposalWatch(Store& store, std::string proposalID);
  ~ProposalWatch();
  ProposalWatch(const ProposalWatch&) = delete;
  ProposalWatch& operator=(const ProposalWatch&) = delete;
  std::stop_token token() const { return wake_.get_token(); }
  // Stops the token now, for the waiter's other reasons to stop waiting.
  void Wake() { wake_.request_stop(); }

 private:
  StoreCore& core_;
  const std::string id_;
  std::stop_source wake_;
};

// ---------------------------------------------------------------- proposals

// One submitted change block; an in-memory argument, never serialised.
struct ChangeInput {
  std::string OpinionID;
  // For a folder target, the member's path relative to the target; ignored
  // for a single file.
  std::string File;
  // First and last line (inclusive), counted from 1 in the addressed file.
  int64_t Line = 0;
  int64_t EndLine = 0;
  // The existing text that the block replaces; it must lie inside the range.
  std::string Quote;
  // The new text; empty means deletion.
  std::string Replace;
  std::string Reason;
};

// The argument of SubmitProposal. ProposalID is empty for a new proposal,
// or names an earlier proposal to continue in a further round.
struct ProposalParams {
  std::string DocID;
  std::string BatchID;
  std::string ProposalID;
  std::string Agent;
  std::string AgentName;
  std::string AgentID;
  std::string Note;
  std::string BaseChecksum;
  std::vector<ChangeInput> Changes;
};

// One refused block. Codes, fields and messages reach agents unchanged.
struct ChangeRejection {
  std::string ProposalID;
  int64_t Index = 0;  // 0-based position in the submitted list
  std::string ChangeID;
  std::string Code;
  std::string Field;
  std::string Message;
  static constexpr auto Fields() {
    using R = ChangeRejection;
    return std::tuple{field("proposal_id", &R::ProposalID, kOmitEmpty),
                      field("index", &R::Index),
                      field("change_id", &R::ChangeID, kOmitEmpty),
                      field("code", &R::Code),
                      field("field", &R::Field, kOmitEmpty),
                      field("message", &R::Message)};
  }
};

QO_JSON_RECORD(ChangeRejection);

// One choice of an apply request: a non-blank reason (after trimming)
// rejects the block, a blank one accepts it.
struct ChangeRef {
  std::string ProposalID;
  std::string ChangeID;
  std::string RejectReason;
  static constexpr auto Fields() {
    using R = ChangeRef;
    return std::tuple{field("proposal_id", &R::ProposalID), field("change_id", &R::ChangeID),
                      field("reject_reason", &R::RejectReason, kOmitEmpty)};
  }
};

QO_JSON_RECORD(ChangeRef);

// The outcome of an apply request.
struct ApplyResult {
  std::string ProposalID;                // empty when several proposals were named
  std::vector<std::string> ProposalIDs;  // several proposals only
  // The version committed, or that of a repeated request; the zero record
  // when nothing landed.
  model::Version Version;
  std::vector<std::string> Applied;       // change ids counted as landed
  std::vector<ChangeRejection> Rejected;  // blocks rejected by this request
  std::string Content;                    // the whole new text; empty without a version
  std::vector<AppliedFile> Files;         // the changed files
  static constexpr auto Fields() {
    using R = ApplyResult;
    return std::tuple{field("proposal_id", &R::ProposalID),
                      field("proposal_ids", &R::ProposalIDs, kOmitEmpty),
                      field("version", &R::Version),
                      field("applied", &R::Applied, kNullWhenEmpty),
                      field("rejected", &R::Rejected, kNullWhenEmpty),
                      field("content", &R::Content),
                      field("files", &R::Files, kOmitEmpty)};
  }
};

QO_JSON_RECORD(ApplyResult);

// A refused submission: at most one rejection per block, in block order.
// It travels as a base::Error (ToError) whose cause is the first
// rejection's cause, so Is(err, ErrStale) sees through it; callers get the
// rejections back with AsValidationError.
struct ValidationError {
  std::vector<ChangeRejection> Rejections;
  std::optional<base::Error> cause;

  // "第 N 块：<message>" for the first rejection; else the cause's text;
  // else "提案校验失败".
  std::string Error() const;
  const base::Error* Unwrap() const { return cause ? &*cause : nullptr; }
  base::Error ToError() const;
};

// The refusal that err carries, or nullptr when err is another failure.
const ValidationError* AsValidationError(const base::Error& err);

// The argument of SubmitRevision: an author-driven revision given as blocks
// or as a whole new text, new or continuing ProposalID in a further round.
struct RevisionSubmitParams {
  std::string DocID;
  std::string ProposalID;
  std::string Agent;  // required
  std::string AgentName;
  std::string AgentID;  // may be empty
  std::string Summary;  // required
  std::string BaseChecksum;
  std::vector<ChangeInput> Changes;  // empty when FullContent is given
  // The whole new text; absent when blocks are given, empty for an empty text.
  std::optional<std::string> FullContent;
};

}  // namespace qo::review
