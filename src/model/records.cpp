#include "model/model.h"

namespace qo::model {

using base::PutOmitEmpty;
using base::ReadField;
using base::RequireObject;

void to_json(Json& j, const OpinionMessage& v) {
  j = Json::object();
  j["role"] = v.Role;
  j["text"] = v.Text;
  PutOmitEmpty(j, "author", v.Author);
  PutOmitEmpty(j, "author_name", v.AuthorName);
  j["at"] = v.At;
}

void from_json(const Json& j, OpinionMessage& v) {
  RequireObject(j, "opinion message");
  ReadField(j, "role", v.Role);
  ReadField(j, "text", v.Text);
  ReadField(j, "author", v.Author);
  ReadField(j, "author_name", v.AuthorName);
  ReadField(j, "at", v.At);
}

void to_json(Json& j, const Opinion& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["doc_id"] = v.DocID;
  PutOmitEmpty(j, "target_kind", v.TargetKind);
  PutOmitEmpty(j, "file", v.File);
  PutOmitEmpty(j, "language", v.Language);
  j["version"] = v.Version;
  j["line"] = v.Line;
  j["end_line"] = v.EndLine;
  PutOmitEmpty(j, "quote_index", v.QuoteIndex);
  j["quote"] = v.Quote;
  j["comment"] = v.Comment;
  j["suggest"] = v.Suggest;
  j["author"] = v.Author;
  j["author_name"] = v.AuthorName;
  j["created_at"] = v.CreatedAt;
  j["status"] = v.Status;
  PutOmitEmpty(j, "verdict", v.Verdict);
  PutOmitEmpty(j, "reject_reason", v.RejectReason);
  PutOmitEmpty(j, "agent_status", v.AgentStatus);
  PutOmitEmpty(j, "agent_note", v.AgentNote);
  PutOmitEmpty(j, "review_status", v.ReviewStatus);
  PutOmitEmpty(j, "thread", v.Thread);
}

void from_json(const Json& j, Opinion& v) {
  RequireObject(j, "opinion");
  ReadField(j, "id", v.ID);
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "target_kind", v.TargetKind);
  ReadField(j, "file", v.File);
  ReadField(j, "language", v.Language);
  ReadField(j, "version", v.Version);
  ReadField(j, "line", v.Line);
  ReadField(j, "end_line", v.EndLine);
  ReadField(j, "quote_index", v.QuoteIndex);
  ReadField(j, "quote", v.Quote);
  ReadField(j, "comment", v.Comment);
  ReadField(j, "suggest", v.Suggest);
  ReadField(j, "author", v.Author);
  ReadField(j, "author_name", v.AuthorName);
  ReadField(j, "created_at", v.CreatedAt);
  ReadField(j, "status", v.Status);
  ReadField(j, "verdict", v.Verdict);
  ReadField(j, "reject_reason", v.RejectReason);
  ReadField(j, "agent_status", v.AgentStatus);
  ReadField(j, "agent_note", v.AgentNote);
  ReadField(j, "review_status", v.ReviewStatus);
  ReadField(j, "thread", v.Thread);
}

void to_json(Json& j, const Revision& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["doc_id"] = v.DocID;
  j["kind"] = v.Kind;
  PutOmitEmpty(j, "origin", v.Origin);
  j["version"] = v.Version;
  j["start"] = v.Start;
  j["end"] = v.End;
  j["line"] = v.Line;
  j["col"] = v.Col;
  j["text"] = v.Text;
  j["author"] = v.Author;
  j["author_name"] = v.AuthorName;
  j["created_at"] = v.CreatedAt;
}

void from_json(const Json& j, Revision& v) {
  RequireObject(j, "revision");
  ReadField(j, "id", v.ID);
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "kind", v.Kind);
  ReadField(j, "origin", v.Origin);
  ReadField(j, "version", v.Version);
  ReadField(j, "start", v.Start);
  ReadField(j, "end", v.End);
  ReadField(j, "line", v.Line);
  ReadField(j, "col", v.Col);
  ReadField(j, "text", v.Text);
  ReadField(j, "author", v.Author);
  ReadField(j, "author_name", v.AuthorName);
  ReadField(j, "created_at", v.CreatedAt);
}

