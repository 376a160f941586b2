/*
 * Checks the JSON Schema text for a proposal in two ways. Parsed into a tree, it is compared by
 * value for its limits, required keys and property shapes. As raw text it is searched for what
 * parsing would lose: indentation, key order, unescaped Chinese and the single line break at the
 * end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentskill/agentskill.h"

namespace qo::agentskill {
namespace {

using nlohmann::json;

// Text that is not valid JSON makes parse throw, which fails the calling test.
json parsed(int64_t limit) { return json::parse(Schema(limit)); }

TEST(Schema, BlockLimitBecomesMaxItems) {
  const struct {
    int64_t limit;
    int64_t maxItems;
  } cases[] = {{0, 20}, {-3, 20}, {1, 1}, {20, 20}, {50, 50}};
  // A limit of zero or less falls back to 20 and a positive one is taken as it is: -3 gives 20, 50
  // gives 50. minItems stays 1 throughout.
  for (const auto& c : cases) {
    const json s = parsed(c.limit);
    EXPECT_EQ(s["properties"]["changes"]["maxItems"], c.maxItems) << "limit " << c.limit;
    EXPECT_EQ(s["properties"]["changes"]["minItems"], 1);
  }
}

TEST(Schema, TextIsSortedIndentedAndEndsWithOneLineBreak) {
  const std::string s = Schema(20);
  // The check two lines down reads the last character but one, so the text needs at least two.
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s[s.size() - 2], '\n');
  EXPECT_TRUE(s.starts_with("{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n"));
  // Two spaces a level, keys sorted inside each object.
  EXPECT_NE(s.find("\n  \"properties\": {\n    \"agent\": {\n"
                   "      \"description\": \"可选：模型/脚本标识，服务端会用档案名覆盖\",\n"
                   "      \"type\": \"string\"\n    },\n    \"agent_name\": {\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\n      \"maxItems\": 20,\n      \"minItems\": 1,\n"
                   "      \"type\": \"array\"\n    },\n    \"doc_id\": {\n"),
            std::string::npos)
      << s;
  // Chinese text is written as UTF-8, not as \u escapes.
  EXPECT_NE(s.find("\"title\": \"quillorbit 改稿提案\""), std::string::npos);
  EXPECT_EQ(s.find("\\u"), std::string::npos);

  const json tree = parsed(20);
  std::vector<std::string> top;
  // The default json object keeps its keys in a sorted map, so this list shows which top-level
  // keys exist. Their order in the text is what the searches look at.
  for (const auto& [k, v] : tree.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"$schema", "additionalProperties", "properties",
                                           "required", "title", "type"}));
  // The change block's keys come out sorted too.
  const size_t items = s.find("\"items\": {");
  ASSERT_NE(items, std::string::npos);
  // Both searches start at the items block, because the outer object has keys of the same names
  // further up.
  EXPECT_LT(s.find("\"additionalProperties\"", items), s.find("\"properties\"", items));
  EXPECT_LT(s.find("\"end_line\"", items), s.find("\"file\"", items));
}

TEST(Schema, ShapeOfProposalAndChangeBlock) {
  // The limit of 7 plays no part below; the two sizes of 7 count properties.
  const json s = parsed(7);
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], json({"doc_id", "batch_id", "changes"}));
  const json& p = s["properties"];
  EXPECT_EQ(p.size(), 7u);
  // A braced list of pairs that each begin with a string becomes an object. The whole property is
  // compared, so an added key fails too.
  EXPECT_EQ(
      p["doc_id"],
      json({{"type", "string"}, {"minLength", 1}, {"description", "原样复制送达单里的完整路径"}}));
  EXPECT_EQ(p["batch_id"], json({{"type", "string"}, {"pattern", "^batch_[0-9A-Za-z_-]{1,64}$"}}));
  EXPECT_EQ(p["base_checksum"]["description"], "原样复制送达单里的基准校验（可省略）");
  EXPECT_EQ(p["agent"]["description"], "可选：模型/脚本标识，服务端会用档案名覆盖");
  EXPECT_EQ(p["agent_name"]["description"], "可选：展示名，服务端会用档案名覆盖");
  EXPECT_EQ(p["note"], json({{"type", "string"}, {"maxLength", 2000}}));
  EXPECT_EQ(p["changes"]["type"], "array");

  const json& item = p["changes"]["items"];
  EXPECT_EQ(item["type"], "object");
  EXPECT_EQ(item["additionalProperties"], false);
  // file is a property but not required: its description makes it mandatory for folder targets,
  // which this list does not express.
  EXPECT_EQ(item["required"],
            json({"opinion_id", "line", "end_line", "quote", "replace", "reason"}));
  const json& c = item["properties"];
  EXPECT_EQ(c.size(), 7u);
  EXPECT_EQ(c["opinion_id"], json({{"type", "string"}, {"minLength", 1}}));
  EXPECT_EQ(c["file"], json({{"type", "string"}, {"description", "目录目标必填：成员相对路径"}}));
  EXPECT_EQ(c["line"], json({{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(c["end_line"], json({{"type", "integer"}, {"minimum", 1}}));
  EXPECT_EQ(c["quote"], json({{"type", "string"}, {"minLength", 1}}));
  // No minLength here, unlike quote and reason, because an empty replacement means deletion.
  EXPECT_EQ(c["replace"],
            json({{"type", "string"}, {"description", "替换后的文字；空串表示删除"}}));
  EXPECT_EQ(
      c["reason"],
      json({{"type", "string"}, {"minLength", 1}, {"description", "必填：一句话说明修改理由"}}));
}

}  // namespace
}  // namespace qo::agentskill
