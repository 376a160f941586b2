// The text "initialize" hands the agent host: the order of calls and the
// rules every agent must keep.
#include "agentmcp/internal.h"

namespace qo::agentmcp {

std::string_view serverInstructions() {
  return "quillorbit 是在本机运行的 Markdown 评审桌面应用，工具名都以 qo_ 开头。"
         "接单顺序：qo_ping → qo_me → qo_batches → qo_claim → qo_get_ticket → qo_get_source → "
         "qo_propose → qo_wait。"
         "作者驱动（智能体先起草或修订，人再评审）：qo_ping → qo_me → qo_submit_revision → "
         "qo_wait，把返回的 revision_id 当 proposal_id 传入。"
         "提案或修订提交成功后，服务端自动把 opinion_id 关联的批注标为 "
         "fixed（页面显示「智能体已处理」），"
         "无需另行回报；qo_submit_result 只用于补充 note，或标 clarify / unprocessable，"
         "clarify 必须附上具体问题，人的回复用 qo_opinions 读回。"
         "硬约束：只提交提案或修订(qo_propose / "
         "qo_submit_revision)，绝不直接改源文件、不写工单；用户逐块接受，由应用落地；"
         "只有人才能放行正式版本；quote 必须与正文逐字一致；reason 必填；"
         "批注驱动时 opinion_id 原样带回；违反任一条，整份提案都被拒，零残留。";
}

}  // namespace qo::agentmcp
