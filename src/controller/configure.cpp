// Building and closing the shared services.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "agent/agent.h"
#include "base/log.h"
#include "base/path.h"
#include "codeindex/codeindex.h"
#include "controller/internal.h"
#include "notice/notice.h"
#include "platform/platform.h"
#include "review/review.h"
#include "reviewfile/reviewfile.h"
#include "settings/settings.h"
#include "workspace/workspace.h"

namespace qo::controller {

Services::Services() : quitTasks(std::make_unique<QuitTasks>()) {}
Services::~Services() = default;

const base::Clock& Services::clock() const {
  return config.Clock ? *config.Clock : base::SystemClock();
}

// A Config without a file system is a fault of its owner's; the real disk in
// its place would go unseen by the tests that meant to hand in their own.
base::Env& Services::env() const {
  if (!config.Env) {
    std::fputs("controller: Config.Env names no file system\n", stderr);
    std::abort();
  }
  return *config.Env;
}

platform::Revealer& Services::revealer() const {
  return config.Revealer ? *config.Revealer : *platform::DefaultRevealer();
}

std::shared_ptr<Services> Configure(Config cfg) {
  auto s = std::make_shared<Services>();
  s->config = std::move(cfg);
  const base::Clock& clock = s->clock();
  base::Env& env = s->env();

  const std::string& dir = s->config.DataDir;
  s->workspace = workspace::New(dir, clock, env);

  if (auto loaded = settings::Load(dir, env)) {
    s->settings = std::move(*loaded);
  } else {
    base::Logf("[controller] 载入设置失败，按默认值运行: {}", loaded.error().message());
  }

  auto notices = notice::New(base::JoinPath({dir, "notices.json"}), clock, env);
  if (notices.err) {
    base::Logf("[controller] 载入消息失败（按空列表运行）: {}", notices.err->message());
  }
  s->notices = std::move(notices.store);

  auto repo = reviewfile::New(base::JoinPath({dir, "review"}), base::JoinPath({dir, "keys"}), env,
                              reviewfile::RepoOptions{.clock = &clock});
  const int64_t maxMB = s->settings ? s->settings->Get() : 0;
  s->review =
      review::Store::New(std::move(repo), base::JoinPath({dir, "records"}), maxMB, 0, clock, env);

  auto agents = agent::New(dir, env, agent::Options{.clock = &clock});
  if (agents.err) {
    base::Logf("[controller] 载入智能体档案失败（按空档案运行）: {}", agents.err->message());
  }
  s->agents = std::move(agents.store);
  startScanner(*s);

  s->code = codeindex::New(codeindex::DefaultOptions(), env, &clock);
  s->trimmer = std::make_unique<MemoryTrimmer>(clock);
  return s;
}

void Close(Services& s) {
  // The recent files the reads recorded in the last second are written now.
  if (s.workspace) s.workspace->Close();
  s.closed.store(true);
  // Before the review store closes: a scan still under way then meets the
  // closed store and ends.
  if (s.scanner) s.scanner->Stop();
  // The review store's own close reports the documents it could not write;
  // they are lost for good, so the log keeps them.
  if (s.review) {
    if (auto res = s.review->Close(); !res) {
      base::Logf("[controller] 关闭审阅存储返回错误: {}", res.error().message());
    }
  }
}

void NoteReply(const Services& s, const Response& w) {
  if (w.body.size() >= kLargeReply && s.trimmer) s.trimmer->Note();
}

}  // namespace qo::controller
