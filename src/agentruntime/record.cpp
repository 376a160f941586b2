// The discovery record's JSON form, shared by the writer (this package's
// runtime) and the reader (the console program).
#include "agentruntime/agentruntime.h"
#include "base/record_json.h"

namespace qo::agentruntime {

QO_JSON_RECORD_DEFINE(Info, "agent.json")

}  // namespace qo::agentruntime
