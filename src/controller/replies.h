// The reply records of the API handlers: each reply that answers with the
// fields of a record the handler has, or that more than one route answers
// with, described once by its field list (see base/record.h). The lists are
// in ascending key order, the order in which the replies built as tables
// were always written. A reply written from data the store shares holds a
// Ref to it, so that a large reply is streamed without a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "controller/internal.h"
#include "model/model.h"
#include "review/review.h"

namespace qo::controller {

using base::field;
using base::kAlways;
using base::kNullWhenEmpty;
using base::kOmitEmpty;
using base::like;
using base::renamed;

// A value the reply writes without owning it; it outlives the reply.
template <typename T>
struct Ref {
  const T* v = nullptr;
  bool empty() const requires requires(const T& t) { t.empty(); }
  { return v->empty(); }
};
template <typename T>
void Write(base::JsonSink& s, const Ref<T>& r) {
  base::WriteValue(s, *r.v);
}

// ---------------------------------------------------------------- shared replies

// An agent's credential, as read or as just replaced ("rotated").
struct TokenReply {
  std::string ID;
  bool Rotated = false;
  std::string Token;
  std::string TokenFile;
  static constexpr auto Fields() {
    using R = TokenReply;
    return std::tuple{field("id", &R::ID), field("rotated", &R::Rotated, kOmitEmpty),
                      field("token", &R::Token), field("token_file", &R::TokenFile)};
  }
};

// Something deleted by its id (and the document it was in, for some).
struct DeletedReply {
  bool Deleted = true;
  std::string ID;
  std::string Path;
  static constexpr auto Fields() {
    using R = DeletedReply;
    return std::tuple{field("deleted", &R::Deleted), field("id", &R::ID),
                      field("path", &R::Path, kOmitEmpty)};
  }
};

// A lease ended, named by the lease or by its batch, whichever was asked.
struct ReleasedReply {
  std::string BatchID;
  std::string LeaseID;
  bool Released = true;
  static constexpr auto Fields() {
    using R = ReleasedReply;
    return std::tuple{field("batch_id", &R::BatchID, kOmitEmpty),
                      field("lease_id", &R::LeaseID, kOmitEmpty), field("released", &R::Released)};
  }
};

// ---------------------------------------------------------------- the agent REST API

// The calling agent's own profile, as "me" shows it (every key written),
// with its grants.
struct MeReply {
  model::AgentCapability Capability;
  bool Enabled = false;
  std::vector<std::string> Grants;
  std::string ID;
  std::string Kind;
  model::AgentLease Lease;
  std::string Model;
  std::string Name;
  std::string TokenFile;
  static constexpr auto Fields() {
    using R = MeReply;
    using P = model::AgentProfile;
    return std::tuple{like(&P::Capability, &R::Capability),
                      like(&P::Enabled, &R::Enabled),
                      field("grants", &R::Grants),
                      like(&P::ID, &R::ID),
                      like(&P::Kind, &R::Kind),
                      like(&P::Lease, &R::Lease),
                      like(&P::Model, &R::Model, kAlways),
                      like(&P::Name, &R::Name),
                      like(&P::TokenFile, &R::TokenFile, kAlways)};
  }
};
static_assert(base::KeysAscending<MeReply>());

// One open batch an agent may work on, with its lease as that agent sees it.
struct BatchRow {
  int64_t BaseVersion = 0;
  std::string BatchID;
  int64_t CreatedAt = 0;
  std::string DocID;
  std::string DocName;
  std::string Lease;
  int64_t LeaseExpiresAt = 0;
  std::string LeaseHolder;
  int64_t OpinionCount = 0;
  std::string TargetKind;
  static constexpr auto Fields() {
    using R = BatchRow;
    return std::tuple{field("base_version", &R::BaseVersion),
                      field("batch_id", &R::BatchID),
                      field("created_at", &R::CreatedAt),
                      field("doc_id", &R::DocID),
                      field("doc_name", &R::DocName),
                      field("lease", &R::Lease),
                      field("lease_expires_at", &R::LeaseExpiresAt),
                      field("lease_holder", &R::LeaseHolder),
                      field("opinion_count", &R::OpinionCount),
                      field("target_kind", &R::TargetKind)};
  }
};

struct BatchesReply {
  std::vector<BatchRow> Batches;
  static constexpr auto Fields() { return std::tuple{field("batches", &BatchesReply::Batches)}; }
};

// A lease just claimed.
struct ClaimReply {
  std::string AgentID;
  std::string BatchID;
  int64_t ExpiresAt = 0;
  std::string LeaseID;
  bool Parallel = false;
  int64_t TTLSec = 0;
  static constexpr auto Fields() {
    using R = ClaimReply;
    return std::tuple{field("agent_id", &R::AgentID),     field("batch_id", &R::BatchID),
                      field("expires_at", &R::ExpiresAt), field("lease_id", &R::LeaseID),
                      field("parallel", &R::Parallel),    field("ttl_sec", &R::TTLSec)};
  }
};

// A batch's work order: the hand-off's figures (every key written, the
// checksum as the base's), the lease it is read under and as many of its
// opinions as the agent takes at once.
struct TicketReply {
  std::string BaseChecksum;
  int64_t BaseVersion = 0;
  std::string BatchID;
  int64_t CreatedAt = 0;
  int64_t Delivered = 0;
  std::string DocID;
  std::string DocName;
  int64_t FileCount = 0;
  int64_t LeaseExpiresAt = 0;
  std::string LeaseID;
  int64_t LineCount = 0;
  std::vector<review::HandoffOpinion> Opinions;
  std::string TargetKind;
  int64_t TotalOpinions = 0;
  static constexpr auto Fields() {
    using R = TicketReply;
    using H = review::HandoffInfo;
    return std::tuple{renamed("base_checksum", &H::Checksum, &R::BaseChecksum),
                      like(&H::BaseVersion, &R::BaseVersion),
                      like(&H::BatchID, &R::BatchID),
                      like(&H::CreatedAt, &R::CreatedAt, kAlways),
                      field("delivered", &R::Delivered),
                      like(&H::DocID, &R::DocID),
                      like(&H::DocName, &R::DocName),
                      like(&H::FileCount, &R::FileCount),
                      field("lease_expires_at", &R::LeaseExpiresAt),
                      field("lease_id", &R::LeaseID),
                      like(&H::LineCount, &R::LineCount),
                      like(&H::Opinions, &R::Opinions, kAlways),
                      like(&H::TargetKind, &R::TargetKind),
                      field("total_opinions", &R::TotalOpinions)};
  }
};
static_assert(base::KeysAscending<TicketReply>());

// A document's opinions as an agent reads them.
struct OpinionsReply {
  int64_t Count = 0;
  std::string DocID;
  Ref<std::vector<model::Opinion>> Opinions;
  static constexpr auto Fields() {
    using R = OpinionsReply;
    return std::tuple{field("count", &R::Count), field("doc_id", &R::DocID),
                      field("opinions", &R::Opinions)};
  }
};

// The blocks of a submission the review store refused, and how many.
template <typename R>
constexpr auto RejectionFields() {
  return std::tuple{field("rejected", &R::Rejected), field("rejections", &R::Rejections)};
}

// A refused submission, as the agent API reports it.
struct RefusalReply {
  int64_t Rejected = 0;
  std::vector<review::ChangeRejection> Rejections;
  static constexpr auto Fields() { return RejectionFields<RefusalReply>(); }
};

// A proposal just stored: every block was taken.
struct ProposeReply {
  int64_t Accepted = 0;
  std::string AgentID;
  int64_t BaseVersion = 0;
  std::string BatchID;
  std::string ProposalID;
  int64_t Rejected = 0;
  std::vector<review::ChangeRejection> Rejections;
  int64_t Round = 0;
  static constexpr auto Fields() {
    using R = ProposeReply;
    return std::tuple{field("accepted", &R::Accepted),        field("agent_id", &R::AgentID),
                      field("base_version", &R::BaseVersion), field("batch_id", &R::BatchID),
                      field("proposal_id", &R::ProposalID),   field("rejected", &R::Rejected),
                      field("rejections", &R::Rejections),    field("round", &R::Round)};
  }
};

// A proposal as its agent reads it: its fields (every key written, its id as
// "proposal_id"), every block of every round, and the counts over them.
struct ProposalView {
  int64_t Accepted = 0;
  std::string Agent;
  std::string AgentID;
  std::string AgentName;
  int64_t AppliedVersion = 0;
  std::string BaseChecksum;
  int64_t BaseVersion = 0;
  std::string BatchID;
  std::vector<model::ChangeBlock> Changes;
  int64_t CreatedAt = 0;
  std::string DocID;
  std::string Note;
  int64_t Pending = 0;
  std::string ProposalID;
  int64_t Rejected = 0;
  bool Withdrawable = false;
  static constexpr auto Fields() {
    using R = ProposalView;
    using P = model::Proposal;
    return std::tuple{field("accepted", &R::Accepted),
                      like(&P::Agent, &R::Agent),
                      like(&P::AgentID, &R::AgentID, kAlways),
                      like(&P::AgentName, &R::AgentName),
                      field("applied_version", &R::AppliedVersion),
                      like(&P::BaseChecksum, &R::BaseChecksum),
                      like(&P::BaseVersion, &R::BaseVersion),
                      like(&P::BatchID, &R::BatchID),
                      like(&P::Changes, &R::Changes),
                      like(&P::CreatedAt, &R::CreatedAt),
                      like(&P::DocID, &R::DocID),
                      like(&P::Note, &R::Note, kAlways),
                      field("pending", &R::Pending),
                      renamed("proposal_id", &P::ID, &R::ProposalID),
                      field("rejected", &R::Rejected),
                      field("withdrawable", &R::Withdrawable)};
  }
};
static_assert(base::KeysAscending<ProposalView>());

struct ProposalsReply {
  std::vector<ProposalView> Proposals;
  static constexpr auto Fields() {
    return std::tuple{field("proposals", &ProposalsReply::Proposals)};
  }
};

// The blocks of a round by their verdict.
struct WaitCounts {
  int64_t Accepted = 0;
  int64_t Pending = 0;
  int64_t Rejected = 0;
  static constexpr auto Fields() {
    using R = WaitCounts;
    return std::tuple{field("accepted", &R::Accepted), field("pending", &R::Pending),
                      field("rejected", &R::Rejected)};
  }
};

// One block of the round a wait reports (every key written, its id as
// "change_id"), with its verdict.
struct WaitResult {
  int64_t AppliedVersion = 0;
  std::string ChangeID;
  int64_t EndLine = 0;
  std::string File;
  int64_t Line = 0;
  std::string OpinionID;
  std::string Quote;
  std::string Reason;
  std::string Replace;
  int64_t Round = 0;
  std::string Status;
  std::string Verdict;
  static constexpr auto Fields() {
    using R = WaitResult;
    using B = model::ChangeBlock;
    return std::tuple{like(&B::AppliedVersion, &R::AppliedVersion, kAlways),
                      renamed("change_id", &B::ID, &R::ChangeID),
                      like(&B::EndLine, &R::EndLine),
                      like(&B::File, &R::File),
                      like(&B::Line, &R::Line),
                      like(&B::OpinionID, &R::OpinionID),
                      like(&B::Quote, &R::Quote),
                      like(&B::Reason, &R::Reason),
                      like(&B::Replace, &R::Replace),
                      like(&B::Round, &R::Round, kAlways),
                      like(&B::Status, &R::Status),
                      field("verdict", &R::Verdict)};
  }
};
static_assert(base::KeysAscending<WaitResult>());

// The reply of a long poll.
struct WaitReply {
  int64_t AppliedVersion = 0;
  WaitCounts Counts;
  std::string ProposalID;
  std::vector<WaitResult> Results;
  int64_t Round = 0;
  int64_t SinceRound = 0;
  std::string Status;
  int64_t WaitedSec = 0;
  static constexpr auto Fields() {
    using R = WaitReply;
    return std::tuple{field("applied_version", &R::AppliedVersion),
                      field("counts", &R::Counts),
                      field("proposal_id", &R::ProposalID),
                      field("results", &R::Results),
                      field("round", &R::Round),
                      field("since_round", &R::SinceRound),
                      field("status", &R::Status),
                      field("waited_sec", &R::WaitedSec)};
  }
};

// A revision just stored; its id is the proposal's.
struct RevisionReply {
  std::string AgentID;
  int64_t BaseVersion = 0;
  std::string Kind;
  std::string ProposalID;
  std::string RevisionID;
  int64_t Round = 0;
  std::string Summary;
  static constexpr auto Fields() {
    using R = RevisionReply;
    return std::tuple{field("agent_id", &R::AgentID),
                      field("base_version", &R::BaseVersion),
                      field("kind", &R::Kind),
                      field("proposal_id", &R::ProposalID),
                      field("revision_id", &R::RevisionID),
                      field("round", &R::Round),
                      field("summary", &R::Summary)};
  }
};

// ---------------------------------------------------------------- the page

// A document's whole review state, written from the store's shared
// snapshot; "batches" is null for a document without batches, as the
// snapshot's own form has it.
struct ReviewView {
  Ref<std::vector<model::Batch>> Batches;
  std::string DocID;
  Ref<model::Meta> Meta;
  Ref<std::vector<model::Opinion>> Opinions;
  Ref<std::vector<model::Proposal>> Proposals;
  Ref<std::vector<model::Revision>> Revisions;
  Ref<std::vector<model::Version>> Versions;
  static constexpr auto Fields() {
    using R = ReviewView;
    return std::tuple{field("batches", &R::Batches, kNullWhenEmpty),
                      field("doc_id", &R::DocID),
                      field("meta", &R::Meta),
                      field("opinions", &R::Opinions),
                      field("proposals", &R::Proposals),
                      field("revisions", &R::Revisions),
                      field("versions", &R::Versions)};
  }
};

// The lists of a document's state that closing a batch changes, in the same
// form as the whole state shows them.
struct BatchClosedReply {
  Ref<std::vector<model::Batch>> Batches;
  Ref<model::Meta> Meta;
  Ref<std::vector<model::Opinion>> Opinions;
  Ref<std::vector<model::Version>> Versions;
  static constexpr auto Fields() {
    using R = BatchClosedReply;
    return std::tuple{field("batches", &R::Batches, kNullWhenEmpty), field("meta", &R::Meta),
                      field("opinions", &R::Opinions), field("versions", &R::Versions)};
  }
};

// The start-up record of the page.
struct InitReply {
  std::string AppName;
  std::string BuildTime;
  std::string Commit;
  std::string DataDir;
  std::vector<std::string> Drives;
  std::string GoVersion;
  std::string Home;
  std::string OpenFile;
  std::string Platform;
  std::string Root;
  LocalUser User;
  std::string Version;
  Json Workspace;  // the workspace state, as its own package writes it
  static constexpr auto Fields() {
    using R = InitReply;
    return std::tuple{field("appName", &R::AppName),    field("buildTime", &R::BuildTime),
                      field("commit", &R::Commit),      field("dataDir", &R::DataDir),
                      field("drives", &R::Drives),      field("goVersion", &R::GoVersion),
                      field("home", &R::Home),          field("openFile", &R::OpenFile),
                      field("platform", &R::Platform),  field("root", &R::Root),
                      field("user", &R::User),          field("version", &R::Version),
                      field("workspace", &R::Workspace)};
  }
};

// The review cache's figures.
struct UsageReply {
  int64_t Bytes = 0;
  int64_t Docs = 0;
  double HitRate = 0;
  int64_t Hits = 0;
  int64_t Limit = 0;
  int64_t Misses = 0;
  static constexpr auto Fields() {
    using R = UsageReply;
    return std::tuple{field("bytes", &R::Bytes),     field("docs", &R::Docs),
                      field("hitRate", &R::HitRate), field("hits", &R::Hits),
                      field("limit", &R::Limit),     field("misses", &R::Misses)};
  }
};

// The memory limit's setting; "settingsFile" only with a settings store.
struct SettingsReply {
  std::string DataDir;
  int64_t MaxLimitMB = 0;
  int64_t MaxMemoryMB = 0;
  int64_t MinMemoryMB = 0;
  std::string SettingsFile;
  UsageReply Usage;
  static constexpr auto Fields() {
    using R = SettingsReply;
    return std::tuple{field("dataDir", &R::DataDir),
                      field("maxLimitMB", &R::MaxLimitMB),
                      field("maxMemoryMB", &R::MaxMemoryMB),
                      field("minMemoryMB", &R::MinMemoryMB),
                      field("settingsFile", &R::SettingsFile, kOmitEmpty),
                      field("usage", &R::Usage)};
  }
};

// A path: the file saved or renamed, or where an exported batch list goes
// (the save dialog's answer, or without a dialog an empty path and what the
// dialog would have proposed).
struct PathReply {
  std::optional<std::string> DefaultPath;
  std::optional<bool> Dialog;
  std::optional<std::string> Folder;
  std::optional<std::string> Name;
  std::string Path;
  static constexpr auto Fields() {
    using R = PathReply;
    return std::tuple{field("default_path", &R::DefaultPath, kOmitEmpty),
                      field("dialog", &R::Dialog, kOmitEmpty),
                      field("folder", &R::Folder, kOmitEmpty), field("name", &R::Name, kOmitEmpty),
                      field("path", &R::Path)};
  }
};

QO_JSON_WRITTEN_RECORD(TokenReply);
QO_JSON_WRITTEN_RECORD(DeletedReply);
QO_JSON_WRITTEN_RECORD(ReleasedReply);
QO_JSON_WRITTEN_RECORD(MeReply);
QO_JSON_WRITTEN_RECORD(BatchRow);
QO_JSON_WRITTEN_RECORD(BatchesReply);
QO_JSON_WRITTEN_RECORD(ClaimReply);
QO_JSON_WRITTEN_RECORD(TicketReply);
QO_JSON_WRITTEN_RECORD(OpinionsReply);
QO_JSON_WRITTEN_RECORD(ProposeReply);
QO_JSON_WRITTEN_RECORD(ProposalView);
QO_JSON_WRITTEN_RECORD(ProposalsReply);
QO_JSON_WRITTEN_RECORD(WaitCounts);
QO_JSON_WRITTEN_RECORD(WaitResult);
QO_JSON_WRITTEN_RECORD(WaitReply);
QO_JSON_WRITTEN_RECORD(RevisionReply);
QO_JSON_WRITTEN_RECORD(ReviewView);
QO_JSON_WRITTEN_RECORD(BatchClosedReply);
QO_JSON_WRITTEN_RECORD(InitReply);
QO_JSON_WRITTEN_RECORD(UsageReply);
QO_JSON_WRITTEN_RECORD(SettingsReply);
QO_JSON_WRITTEN_RECORD(PathReply);
QO_JSON_WRITTEN_RECORD(RefusalReply);

}  // namespace qo::controller
