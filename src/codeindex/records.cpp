// JSON forms of the records that reach the page.
#include "base/record_json.h"
#include "codeindex/codeindex.h"

namespace qo::codeindex {

QO_JSON_WRITTEN_RECORD_DEFINE(Location)
QO_JSON_WRITTEN_RECORD_DEFINE(Symbol)
QO_JSON_WRITTEN_RECORD_DEFINE(ReferenceResult)
QO_JSON_WRITTEN_RECORD_DEFINE(FileInfo)
QO_JSON_WRITTEN_RECORD_DEFINE(Summary)

}  // namespace qo::codeindex
