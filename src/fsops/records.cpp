/*
 * Defines the JSON code of four record types by macro, HomeRoots without a label.
 */
#include "base/record_json.h"
#include "fsops/fsops.h"

namespace qo::fsops {

QO_JSON_RECORD_DEFINE(Entry, "entry")
QO_JSON_RECORD_DEFINE(FileDoc, "file")
QO_JSON_RECORD_DEFINE(SaveResult, "save result")
QO_JSON_WRITTEN_RECORD_DEFINE(HomeRoots)

}  // namespace qo::fsops
