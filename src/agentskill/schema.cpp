// The proposal schema. Built as a plain nlohmann::json, whose objects keep
// their keys sorted, so the text is byte-identical from call to call.
#include <exception>
#include <nlohmann/json.hpp>

#include "agentskill/agentskill.h"

namespace qo::agentskill {

namespace {

using Tree = nlohmann::json;

// A null description leaves the key out altogether.
Tree text(const char* description = nullptr) {
  Tree t = {{"type", "string"}};
  if (description != nullptr) t["description"] = description;
  return t;
}

// Rules out "" but not a text of blanks, since minLength counts those too.
Tree nonEmptyText(const char* description = nullptr) {
  Tree t = text(description);
  t["minLength"] = 1;
  return t;
}

// Lines count from 1, so 0 is refused. The bound applies to each number alone; that end_line
// should not precede line is not expressed.
Tree lineNumber() { return {{"type", "integer"}, {"minimum", 1}}; }

Tree changeBlock() {
  // No other keys are allowed, so a new field must be added under properties before a proposal can
  // carry it. "file" is not required because only folder targets need it, and "replace" may be
  // empty because that means deletion.
  return {
      {"type", "object"},
      {"required", {"opinion_id", "line", "end_line", "quote", "replace", "reason"}},
      {"additionalProperties", false},
      {"properties",
       {
           {"opinion_id", nonEmptyText()},
           {"file", text("目录目标必填：成员相对路径")},
           {"line", lineNumber()},
           {"end_line", lineNumber()},
           {"quote", nonEmptyText()},
           {"replace", text("替换后的文字；空串表示删除")},
           {"reason", nonEmptyText("必填：一句话说明修改理由")},
       }},
  };
}

}  // namespace

std::string Schema(int64_t maxBlocks) {
  // Also keeps maxItems from falling below minItems: 0 becomes 20, while 5 stays 5.
  if (maxBlocks < 1) maxBlocks = 20;
  Tree note = text();
  note["maxLength"] = 2000;
  const Tree schema = {
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"title", "quillorbit 改稿提案"},
      {"type", "object"},
      {"required", {"doc_id", "batch_id", "changes"}},
      {"additionalProperties", false},
      {"properties",
       {
           {"doc_id", nonEmptyText("原样复制送达单里的完整路径")},
           {"batch_id", {{"type", "string"}, {"pattern", "^batch_[0-9A-Za-z_-]{1,64}$"}}},
           {"base_checksum", text("原样复制送达单里的基准校验（可省略）")},
           {"agent", text("可选：模型/脚本标识，服务端会用档案名覆盖")},
           {"agent_name", text("可选：展示名，服务端会用档案名覆盖")},
           {"note", note},
           {"changes",
            {{"type", "array"},
             {"minItems", 1},
             {"maxItems", maxBlocks},
             {"items", changeBlock()}}},
       }},
  };
  try {
    // The replace handler substitutes invalid UTF-8 instead of throwing.
    return schema.dump(2, ' ', false, Tree::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    // Still valid JSON for the caller to write out, though it holds no rules.
    return "{}\n";
  }
}

}  // namespace qo::agentskill
