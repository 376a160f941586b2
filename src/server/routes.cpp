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
  return {
      {"GET", "/api/health", bind(cHealth{}, &cHealth::Index)},
      {"GET", "/api/app/init", bind(cApp{}, &cApp::Init)},
      {"POST", "/api/app/quit", bind(cApp{}, &cApp::Quit)},
      {"POST", "/api/app/open-window", bind(cApp{}, &cApp::OpenWindow)},
      {"POST", "/api/app/window-ready", bind(cApp{}, &cApp::WindowReady)},
      {"GET", "/api/app/windows", bind(cApp{}, &cApp::Windows)},
      {"POST", "/api/app/window-title", bind(cApp{}, &cApp::WindowTitle)},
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
  };
}

}  // namespace qo::server
