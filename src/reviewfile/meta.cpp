#include "reviewfile/meta.h"

namespace qo::reviewfile {

using base::Json;
using base::PutOmitEmpty;
using base::ReadField;

void to_json(Json& j, const versionMeta& m) {
  model::to_json(j, m.v);
  j.erase("doc_id");
  j.erase("content");
}

void from_json(const Json& j, versionMeta& m) {
  base::RequireObject(j, "version entry");
  model::from_json(j, m.v);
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
  if (!v.Files.empty()) j["files"] = v.Files;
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
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw base::JsonShapeError("json: files is not an object");
    for (const auto& [name, sum] : it->items()) {
      if (!sum.is_string()) throw base::JsonShapeError("json: files." + name + " is not a text");
      v.Files[name] = sum.get<std::string>();
    }
  }
}

model::Version fromVersionMeta(const versionMeta& m, const std::string& docID) {
  model::Version v = m.v;
  v.DocID = docID;
  v.Content.clear();
  return v;
}

}  // namespace qo::reviewfile
