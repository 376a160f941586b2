// The stored records and the agent registry's records through both
// directions, from their field lists (see testing/records.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "model/model.h"
#include "testing/records.h"

namespace qo::model {
namespace {

using qo::testing::RecordCase;
using qo::testing::RecordRow;

std::vector<RecordCase> cases() {
  return {
      RecordRow<OpinionMessage>("OpinionMessage"),
      RecordRow<Opinion>("Opinion"),
      RecordRow<Revision>("Revision"),
      RecordRow<Version>("Version"),
      RecordRow<Batch>("Batch"),
      RecordRow<ChangeBlock>("ChangeBlock"),
      RecordRow<Proposal>("Proposal"),
      RecordRow<Doc>("Doc"),
      RecordRow<Meta>("Meta"),
      RecordRow<Snapshot>("Snapshot"),
      RecordRow<AgentChannel>("AgentChannel"),
      RecordRow<AgentCapability>("AgentCapability"),
      RecordRow<AgentLease>("AgentLease"),
      RecordRow<AgentStats>("AgentStats"),
      RecordRow<AgentProfile>("AgentProfile"),
      RecordRow<Grant>("Grant"),
      RecordRow<AgentConfig>("AgentConfig"),
      RecordRow<Lease>("Lease"),
      RecordRow<LeaseFile>("LeaseFile"),
  };
}

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectRecordsRoundTrip(
      cases(), base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

// The stored files' reader: exact keys, unknown keys ignored, null and a
// missing key leave the field, a wrong type is an error naming the key.
TEST(Fields, ReadingKeepsTheStoredFilesRules) {
  struct {
    const char* text;
    const char* written;  // the record written again, or "" for an error
    const char* error;    // the error after its "json: " 
  } rows[] = {
      {R"({"role": "agent", "TEXT": "x", "extra": [1], "at": null})",
       R"({"role":"agent","text":"","at":0})", ""},
      {R"({"role": 1})", "", "role is not a string"},
      {R"({"at": 1.5})", "", "at is not an integer"},
      {R"({"at": 9223372036854775808})", "", "at is out of range"},
      {R"({"author": ["x"]})", "", "author is not a string"},
      {R"([])", "", "opinion message is not an object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto back = base::ParseJSON<OpinionMessage>(r.text);
    if (*r.written != 0) {
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(base::DumpJSON(Json(*back), -1), r.written);
    } else {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().message(), std::string("json: ") + r.error);
    }
  }
  auto file = base::ParseJSON<LeaseFile>(R"({"leases": [{"parallel": "yes"}]})");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "json: parallel is not a boolean");
}

}  // namespace
}  // namespace qo::model
