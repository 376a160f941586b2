// The start-up data and the quit request against the live server.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>

#include "controller/api.h"
#include "testing/env_guard.h"
#include "workspace/workspace.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;

using testing::LiveAPI;
using testing::Reply;

std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(AppInit, AnswersTheStartUpDataWithItsKeysInOrder) {
  qo::testing::TempDir home;
  EnvGuard h("HOME", home.root());
  EnvGuard u("USERNAME", std::string("  Ann Lee "));
  Config cfg;
  cfg.AppName = "Tavenmoor";
  cfg.Root = "/srv/docs";
  cfg.OpenFile = "/srv/docs/start.md";
  LiveAPI api(std::move(cfg));

  Reply r = api.Get("/api/app/init");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.code(), 0) << r.body;
  const auto& d = r.data();
  EXPECT_EQ(keysOf(d),
            (std::vector<std::string>{"appName", "buildTime", "commit", "dataDir", "drives",
                                      "goVersion", "home", "openFile", "platform", "root", "user",
                                      "version", "workspace"}));
  EXPECT_EQ(d["appName"], "Tavenmoor");
  EXPECT_EQ(d["root"], "/srv/docs");
  EXPECT_EQ(d["openFile"], "/srv/docs/start.md");
  EXPECT_EQ(d["dataDir"], api.dataDir());
  EXPECT_EQ(d["home"], home.root());
  EXPECT_EQ(d["drives"], base::Json::array({"/", home.root()}));
  EXPECT_EQ(d["version"], "0.18.1");
  EXPECT_TRUE(d["buildTime"].is_string());
  EXPECT_TRUE(d["commit"].is_string());
  EXPECT_FALSE(d["goVersion"].get<std::string>().empty());
  EXPECT_EQ(d["user"], base::Json({{"id", "u_ann lee"}, {"name", "Ann Lee"}}));
  EXPECT_EQ(keysOf(d["workspace"]),
            (std::vector<std::string>{"roots", "recent", "lastDir", "lastFile", "updatedAt"}));
}

// The page shows the platform in its About pane: the running system and
// processor, in the names the page has always shown.
TEST(AppInit, ReportsTheRunningSystemAndProcessor) {
  LiveAPI api;
  Reply r = api.Get("/api/app/init");
  ASSERT_EQ(r.code(), 0) << r.body;
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string machine = u.machine;
  const std::string expectArch = machine == "x86_64"    ? "amd64"
                                 : machine == "aarch64" ? "arm64"
                                                        : base::ToLower(machine);
  EXPECT_EQ(r.data()["platform"], base::ToLower(u.sysname) + "/" + expectArch);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(r.data()["platform"], "linux/amd64");
#endif
}

TEST(AppInit, WithoutAWorkspaceStoreTheListsAreEmptyArrays) {
  LiveAPI api;
  api.services().workspace.reset();
  Reply r = api.Get("/api/app/init");
  ASSERT_EQ(r.code(), 0) << r.body;
  const std::string empty =
      "{\"roots\":[],\"recent\":[],\"lastDir\":\"\",\"lastFile\":\"\",\"updatedAt\":0}";
  EXPECT_NE(r.body.find("\"workspace\":" + empty + "}"), std::string::npos) << r.body;
  EXPECT_EQ(r.data()["buildTime"], "");
  EXPECT_EQ(r.data()["commit"], "");

  Reply st = api.Get("/api/workspace/state");
  EXPECT_EQ(st.body, "{\"code\":0,\"data\":" + empty + ",\"msg\":\"ok\"}\n");
  // Reading and saving a file still work; there is just nothing to record.
  const std::string p = api.files().write("a.md", "x");
  EXPECT_EQ(api.Get("/api/fs/read?path=" + testing::Q(p)).code(), 0);
  EXPECT_EQ(api.Post("/api/fs/save", {{"path", p}, {"content", "y"}}).code(), 0);
}

// OnQuit waits until the test has the reply in hand: a handler that quit
// before answering would leave the request hanging and OnQuit would see no
// reply.
TEST(AppQuit, RepliesFirstAndThenQuitsOnATaskOfItsOwn) {
  auto replyArrived = std::make_shared<std::promise<void>>();
  std::shared_future<void> arrived = replyArrived->get_future().share();
  auto sawReply = std::make_shared<std::promise<bool>>();
  std::future<bool> saw = sawReply->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);

  Config cfg;
  cfg.OnQuit = [arrived, sawReply, calls] {
    if (calls->fetch_add(1) > 0) return;
    sawReply->set_value(arrived.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
  };
  LiveAPI api(std::move(cfg));

  Reply r = api.Post("/api/app/quit", base::Json::object());
  replyArrived->set_value();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"quitting\":true},\"msg\":\"ok\"}\n");
  EXPECT_EQ(r.headers.count("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

  ASSERT_EQ(saw.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(saw.get());
  EXPECT_EQ(calls->load(), 1);
}

// A shell that stops the server the moment it is asked still lets the page
// have its reply.
TEST(AppQuit, TheReplyIsCompleteEvenWhenQuittingStopsTheServerAtOnce) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  LiveAPI* server = nullptr;
  Config cfg;
  cfg.OnQuit = [&server, stopped] {
    server->Stop();
    stopped->set_value();
  };
  LiveAPI api(std::move(cfg));
  server = &api;
  Reply r = api.Post("/api/app/quit", base::Json::object());
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"quitting\":true},\"msg\":\"ok\"}\n");
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// The page may ask again while the shell is still busy with the first quit.
// The second is handed on at once and no request's task waits for the shell:
// a shell that stops the server waits for every request's task to end, so a
// task waiting for the first quit would never let the shutdown finish.
TEST(AppQuit, ASecondQuitDoesNotHoldUpTheServerWhileTheFirstRuns) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto secondCall = std::make_shared<std::promise<void>>();
  std::future<void> secondStarted = secondCall->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);

  Config cfg;
  cfg.OnQuit = [released, secondCall, calls] {
    const int n = calls->fetch_add(1);
    if (n == 0) {
      released.wait();
    } else if (n == 1) {
      secondCall->set_value();
    }
  };
  LiveAPI api(std::move(cfg));
  // Whatever happens below, the first quit ends before the server is torn down.
  struct ReleaseAtEnd {
    std::shared_ptr<std::promise<void>> p;
    ~ReleaseAtEnd() {
      try {
        p->set_value();
      } catch (const std::future_error&) {
      }
    }
  } releaseAtEnd{release};

  const std::string quitting = "{\"code\":0,\"data\":{\"quitting\":true},\"msg\":\"ok\"}\n";
  EXPECT_EQ(api.Post("/api/app/quit", base::Json::object()).body, quitting);
  EXPECT_EQ(api.Post("/api/app/quit", base::Json::object()).body, quitting);
  ASSERT_EQ(secondStarted.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The first quit is still running; the server must still be able to stop.
  auto stopped = std::async(std::launch::async, [&api] { api.Stop(); });
  const bool stoppedWhileBusy =
      stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release->set_value();
  stopped.wait();
  EXPECT_TRUE(stoppedWhileBusy) << "a request's task was left waiting for the first quit";
}

TEST(AppQuit, WithoutOnQuitOnlyReplies) {
  LiveAPI api;
  Reply r = api.PostRaw("/api/app/quit", "");
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"quitting\":true},\"msg\":\"ok\"}\n");
  EXPECT_EQ(api.Get("/api/health").code(), 0);
}

}  // namespace
}  // namespace qo::controller
