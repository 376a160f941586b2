#include "reviewfile/meta.h"

namespace qo::reviewfile {

using base::Json;
using base::PutOmitEmpty;
using base::ReadField;

void to_json(Json& j, const versionMeta& v) {
  j = Json::object();
  j["no"] = v.No;
  j["id"] = v.ID;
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
}

void from_json(const Json& j, versionMeta& v) {
  base::RequireObject(j, "version entry");
  ReadField(j, "no", v.No);
  ReadField(j, "id", v.ID);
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
}

void to_json(Json& j, const metaFile& v) {
  j = Json::object();
  j["schema"] = v.Schema;
  j["doc_id"] = v.DocID;
  j["next_version"] = v.NextVersion;
  j["updated_at"] = v.UpdatedAt;
  PutOmitEmpty(j, "keyslot", v.Keyslot);
  j["versions"] = v.Versions.empty() ? Json::array() : Json(v.Versions);
  PutOmitEmpty(j, "batches", v.Batches);
}

void from_json(const Json& j, metaFile& v) {
  base::RequireObject(j, "index");
  // "schema" is not examined: every index so far reads the same way.
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "next_version", v.NextVersion);
  ReadField(j, "updated_at", v.UpdatedAt);
  ReadField(j, "keyslot", v.Keyslot);
  ReadField(j, "versions", v.Versions);
  ReadField(j, "batches", v.Batches);
}

versionMeta toVersionMeta(const model::Version& v) {
  return versionMeta{v.No,         v.ID,         v.CreatedAt,  v.Author,         v.AuthorName,
                     v.Note,       v.Agent,      v.AgentID,    v.AppliedChanges, v.Formal,
                     v.Revision,   v.State,      v.AuthorKind, v.BaseVersion,    v.Summary,
                     v.AcceptedBy, v.ReleasedAt, v.ReleasedBy};
}

model::Version fromVersionMeta(const versionMeta& m, const std::string& docID) {
  model::Version v;
  v.No = m.No;
  v.ID = m.ID;
  v.DocID = docID;
  v.CreatedAt = m.CreatedAt;
  v.Author = m.Author;
  v.AuthorName = m.AuthorName;
  v.Note = m.Note;
  v.Agent = m.Agent;
  v.AgentID = m.AgentID;
  v.AppliedChanges = m.AppliedChanges;
  v.Formal = m.Formal;
  v.Revision = m.Revision;
  v.State = m.State;
  v.AuthorKind = m.AuthorKind;
  v.BaseVersion = m.BaseVersion;
  v.Summary = m.Summary;
  v.AcceptedBy = m.AcceptedBy;
  v.ReleasedAt = m.ReleasedAt;
  v.ReleasedBy = m.ReleasedBy;
  return v;
}

}  // namespace qo::reviewfile
