// The review records, their JSON forms, the document key and the shared
// error values of the review engine.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qo::model {

using base::ErrorDef;
using base::Json;

// ---------------------------------------------------------------- status vocabularies

inline constexpr const char* kOpinionOpen = "open";
inline constexpr const char* kOpinionResolved = "resolved";

inline constexpr const char* kVerdictAccept = "accept";
inline constexpr const char* kVerdictReject = "reject";

inline constexpr const char* kReviewOpen = "open";
inline constexpr const char* kReviewAccepted = "accepted";
inline constexpr const char* kReviewRejected = "rejected";

inline constexpr const char* kAgentPending = "pending";
inline constexpr const char* kAgentFixed = "fixed";
inline constexpr const char* kAgentClarify = "clarify";
inline constexpr const char* kAgentUnprocessable = "unprocessable";

inline constexpr const char* kRoleHuman = "human";
inline constexpr const char* kRoleAgent = "agent";

inline constexpr const char* kRevisionInsert = "insert";
inline constexpr const char* kOriginSource = "source";
inline constexpr const char* kOriginPreview = "preview";

inline constexpr const char* kStateReleased = "released";
inline constexpr const char* kStateDraft = "draft";
inline constexpr const char* kStateInReview = "in_review";
inline constexpr const char* kStateSuperseded = "superseded";

inline constexpr const char* kAuthorHuman = "human";
inline constexpr const char* kAuthorAgent = "agent";

inline constexpr const char* kProposalDraft = "draft";

inline constexpr const char* kBlockPending = "pending";
inline constexpr const char* kBlockAccepted = "accepted";
inline constexpr const char* kBlockRejected = "rejected";

// ---------------------------------------------------------------- records

struct OpinionMessage {
  std::string Role;
  std::string Text;
  std::string Author;
  std::string AuthorName;
  int64_t At = 0;
};

struct Opinion {
  std::string ID;
  std::string DocID;
  std::string TargetKind;
  std::string File;
  std::string Language;
  int64_t Version = 0;
  int64_t Line = 0;
  int64_t EndLine = 0;
  int64_t QuoteIndex = 0;
  std::string Quote;
  std::string Comment;
  std::string Suggest;
  std::string Author;
  std::string AuthorName;
  int64_t CreatedAt = 0;
  std::string Status;
  std::string Verdict;
  std::string RejectReason;
  std::string AgentStatus;
  std::string AgentNote;
  std::string ReviewStatus;
  std::vector<OpinionMessage> Thread;
};

// The input of AddOpinion; never written to JSON.
struct OpinionParams {
  std::string TargetKind;
  std::string File;
  std::string Language;
  int64_t Version = 0;
  int64_t Line = 0;
  int64_t EndLine = 0;
  int64_t QuoteIndex = 0;
  std::string Quote;
  std::string Comment;
  std::string Suggest;
  std::string Author;
  std::string AuthorName;
};

struct Revision {
  std::string ID;
  std::string DocID;
  std::string Kind;
  std::string Origin;
  int64_t Version = 0;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Line = 0;
  int64_t Col = 0;
  std::string Text;
  std::string Author;
  std::string AuthorName;
  int64_t CreatedAt = 0;
};

// The input of AddRevision; never written to JSON.
struct RevisionParams {
  std::string Kind;
  std::string Origin;
  int64_t Version = 0;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Line = 0;
  int64_t Col = 0;
  std::string Text;
  std::string Author;
  std::string AuthorName;
};

struct Version {
  int64_t No = 0;
  std::string ID;
  std::string DocID;
  int64_t CreatedAt = 0;
  std::string Author;
  std::string AuthorName;
  std::string Note;
  std::string Agent;
  std::string AgentID;
  std::vector<std::string> AppliedChanges;
  int64_t Formal = 0;
  int64_t Revision = 0;
  std::string State;
  std::string AuthorKind;
  int64_t BaseVersion = 0;
  std::string Summary;
  std::string AcceptedBy;
  int64_t ReleasedAt = 0;
  std::string ReleasedBy;
  std::string Content;
};

