#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "appdata/appdata.h"
#include "controller/internal.h"
#include "review/review.h"
#include "server/server.h"
#include "testing/env_guard.h"
#include "testing/gate.h"
#include "testing/live_server.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace qo::server {
namespace {

using base::Json;
using testing::Gate;
using testing::LogCapture;
using testing::RawConn;
using testing::Req;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata::SetRoot(tmp_.path("data"));
    controller::reviewStore.reset();
  }
  void TearDown() override {
    controller::Close();
    controller::reviewStore.reset();
    appdata::SetRoot("");
  }
  qo::testing::TempDir tmp_;
  qo::testing::EnvGuard xdg_{"XDG_CONFIG_HOME", tmp_.path("cfg")};
};

const std::vector<embed::EmbeddedFile>& programFiles() {
  static const std::vector<embed::EmbeddedFile> files = {
      {"web/index.html", "<!doctype html><p>页面即将上线</p>"},
      {"assets/skill.md", "not served"},
  };
  return files;
}

TEST_F(RunTest, MissingWebFolderFailsBeforeAnythingStarts) {
  const std::vector<embed::EmbeddedFile> files = {{"assets/skill.md", "x"}};
  bool listened = false;
  auto res =
      server::Run(std::stop_token{}, 0, embed::FileSet(files), {}, [&](int) { listened = true; });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrNoWebFolder));
  EXPECT_FALSE(listened);
  EXPECT_EQ(controller::reviewStore, nullptr) << "Configure must not have run";
}

TEST_F(RunTest, ServesRoutesAndPageThenClosesTheStoreOnCancel) {
  LogCapture log;
  std::stop_source stop;
  std::promise<int> port;
  auto portReady = port.get_future();
  const embed::FileSet files(programFiles());
  controller::Config cfg;
  cfg.AppName = "Tavenmoor";
  std::thread runner([&] {
    auto res = server::Run(stop.get_token(), 0, files, cfg, [&](int p) { port.set_value(p); });
    EXPECT_TRUE(res.has_value()) << res.error().message();
  });
  ASSERT_EQ(portReady.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int p = portReady.get();
  const std::string host = "127.0.0.1:" + std::to_string(p);
  EXPECT_EQ(controller::appConfig.AppName, "Tavenmoor");
  ASSERT_TRUE(controller::reviewStore) << "the services exist before the server listens";

  RawConn c(p);
  c.Send(Req("GET", "/api/health", host));
  auto health = c.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  c.Send(Req("GET", "/", host));
  auto page = c.Read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<!doctype html><p>页面即将上线</p>");
  c.Send(Req("GET", "/assets/skill.md", host));
  auto outside = c.Read();
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404) << "only the web folder is served";
  EXPECT_TRUE(log.Contains("[server] 监听 http://" + host));

  stop.request_stop();
  runner.join();
  auto stats = controller::reviewStore->Stats();
  ASSERT_FALSE(stats.has_value());
  EXPECT_TRUE(base::Is(stats.error(), review::ErrStoreClosed));
}

TEST_F(RunTest, RequestFinishingDuringShutdownMeetsTheClosedStore) {
  // The same wiring as Run, with a route that holds its request until the
  // exit steps have closed the store.
  controller::Configure({});
  auto gate = std::make_shared<Gate>();
  const std::string doc = tmp_.path() + "/doc.md";
  std::promise<void> closed;
  auto closedFuture = closed.get_future();
  http::ServeOptions o;
  o.routes = {
      {"GET", "/api/review/get", [gate, doc](const controller::Request&, controller::Response& w) {
         gate->Pass(false);
         auto snap = controller::reviewStore->Get(doc);
         if (!snap) return controller::failReviewErr(w, snap.error());
         controller::ok(w, *snap);
       }}};
  o.onStopped = [&] {
    controller::Close();
    closed.set_value();
  };
  testing::LiveServer srv(std::move(o));
  RawConn c(srv.port());
  c.Send(Req("GET", "/api/review/get", srv.Host()));
  ASSERT_TRUE(gate->WaitEntered(1));
  srv.RequestStop();
  ASSERT_EQ(closedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gate->Open();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":500,\"msg\":\"审阅数据存储已关闭\"}\n");
  EXPECT_TRUE(srv.Wait(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qo::server
