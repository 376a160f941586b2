/*
 * Sets up the JSON record definitions of the model types and derives the key of a document from
 * its id.
 */
#include "base/hash.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"
#include "model/model.h"

namespace qo::model {

QO_JSON_RECORD_DEFINE(OpinionMessage, "opinion message")
QO_JSON_RECORD_DEFINE(Opinion, "opinion")
QO_JSON_RECORD_DEFINE(Revision, "revision")
QO_JSON_RECORD_DEFINE(Version, "version")
QO_JSON_RECORD_DEFINE(Batch, "batch")
QO_JSON_RECORD_DEFINE(ChangeBlock, "change block")
QO_JSON_RECORD_DEFINE(Proposal, "proposal")
QO_JSON_RECORD_DEFINE(Doc, "document")
QO_JSON_RECORD_DEFINE(Meta, "meta")
QO_JSON_RECORD_DEFINE(Snapshot, "snapshot")

std::string DocKey(std::string_view docID) {
  // Trimming and path comparison come before the hash, so ids that these steps make equal share
  // one key.
  return base::Sha1Hex(base::ComparablePath(base::TrimSpace(docID)));
}

}  // namespace qo::model
