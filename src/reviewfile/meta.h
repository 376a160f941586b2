// The document index "meta.json".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"
#include "model/model.h"

namespace qo::reviewfile {

// One version in the index. Besides its nine identity fields it keeps the
// workflow fields (all optional keys), so that an in-review version is still
// in review after a restart; indexes without them read as before.
struct versionMeta {
  int64_t No = 0;
  std::string ID;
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
};

struct metaFile {
  int64_t Schema = 0;
  std::string DocID;
  int64_t NextVersion = 0;
  int64_t UpdatedAt = 0;
  std::string Keyslot;
  std::vector<versionMeta> Versions;
  std::vector<model::Batch> Batches;
};

inline constexpr int64_t kMetaSchema = 3;

void to_json(base::Json& j, const versionMeta& v);
void from_json(const base::Json& j, versionMeta& v);
void to_json(base::Json& j, const metaFile& v);
void from_json(const base::Json& j, metaFile& v);

versionMeta toVersionMeta(const model::Version& v);
// The version of an index entry: no text, the document id as requested.
model::Version fromVersionMeta(const versionMeta& m, const std::string& docID);

}  // namespace qo::reviewfile
