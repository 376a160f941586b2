// The review engine's own records through both directions, from their field
// lists (see testing/records.h).
#include <gtest/gtest.h>

#include <vector>

#include "base/path.h"
#include "review/review.h"
#include "testing/records.h"

namespace qo::review {
namespace {

using qo::testing::RecordRow;

// Adding a record to the engine means adding a row here and its expected form to the golden file.
// The string names the row and the template argument picks the type, so the two must be kept in
// step by hand.
TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectRecordsRoundTrip(
      {
          RecordRow<ExportResult>("ExportResult"),
          RecordRow<WorkOrderResult>("WorkOrderResult"),
          RecordRow<BatchSyncResult>("BatchSyncResult"),
          RecordRow<AppliedFile>("AppliedFile"),
          RecordRow<HandoffOpinion>("HandoffOpinion"),
          RecordRow<HandoffInfo>("HandoffInfo"),
          RecordRow<SourceInfo>("SourceInfo"),
          RecordRow<RevisionSummary>("RevisionSummary"),
          RecordRow<CacheStats>("CacheStats"),
          RecordRow<AgentStatusItem>("AgentStatusItem"),
          RecordRow<ChangeRejection>("ChangeRejection"),
          RecordRow<ChangeRef>("ChangeRef"),
          RecordRow<ApplyResult>("ApplyResult"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

// The lists a reply shows as null when empty, and the optionals: null when
// absent, or left out.
TEST(Fields, EmptyListsAndAbsentValuesAreWrittenByTheirRule) {
  // Converting a default-constructed record shows what its field list writes for untouched
  // members. The is_null checks cover lists that keep their key, while the contains check on
  // "files" covers one whose key disappears.
  const base::Json handoff = HandoffInfo{};
  EXPECT_TRUE(handoff.at("opinions").is_null());
  const base::Json apply = ApplyResult{};
  EXPECT_TRUE(apply.at("applied").is_null());
  EXPECT_TRUE(apply.at("rejected").is_null());
  EXPECT_FALSE(apply.contains("files"));
  // An optional list that is set but empty is written as an array, which a reader can tell apart
  // from the null of an empty "opinions" list.
  const base::Json sync = BatchSyncResult{.Batches = std::vector<model::Batch>{}};
  EXPECT_TRUE(sync.at("batches").is_array());
  EXPECT_TRUE(sync.at("opinions").is_null());
  EXPECT_FALSE(base::Json(ExportResult{}).contains("batch_record"));
  // Setting the optional to a default Batch is enough to bring the key back, since presence
  // decides and not the content of the value.
  EXPECT_TRUE(
      base::Json(ExportResult{.BatchRecord = model::Batch{}}).at("batch_record").is_object());
}

}  // namespace
}  // namespace qo::review
