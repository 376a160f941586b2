// The hand-off record through both directions, tree and stream, from their field
// lists (see testing/streamed.h).
#include <gtest/gtest.h>

#include "base/path.h"
#include "desktop/desktop.h"
#include "testing/streamed.h"

namespace qo::desktop {
namespace {

using qo::testing::FieldRow;

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<openRequest>("openRequest"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

}  // namespace
}  // namespace qo::desktop
