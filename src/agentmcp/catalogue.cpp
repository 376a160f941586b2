// The fixed tool catalogue: names, descriptions and input schemas, built once
// before the first request is read.
#include "agentmcp/args.h"
#include "agentmcp/internal.h"
#include "agentskill/agentskill.h"

namespace qo::agentmcp {

namespace {

// Builds the table of tools the bridge offers and turns an entry into the JSON that describes it
// to a client. Tools() runs build() on its first call and returns the same vector from then on, so
// schemas are generated once and shared by every caller. Schemas come from the argument structs
// through ArgsSchema; the two tools that deliver blocks also pass kBlockLimit on as their upper
// bound. proposeInputSchema merges two sources, the skill's file schema and the tool's own
// arguments, while revisionInputSchema uses the argument struct alone.
constexpr int kBlockLimit = 20;

std::vector<Tool> build() {
  return {
      {"qo_ping",
       "确认 quillorbit "
       "桌面程序是否在运行：返回端口、版本、心跳是否陈旧。不需要凭据；接单前（尤其是报错后）先调它"
       "。",
       ArgsSchema<noArgs>()},
      {"qo_me",
       "查当前凭据对应哪个智能体档案：名字、能力上限（单次最多几块、是否支持多轮）、已授权的文档列"
       "表。用来确认「我是谁、能看什么」。",
       ArgsSchema<noArgs>()},
      {"qo_batches",
       "列出该凭据可以接单的进行中批次，含租约状态：lease=free 无人持有 / held_by_me 自己持有 / "
       "held_by_other 他人持有（含租约到期时间）。",
       ArgsSchema<batchesArgs>()},
      {"qo_claim",
       "领取批次租约（互斥）。qo_get_ticket 之前必须先 "
       "claim。同一档案重复领取是幂等的并会续期；租约被其他档案持有时返回 batch_leased。",
       ArgsSchema<claimArgs>()},
      {"qo_release",
       "主动交还批次租约。放弃、做完或进程退出前调用——别等 TTL "
       "过期，否则同一批次在租约有效期内对别的智能体不可用。",
       ArgsSchema<releaseArgs>()},
      {"qo_get_ticket",
       "领结构化工单：文档完整路径、基准版本与基准校验、待处理批注（含原文 quote "
       "与行号）。必须持有效租约；单次交付块数受档案 max_blocks "
       "限制。工单是「现在去做」的凭证，提案的 base_checksum 以它为准，不要拿 qo_batches 的 "
       "base_version 当基准。",
       ArgsSchema<ticketArgs>()},
      {"qo_get_source",
       "读已授权文档的正文快照（含 line_count 与目录成员的 "
       "files[]）。只能读已登记且已授权给本档案的评审对象——不是通用文件读取接口。version 省略或 0 "
       "表示当前磁盘快照；>0 读历史版本。",
       ArgsSchema<sourceArgs>()},
      {"qo_propose",
       "提交改稿提案（提出、不落地）。服务端逐块校验：quote 必须与正文逐字一致、reason "
       "必填、opinion_id "
       "必须属于该批次且未被否决；任一块失败则整批不入库（零残留）。用户逐块接受后才会落地，智能体"
       "永远不直接改源文件。",
       proposeInputSchema(kBlockLimit)},
      {"qo_submit_revision",
       "作者驱动：直接提交草稿/修订（不要求人先写批注，也不需要批次）。必填 "
       "path、summary；然后二选一：changes（逐块补丁，每块 line/end_line/quote/replace/reason）或 "
       "content（整篇新正文，服务端自动做行级 diff，仅单文件目标）。提交后是 pending "
       "候选，人逐块接受/否决；人放行后才产生正式版。",
       revisionInputSchema(kBlockLimit)},
      {"qo_revision_status",
       "查作者驱动修订的状态与逐块裁决结果。revision_id 就是 qo_submit_revision 返回的 ID。",
       ArgsSchema<revisionStatusArgs>()},
      {"qo_submit_result",
       "回传批注处理状态（fixed / clarify / unprocessable）；只更新 "
       "agent_status，不会替人接受批注、不会关闭批次。qo_propose / qo_submit_revision "
       "已自动把关联批注标成 fixed；本工具用于补充 note、改写自动回执，或标 clarify / "
       "unprocessable。",
       ArgsSchema<resultArgs>()},
      {"qo_opinions",
       "读已授权文档的全部批注与澄清线程（只读）。作者驱动模式没有批次时用它看人的回复、agent_"
       "status 与 review_status；回复由人在页面写，agent 不调回复接口。",
       ArgsSchema<opinionsArgs>()},
      {"qo_proposal_status",
       "查提案状态与逐块裁决结果。proposal_id 与 batch_id 二选一：传 proposal_id 看某一份提案，传 "
       "batch_id 列出本档案在该批次的全部提案。",
       ArgsSchema<proposalStatusArgs>()},
      {"qo_wait",
       "长轮询等待本轮裁决（默认 50 秒，上限 900 秒）。返回 status=decided / timeout / withdrawn "
       "与逐块 accepted/rejected（含人写的否决原因）。**超时是正常结果，不是错误**：可以带同一个 "
       "since_round 继续等。",
       ArgsSchema<waitArgs>()},
      {"qo_withdraw",
       "撤回尚未落地的提案。人已经开始裁决或已落地的块不受影响；撤回后不能再用同一提案 ID 重提。",
       ArgsSchema<withdrawArgs>()},
  };
}

}  // namespace

Json proposeInputSchema(int maxBlocks) {
  auto parsed = base::ParseJSONValue(agentskill::Schema(maxBlocks));
  // The skill's schema arrives as text, so its shape is checked before it is indexed. If it does
  // not parse or has no "properties" object, the tool is still listed, with a schema that asks
  // only for an object.
  if (!parsed || !parsed->is_object() || !parsed->contains("properties") ||
      !(*parsed)["properties"].is_object()) {
    return Json{{"type", "object"}};
  }
  // The proposal file's schema as the skill gives it, with the tool's own
  // arguments: a field of the file is described as the file's schema
  // describes it, and one the tool does not take (the document, which the
  // batch names) is left out.
  Json s = *parsed;
  // A reference into s, not a copy: the lookups in the loop must be finished before "properties"
  // is assigned below, which replaces what this refers to.
  const Json& file = s["properties"];
  Json own = ArgsSchema<proposeArgs>(maxBlocks);
  Json& props = own["properties"];
  // The argument struct decides which fields exist, the file's schema how they are described. A
  // field in both takes the file's entry whole, a field only in the struct keeps its generated
  // one, and a field only in the file never enters props.
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (auto described = file.find(it.key()); described != file.end()) *it = *described;
  }
  s["properties"] = std::move(own["properties"]);
  // Taken from the argument struct as well, so that "required" cannot name a property dropped by
  // the merge. Other top-level keys of the skill's schema stay, apart from the title set next.
  s["required"] = std::move(own["required"]);
  s["title"] = "quillorbit 改稿提案（REST /propose 形状）";
  return sortKeys(s);
}

Json revisionInputSchema(int maxBlocks) { return ArgsSchema<revisionArgs>(maxBlocks); }

const std::vector<Tool>& Tools() {
  // A function-local static is initialised once even when threads race to the first call, and the
  // returned reference stays valid until the program exits.
  static const std::vector<Tool> tools = build();
  return tools;
}

Json ToolJSON(const Tool& t) {
  return Json{{"name", t.name}, {"description", t.description}, {"inputSchema", t.inputSchema}};
}

}  // namespace qo::agentmcp
