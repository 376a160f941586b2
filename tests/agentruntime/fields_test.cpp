// The discovery record through both directions, tree and stream, from their field
// lists (see testing/streamed.h).
#include <gtest/gtest.h>

#include "agentruntime/agentruntime.h"
#include "base/path.h"
#include "testing/streamed.h"

namespace qo::agentruntime {
namespace {

using qo::testing::FieldRow;

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<Info>("Info"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

}  // namespace
}  // namespace qo::agentruntime
