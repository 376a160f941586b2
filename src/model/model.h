// The review records, their JSON forms, the document key and the shared
// error values of the review engine.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::model {

using base::ErrorDef;
using base::field;
using base::Json;
using base::kNullWhenEmpty;
using base::kOmitEmpty;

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

// The fields an opinion is added with, in an opinion's key order: the keys of
// an opinion, of the input that adds one and of the page's request for it.
template <typename R>
constexpr auto OpinionParamFields() {
  return std::tuple{field("target_kind", &R::TargetKind, kOmitEmpty),
                    field("file", &R::File, kOmitEmpty),
                    field("language", &R::Language, kOmitEmpty),
                    field("version", &R::Version),
                    field("line", &R::Line),
                    field("end_line", &R::EndLine),
                    field("quote_index", &R::QuoteIndex, kOmitEmpty),
                    field("quote", &R::Quote),
                    field("comment", &R::Comment),
                    field("suggest", &R::Suggest),
                    field("author", &R::Author),
                    field("author_name", &R::AuthorName)};
}

// The fields a revision is added with, likewise.
template <typename R>
constexpr auto RevisionParamFields() {
  return std::tuple{field("kind", &R::Kind),       field("origin", &R::Origin, kOmitEmpty),
                    field("version", &R::Version), field("start", &R::Start),
                    field("end", &R::End),         field("line", &R::Line),
                    field("col", &R::Col),         field("text", &R::Text),
                    field("author", &R::Author),   field("author_name", &R::AuthorName)};
}

struct OpinionMessage {
  std::string Role;
  std::string Text;
  std::string Author;
  std::string AuthorName;
  int64_t At = 0;
  static constexpr auto Fields() {
    using R = OpinionMessage;
    return std::tuple{field("role", &R::Role), field("text", &R::Text),
                      field("author", &R::Author, kOmitEmpty),
                      field("author_name", &R::AuthorName, kOmitEmpty), field("at", &R::At)};
  }
};

// The members an opinion is added with, declared once for the opinion and
// its input (as members of each, not a base, so that both keep their
// designated initializers).
#define QO_OPINION_PARAM_MEMBERS \
  std::string TargetKind;        \
  std::string File;              \
  std::string Language;          \
  int64_t Version = 0;           \
  int64_t Line = 0;              \
  int64_t EndLine = 0;           \
  int64_t QuoteIndex = 0;        \
  std::string Quote;             \
  std::string Comment;           \
  std::string Suggest;           \
  std::string Author;            \
  std::string AuthorName;

struct Opinion {
  std::string ID;
  std::string DocID;
  QO_OPINION_PARAM_MEMBERS
  int64_t CreatedAt = 0;
  std::string Status;
  std::string Verdict;
  std::string RejectReason;
  std::string AgentStatus;
  std::string AgentNote;
  std::string ReviewStatus;
  std::vector<OpinionMessage> Thread;
  static constexpr auto Fields() {
    using R = Opinion;
    return std::tuple_cat(
        std::tuple{field("id", &R::ID), field("doc_id", &R::DocID)}, OpinionParamFields<R>(),
        std::tuple{field("created_at", &R::CreatedAt), field("status", &R::Status),
                   field("verdict", &R::Verdict, kOmitEmpty),
                   field("reject_reason", &R::RejectReason, kOmitEmpty),
                   field("agent_status", &R::AgentStatus, kOmitEmpty),
                   field("agent_note", &R::AgentNote, kOmitEmpty),
                   field("review_status", &R::ReviewStatus, kOmitEmpty),
                   field("thread", &R::Thread, kOmitEmpty)});
  }
};

// The input of AddOpinion; never written to JSON.
struct OpinionParams {
  QO_OPINION_PARAM_MEMBERS
};

#undef QO_OPINION_PARAM_MEMBERS

// The members a revision is added with, likewise.
#define QO_REVISION_PARAM_MEMBERS \
  std::string Kind;               \
  std::string Origin;             \
  int64_t Version = 0;            \
  int64_t Start = 0;              \
  int64_t End = 0;                \
  int64_t Line = 0;               \
  int64_t Col = 0;                \
  std::string Text;               \
  std::string Author;             \
  std::string AuthorName;

struct Revision {
  std::string ID;
  std::string DocID;
  QO_REVISION_PARAM_MEMBERS
  int64_t CreatedAt = 0;
  static constexpr auto Fields() {
    using R = Revision;
    return std::tuple_cat(std::tuple{field("id", &R::ID), field("doc_id", &R::DocID)},
                          RevisionParamFields<R>(), std::tuple{field("created_at", &R::CreatedAt)});
  }
};

// The input of AddRevision; never written to JSON.
struct RevisionParams {
  QO_REVISION_PARAM_MEMBERS
};