struct Batch {
  std::string ID;
  std::string DocID;
  std::string TargetKind;
  int64_t Version = 0;
  int64_t CreatedAt = 0;
  std::string ExportFile;
  std::vector<std::string> OpinionIDs;
  int64_t ClosedAt = 0;
  std::string ResultFile;
  std::string ResultHash;
  int64_t ImportedAt = 0;
};

struct ChangeBlock {
  std::string ID;
  std::string OpinionID;
  std::string File;
  int64_t Line = 0;
  int64_t EndLine = 0;
  std::string Quote;
  std::string Replace;
  std::string Reason;
  int64_t Round = 0;
  std::string Status;
  std::string RejectReason;
  int64_t AppliedVersion = 0;
  int64_t CreatedAt = 0;
};

struct Proposal {
  std::string ID;
  std::string DocID;
  std::string BatchID;
  int64_t BaseVersion = 0;
  std::string BaseChecksum;
  std::string Agent;
  std::string AgentName;
  std::string AgentID;
  std::string Kind;
  std::string Summary;
  int64_t Round = 0;
  std::vector<ChangeBlock> Changes;
  std::string Note;
  int64_t CreatedAt = 0;
};

struct Doc {
  std::string DocID;
  int64_t NextVersion = 0;
  std::vector<Opinion> Opinions;
  std::vector<Revision> Revisions;
  std::vector<Version> Versions;
  std::vector<Batch> Batches;
  std::vector<Proposal> Proposals;
  int64_t UpdatedAt = 0;
  // Attached by the repository on load; never written to JSON.
  std::string Warning;
  // Numbers of the versions whose Content is their text to write, even when
  // it is empty; the store names them on saving. Never written to JSON.
  std::set<int64_t> TextsToWrite;
};

struct Meta {
  int64_t CurrentVersion = 0;
  int64_t LoadedAt = 0;
  std::string Warning;
};

struct Snapshot {
  std::vector<Opinion> Opinions;
  std::vector<Revision> Revisions;
  std::vector<Version> Versions;
  std::vector<Batch> Batches;
  std::vector<Proposal> Proposals;
  Meta meta;
};

// Each record's JSON form, written once: Write streams it into a sink, and
// to_json builds the tree from it.
void Write(base::JsonSink& s, const OpinionMessage& v);
void to_json(Json& j, const OpinionMessage& v);
void from_json(const Json& j, OpinionMessage& v);
void Write(base::JsonSink& s, const Opinion& v);
void to_json(Json& j, const Opinion& v);
void from_json(const Json& j, Opinion& v);
void Write(base::JsonSink& s, const Revision& v);
void to_json(Json& j, const Revision& v);
void from_json(const Json& j, Revision& v);
void Write(base::JsonSink& s, const Version& v);
void to_json(Json& j, const Version& v);
void from_json(const Json& j, Version& v);
void Write(base::JsonSink& s, const Batch& v);
void to_json(Json& j, const Batch& v);
void from_json(const Json& j, Batch& v);
void Write(base::JsonSink& s, const ChangeBlock& v);
void to_json(Json& j, const ChangeBlock& v);
void from_json(const Json& j, ChangeBlock& v);
void Write(base::JsonSink& s, const Proposal& v);
void to_json(Json& j, const Proposal& v);
void from_json(const Json& j, Proposal& v);
void Write(base::JsonSink& s, const Doc& v);
void to_json(Json& j, const Doc& v);
void from_json(const Json& j, Doc& v);
void Write(base::JsonSink& s, const Meta& v);
void to_json(Json& j, const Meta& v);
void from_json(const Json& j, Meta& v);
void Write(base::JsonSink& s, const Snapshot& v);
void to_json(Json& j, const Snapshot& v);
void from_json(const Json& j, Snapshot& v);

// ---------------------------------------------------------------- agent records

// The folders of an agent's file channel, relative to the data folder with
// forward slashes; only agents of kind "file" have them.
struct AgentChannel {
  std::string Inbox;
  std::string Outbox;
};

struct AgentCapability {
  int64_t MaxBlocks = 0;  // the most annotations one hand-off may carry
  bool MultiRound = false;
  std::string ReadScope;
  int64_t MaxDocBytes = 0;  // the largest document text the agent may read
};

