// The proposal schema. Built as a sorted JSON tree, so that the key order of
// the text is fixed and two calls give the same bytes.
#include <nlohmann/json.hpp>

#include "agentskill/agentskill.h"

namespace qo::agentskill {

namespace {

constexpr int kDefaultBlocks = 20;

using SortedJson = nlohmann::json;  // std::map keys: ascending byte order

SortedJson str(const char* description = nullptr) {
  SortedJson p{{"type", "string"}};
  if (description != nullptr) p["description"] = description;
  return p;
}

SortedJson changeObject() {
  SortedJson line{{"type", "integer"}, {"minimum", 1}};
  SortedJson nonEmpty{{"type", "string"}, {"minLength", 1}};
  SortedJson reason = nonEmpty;
  reason["description"] = "必填：一句话说明修改理由";
  return {
      {"type", "object"},
      {"required", {"opinion_id", "line", "end_line", "quote", "replace", "reason"}},
      {"additionalProperties", false},
      {"properties",
       {{"opinion_id", nonEmpty},
        {"file", str("目录目标必填：成员相对路径")},
        {"line", line},
        {"end_line", line},
        {"quote", nonEmpty},
        {"replace", str("替换后的文字；空串表示删除")},
        {"reason", reason}}},
  };
}

}  // namespace

std::string Schema(int maxBlocks) {
  if (maxBlocks < 1) maxBlocks = kDefaultBlocks;
  SortedJson docID{
      {"type", "string"}, {"minLength", 1}, {"description", "原样复制送达单里的完整路径"}};
  SortedJson props{
      {"doc_id", docID},
      {"batch_id", {{"type", "string"}, {"pattern", "^batch_[0-9A-Za-z_-]{1,64}$"}}},
      {"base_checksum", str("原样复制送达单里的基准校验（可省略）")},
      {"agent", str("可选：模型/脚本标识，服务端会用档案名覆盖")},
      {"agent_name", str("可选：展示名，服务端会用档案名覆盖")},
      {"note", {{"type", "string"}, {"maxLength", 2000}}},
      {"changes",
       {{"type", "array"}, {"minItems", 1}, {"maxItems", maxBlocks}, {"items", changeObject()}}},
  };
  SortedJson schema{
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", "quillorbit 改稿提案"},
      {"type", "object"},
      {"required", {"doc_id", "batch_id", "changes"}},
      {"additionalProperties", false},
      {"properties", props},
  };
  try {
    return schema.dump(2, ' ', false, SortedJson::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    return "{}\n";
  }
}

}  // namespace qo::agentskill
