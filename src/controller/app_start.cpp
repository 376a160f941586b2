// The start-up data and the request to quit. The window
// operations of cApp come with the desktop shell.
#include <sys/utsname.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "controller/internal.h"
#include "controller/replies.h"
#include "fsops/fsops.h"
#include "version/version.h"
#include "workspace/workspace.h"

namespace qo::controller {

namespace {

// The toolchain that built the program (the key keeps the name the page reads).
std::string toolchainVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "";
#endif
}

// The processor names of uname in the form the page shows ("amd64", "arm64").
std::string archName(std::string machine) {
  machine = base::ToLower(machine);
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") {
    return "386";
  }
  if (base::HasPrefix(machine, "armv") || machine == "arm") return "arm";
  if (machine == "loongarch64") return "loong64";
  return machine;  // ppc64le, s390x, riscv64 and the rest are already so named
}

// "linux/amd64": the running system and processor as uname reports them.
std::string platformName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return base::ToLower(u.sysname) + "/" + archName(u.machine);
}

}  // namespace

void QuitTasks::Start(const std::function<void()>& onQuit) {
  std::lock_guard lock(mu_);
  try {
    tasks_.emplace_back(onQuit);
  } catch (const std::system_error& e) {
    base::Logf("[controller] 无法启动退出任务: {}", e.what());
  }
}

void cApp::Init(const Request&, Response& w) const {
  const fsops::HomeRoots home = fsops::Home(svc.env());
  ok(w, InitReply{.AppName = svc.config.AppName,
                  .BuildTime = std::string(version::kBuildTime),
                  .Commit = std::string(version::kCommit),
                  .DataDir = svc.config.DataDir,
                  .Drives = home.Roots,
                  .GoVersion = toolchainVersion(),
                  .Home = home.Home,
                  .OpenFile = svc.config.OpenFile,
                  .Platform = platformName(),
                  .Root = svc.config.Root,
                  .User = localUser(),
                  .Version = std::string(version::kVersion),
                  .Workspace = Json(workspaceState(svc))});
}

// The reply is handed to the server as a content provider: the server calls the
// provider's releaser once the reply has been written to the socket (or the
// write failed), and only then is OnQuit started, on a task of its own, so
// that the page learns of the quit before the shell begins to close.
void cApp::Quit(const Request&, Response& w) const {
  ok(w, Json(Table{{"quitting", true}}));
  auto body = std::make_shared<std::string>(std::move(w.body));
  w.body.clear();
  w.headers.erase("Content-Type");
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> onQuit = svc.config.OnQuit;
  QuitTasks* tasks = svc.quitTasks.get();  // the services outlive every reply they serve
  w.set_content_provider(
      body->size(), std::string(kJSONContentType),
      [body](size_t offset, size_t length, http::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      },
      [once, onQuit, tasks](bool) {
        if (onQuit && !once->exchange(true)) tasks->Start(onQuit);
      });
}

}  // namespace qo::controller