struct AgentLease {
  bool Parallel = false;  // its leases neither block nor are blocked by others
};

struct AgentStats {
  int64_t Proposals = 0;
  int64_t AcceptedBlocks = 0;
  int64_t RejectedBlocks = 0;
  int64_t LastSeenAt = 0;
};

// One agent of the registry ("agents.json").
struct AgentProfile {
  std::string ID;  // "agt_" and 8 lower-case hex digits
  std::string Name;
  std::string Model;  // free text from the file; kept, never set
  std::string Kind;   // "mcp", "file", "rest" or "manual"
  bool Enabled = false;
  std::string TokenFile;  // relative to the data folder: "agents/<id>.token"
  AgentChannel Channel;
  AgentCapability Capability;
  AgentLease Lease;
  int64_t CreatedAt = 0;
  AgentStats Stats;
};

// A document granted to an agent. DocID is the cleaned path; an entry with
// Allow false grants nothing.
struct Grant {
  std::string DocID;
  std::string AgentID;
  bool Allow = false;
};

// The content of "agents.json".
struct AgentConfig {
  std::vector<AgentProfile> Agents;
  std::vector<Grant> Grants;
};

// One agent's hold on one batch for a limited time ("leases.json").
struct Lease {
  std::string ID;  // "lease_" and 16 lower-case hex digits
  std::string BatchID;
  std::string DocID;
  std::string AgentID;
  std::string AgentName;
  bool Parallel = false;
  int64_t TTLSec = 0;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;
  // Live while now (Unix seconds) is before the expiry; at it, run out.
  bool Active(int64_t now) const { return now < ExpiresAt; }
};

// The content of "leases.json".
struct LeaseFile {
  std::vector<Lease> Leases;
};

void to_json(Json& j, const AgentChannel& v);
void from_json(const Json& j, AgentChannel& v);
void to_json(Json& j, const AgentCapability& v);
void from_json(const Json& j, AgentCapability& v);
void to_json(Json& j, const AgentLease& v);
void from_json(const Json& j, AgentLease& v);
void to_json(Json& j, const AgentStats& v);
void from_json(const Json& j, AgentStats& v);
void to_json(Json& j, const AgentProfile& v);
void from_json(const Json& j, AgentProfile& v);
void to_json(Json& j, const Grant& v);
void from_json(const Json& j, Grant& v);
void to_json(Json& j, const AgentConfig& v);
void from_json(const Json& j, AgentConfig& v);
void to_json(Json& j, const Lease& v);
void from_json(const Json& j, Lease& v);
void to_json(Json& j, const LeaseFile& v);
void from_json(const Json& j, LeaseFile& v);

// ---------------------------------------------------------------- document key

// The key of a document id: lower-case hex SHA-1 of the trimmed, cleaned path.
// Paths are case-sensitive on this platform, so the path is not lower-cased;
// ComparablePath carries the platform's rule.
std::string DocKey(std::string_view docID);

// ---------------------------------------------------------------- error values

inline constexpr ErrorDef ErrDocID{"docId 不能为空"};
inline constexpr ErrorDef ErrNotFound{"记录不存在"};
inline constexpr ErrorDef ErrInvalid{"参数不合法"};
inline constexpr ErrorDef ErrStoreClosed{"审阅数据存储已关闭"};
inline constexpr ErrorDef ErrUnresolved{"还有未处理的批注，全部处理完成后才能提交"};
inline constexpr ErrorDef ErrBatchUnresolved{"批次还有未处理的批注，全部处理完成后才能关闭"};
inline constexpr ErrorDef ErrNoBatch{"还没有可读取的批次，请先导出批注"};
inline constexpr ErrorDef ErrNoResultFile{"未找到处理结论文件"};
inline constexpr ErrorDef ErrProposalClosed{"提案不再受理"};
inline constexpr ErrorDef ErrBlockOpinion{"变更块必须关联一条批注"};
inline constexpr ErrorDef ErrBlockReason{"变更块必须填写修改理由"};
inline constexpr ErrorDef ErrStale{"原文已变化，提案基于的快照已过期"};
inline constexpr ErrorDef ErrMixedBase{"混选的提案基于不同版本，不能合并落地"};

}  // namespace qo::model
