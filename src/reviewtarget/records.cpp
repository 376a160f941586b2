/*
 * Defines the JSON record support for File and Target.
 */
#include "base/record_json.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::reviewtarget {

QO_JSON_RECORD_DEFINE(File, "file")
QO_JSON_RECORD_DEFINE(Target, "target")

}  // namespace qo::reviewtarget
