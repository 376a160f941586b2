/*
 * Starts real servers over temporary data folders and checks what a run shows to the outside:
 * routes, the page, log lines, agent.json and the settings files. Running puts server::Run on a
 * thread of its own, blocks until the listen callback hands over the port and the services, and
 * ends the run through a stop token. Tests then talk to that port, and some stop the server early
 * to look at the closed store or the withdrawn file. One test wires its server by hand with
 * LiveServer, so that it can hold a request across the shutdown.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "agentruntime/agentruntime.h"
#include "controller/internal.h"
#include "review/review.h"
#include "server/server.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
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
  // The data folder exists, as the program's start leaves it.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(tmp_.path("data"), 0700, base::DefaultEnv()));
  }
  // A Config over the test's data folder, on the real disk.
  controller::Config onData() const {
    controller::Config cfg;
    cfg.DataDir = tmp_.path("data");
    cfg.Env = testing::RealDisk();
    return cfg;
  }
  qo::testing::TempDir tmp_;
  // Points XDG_CONFIG_HOME into the temporary folder. It has to be declared after tmp_, whose path
  // it uses while the members are being initialised.
  qo::testing::EnvGuard xdg_{"XDG_CONFIG_HOME", tmp_.path("cfg")};
};

// assets/skill.md is in the set to be refused: the route test asks for it and expects a 404. The
// list is static, so it outlives the server threads that use it.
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
  // No fault is set on this environment; only its record of calls matters. An empty record shows
  // that no file operation went through cfg.Env before Run returned its error.
  auto env = std::make_shared<testing::FaultEnv>();
  controller::Config cfg = onData();
  cfg.Env = env;
  auto res = server::Run(std::stop_token{}, 0, embed::FileSet(files), cfg,
                         [&](int, const auto&) { listened = true; });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrNoWebFolder));
  EXPECT_FALSE(listened);
  EXPECT_TRUE(env->Calls().empty()) << "Configure must not have run";
}

// Run on a thread of its own with the program's files, until stopped.
class Running {
 public:
  // Blocks until the server listens, so a test can connect as soon as the object exists. Port 0
  // lets the system pick a free port, and the callback reports which. If Run returns early or
  // hangs, the promise is never set: the wait ends after ten seconds with a test failure, and port
  // stays 0.
  explicit Running(controller::Config cfg, std::function<void(int)> onListen = {}) {
    auto ready = port_.get_future();
    runner_ = std::thread([this, cfg = std::move(cfg), onListen = std::move(onListen)] {
      auto res = server::Run(stop_.get_token(), 0, embed::FileSet(programFiles()), cfg,
                             [&](int p, const std::shared_ptr<controller::Services>& s) {
                               // Both this call and the write to services come before set_value.
                               // The constructor waits on that promise, so the test's thread sees
                               // their effects without a lock.
                               if (onListen) onListen(p);
                               services = s;
                               port_.set_value(p);
                             });
      EXPECT_TRUE(res.has_value()) << res.error().message();
    });
    if (ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the server does not listen";
      return;
    }
    port = ready.get();
  }
  ~Running() { Stop(); }
  // A test may stop early and still leave the destructor to call this again: the second stop
  // request changes nothing, and a joined thread is no longer joinable. After the join Run has
  // returned, so its exit steps are done.
  void Stop() {
    stop_.request_stop();
    if (runner_.joinable()) runner_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;
  // The services the server runs on, as they were when it began to listen.
  std::shared_ptr<controller::Services> services;

 private:
  std::stop_source stop_;
  std::promise<int> port_;
  std::thread runner_;
};

TEST_F(RunTest, ServesRoutesAndPageThenClosesTheStoreOnCancel) {
  // Declared before run, so that it catches the lines logged during the start and is destroyed
  // only after the server's thread has ended.
  LogCapture log;
  controller::Config cfg = onData();
  cfg.AppName = "Tavenmoor";
  Running run(cfg);
  const int p = run.port;
  const std::string host = run.Host();
  ASSERT_TRUE(run.services);
  EXPECT_EQ(run.services->config.AppName, "Tavenmoor");
  ASSERT_TRUE(run.services->review) << "the services exist before the server listens";

  // The three requests share one connection, so the server has to keep it open between answers.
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

  run.Stop();
  // run.services still owns the services after the server is gone, so this call reaches a live
  // object whose store is closed and gets an error instead of counts.
  auto stats = run.services->review->Stats();
  ASSERT_FALSE(stats.has_value());
  EXPECT_TRUE(base::Is(stats.error(), review::ErrStoreClosed));
}

TEST_F(RunTest, DiscoveryFileLivesWhileTheServerServes) {
  const std::string file = tmp_.path("data/agent.json");
  bool writtenBeforeServing = false;
  // The callback runs before the port is handed to the test, so a file found here was written
  // before a client could learn where to connect.
  Running run(onData(), [&](int) { writtenBeforeServing = std::filesystem::exists(file); });
  EXPECT_TRUE(writtenBeforeServing);
  ASSERT_TRUE(run.services && run.services->agents)
      << "the registry exists before the server listens";
  // The record held in this process and the file on disk are compared separately: both must carry
  // the server's port, and the same root token.
  auto info = agentruntime::Current();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Port, run.port);
  EXPECT_EQ(info->Home, tmp_.path("data"));
  auto onDisk = base::ParseJSONValue(qo::testing::readAll(file));
  ASSERT_TRUE(onDisk.has_value());
  EXPECT_EQ((*onDisk)["port"], run.port);
  EXPECT_EQ((*onDisk)["root_token"], info->RootToken);

  run.Stop();
  EXPECT_FALSE(std::filesystem::exists(file)) << "withdrawn on the way out";
  EXPECT_EQ(agentruntime::Current(), std::nullopt);
}

TEST_F(RunTest, WithoutTheDiscoveryFileTheServerStillServes) {
  LogCapture log;
  auto env = std::make_shared<testing::FaultEnv>();
  // The fault hits only the creation of paths containing agent.json, so the rest of the start
  // works on the disk as usual.
  env->Fail({.op = testing::FsOp::kCreate, .err = EACCES, .pathHas = "agent.json"});
  controller::Config cfg = onData();
  cfg.Env = env;
  Running run(cfg);
  EXPECT_TRUE(log.Contains("[server] 写 agent.json 失败（REST 发现不可用）: ")) << "logged only";
  EXPECT_EQ(agentruntime::RootToken(), "");
  RawConn c(run.port);
  c.Send(Req("GET", "/api/health", run.Host()));
  auto health = c.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(RunTest, RequestFinishingDuringShutdownMeetsTheClosedStore) {
  // The same wiring as Run, with a route that holds its request until the
  // exit steps have closed the store.
  auto services = controller::Configure(onData());
  // The order is fixed: the handler enters the gate, the stop is requested, onStopped closes the
  // store and fulfils closed, and only then does the gate open. The handler's Get therefore meets
  // a closed store, and its client must still receive an answer.
  auto gate = std::make_shared<Gate>();
  const std::string doc = tmp_.path() + "/doc.md";
  std::promise<void> closed;
  auto closedFuture = closed.get_future();
  http::ServeOptions o;
  o.routes = {{"GET", "/api/review/get",
               [gate, doc, services](const controller::Request&, controller::Response& w) {
                 gate->Pass(false);
                 auto snap = services->review->Get(doc);
                 if (!snap) return controller::failReviewErr(w, snap.error());
                 controller::ok(w, *snap);
               }}};
  o.onStopped = [&] {
    controller::Close(*services);
    closed.set_value();
  };
  testing::LiveServer srv(std::move(o));
  RawConn c(srv.port());
  c.Send(Req("GET", "/api/review/get", srv.Host()));
  // Without this wait the stop could come before the request has reached the handler, and there
  // would be no request in progress to observe.
  ASSERT_TRUE(gate->WaitEntered(1));
  srv.RequestStop();
  // The handler is still held at the gate here, so onStopped has to run without waiting for it. If
  // the server first waited for its requests to finish, this would time out.
  ASSERT_EQ(closedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  gate->Open();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"code\":500,\"msg\":\"审阅数据存储已关闭\"}\n");
  EXPECT_TRUE(srv.Wait(std::chrono::seconds(10)));
}

// Two servers in one process, each on its own data folder: every route that
// names or guards the data folder answers with its own server's, and what one
// writes lands in its own folder only.
class TwoServers : public RunTest {
 protected:
  // Sends a GET without a body and a POST with one. A failed request or an unreadable answer is
  // recorded as a test failure before null is returned, so it also counts where the caller merely
  // expects a code other than 0.
  static base::Json call(int port, const std::string& path, const base::Json* body = nullptr) {
    httplib::Client c("127.0.0.1", port);
    auto res = body ? c.Post(path, body->dump(), "application/json") : c.Get(path);
    if (!res) {
      ADD_FAILURE() << path << ": " << httplib::to_string(res.error());
      return nullptr;
    }
    auto j = base::ParseJSONValue(res->body);
    if (!j) {
      ADD_FAILURE() << path << ": " << res->body;
      return nullptr;
    }
    return *j;
  }
};

TEST_F(TwoServers, EachServesItsOwnDataFolder) {
  const std::string dirs[] = {tmp_.path("one"), tmp_.path("two")};
  // Held by pointer because a Running cannot be moved: its thread has captured this. Both servers
  // stay up through all the checks below.
  std::vector<std::unique_ptr<Running>> runs;
  for (const std::string& dir : dirs) {
    ASSERT_TRUE(base::MkdirAll(dir, 0700, base::DefaultEnv()));
    controller::Config cfg;
    cfg.DataDir = dir;
    cfg.Env = testing::RealDisk();
    runs.push_back(std::make_unique<Running>(cfg));
    ASSERT_GT(runs.back()->port, 0);
  }
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(dirs[i]);
    const int port = runs[i]->port;
    const std::string& dir = dirs[i];
    EXPECT_EQ(call(port, "/api/app/init")["data"]["dataDir"], dir);
    base::Json settings = call(port, "/api/settings");
    EXPECT_EQ(settings["data"]["dataDir"], dir);
    EXPECT_EQ(settings["data"]["settingsFile"], dir + "/settings.json");

    // The limits differ by server, 300 for the first and 400 for the second, so a value that lands
    // in the wrong folder is noticed.
    const base::Json limit{{"max_memory_mb", 300 + 100 * static_cast<int>(i)}};
    EXPECT_EQ(call(port, "/api/settings", &limit)["code"], 0);
    const base::Json touched{{"path", tmp_.path("docs" + std::to_string(i))}};
    EXPECT_EQ(call(port, "/api/workspace/touch-dir", &touched)["code"], 0);

    // The data folder is the program's own: its server refuses to delete it.
    const base::Json del{{"path", dir}, {"recursive", true}};
    EXPECT_NE(call(port, "/api/fs/delete", &del)["code"], 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
  // The files are read only after both servers have written. Checking inside the first loop would
  // miss a write by the second server into the first one's folder.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(dirs[i]);
    auto settings = base::ParseJSONValue(qo::testing::readAll(dirs[i] + "/settings.json"));
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["max_memory_mb"], 300 + 100 * static_cast<int>(i));
    auto ws = base::ParseJSONValue(qo::testing::readAll(dirs[i] + "/workspace.json"));
    ASSERT_TRUE(ws.has_value());
    EXPECT_EQ((*ws)["lastDir"], tmp_.path("docs" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace qo::server
