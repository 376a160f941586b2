// Building and closing the shared services.
#include <utility>

#include "agent/agent.h"
#include "appdata/appdata.h"
#include "base/log.h"
#include "base/path.h"
#include "codeindex/codeindex.h"
#include "controller/internal.h"
#include "notice/notice.h"
#include "review/review.h"
#include "reviewfile/reviewfile.h"
#include "settings/settings.h"
#include "workspace/workspace.h"

namespace qo::controller {

Config appConfig;
std::shared_ptr<WindowHost> windowHost;
std::shared_ptr<workspace::Store> workspaceStore;
std::shared_ptr<settings::Store> settingsStore;
std::shared_ptr<notice::Store> noticeStore;
std::shared_ptr<review::Store> reviewStore;
std::shared_ptr<codeindex::Indexer> codeIndexer;
std::shared_ptr<agent::Store> agentStore;
std::atomic<std::shared_ptr<agent::Scanner>> agentScanner;
std::unique_ptr<MemoryTrimmer> memoryTrimmer;

namespace {

// The review store's own close reports the documents it could not write;
// they are lost for good, so the log keeps them.
void closeReviewStore() {
  if (!reviewStore) return;
  if (auto res = reviewStore->Close(); !res) {
    base::Logf("[controller] 关闭审阅存储返回错误: {}", res.error().message());
  }
}

}  // namespace

void Configure(Config cfg) {
  // The services of a previous call may use its clock until they are replaced.
  const Config previous = std::exchange(appConfig, std::move(cfg));
  windowHost = appConfig.Windows;
  const base::Clock& clock = appClock();
  base::Env& env = fsEnv();

  // The previous store writes what it still holds before the new one reads.
  if (workspaceStore) workspaceStore->Close();
  workspaceStore = workspace::Default(clock, env);
  const std::string dir = appdata::Dir();

  if (auto loaded = settings::Load(dir, env)) {
    settingsStore = std::move(*loaded);
  } else {
    base::Logf("[controller] 载入设置失败，按默认值运行: {}", loaded.error().message());
    settingsStore.reset();
  }

  auto notices = notice::New(base::JoinPath({dir, "notices.json"}), clock, env);
  if (notices.err) {
    base::Logf("[controller] 载入消息失败（按空列表运行）: {}", notices.err->message());
  }
  noticeStore = std::move(notices.store);
  notice::Install(noticeStore);

  closeReviewStore();
  auto repo = reviewfile::New(base::JoinPath({dir, "review"}), base::JoinPath({dir, "keys"}),
                              reviewfile::RepoOptions{.clock = &clock, .env = &env});
  const int64_t maxMB = settingsStore ? settingsStore->Get() : 0;
  reviewStore =
      review::Store::New(std::move(repo), base::JoinPath({dir, "records"}), maxMB, 0, clock);

  auto retired = stopScanner();
  auto agents = agent::New(dir, agent::Options{.clock = &clock, .env = &env});
  if (agents.err) {
    base::Logf("[controller] 载入智能体档案失败（按空档案运行）: {}", agents.err->message());
  }
  agentStore = std::move(agents.store);
  startScanner(clock, env);

  codeIndexer = codeindex::New(codeindex::DefaultOptions(), &clock);
  memoryTrimmer = std::make_unique<MemoryTrimmer>(clock);
}

void Close() {
  // The recent files the reads recorded in the last second are written now.
  if (workspaceStore) workspaceStore->Close();
  auto retired = stopScanner();
  closeReviewStore();
}

const base::Clock& appClock() { return appConfig.Clock ? *appConfig.Clock : base::SystemClock(); }

base::Env& fsEnv() { return appConfig.Env ? *appConfig.Env : base::DefaultEnv(); }

}  // namespace qo::controller
