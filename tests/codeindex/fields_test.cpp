// The code index's replies through both directions, tree and stream, from their field
// lists (see testing/streamed.h).
#include <gtest/gtest.h>

#include "base/path.h"
#include "codeindex/codeindex.h"
#include "testing/streamed.h"

namespace qo::codeindex {
namespace {

using qo::testing::FieldRow;

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<Location>("Location"),
          FieldRow<Symbol>("Symbol"),
          FieldRow<ReferenceResult>("ReferenceResult"),
          FieldRow<FileInfo>("FileInfo"),
          FieldRow<Summary>("Summary"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

}  // namespace
}  // namespace qo::codeindex
