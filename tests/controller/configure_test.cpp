/*
 * Starts the controller's services through Configure on a temporary data folder and checks what
 * they loaded, which clock they run on and what Close leaves behind. Files that a service is to
 * find at its start are written before Configure, and the log sink is set before it too, because
 * loading happens inside that call. The fixture keeps the services in svc_ so that TearDown can
 * close them, whether or not the test body already did.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/agent.h"
#include "base/log.h"
#include "codeindex/codeindex.h"
#include "controller/internal.h"
#include "model/model.h"
#include "notice/notice.h"
#include "review/review.h"
#include "settings/settings.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;

namespace fs = std::filesystem;

class Configured : public ::testing::Test {
 protected:
  // The data folder exists, as the program's start leaves it.
  void SetUp() override {
    data_ = tmp_.path("data");
    ASSERT_TRUE(base::MkdirAll(data_, 0700, base::DefaultEnv()));
  }
  // A Config over the test's data folder, on the real disk.
  Config onData() const {
    Config cfg;
    cfg.DataDir = data_;
    cfg.Env = qo::testing::RealDisk();
    return cfg;
  }
  // Close comes first, so that lines logged while closing can still reach the sink. The sink is
  // cleared last because it points at this fixture, while the default logger outlives it. Some
  // tests have called Close already, so it has to bear a second call.
  void TearDown() override {
    if (svc_) Close(*svc_);
    svc_.reset();
    base::Logger::Default().SetSink(nullptr);
  }
  // The sink runs on whichever thread logs, so log_ is touched only under mu_; log() hands out a
  // copy for the same reason.
  void captureLog() {
    base::Logger::Default().SetSink([this](const std::string& l) {
      std::lock_guard lock(mu_);
      log_ += l + "\n";
    });
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(data_);
    ASSERT_TRUE(base::WriteFileAtomic(data_ + "/" + name, text, 0600, base::DefaultEnv()));
  }

  // Declared before xdg_, whose initializer calls tmp_.path; members are built in the order they
  // are declared.
  qo::testing::TempDir tmp_;
  // The default key provider keeps its key under the configuration folder.
  EnvGuard xdg_{"XDG_CONFIG_HOME", tmp_.path("cfg")};
  std::string data_;
  std::shared_ptr<Services> svc_;  // the services under test, closed at the end
  std::mutex mu_;
  std::string log_;
};

TEST_F(Configured, BuildsEveryServiceOnTheDataFolder) {
  write("settings.json", "{\n  \"max_memory_mb\": 512\n}\n");
  write("notices.json", "{ this is not json");
  write("agents.json", "{ nor is this");
  captureLog();
  bool quit = false;
  Config cfg = onData();
  cfg.AppName = "Tavenmoor";
  // The blanks must come back unchanged: Configure stores the root as given.
  cfg.Root = " /some/root ";
  cfg.OpenFile = "/a.md";
  cfg.OnQuit = [&] { quit = true; };
  svc_ = Configure(cfg);

  EXPECT_EQ(svc_->config.AppName, "Tavenmoor");
  EXPECT_EQ(svc_->config.Root, " /some/root ");
  EXPECT_EQ(svc_->config.OpenFile, "/a.md");
  ASSERT_TRUE(svc_->config.OnQuit);
  svc_->config.OnQuit();
  EXPECT_TRUE(quit);
  EXPECT_EQ(svc_->config.Windows, nullptr);

  ASSERT_TRUE(svc_->workspace);
  ASSERT_TRUE(svc_->settings);
  EXPECT_EQ(svc_->settings->Path(), data_ + "/settings.json");
  EXPECT_EQ(svc_->settings->Get(), 512);
  ASSERT_TRUE(svc_->notices);
  EXPECT_NE(log().find("[controller] 载入消息失败（按空列表运行）: "), std::string::npos) << log();
  svc_->notices->Add(notice::Notice{});
  EXPECT_EQ(svc_->notices->List(10).first.size(), 1u) << "a damaged file leaves a usable store";
  ASSERT_TRUE(svc_->code);

  ASSERT_TRUE(svc_->agents);
  EXPECT_EQ(svc_->agents->Path(), data_ + "/agents.json");
  EXPECT_NE(log().find("[controller] 载入智能体档案失败（按空档案运行）: agents.json 解析失败: "),
            std::string::npos)
      << log();
  EXPECT_TRUE(svc_->agents->Create("助手", "mcp").has_value())
      << "a damaged file leaves a usable store";

  ASSERT_TRUE(svc_->review);
  auto stats = svc_->review->Stats();
  ASSERT_TRUE(stats.has_value());
  // settings.json speaks of megabytes and the store of bytes, so 512 becomes 536870912.
  EXPECT_EQ(stats->Limit, 512 * 1048576) << "the settings' memory limit reaches the store";
}

TEST_F(Configured, EveryServiceRunsOnTheConfiguredClock) {
  constexpr int64_t kNow = 1700000000;
  auto clock = qo::testing::ManualClockAt(kNow);
  Config cfg = onData();
  cfg.Clock = clock;
  svc_ = Configure(cfg);

  EXPECT_EQ(svc_->notices->Add(notice::Notice{.Title = "t"}).At, kNow);
  // The workspace keeps milliseconds, while the notice, agent and review records here keep
  // seconds.
  EXPECT_EQ(svc_->workspace->AddRoot("/r").Roots.at(0).OpenedAt, kNow * 1000);
  auto agent = svc_->agents->Create("助手", "mcp");
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  EXPECT_EQ(agent->CreatedAt, kNow);

  const std::string doc = tmp_.write("docs/a.md", "# A\n");
  auto v = svc_->review->Commit(doc, "# A\n", "u1", "User One", "");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->CreatedAt, kNow);
  Close(*svc_);  // every save has reached the repository, which stamps its index
  auto index = base::ParseJSONValue(
      qo::testing::readAll(data_ + "/review/" + model::DocKey(doc) + "/meta.json"));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ((*index)["updated_at"], kNow);

  clock->Advance(std::chrono::seconds(5));
  tmp_.write("go/m.go", "package m\n\nvar X = 1\n");
  // The index is built after the clock moved, so kNow + 5 shows the service reading the clock at
  // that moment and not a time kept from its start. This call also comes after Close, which has to
  // leave the code index usable.
  auto idx = svc_->code->Get(tmp_.path("go"));
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ((*idx)->Summary().BuiltAt, kNow + 5);
}

TEST_F(Configured, ARestartBuildsServicesOfItsOwn) {
  auto first = Configure(onData());
  ASSERT_TRUE(first->review);
  Close(*first);
  svc_ = Configure(onData());
  ASSERT_TRUE(svc_->review);
  // first still holds its store, so that address cannot have been used again, and a different
  // pointer does mean a new store.
  EXPECT_NE(svc_->review, first->review);
  auto old = first->review->Stats();
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), review::ErrStoreClosed));
  EXPECT_TRUE(svc_->review->Stats().has_value());
}

TEST_F(Configured, CloseKeepsTheClosedStoreForLateRequests) {
  svc_ = Configure(onData());
  auto store = svc_->review;
  Close(*svc_);
  // A late request then gets an error it can report, where a cleared pointer would crash it.
  EXPECT_EQ(svc_->review, store) << "the reference stays set";
  auto got = svc_->review->Get(data_ + "/doc.md");
  ASSERT_FALSE(got.has_value());
  Response w;
  failReviewErr(w, got.error());
  EXPECT_EQ(w.body, "{\"code\":500,\"msg\":\"审阅数据存储已关闭\"}\n");
}

TEST_F(Configured, UnknownDataFolderRunsOnDefaults) {
  EnvGuard home("HOME"), qh("QUILLORBIT_HOME");
  ::unsetenv("HOME");
  ::unsetenv("QUILLORBIT_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // The working directory belongs to the whole process, so it is changed just for the Configure
  // call and put back right after.
  const auto cwd = fs::current_path();
  fs::create_directories(tmp_.path("cwd"));
  fs::current_path(tmp_.path("cwd"));  // relative service files land here
  captureLog();
  svc_ = Configure({.Env = qo::testing::RealDisk()});
  fs::current_path(cwd);

  EXPECT_NE(log().find("[controller] 载入设置失败，按默认值运行: 设置目录不能为空"),
            std::string::npos)
      << log();
  // Without a folder the settings pointer stays null while review, notices and workspace still
  // run, so code that uses settings must test it first.
  EXPECT_EQ(svc_->settings, nullptr);
  ASSERT_TRUE(svc_->review);
  auto stats = svc_->review->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->Limit, 200 * 1048576);
  ASSERT_TRUE(svc_->notices);
  ASSERT_TRUE(svc_->workspace);
}

}  // namespace
}  // namespace qo::controller
