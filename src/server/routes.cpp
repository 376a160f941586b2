// The route table: method, exact path and handler, in the order the API
// documents them. A GET route also answers HEAD; everything else falls to
// the static file handler.
#include "server/server.h"

namespace qo::server {

std::vector<Route> RouteTable() {
  using namespace controller;
  auto bind = [](auto group, auto method) -> Handler {
    return [group, method](const Request& r, Response& w) { (group.*method)(r, w); };
  };
  auto agentV1 = [](auto method) -> Handler {
    return RequireAgentToken([method](const Request& r, Response& w, const AgentCaller& a) {
      (cAgentV1{}.*method)(r, w, a);
    });
  };
  std::vector<Route> routes = {
      {"GET", "/api/health", bind(cHealth{}, &cHealth::Index)},
      {"GET", "/api/app/init", bind(cApp{}, &cApp::Init)},
      {"POST", "/api/app/quit", bind(cApp{}, &cApp::Quit)},
      {"POST", "/api/app/open-window", bind(cApp{}, &cApp::OpenWindow)},
      {"POST", "/api/app/window-ready", bind(cApp{}, &cApp::WindowReady)},
      {"GET", "/api/app/windows", bind(cApp{}, &cApp::Windows)},
      {"POST", "/api/app/window-title", bind(cApp{}, &cApp::WindowTitle)},
      {"POST", "/api/app/save-path", bind(cApp{}, &cApp::SavePath)},
      {"POST", "/api/app/default-md", bind(cApp{}, &cApp::SetDefaultMD)},
      {"GET", "/api/fs/home", bind(cFs{}, &cFs::Home)},
      {"GET", "/api/fs/list", bind(cFs{}, &cFs::List)},
      {"GET", "/api/fs/stat", bind(cFs{}, &cFs::Stat)},
      {"GET", "/api/fs/read", bind(cFs{}, &cFs::Read)},
      {"GET", "/api/fs/raw", bind(cFs{}, &cFs::Raw)},
      {"POST", "/api/fs/save", bind(cFs{}, &cFs::Save)},
      {"POST", "/api/fs/create", bind(cFs{}, &cFs::Create)},
      {"POST", "/api/fs/rename", bind(cFs{}, &cFs::Rename)},
      {"POST", "/api/fs/delete", bind(cFs{}, &cFs::Delete)},
      {"POST", "/api/fs/reveal", bind(cFs{}, &cFs::Reveal)},
      {"GET", "/api/workspace/state", bind(cWorkspace{}, &cWorkspace::State)},
      {"POST", "/api/workspace/add-root", bind(cWorkspace{}, &cWorkspace::AddRoot)},
      {"POST", "/api/workspace/remove-root", bind(cWorkspace{}, &cWorkspace::RemoveRoot)},
      {"POST", "/api/workspace/touch-dir", bind(cWorkspace{}, &cWorkspace::TouchDir)},
      {"GET", "/api/review/get", bind(cReview{}, &cReview::Get)},
      {"GET", "/api/review/revisions", bind(cReview{}, &cReview::Revisions)},
      {"GET", "/api/notices", HumanOnly(bind(cNotice{}, &cNotice::List))},
      {"POST", "/api/notices/read", HumanOnly(bind(cNotice{}, &cNotice::Read))},
      {"GET", "/api/review/target", bind(cReview{}, &cReview::Target)},
      {"GET", "/api/review/version/content", bind(cReview{}, &cReview::VersionContent)},
      {"POST", "/api/review/acquire", bind(cReview{}, &cReview::Acquire)},
      {"POST", "/api/review/release", bind(cReview{}, &cReview::Release)},
      {"POST", "/api/review/opinion/add", HumanOnly(bind(cReview{}, &cReview::AddOpinion))},
      {"POST", "/api/review/opinion/update", HumanOnly(bind(cReview{}, &cReview::UpdateOpinion))},
      {"POST", "/api/review/opinion/status",
       HumanOnly(bind(cReview{}, &cReview::SetOpinionStatus))},
      {"POST", "/api/review/opinion/delete", HumanOnly(bind(cReview{}, &cReview::DeleteOpinion))},
      {"POST", "/api/review/opinion/complete",
       HumanOnly(bind(cReview{}, &cReview::CompleteOpinion))},
      {"POST", "/api/review/opinion/reply", HumanOnly(bind(cReview{}, &cReview::ReplyOpinion))},
      {"POST", "/api/review/export", HumanOnly(bind(cReview{}, &cReview::Export))},
      {"POST", "/api/review/batch/close", HumanOnly(bind(cReview{}, &cReview::CloseBatch))},
      {"POST", "/api/review/batch/sync", HumanOnly(bind(cReview{}, &cReview::SyncBatches))},
      {"POST", "/api/review/commit", HumanOnly(bind(cReview{}, &cReview::Commit))},
      {"POST", "/api/review/proposal/apply", HumanOnly(bind(cReview{}, &cReview::ApplyProposal))},
      {"POST", "/api/review/proposal/withdraw",
       HumanOnly(bind(cReview{}, &cReview::WithdrawProposal))},
      {"POST", "/api/review/revision/apply", HumanOnly(bind(cReview{}, &cReview::ApplyRevision))},
      {"POST", "/api/review/revision/accept", HumanOnly(bind(cReview{}, &cReview::AcceptRevision))},
      {"POST", "/api/review/revision/reject", HumanOnly(bind(cReview{}, &cReview::RejectRevision))},
      {"POST", "/api/review/version/release", HumanOnly(bind(cReview{}, &cReview::ReleaseVersion))},
      {"POST", "/api/revision/add", bind(cReview{}, &cReview::AddRevision)},
      {"POST", "/api/revision/delete", bind(cReview{}, &cReview::DeleteRevision)},
      {"GET", "/api/code/target", bind(cCode{}, &cCode::Target)},
      {"POST", "/api/code/index", bind(cCode{}, &cCode::Index)},
      {"POST", "/api/code/reindex", bind(cCode{}, &cCode::Reindex)},
      {"GET", "/api/code/definition", bind(cCode{}, &cCode::Definition)},
      {"GET", "/api/code/references", bind(cCode{}, &cCode::References)},
      {"GET", "/api/settings", bind(cSettings{}, &cSettings::Get)},
      {"POST", "/api/settings", bind(cSettings{}, &cSettings::Save)},
      {"GET", "/api/agent/list", bind(cAgent{}, &cAgent::List)},
      {"POST", "/api/agent/create", bind(cAgent{}, &cAgent::Create)},
      {"POST", "/api/agent/rename", bind(cAgent{}, &cAgent::Rename)},
      {"POST", "/api/agent/enable", bind(cAgent{}, &cAgent::Enable)},
      {"POST", "/api/agent/delete", bind(cAgent{}, &cAgent::Delete)},
      {"POST", "/api/agent/grant", bind(cAgent{}, &cAgent::Grant)},
      {"POST", "/api/agent/handoff", bind(cAgent{}, &cAgent::Handoff)},
      {"POST", "/api/agent/scan", bind(cAgent{}, &cAgent::Scan)},
      {"GET", "/api/agent/status", bind(cAgent{}, &cAgent::Status)},
      {"GET", "/api/agent/token", bind(cAgent{}, &cAgent::Token)},
      {"POST", "/api/agent/rotate", bind(cAgent{}, &cAgent::Rotate)},
      {"POST", "/api/agent/parallel", bind(cAgent{}, &cAgent::Parallel)},
      {"GET", "/api/agent/leases", bind(cAgent{}, &cAgent::Leases)},
      {"POST", "/api/agent/lease/release", bind(cAgent{}, &cAgent::ReleaseLease)},
      {"GET", "/api/agent/mcp-config", bind(cAgent{}, &cAgent::MCPConfig)},
      {"POST", "/api/agent/mcp-config/write", bind(cAgent{}, &cAgent::MCPWrite)},
      {"POST", "/api/agent/mcp-config/probe", bind(cAgent{}, &cAgent::MCPProbe)},
      {"GET", "/api/agent/v1/ping", bind(cAgentV1{}, &cAgentV1::Ping)},
      {"GET", "/api/agent/v1/me", agentV1(&cAgentV1::Me)},
      {"GET", "/api/agent/v1/batches", agentV1(&cAgentV1::Batches)},
      {"POST", "/api/agent/v1/claim", agentV1(&cAgentV1::Claim)},
      {"POST", "/api/agent/v1/release", agentV1(&cAgentV1::Release)},
      {"GET", "/api/agent/v1/ticket", agentV1(&cAgentV1::Ticket)},
      {"GET", "/api/agent/v1/source", agentV1(&cAgentV1::Source)},
      {"GET", "/api/agent/v1/opinions", agentV1(&cAgentV1::Opinions)},
      {"POST", "/api/agent/v1/propose", agentV1(&cAgentV1::Propose)},
      {"GET", "/api/agent/v1/proposal", agentV1(&cAgentV1::Proposal)},
      {"GET", "/api/agent/v1/proposal/wait", agentV1(&cAgentV1::Wait)},
      {"POST", "/api/agent/v1/withdraw", agentV1(&cAgentV1::Withdraw)},
      {"POST", "/api/agent/v1/revision", agentV1(&cAgentV1::Revision)},
      {"GET", "/api/agent/v1/revision", agentV1(&cAgentV1::RevisionStatus)},
      {"GET", "/api/agent/v1/revision/wait", agentV1(&cAgentV1::RevisionWait)},
      {"POST", "/api/agent/v1/result", agentV1(&cAgentV1::AgentResult)},
  };
  // The agent management routes are the reviewer's, whoever adds one: an
  // agent could otherwise grant itself documents or read another agent's
  // credential. The agent REST API below "/api/agent/v1/" has its own guard.
  for (auto& route : routes) {
    if (IsAgentManagementPath(route.path)) route.handler = HumanOnly(std::move(route.handler));
  }
  return routes;
}

bool IsAgentManagementPath(std::string_view path) {
  return path.starts_with("/api/agent/") && !path.starts_with("/api/agent/v1/");
}

}  // namespace qo::server
