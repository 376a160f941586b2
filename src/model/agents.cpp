// The JSON forms of the agent records, from their Fields().
#include "base/record_json.h"
#include "model/model.h"

namespace qo::model {

QO_JSON_RECORD_DEFINE(AgentChannel, "agent channel")
QO_JSON_RECORD_DEFINE(AgentCapability, "agent capability")
QO_JSON_RECORD_DEFINE(AgentLease, "agent lease")
QO_JSON_RECORD_DEFINE(AgentStats, "agent stats")
QO_JSON_RECORD_DEFINE(AgentProfile, "agent profile")
QO_JSON_RECORD_DEFINE(Grant, "grant")
QO_JSON_RECORD_DEFINE(AgentConfig, "agent config")
QO_JSON_RECORD_DEFINE(Lease, "lease")
QO_JSON_RECORD_DEFINE(LeaseFile, "lease file")

}  // namespace qo::model
