// The JSON forms of the review engine's own records, from their Fields().
#include "base/record_json.h"
#include "review/review.h"

namespace qo::review {

// Pairs each definition with the declaration that follows its struct in review.h, and the two
// forms have to match: QO_JSON_WRITTEN_RECORD goes with the definition taking only the type,
// QO_JSON_RECORD with the one that also takes a name, such as "change ref".
QO_JSON_WRITTEN_RECORD_DEFINE(ExportResult)
QO_JSON_WRITTEN_RECORD_DEFINE(WorkOrderResult)
QO_JSON_WRITTEN_RECORD_DEFINE(BatchSyncResult)
QO_JSON_RECORD_DEFINE(AppliedFile, "applied file")
QO_JSON_RECORD_DEFINE(HandoffOpinion, "handoff opinion")
QO_JSON_RECORD_DEFINE(HandoffInfo, "handoff info")
QO_JSON_RECORD_DEFINE(SourceInfo, "source info")
QO_JSON_RECORD_DEFINE(RevisionSummary, "revision summary")
QO_JSON_WRITTEN_RECORD_DEFINE(CacheStats)
QO_JSON_RECORD_DEFINE(AgentStatusItem, "agent status item")
QO_JSON_RECORD_DEFINE(ChangeRejection, "ChangeRejection")
QO_JSON_RECORD_DEFINE(ChangeRef, "change ref")
QO_JSON_RECORD_DEFINE(ApplyResult, "apply result")

}  // namespace qo::review
