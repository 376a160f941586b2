#include <gtest/gtest.h>

#include "agentskill/agentskill.h"
#include "base/json.h"

namespace qo::agentskill {
namespace {

using base::Json;

TEST(SchemaTest, BlockLimitBelowOneMeansTwenty) {
  for (auto [limit, want] : {std::pair{0, 20}, {-3, 20}, {1, 1}, {50, 50}}) {
    auto j = base::ParseJSONValue(Schema(limit));
    ASSERT_TRUE(j) << limit;
    EXPECT_EQ((*j)["properties"]["changes"]["maxItems"], want) << limit;
  }
}

TEST(SchemaTest, TextIsSortedIndentedAndStable) {
  std::string text = Schema(20);
  EXPECT_EQ(text, Schema(20));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(text.rfind("{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n", 0), 0u);
  // Non-ASCII text is written as UTF-8, not escaped.
  EXPECT_NE(text.find("\"title\": \"quillorbit 改稿提案\""), std::string::npos);
  auto j = base::ParseJSONValue(text);
  ASSERT_TRUE(j);
  std::vector<std::string> top;
  for (auto it = j->begin(); it != j->end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"$schema", "additionalProperties", "properties",
                                           "required", "title", "type"}));
}

TEST(SchemaTest, ShapeOfProposalAndChangeBlock) {
  Json j = *base::ParseJSONValue(Schema(20));
  EXPECT_EQ(j["required"], Json({"doc_id", "batch_id", "changes"}));
  EXPECT_EQ(j["additionalProperties"], false);
  EXPECT_EQ(j["properties"].size(), 7u);
  EXPECT_EQ(j["properties"]["batch_id"]["pattern"], "^batch_[0-9A-Za-z_-]{1,64}$");
  EXPECT_EQ(j["properties"]["note"]["maxLength"], 2000);
  EXPECT_EQ(j["properties"]["doc_id"]["minLength"], 1);
  const Json& change = j["properties"]["changes"]["items"];
  EXPECT_EQ(change["required"],
            Json({"opinion_id", "line", "end_line", "quote", "replace", "reason"}));
  EXPECT_EQ(change["additionalProperties"], false);
  EXPECT_EQ(change["properties"]["line"], Json({{"minimum", 1}, {"type", "integer"}}));
  EXPECT_FALSE(change["properties"]["replace"].contains("minLength"));  // empty deletes
  EXPECT_EQ(change["properties"]["reason"]["minLength"], 1);
}

}  // namespace
}  // namespace qo::agentskill
