// The document index "meta.json".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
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
};

inline constexpr int64_t kMetaSchema = 3;

void to_json(base::Json& j, const versionMeta& v);
void from_json(const base::Json& j, versionMeta& v);
void to_json(base::Json& j, const metaFile& v);
void from_json(const base::Json& j, metaFile& v);

inline versionMeta toVersionMeta(const model::Version& v) { return versionMeta{v}; }
// The version of an index entry: no text, the document id as requested.
model::Version fromVersionMeta(const versionMeta& m, const std::string& docID);

}  // namespace qo::reviewfile