void to_json(Json& j, const Version& v) {
  j = Json::object();
  j["no"] = v.No;
  j["id"] = v.ID;
  j["doc_id"] = v.DocID;
  j["created_at"] = v.CreatedAt;
  j["author"] = v.Author;
  j["author_name"] = v.AuthorName;
  j["note"] = v.Note;
  PutOmitEmpty(j, "agent", v.Agent);
  PutOmitEmpty(j, "agent_id", v.AgentID);
  PutOmitEmpty(j, "applied_changes", v.AppliedChanges);
  PutOmitEmpty(j, "formal", v.Formal);
  PutOmitEmpty(j, "revision", v.Revision);
  PutOmitEmpty(j, "state", v.State);
  PutOmitEmpty(j, "author_kind", v.AuthorKind);
  PutOmitEmpty(j, "base_version", v.BaseVersion);
  PutOmitEmpty(j, "summary", v.Summary);
  PutOmitEmpty(j, "accepted_by", v.AcceptedBy);
  PutOmitEmpty(j, "released_at", v.ReleasedAt);
  PutOmitEmpty(j, "released_by", v.ReleasedBy);
  PutOmitEmpty(j, "content", v.Content);
}

void from_json(const Json& j, Version& v) {
  RequireObject(j, "version");
  ReadField(j, "no", v.No);
  ReadField(j, "id", v.ID);
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "created_at", v.CreatedAt);
  ReadField(j, "author", v.Author);
  ReadField(j, "author_name", v.AuthorName);
  ReadField(j, "note", v.Note);
  ReadField(j, "agent", v.Agent);
  ReadField(j, "agent_id", v.AgentID);
  ReadField(j, "applied_changes", v.AppliedChanges);
  ReadField(j, "formal", v.Formal);
  ReadField(j, "revision", v.Revision);
  ReadField(j, "state", v.State);
  ReadField(j, "author_kind", v.AuthorKind);
  ReadField(j, "base_version", v.BaseVersion);
  ReadField(j, "summary", v.Summary);
  ReadField(j, "accepted_by", v.AcceptedBy);
  ReadField(j, "released_at", v.ReleasedAt);
  ReadField(j, "released_by", v.ReleasedBy);
  ReadField(j, "content", v.Content);
}

void to_json(Json& j, const Batch& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["doc_id"] = v.DocID;
  PutOmitEmpty(j, "target_kind", v.TargetKind);
  j["version"] = v.Version;
  j["created_at"] = v.CreatedAt;
  PutOmitEmpty(j, "export_file", v.ExportFile);
  j["opinion_ids"] = v.OpinionIDs;
  PutOmitEmpty(j, "closed_at", v.ClosedAt);
  PutOmitEmpty(j, "result_file", v.ResultFile);
  PutOmitEmpty(j, "result_hash", v.ResultHash);
  PutOmitEmpty(j, "imported_at", v.ImportedAt);
}

void from_json(const Json& j, Batch& v) {
  RequireObject(j, "batch");
  ReadField(j, "id", v.ID);
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "target_kind", v.TargetKind);
  ReadField(j, "version", v.Version);
  ReadField(j, "created_at", v.CreatedAt);
  ReadField(j, "export_file", v.ExportFile);
  ReadField(j, "opinion_ids", v.OpinionIDs);
  ReadField(j, "closed_at", v.ClosedAt);
  ReadField(j, "result_file", v.ResultFile);
  ReadField(j, "result_hash", v.ResultHash);
  ReadField(j, "imported_at", v.ImportedAt);
}

void to_json(Json& j, const ChangeBlock& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["opinion_id"] = v.OpinionID;
  j["file"] = v.File;
  j["line"] = v.Line;
  j["end_line"] = v.EndLine;
  j["quote"] = v.Quote;
  j["replace"] = v.Replace;
  j["reason"] = v.Reason;
  PutOmitEmpty(j, "round", v.Round);
  j["status"] = v.Status;
  PutOmitEmpty(j, "reject_reason", v.RejectReason);
  PutOmitEmpty(j, "applied_version", v.AppliedVersion);
  j["created_at"] = v.CreatedAt;
}