#undef QO_REVISION_PARAM_MEMBERS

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
  static constexpr auto Fields() {
    using R = Version;
    return std::tuple{field("no", &R::No),
                      field("id", &R::ID),
                      field("doc_id", &R::DocID),
                      field("created_at", &R::CreatedAt),
                      field("author", &R::Author),
                      field("author_name", &R::AuthorName),
                      field("note", &R::Note),
                      field("agent", &R::Agent, kOmitEmpty),
                      field("agent_id", &R::AgentID, kOmitEmpty),
                      field("applied_changes", &R::AppliedChanges, kOmitEmpty),
                      field("formal", &R::Formal, kOmitEmpty),
                      field("revision", &R::Revision, kOmitEmpty),
                      field("state", &R::State, kOmitEmpty),
                      field("author_kind", &R::AuthorKind, kOmitEmpty),
                      field("base_version", &R::BaseVersion, kOmitEmpty),
                      field("summary", &R::Summary, kOmitEmpty),
                      field("accepted_by", &R::AcceptedBy, kOmitEmpty),
                      field("released_at", &R::ReleasedAt, kOmitEmpty),
                      field("released_by", &R::ReleasedBy, kOmitEmpty),
                      field("content", &R::Content, kOmitEmpty)};
  }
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
  static constexpr auto Fields() {
    using R = Batch;
    return std::tuple{field("id", &R::ID),
                      field("doc_id", &R::DocID),
                      field("target_kind", &R::TargetKind, kOmitEmpty),
                      field("version", &R::Version),
                      field("created_at", &R::CreatedAt),
                      field("export_file", &R::ExportFile, kOmitEmpty),
                      field("opinion_ids", &R::OpinionIDs),
                      field("closed_at", &R::ClosedAt, kOmitEmpty),
                      field("result_file", &R::ResultFile, kOmitEmpty),
                      field("result_hash", &R::ResultHash, kOmitEmpty),
                      field("imported_at", &R::ImportedAt, kOmitEmpty)};
  }
};

// The fields of a change block as an agent submits it, in a block's key
// order: the keys of a stored block and of a submitted one.
template <typename R>
constexpr auto ChangeInputFields() {
  return std::tuple{
      field("opinion_id", &R::OpinionID), field("file", &R::File),   field("line", &R::Line),
      field("end_line", &R::EndLine),     field("quote", &R::Quote), field("replace", &R::Replace),
      field("reason", &R::Reason)};
}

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
  static constexpr auto Fields() {
    using R = ChangeBlock;
    return std::tuple_cat(
        std::tuple{field("id", &R::ID)}, ChangeInputFields<R>(),
        std::tuple{field("round", &R::Round, kOmitEmpty), field("status", &R::Status),
                   field("reject_reason", &R::RejectReason, kOmitEmpty),
                   field("applied_version", &R::AppliedVersion, kOmitEmpty),
                   field("created_at", &R::CreatedAt)});
  }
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
  static constexpr auto Fields() {
    using R = Proposal;
    return std::tuple{field("id", &R::ID),
                      field("doc_id", &R::DocID),
                      field("batch_id", &R::BatchID),
                      field("base_version", &R::BaseVersion),
                      field("base_checksum", &R::BaseChecksum),
                      field("agent", &R::Agent),
                      field("agent_name", &R::AgentName),
                      field("agent_id", &R::AgentID, kOmitEmpty),
                      field("kind", &R::Kind, kOmitEmpty),
                      field("summary", &R::Summary, kOmitEmpty),
                      field("round", &R::Round, kOmitEmpty),
                      field("changes", &R::Changes),
                      field("note", &R::Note, kOmitEmpty),
                      field("created_at", &R::CreatedAt)};
  }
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
  static constexpr auto Fields() {
    using R = Doc;
    return std::tuple{field("doc_id", &R::DocID),
                      field("next_version", &R::NextVersion),
                      field("opinions", &R::Opinions),
                      field("revisions", &R::Revisions, kOmitEmpty),
                      field("versions", &R::Versions),
                      field("batches", &R::Batches, kOmitEmpty),
                      field("proposals", &R::Proposals, kOmitEmpty),
                      field("updated_at", &R::UpdatedAt)};
  }
};

struct Meta {
  int64_t CurrentVersion = 0;
  int64_t LoadedAt = 0;
  std::string Warning;
  static constexpr auto Fields() {
    using R = Meta;
    return std::tuple{field("current_version", &R::CurrentVersion),
                      field("loaded_at", &R::LoadedAt), field("warning", &R::Warning, kOmitEmpty)};
  }
};

struct Snapshot {
  std::vector<Opinion> Opinions;
  std::vector<Revision> Revisions;
  std::vector<Version> Versions;
  std::vector<Batch> Batches;
  std::vector<Proposal> Proposals;
  Meta meta;
  // A document without batches shows "batches" as null, the other lists as [].
  static constexpr auto Fields() {
    using R = Snapshot;
    return std::tuple{
        field("opinions", &R::Opinions),   field("revisions", &R::Revisions),
        field("versions", &R::Versions),   field("batches", &R::Batches, kNullWhenEmpty),
        field("proposals", &R::Proposals), field("meta", &R::meta)};
  }
};

