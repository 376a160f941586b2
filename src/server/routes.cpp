// The route table: method, exact path and handler, in the order the API
// documents them. A GET route also answers HEAD; everything else falls to
// the static file handler.
#include "server/server.h"

namespace qo::server {

// Builds the API routes as closures over the shared services. Two local adapters make them: bind
// for controller methods that take just the request and the reply, agentV1 for those that also
// need the calling agent, which RequireAgentToken hands in. Both run the controller method first
// and pass the reply to NoteReply afterwards. Once the table is filled, a last pass asks
// IsAgentManagementPath about each path and wraps the matches in HumanOnly; other reviewer-only
// routes carry that wrapper in their own entry. services must not be null, because it is
// dereferenced here, before a request arrives.
std::vector<Route> RouteTable(std::shared_ptr<controller::Services> services) {
  using namespace controller;
  // Every handler holds the services, so that they outlive the requests
  // still finishing once serving has stopped.
  const Services& svc = *services;
  // group is copied into the closure, so one object serves all requests of that route instead of a
  // fresh one per call. The closure is not mutable, which makes that copy const: only const
  // methods taking (const Request&, Response&) can be bound.
  auto bind = [services](auto group, auto method) -> Handler {
    return [services, group, method](const Request& r, Response& w) {
      (group.*method)(r, w);
      // Comes after the method so that NoteReply gets the reply as the handler left it; an
      // exception from the method skips it. In HumanOnly(bind(...)) this call sits inside the
      // wrapper, so it happens only when HumanOnly passes the request on.
      NoteReply(*services, w);
    };
  };
  // For methods whose third argument is an AgentCaller. Unlike bind, it builds a new cAgentV1
  // inside each call. svc names the object that services owns, so the shared_ptr captured by the
  // inner function keeps alive the same object that RequireAgentToken is given.
  auto agentV1 = [services, &svc](auto method) -> Handler {
    return RequireAgentToken(
        svc, [services, method](const Request& r, Response& w, const AgentCaller& a) {
          (cAgentV1{*services}.*method)(r, w, a);
          NoteReply(*services, w);
        });
  };
  // How an entry is written decides its guard. Paths under "/api/agent/v1/" use agentV1, except
  // ping, which goes through bind and gets no AgentCaller. Reviewer-only routes outside
  // "/api/agent/" spell out HumanOnly. Management entries stay bare here because the loop below
  // wraps them. The vector copies its entries out of the braced list, so Route and its Handler
  // have to be copyable.
  std::vector<Route> routes = {
      {"GET", "/api/health", bind(cHealth{}, &cHealth::Index)},
      {"GET", "/api/app/init", bind(cApp{svc}, &cApp::Init)},
      {"POST", "/api/app/quit", bind(cApp{svc}, &cApp::Quit)},
      {"POST", "/api/app/open-window", bind(cApp{svc}, &cApp::OpenWindow)},
      {"POST", "/api/app/window-ready", bind(cApp{svc}, &cApp::WindowReady)},
      {"GET", "/api/app/windows", bind(cApp{svc}, &cApp::Windows)},
      {"POST", "/api/app/window-title", bind(cApp{svc}, &cApp::WindowTitle)},
      {"POST", "/api/app/save-path", bind(cApp{svc}, &cApp::SavePath)},
      {"POST", "/api/app/default-md", bind(cApp{svc}, &cApp::SetDefaultMD)},
      {"GET", "/api/fs/home", bind(cFs{svc}, &cFs::Home)},
      {"GET", "/api/fs/list", bind(cFs{svc}, &cFs::List)},
      {"GET", "/api/fs/stat", bind(cFs{svc}, &cFs::Stat)},
      {"GET", "/api/fs/read", bind(cFs{svc}, &cFs::Read)},
      {"GET", "/api/fs/raw", bind(cFs{svc}, &cFs::Raw)},
      {"POST", "/api/fs/save", bind(cFs{svc}, &cFs::Save)},
      {"POST", "/api/fs/create", bind(cFs{svc}, &cFs::Create)},
      {"POST", "/api/fs/rename", bind(cFs{svc}, &cFs::Rename)},
      {"POST", "/api/fs/delete", bind(cFs{svc}, &cFs::Delete)},
      {"POST", "/api/fs/reveal", bind(cFs{svc}, &cFs::Reveal)},
      {"GET", "/api/workspace/state", bind(cWorkspace{svc}, &cWorkspace::State)},
      {"POST", "/api/workspace/add-root", bind(cWorkspace{svc}, &cWorkspace::AddRoot)},
      {"POST", "/api/workspace/remove-root", bind(cWorkspace{svc}, &cWorkspace::RemoveRoot)},
      {"POST", "/api/workspace/touch-dir", bind(cWorkspace{svc}, &cWorkspace::TouchDir)},
      {"GET", "/api/review/get", bind(cReview{svc}, &cReview::Get)},
      {"GET", "/api/review/revisions", bind(cReview{svc}, &cReview::Revisions)},
      {"GET", "/api/notices", HumanOnly(bind(cNotice{svc}, &cNotice::List))},
      {"POST", "/api/notices/read", HumanOnly(bind(cNotice{svc}, &cNotice::Read))},
      {"GET", "/api/review/target", bind(cReview{svc}, &cReview::Target)},
      {"GET", "/api/review/version/content", bind(cReview{svc}, &cReview::VersionContent)},
      {"POST", "/api/review/acquire", bind(cReview{svc}, &cReview::Acquire)},
      {"POST", "/api/review/release", bind(cReview{svc}, &cReview::Release)},
      {"POST", "/api/review/opinion/add", HumanOnly(bind(cReview{svc}, &cReview::AddOpinion))},
      {"POST", "/api/review/opinion/update",
       HumanOnly(bind(cReview{svc}, &cReview::UpdateOpinion))},
      {"POST", "/api/review/opinion/status",
       HumanOnly(bind(cReview{svc}, &cReview::SetOpinionStatus))},
      {"POST", "/api/review/opinion/delete",
       HumanOnly(bind(cReview{svc}, &cReview::DeleteOpinion))},
      {"POST", "/api/review/opinion/complete",
       HumanOnly(bind(cReview{svc}, &cReview::CompleteOpinion))},
      {"POST", "/api/review/opinion/reply", HumanOnly(bind(cReview{svc}, &cReview::ReplyOpinion))},
      {"POST", "/api/review/export", HumanOnly(bind(cReview{svc}, &cReview::Export))},
      {"POST", "/api/review/batch/close", HumanOnly(bind(cReview{svc}, &cReview::CloseBatch))},
      {"POST", "/api/review/batch/sync", HumanOnly(bind(cReview{svc}, &cReview::SyncBatches))},
      {"POST", "/api/review/commit", HumanOnly(bind(cReview{svc}, &cReview::Commit))},
      {"POST", "/api/review/proposal/apply",
       HumanOnly(bind(cReview{svc}, &cReview::ApplyProposal))},
      {"POST", "/api/review/proposal/withdraw",
       HumanOnly(bind(cReview{svc}, &cReview::WithdrawProposal))},
      {"POST", "/api/review/revision/apply",
       HumanOnly(bind(cReview{svc}, &cReview::ApplyRevision))},
      {"POST", "/api/review/revision/accept",
       HumanOnly(bind(cReview{svc}, &cReview::AcceptRevision))},
      {"POST", "/api/review/revision/reject",
       HumanOnly(bind(cReview{svc}, &cReview::RejectRevision))},
      {"POST", "/api/review/version/release",
       HumanOnly(bind(cReview{svc}, &cReview::ReleaseVersion))},
      {"POST", "/api/revision/add", bind(cReview{svc}, &cReview::AddRevision)},
      {"POST", "/api/revision/delete", bind(cReview{svc}, &cReview::DeleteRevision)},
      {"GET", "/api/code/target", bind(cCode{svc}, &cCode::Target)},
      {"POST", "/api/code/index", bind(cCode{svc}, &cCode::Index)},
      {"POST", "/api/code/reindex", bind(cCode{svc}, &cCode::Reindex)},
      {"GET", "/api/code/definition", bind(cCode{svc}, &cCode::Definition)},
      {"GET", "/api/code/references", bind(cCode{svc}, &cCode::References)},
      {"GET", "/api/settings", bind(cSettings{svc}, &cSettings::Get)},
      {"POST", "/api/settings", bind(cSettings{svc}, &cSettings::Save)},
      {"GET", "/api/agent/list", bind(cAgent{svc}, &cAgent::List)},
      {"POST", "/api/agent/create", bind(cAgent{svc}, &cAgent::Create)},
      {"POST", "/api/agent/rename", bind(cAgent{svc}, &cAgent::Rename)},
      {"POST", "/api/agent/enable", bind(cAgent{svc}, &cAgent::Enable)},
      {"POST", "/api/agent/delete", bind(cAgent{svc}, &cAgent::Delete)},
      {"POST", "/api/agent/grant", bind(cAgent{svc}, &cAgent::Grant)},
      {"POST", "/api/agent/handoff", bind(cAgent{svc}, &cAgent::Handoff)},
      {"POST", "/api/agent/scan", bind(cAgent{svc}, &cAgent::Scan)},
      {"GET", "/api/agent/status", bind(cAgent{svc}, &cAgent::Status)},
      {"GET", "/api/agent/token", bind(cAgent{svc}, &cAgent::Token)},
      {"POST", "/api/agent/rotate", bind(cAgent{svc}, &cAgent::Rotate)},
      {"POST", "/api/agent/parallel", bind(cAgent{svc}, &cAgent::Parallel)},
      {"GET", "/api/agent/leases", bind(cAgent{svc}, &cAgent::Leases)},
      {"POST", "/api/agent/lease/release", bind(cAgent{svc}, &cAgent::ReleaseLease)},
      {"GET", "/api/agent/mcp-config", bind(cAgent{svc}, &cAgent::MCPConfig)},
      {"POST", "/api/agent/mcp-config/write", bind(cAgent{svc}, &cAgent::MCPWrite)},
      {"POST", "/api/agent/mcp-config/probe", bind(cAgent{svc}, &cAgent::MCPProbe)},
      {"GET", "/api/agent/v1/ping", bind(cAgentV1{svc}, &cAgentV1::Ping)},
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
    // Decided by path alone, so GET and POST entries are treated alike. The loop variable must
    // stay a reference: with a plain auto the wrapped handler would land in a copy and the table
    // would keep the bare one. The old handler is moved into HumanOnly and the result takes its
    // slot, so writing HumanOnly in a management entry as well would nest it twice.
    if (IsAgentManagementPath(route.path)) route.handler = HumanOnly(std::move(route.handler));
  }
  return routes;
}

// Plain, case-sensitive prefix tests, so the trailing slashes matter. "/api/agent/status" passes
// both and gives true; "/api/agent/v1/me" fails the second and gives false. "/api/agent/v1"
// without its last slash still counts as management, while "/api/agent" does not. A new route
// under "/api/agent/" therefore falls to the reviewer unless it is placed below "v1/".
bool IsAgentManagementPath(std::string_view path) {
  return path.starts_with("/api/agent/") && !path.starts_with("/api/agent/v1/");
}

}  // namespace qo::server