void from_json(const Json& j, ChangeBlock& v) {
  RequireObject(j, "change block");
  ReadField(j, "id", v.ID);
  ReadField(j, "opinion_id", v.OpinionID);
  ReadField(j, "file", v.File);
  ReadField(j, "line", v.Line);
  ReadField(j, "end_line", v.EndLine);
  ReadField(j, "quote", v.Quote);
  ReadField(j, "replace", v.Replace);
  ReadField(j, "reason", v.Reason);
  ReadField(j, "round", v.Round);
  ReadField(j, "status", v.Status);
  ReadField(j, "reject_reason", v.RejectReason);
  ReadField(j, "applied_version", v.AppliedVersion);
  ReadField(j, "created_at", v.CreatedAt);
}

void to_json(Json& j, const Proposal& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["doc_id"] = v.DocID;
  j["batch_id"] = v.BatchID;
  j["base_version"] = v.BaseVersion;
  j["base_checksum"] = v.BaseChecksum;
  j["agent"] = v.Agent;
  j["agent_name"] = v.AgentName;
  PutOmitEmpty(j, "agent_id", v.AgentID);
  PutOmitEmpty(j, "kind", v.Kind);
  PutOmitEmpty(j, "summary", v.Summary);
  PutOmitEmpty(j, "round", v.Round);
  j["changes"] = v.Changes;
  PutOmitEmpty(j, "note", v.Note);
  j["created_at"] = v.CreatedAt;
}

void from_json(const Json& j, Proposal& v) {
  RequireObject(j, "proposal");
  ReadField(j, "id", v.ID);
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "batch_id", v.BatchID);
  ReadField(j, "base_version", v.BaseVersion);
  ReadField(j, "base_checksum", v.BaseChecksum);
  ReadField(j, "agent", v.Agent);
  ReadField(j, "agent_name", v.AgentName);
  ReadField(j, "agent_id", v.AgentID);
  ReadField(j, "kind", v.Kind);
  ReadField(j, "summary", v.Summary);
  ReadField(j, "round", v.Round);
  ReadField(j, "changes", v.Changes);
  ReadField(j, "note", v.Note);
  ReadField(j, "created_at", v.CreatedAt);
}

void to_json(Json& j, const Doc& v) {
  j = Json::object();
  j["doc_id"] = v.DocID;
  j["next_version"] = v.NextVersion;
  j["opinions"] = v.Opinions;
  PutOmitEmpty(j, "revisions", v.Revisions);
  j["versions"] = v.Versions;
  PutOmitEmpty(j, "batches", v.Batches);
  PutOmitEmpty(j, "proposals", v.Proposals);
  j["updated_at"] = v.UpdatedAt;
}

void from_json(const Json& j, Doc& v) {
  RequireObject(j, "document");
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "next_version", v.NextVersion);
  ReadField(j, "opinions", v.Opinions);
  ReadField(j, "revisions", v.Revisions);
  ReadField(j, "versions", v.Versions);
  ReadField(j, "batches", v.Batches);
  ReadField(j, "proposals", v.Proposals);
  ReadField(j, "updated_at", v.UpdatedAt);
}

void to_json(Json& j, const Meta& v) {
  j = Json::object();
  j["current_version"] = v.CurrentVersion;
  j["loaded_at"] = v.LoadedAt;
  PutOmitEmpty(j, "warning", v.Warning);
}

void from_json(const Json& j, Meta& v) {
  RequireObject(j, "meta");
  ReadField(j, "current_version", v.CurrentVersion);
  ReadField(j, "loaded_at", v.LoadedAt);
  ReadField(j, "warning", v.Warning);
}

void to_json(Json& j, const Snapshot& v) {
  j = Json::object();
  j["opinions"] = v.Opinions;
  j["revisions"] = v.Revisions;
  j["versions"] = v.Versions;
  // A document without batches shows "batches" as null, the other lists as [].
  j["batches"] = v.Batches.empty() ? Json(nullptr) : Json(v.Batches);
  j["proposals"] = v.Proposals;
  j["meta"] = v.meta;
}

void from_json(const Json& j, Snapshot& v) {
  RequireObject(j, "snapshot");
  ReadField(j, "opinions", v.Opinions);
  ReadField(j, "revisions", v.Revisions);
  ReadField(j, "versions", v.Versions);
  ReadField(j, "batches", v.Batches);
  ReadField(j, "proposals", v.Proposals);
  ReadField(j, "meta", v.meta);
}

std::string DocKey(std::string_view docID) {
  return base::Sha1Hex(base::ComparablePath(base::TrimSpace(docID)));
}

}  // namespace qo::model
