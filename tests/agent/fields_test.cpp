// The registry's replies and the file channel's records through their field
// lists, against golden files written by the hand-spelled forms they replaced
// (see testing/records.h).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent.h"
#include "agent/internal.h"
#include "agentskill/agentskill.h"
#include "base/files.h"
#include "base/path.h"
#include "testing/records.h"

namespace qo::agent {
namespace {

using qo::testing::RecordCase;
using qo::testing::RecordRow;

std::string goldenPath(const char* name) {
  return base::JoinPath({QO_TEST_SOURCE_DIR, "golden", name});
}

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectRecordsRoundTrip(
      {
          RecordRow<HandoffResult>("HandoffResult"),
          RecordRow<HermesWriteResult>("HermesWriteResult"),
          RecordRow<ScanFileResult>("ScanFileResult"),
          RecordRow<ScanReport>("ScanReport"),
      },
      goldenPath("records.json"));
}

// The record beside a refused outbox file, with and without rejections; its
// texts carry what JSON escapes and what the API's replies escape.
TEST(Fields, RejectionRecordIsTheGoldenText) {
  const std::vector<review::ChangeRejection> two = {
      {.Index = 0, .Code = "quote_mismatch", .Field = "quote", .Message = "原文 <不符> & \"x\""},
      {.ProposalID = "prop_1", .Index = 3, .ChangeID = "chg_9", .Code = "c", .Message = "m"},
  };
  std::string got =
      rejectionRecord(1700000000, "invalid_json", "提案文件不是合法 JSON: \n\t", "agt_0001", {});
  got += rejectionRecord(-1, "quote_mismatch", "第 1 块：原文 <不符>", "agt_\xE2\x80\xA8", two);
  auto want = base::ReadFile(goldenPath("rejection_records.txt"), base::DefaultEnv());
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(got, *want);
}

// The proposal schema handed to agents is a document of its own (types,
// lengths, descriptions), built where the outbox's records are not known; its
// keys must stay those the outbox reads, or an agent following it writes files
// the outbox refuses.
template <typename R>
std::set<std::string> listedKeys() {
  std::set<std::string> out;
  std::apply([&](const auto&... f) { (out.insert(f.name), ...); }, R::Fields());
  return out;
}

std::set<std::string> schemaKeys(const base::Json& properties) {
  std::set<std::string> out;
  for (const auto& [k, v] : properties.items()) out.insert(k);
  return out;
}

TEST(Fields, TheProposalSchemaOffersTheKeysTheOutboxReads) {
  auto schema = base::ParseJSONValue(agentskill::Schema(20));
  ASSERT_TRUE(schema) << schema.error().message();
  const base::Json& top = (*schema)["properties"];
  EXPECT_EQ(schemaKeys(top), listedKeys<proposalFile>());
  EXPECT_EQ(schemaKeys(top["changes"]["items"]["properties"]), listedKeys<ChangeBlock>());
}

}  // namespace
}  // namespace qo::agent
