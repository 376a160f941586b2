// The sidebar's roots and the last folder. The store's own write
// failures are not reported: every route answers with the state in memory.
#include "controller/internal.h"
#include "workspace/workspace.h"

namespace qo::controller {

workspace::State workspaceState(const Services& svc) {
  return svc.workspace ? svc.workspace->Get() : workspace::State{};
}

namespace {

// The path by bodyPath (query "path", else the body's "path"), then the change.
template <typename Change>
void changeWorkspace(const Services& svc, const Request& r, Response& w, Change change) {
  const std::string path = bodyPath(r);
  if (path.empty()) return fail(w, 400, "缺少 path");
  if (!svc.workspace) return ok(w, Json(workspace::State{}));
  ok(w, Json(change(*svc.workspace, path)));
}

}  // namespace

void cWorkspace::State(const Request&, Response& w) const { ok(w, Json(workspaceState(svc))); }

void cWorkspace::AddRoot(const Request& r, Response& w) const {
  changeWorkspace(svc, r, w,
                  [](workspace::Store& s, const std::string& p) { return s.AddRoot(p); });
}

void cWorkspace::RemoveRoot(const Request& r, Response& w) const {
  changeWorkspace(svc, r, w,
                  [](workspace::Store& s, const std::string& p) { return s.RemoveRoot(p); });
}

void cWorkspace::TouchDir(const Request& r, Response& w) const {
  changeWorkspace(svc, r, w,
                  [](workspace::Store& s, const std::string& p) { return s.TouchDir(p); });
}

}  // namespace qo::controller