// Each record's JSON form, from its Fields(): Write streams it into a sink,
// to_json builds the tree from it, from_json reads a stored file's object.
QO_JSON_RECORD(OpinionMessage);
QO_JSON_RECORD(Opinion);
QO_JSON_RECORD(Revision);
QO_JSON_RECORD(Version);
QO_JSON_RECORD(Batch);
QO_JSON_RECORD(ChangeBlock);
QO_JSON_RECORD(Proposal);
QO_JSON_RECORD(Doc);
QO_JSON_RECORD(Meta);
QO_JSON_RECORD(Snapshot);

// ---------------------------------------------------------------- agent records

// The folders of an agent's file channel, relative to the data folder with
// forward slashes; only agents of kind "file" have them.
struct AgentChannel {
  std::string Inbox;
  std::string Outbox;
  static constexpr auto Fields() {
    using R = AgentChannel;
    return std::tuple{field("inbox", &R::Inbox, kOmitEmpty),
                      field("outbox", &R::Outbox, kOmitEmpty)};
  }
};

struct AgentCapability {
  int64_t MaxBlocks = 0;  // the most annotations one hand-off may carry
  bool MultiRound = false;
  std::string ReadScope;
  int64_t MaxDocBytes = 0;  // the largest document text the agent may read
  static constexpr auto Fields() {
    using R = AgentCapability;
    return std::tuple{field("max_blocks", &R::MaxBlocks, kOmitEmpty),
                      field("multi_round", &R::MultiRound, kOmitEmpty),
                      field("read_scope", &R::ReadScope, kOmitEmpty),
                      field("max_doc_bytes", &R::MaxDocBytes, kOmitEmpty)};
  }
};

struct AgentLease {
  bool Parallel = false;  // its leases neither block nor are blocked by others
  static constexpr auto Fields() {
    return std::tuple{field("parallel", &AgentLease::Parallel, kOmitEmpty)};
  }
};

struct AgentStats {
  int64_t Proposals = 0;
  int64_t AcceptedBlocks = 0;
  int64_t RejectedBlocks = 0;
  int64_t LastSeenAt = 0;
  static constexpr auto Fields() {
    using R = AgentStats;
    return std::tuple{field("proposals", &R::Proposals, kOmitEmpty),
                      field("accepted_blocks", &R::AcceptedBlocks, kOmitEmpty),
                      field("rejected_blocks", &R::RejectedBlocks, kOmitEmpty),
                      field("last_seen_at", &R::LastSeenAt, kOmitEmpty)};
  }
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
  // "channel", "capability", "lease" and "stats" are objects even when empty.
  static constexpr auto Fields() {
    using R = AgentProfile;
    return std::tuple{field("id", &R::ID),
                      field("name", &R::Name),
                      field("model", &R::Model, kOmitEmpty),
                      field("kind", &R::Kind),
                      field("enabled", &R::Enabled),
                      field("token_file", &R::TokenFile, kOmitEmpty),
                      field("channel", &R::Channel),
                      field("capability", &R::Capability),
                      field("lease", &R::Lease),
                      field("created_at", &R::CreatedAt),
                      field("stats", &R::Stats)};
  }
};

// A document granted to an agent. DocID is the cleaned path; an entry with
// Allow false grants nothing.
struct Grant {
  std::string DocID;
  std::string AgentID;
  bool Allow = false;
  static constexpr auto Fields() {
    using R = Grant;
    return std::tuple{field("doc_id", &R::DocID), field("agent_id", &R::AgentID),
                      field("allow", &R::Allow)};
  }
};

// The content of "agents.json".
struct AgentConfig {
  std::vector<AgentProfile> Agents;
  std::vector<Grant> Grants;
  static constexpr auto Fields() {
    using R = AgentConfig;
    return std::tuple{field("agents", &R::Agents), field("grants", &R::Grants, kOmitEmpty)};
  }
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
  static constexpr auto Fields() {
    using R = Lease;
    return std::tuple{field("id", &R::ID),
                      field("batch_id", &R::BatchID),
                      field("doc_id", &R::DocID, kOmitEmpty),
                      field("agent_id", &R::AgentID),
                      field("agent_name", &R::AgentName),
                      field("parallel", &R::Parallel, kOmitEmpty),
                      field("ttl_sec", &R::TTLSec),
                      field("created_at", &R::CreatedAt),
                      field("expires_at", &R::ExpiresAt)};
  }
};

// The content of "leases.json".
struct LeaseFile {
  std::vector<Lease> Leases;
  static constexpr auto Fields() { return std::tuple{field("leases", &LeaseFile::Leases)}; }
};

QO_JSON_RECORD(AgentChannel);
QO_JSON_RECORD(AgentCapability);
QO_JSON_RECORD(AgentLease);
QO_JSON_RECORD(AgentStats);
QO_JSON_RECORD(AgentProfile);
QO_JSON_RECORD(Grant);
QO_JSON_RECORD(AgentConfig);
QO_JSON_RECORD(Lease);
QO_JSON_RECORD(LeaseFile);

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
