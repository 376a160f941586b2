// The self-test's result through both directions, tree and stream, from their field
// lists (see testing/streamed.h).
#include <gtest/gtest.h>

#include "agentskill/agentskill.h"
#include "base/path.h"
#include "testing/streamed.h"

namespace qo::agentskill {
namespace {

using qo::testing::FieldRow;

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<ProbeResult>("ProbeResult"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

}  // namespace
}  // namespace qo::agentskill
