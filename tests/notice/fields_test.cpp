// The stored notice through both directions, tree and stream, from their field
// lists (see testing/streamed.h).
#include <gtest/gtest.h>

#include "base/path.h"
#include "notice/notice.h"
#include "testing/streamed.h"

namespace qo::notice {
namespace {

using qo::testing::FieldRow;

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<Notice>("Notice"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

}  // namespace
}  // namespace qo::notice
