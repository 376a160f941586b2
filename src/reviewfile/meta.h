// The document index "meta.json".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/record.h"
#include "model/model.h"

namespace qo::reviewfile {

// One version in the index. Besides its nine identity fields it keeps the
// workflow fields (all optional keys), so that an in-review version is still
// in review after a restart; indexes without them read as before.
// A version's index entry is the version record without "doc_id" and
// "content": the index names the document once and the text lives in the
// version's own file.
struct versionMeta {
  model::Version v;
};

// Written from the version record's own list less those two keys; read as
// a version.
QO_JSON_RECORD(versionMeta);

struct metaFile {
  int64_t Schema = 0;
  std::string DocID;
  int64_t NextVersion = 0;
  int64_t UpdatedAt = 0;
  std::string Keyslot;
  std::vector<versionMeta> Versions;
  std::vector<model::Batch> Batches;
  // The files the writing save staged, by their name in the document folder
  // ("ops.bin", "v/0003.bin"), with the SHA-256 of their bytes. The index is
  // the save's commit point: a staged file ("<name>.new") is part of the
  // stored document exactly when the index names it with its sum. Indexes
  // written before staging existed have none.
  std::map<std::string, std::string> Files;
  static constexpr auto Fields() {
    using base::field;
    using base::kOmitEmpty;
    using R = metaFile;
    return std::tuple{field("schema", &R::Schema),
                      field("doc_id", &R::DocID),
                      field("next_version", &R::NextVersion),
                      field("updated_at", &R::UpdatedAt),
                      field("keyslot", &R::Keyslot, kOmitEmpty),
                      field("versions", &R::Versions),
                      field("batches", &R::Batches, kOmitEmpty),
                      field("files", &R::Files, kOmitEmpty)};
  }
};

inline constexpr int64_t kMetaSchema = 3;

QO_JSON_RECORD(metaFile);

inline versionMeta toVersionMeta(const model::Version& v) { return versionMeta{v}; }
// The version of an index entry: no text, the document id as requested.
model::Version fromVersionMeta(const versionMeta& m, const std::string& docID);

}  // namespace qo::reviewfile
