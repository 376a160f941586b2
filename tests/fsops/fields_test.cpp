// The file operations' records through both directions, tree and stream, from their field
// lists (see testing/streamed.h).
#include <gtest/gtest.h>

#include "base/path.h"
#include "fsops/fsops.h"
#include "testing/streamed.h"

namespace qo::fsops {
namespace {

using qo::testing::FieldRow;

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<Entry>("Entry"),
          FieldRow<FileDoc>("FileDoc"),
          FieldRow<SaveResult>("SaveResult"),
          FieldRow<HomeRoots>("HomeRoots"),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

}  // namespace
}  // namespace qo::fsops
