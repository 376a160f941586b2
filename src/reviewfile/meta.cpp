#include "reviewfile/meta.h"

#include "base/record_json.h"

namespace qo::reviewfile {

void Write(base::JsonSink& s, const versionMeta& m) {
  base::WriteFieldsExcept(s, m.v, {"doc_id", "content"});
}

void to_json(base::Json& j, const versionMeta& m) { base::BuildJson(j, m); }

// The whole version record is read, "doc_id" and "content" included, as
// indexes have always been read; fromVersionMeta sets both.
void from_json(const base::Json& j, versionMeta& m) { base::ReadFields(j, m.v, "version entry"); }

void Write(base::JsonSink& s, const metaFile& v) { base::WriteFields(s, v); }

void to_json(base::Json& j, const metaFile& v) { base::BuildJson(j, v); }

// "schema" is not examined: every index so far reads the same way.
void from_json(const base::Json& j, metaFile& v) {
  base::ReadFieldsExcept(j, v, "index", {"schema"});
}

model::Version fromVersionMeta(const versionMeta& m, const std::string& docID) {
  model::Version v = m.v;
  v.DocID = docID;
  v.Content.clear();
  return v;
}

}  // namespace qo::reviewfile
