#include "base/hash.h"
#include "base/path.h"
#include "base/text.h"
#include "model/model.h"

namespace qo::model {

using base::ReadField;
using base::RequireObject;

void Write(base::JsonSink& s, const OpinionMessage& v) {
  base::JsonObject o(s);
  o.Put("role", v.Role);
  o.Put("text", v.Text);
  o.PutOmitEmpty("author", v.Author);
  o.PutOmitEmpty("author_name", v.AuthorName);
  o.Put("at", v.At);
}

void to_json(Json& j, const OpinionMessage& v) { base::BuildJson(j, v); }

void from_json(const Json& j, OpinionMessage& v) {
  RequireObject(j, "opinion message");
  ReadField(j, "role", v.Role);
  ReadField(j, "text", v.Text);
  ReadField(j, "author", v.Author);
  ReadField(j, "author_name", v.AuthorName);
  ReadField(j, "at", v.At);
}

void Write(base::JsonSink& s, const Opinion& v) {
  base::JsonObject o(s);
  o.Put("id", v.ID);
  o.Put("doc_id", v.DocID);
  o.PutOmitEmpty("target_kind", v.TargetKind);
  o.PutOmitEmpty("file", v.File);
  o.PutOmitEmpty("language", v.Language);
  o.Put("version", v.Version);
  o.Put("line", v.Line);
  o.Put("end_line", v.EndLine);
  o.PutOmitEmpty("quote_index", v.QuoteIndex);
  o.Put("quote", v.Quote);
  o.Put("comment", v.Comment);
  o.Put("suggest", v.Suggest);
  o.Put("author", v.Author);
  o.Put("author_name", v.AuthorName);
  o.Put("created_at", v.CreatedAt);
  o.Put("status", v.Status);
  o.PutOmitEmpty("verdict", v.Verdict);
  o.PutOmitEmpty("reject_reason", v.RejectReason);
  o.PutOmitEmpty("agent_status", v.AgentStatus);
  o.PutOmitEmpty("agent_note", v.AgentNote);
  o.PutOmitEmpty("review_status", v.ReviewStatus);
  o.PutOmitEmpty("thread", v.Thread);
}

void to_json(Json& j, const Opinion& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const Revision& v) {
  base::JsonObject o(s);
  o.Put("id", v.ID);
  o.Put("doc_id", v.DocID);
  o.Put("kind", v.Kind);
  o.PutOmitEmpty("origin", v.Origin);
  o.Put("version", v.Version);
  o.Put("start", v.Start);
  o.Put("end", v.End);
  o.Put("line", v.Line);
  o.Put("col", v.Col);
  o.Put("text", v.Text);
  o.Put("author", v.Author);
  o.Put("author_name", v.AuthorName);
  o.Put("created_at", v.CreatedAt);
}

void to_json(Json& j, const Revision& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const Version& v) {
  base::JsonObject o(s);
  o.Put("no", v.No);
  o.Put("id", v.ID);
  o.Put("doc_id", v.DocID);
  o.Put("created_at", v.CreatedAt);
  o.Put("author", v.Author);
  o.Put("author_name", v.AuthorName);
  o.Put("note", v.Note);
  o.PutOmitEmpty("agent", v.Agent);
  o.PutOmitEmpty("agent_id", v.AgentID);
  o.PutOmitEmpty("applied_changes", v.AppliedChanges);
  o.PutOmitEmpty("formal", v.Formal);
  o.PutOmitEmpty("revision", v.Revision);
  o.PutOmitEmpty("state", v.State);
  o.PutOmitEmpty("author_kind", v.AuthorKind);
  o.PutOmitEmpty("base_version", v.BaseVersion);
  o.PutOmitEmpty("summary", v.Summary);
  o.PutOmitEmpty("accepted_by", v.AcceptedBy);
  o.PutOmitEmpty("released_at", v.ReleasedAt);
  o.PutOmitEmpty("released_by", v.ReleasedBy);
  o.PutOmitEmpty("content", v.Content);
}

void to_json(Json& j, const Version& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const Batch& v) {
  base::JsonObject o(s);
  o.Put("id", v.ID);
  o.Put("doc_id", v.DocID);
  o.PutOmitEmpty("target_kind", v.TargetKind);
  o.Put("version", v.Version);
  o.Put("created_at", v.CreatedAt);
  o.PutOmitEmpty("export_file", v.ExportFile);
  o.Put("opinion_ids", v.OpinionIDs);
  o.PutOmitEmpty("closed_at", v.ClosedAt);
  o.PutOmitEmpty("result_file", v.ResultFile);
  o.PutOmitEmpty("result_hash", v.ResultHash);
  o.PutOmitEmpty("imported_at", v.ImportedAt);
}

void to_json(Json& j, const Batch& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const ChangeBlock& v) {
  base::JsonObject o(s);
  o.Put("id", v.ID);
  o.Put("opinion_id", v.OpinionID);
  o.Put("file", v.File);
  o.Put("line", v.Line);
  o.Put("end_line", v.EndLine);
  o.Put("quote", v.Quote);
  o.Put("replace", v.Replace);
  o.Put("reason", v.Reason);
  o.PutOmitEmpty("round", v.Round);
  o.Put("status", v.Status);
  o.PutOmitEmpty("reject_reason", v.RejectReason);
  o.PutOmitEmpty("applied_version", v.AppliedVersion);
  o.Put("created_at", v.CreatedAt);
}

void to_json(Json& j, const ChangeBlock& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const Proposal& v) {
  base::JsonObject o(s);
  o.Put("id", v.ID);
  o.Put("doc_id", v.DocID);
  o.Put("batch_id", v.BatchID);
  o.Put("base_version", v.BaseVersion);
  o.Put("base_checksum", v.BaseChecksum);
  o.Put("agent", v.Agent);
  o.Put("agent_name", v.AgentName);
  o.PutOmitEmpty("agent_id", v.AgentID);
  o.PutOmitEmpty("kind", v.Kind);
  o.PutOmitEmpty("summary", v.Summary);
  o.PutOmitEmpty("round", v.Round);
  o.Put("changes", v.Changes);
  o.PutOmitEmpty("note", v.Note);
  o.Put("created_at", v.CreatedAt);
}

void to_json(Json& j, const Proposal& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const Doc& v) {
  base::JsonObject o(s);
  o.Put("doc_id", v.DocID);
  o.Put("next_version", v.NextVersion);
  o.Put("opinions", v.Opinions);
  o.PutOmitEmpty("revisions", v.Revisions);
  o.Put("versions", v.Versions);
  o.PutOmitEmpty("batches", v.Batches);
  o.PutOmitEmpty("proposals", v.Proposals);
  o.Put("updated_at", v.UpdatedAt);
}

void to_json(Json& j, const Doc& v) { base::BuildJson(j, v); }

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

void Write(base::JsonSink& s, const Meta& v) {
  base::JsonObject o(s);
  o.Put("current_version", v.CurrentVersion);
  o.Put("loaded_at", v.LoadedAt);
  o.PutOmitEmpty("warning", v.Warning);
}

void to_json(Json& j, const Meta& v) { base::BuildJson(j, v); }

void from_json(const Json& j, Meta& v) {
  RequireObject(j, "meta");
  ReadField(j, "current_version", v.CurrentVersion);
  ReadField(j, "loaded_at", v.LoadedAt);
  ReadField(j, "warning", v.Warning);
}

void Write(base::JsonSink& s, const Snapshot& v) {
  base::JsonObject o(s);
  o.Put("opinions", v.Opinions);
  o.Put("revisions", v.Revisions);
  o.Put("versions", v.Versions);
  // A document without batches shows "batches" as null, the other lists as [].
  if (v.Batches.empty()) {
    o.Put("batches", nullptr);
  } else {
    o.Put("batches", v.Batches);
  }
  o.Put("proposals", v.Proposals);
  o.Put("meta", v.meta);
}

void to_json(Json& j, const Snapshot& v) { base::BuildJson(j, v); }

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
