// The close handshake and the window routes as the page meets them: a
// Manager over a fake backend that records the scripts posted into each
// window, its Host as the controller's window host, and the real server; the
// page's answers are POSTs to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "desktop/harness.h"
#include "server/server.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"

namespace qo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeBackend;
using ::testing::IsEmpty;
using testing::RunThread;
using testing::RuntimeFolder;

// Function statics live to the end of the program, so the reference stays good for a server
// running on another thread.
const embed::FileSet& pageFiles() {
  static const std::vector<embed::EmbeddedFile> list = {{"web/index.html", "<html></html>"}};
  static const embed::FileSet files(list);
  return files;
}

// Wires the parts into one loop: PressClose on the fake reaches the manager, the host probes a
// page through the fake, and the test answers over HTTP as that page would. The server itself is
// started through the runner handed to the manager here.
class Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    m = NewManager({.AppName = "Tavenmoor", .Window = {.Width = 1280, .Height = 820}}, fake,
                   base::DefaultEnv());
    // Weak, because the server runner given to the manager copies cfg, and with it this closure; a
    // strong pointer would make the manager keep itself alive.
    std::weak_ptr<Manager> weak = m;
    auto quit = [weak] {
      if (auto mgr = weak.lock()) mgr->RequestClose();
    };
    host = Host::New(m, "Tavenmoor", quit, clock);
    host->Install();
    controller::Config cfg;
    cfg.AppName = "Tavenmoor";
    cfg.DataDir = data_.root();
    cfg.Env = qo::testing::RealDisk();
    cfg.Windows = host;
    cfg.OnQuit = quit;
    cfg.Clock = clock;
    m->SetServerRunner([cfg](std::stop_token stop, http::Listener l) {
      return server::Run(std::move(stop), std::move(l), pageFiles(), cfg);
    });
    // Started last, since the run needs the host and the runner set above. The wait makes sure
    // that window 1 exists before a test presses its close button.
    run = std::make_unique<RunThread>(m);
    ASSERT_TRUE(fake->WaitCreated(1));
  }
  // Drops the run while the manager, the host and the fake it works with still exist.
  void TearDown() override { run.reset(); }

  base::Json post(const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", m->ServerPort());
    auto res = c.Post(path, body, "application/json");
    // A request that got no response fails the test here and gives null, so callers need not check
    // for it.
    if (!res) {
      ADD_FAILURE() << path << ": " << httplib::to_string(res.error());
      return nullptr;
    }
    return base::Json::parse(res->body);
  }
  base::Json get(const std::string& path) {
    httplib::Client c("127.0.0.1", m->ServerPort());
    auto res = c.Get(path);
    if (!res) return nullptr;
    return base::Json::parse(res->body);
  }
  // The page's answer to the probe: it names no window.
  bool answer(const std::string& action) {
    base::Json r = post("/api/app/window-ready", base::Json{{"action", action}}.dump());
    // Indexing the null of a failed request gives null again, which is not true, so it reads as
    // not accepted.
    return r["data"]["accepted"] == true;
  }
  WindowID open(const std::string& path) {
    auto id = host->Open(path);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Windows 1 (main), 2 and 4: window 3 was opened and closed again.
  void openOneTwoFour() {
    open("/d/two.md");
    // The gap sets a window's id apart from its position, and it leaves 3 in the fake's Destroyed
    // list, which later checks expect to find there.
    m->CloseWindow(open("/d/three.md"));
    open("/d/four.md");
    ASSERT_THAT(m->WindowIDs(), ElementsAre(1, 2, 4));
  }
  bool quit() {
    auto res = run->Wait();
    return res && res->has_value();
  }

  RuntimeFolder runtime_;
  qo::testing::TempDir data_;
  qo::testing::LogCapture log;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  // Time moves when a test calls Advance, so limits can be tried to the millisecond without
  // waiting.
  std::shared_ptr<qo::testing::ManualClock> clock = qo::testing::ManualClockAt(1'700'000'000);
  std::shared_ptr<Manager> m;
  std::shared_ptr<Host> host;
  std::unique_ptr<RunThread> run;
};

// ---------------------------------------------------------------- handshake tables

// What the window being asked does: its page answers, or it goes.
enum class Step { kReady, kCancel, kGone };

// asked is the full list of probed windows, in order; quits tells whether the run ends or the
// windows stay open.
struct HandshakeCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<WindowID> asked;
  bool quits;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test beside the one from Desk.
class Handshake : public Desk, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, AsksTheWindowsOneAtATimeInOrder) {
  openOneTwoFour();
  fake->PressClose(1);
  EXPECT_TRUE(log.Contains("[quillorbit] 关闭请求：逐个窗口检查未保存修改（共 3 个窗口）"));
  for (Step step : GetParam().steps) {
    // The latest probe names the window whose turn it is. An answer must therefore have set off
    // the next probe by the time its reply is back.
    const WindowID asked = fake->EvalIDs().back();
    switch (step) {
      case Step::kReady:
        EXPECT_TRUE(answer("ready")) << asked;
        break;
      case Step::kCancel:
        EXPECT_TRUE(answer("cancel")) << asked;
        break;
      case Step::kGone:
        // No page answers here: the window is lost while being asked, and the handshake must go on
        // to the next one as if it had been ready.
        fake->Fail(asked, "web process ended");
        break;
    }
  }
  EXPECT_THAT(fake->EvalIDs(), ElementsAreArray(GetParam().asked));
  for (const auto& e : fake->Evals()) EXPECT_EQ(e.script, host->ProbeJS());
  if (GetParam().quits) {
    EXPECT_TRUE(quit());
    EXPECT_EQ(log.Count("[controller] 所有窗口已确认关闭"), 1u);
    return;
  }
  EXPECT_THAT(fake->Destroyed(), ElementsAre(3)) << "nothing closes (3 went before the press)";
  EXPECT_TRUE(log.Contains("[controller] 放弃关闭，本次关闭流程取消"));
  EXPECT_FALSE(answer("ready")) << "no handshake runs";
  // A later press (after the double-press time) starts again from window 1.
  clock->Advance(std::chrono::seconds(2));
  fake->PressClose(1);
  EXPECT_EQ(fake->EvalIDs().back(), 1);
  EXPECT_TRUE(answer("cancel"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, Handshake,
    ::testing::Values(
        HandshakeCase{"AllReady", {Step::kReady, Step::kReady, Step::kReady}, {1, 2, 4}, true},
        HandshakeCase{"SecondCancels", {Step::kReady, Step::kCancel}, {1, 2}, false},
        HandshakeCase{
            "SecondGoesMidway", {Step::kReady, Step::kGone, Step::kReady}, {1, 2, 4}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A window closed after the press but before its turn counts as ready.
TEST_F(Desk, AWindowGoneBeforeItsTurnIsNotAsked) {
  openOneTwoFour();
  fake->PressClose(1);
  m->CloseWindow(4);
  EXPECT_TRUE(answer("ready"));
  EXPECT_TRUE(answer("ready"));
  EXPECT_THAT(fake->EvalIDs(), ElementsAre(1, 2));
  EXPECT_TRUE(log.Contains("[controller] 窗口 4 已关闭，按已确认处理"));
  EXPECT_TRUE(quit());
}

TEST_F(Desk, ASecondPressWithinOneAndAHalfSecondsQuitsAtOnce) {
  openOneTwoFour();
  fake->PressClose(1);
  // Exactly 1500 ms falls outside the double press, so this is an ordinary press, refused because
  // window 1 is still being asked. It still counts as the press the next one is measured from:
  // that one comes 2999 ms after the first but 1499 ms after this.
  clock->Advance(std::chrono::milliseconds(1500));
  fake->PressClose(1);
  EXPECT_THAT(fake->Destroyed(), ElementsAre(3)) << "1.5 s is no longer a double press";
  clock->Advance(std::chrono::milliseconds(1499));
  fake->PressClose(1);  // within 1.5 s of the press before, whose handshake was refused
  EXPECT_TRUE(quit());
  EXPECT_TRUE(log.Contains("[quillorbit] 连续收到关闭请求，强制退出"));
  EXPECT_THAT(fake->EvalIDs(), ElementsAre(1)) << "no page was asked again";
}

TEST_F(Desk, ASecondaryWindowAsksOnlyItsOwnPage) {
  const WindowID two = open("/d/two.md");
  fake->PressClose(two);
  EXPECT_TRUE(log.Contains("[quillorbit] 子窗口 2 请求关闭，先检查未保存修改"));
  EXPECT_TRUE(log.Contains("[desktop] 子窗口 2 关闭被宿主接管"));
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1, 2)) << "it waits for its page";
  // The answer names no window; the one being asked closes, and the run goes on with window 1.
  EXPECT_TRUE(answer("ready"));
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1));
  EXPECT_THAT(fake->Destroyed(), ElementsAre(two));
}

TEST_F(Desk, ASecondaryCloseWhileTheMainHandshakeRunsDoesNothing) {
  const WindowID two = open("/d/two.md");
  fake->PressClose(1);
  // One handshake runs at a time: this press is dropped, so window 2 is neither probed nor closed.
  fake->PressClose(two);
  EXPECT_THAT(fake->EvalIDs(), ElementsAre(1));
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1, 2));
}

// A page that never answers (not loaded, hung) holds the handshake only for
// a while; its late answer still counts while nothing replaced it.
TEST_F(Desk, AProbeWithoutAnAnswerLapses) {
  const WindowID two = open("/d/two.md");
  fake->PressClose(two);
  // One millisecond short of the limit the first probe still stands. The press made then does not
  // restart the limit, as the next one, 1 ms later, finds it lapsed. Nor do two presses so close
  // together force a quit, as they would on the main window.
  clock->Advance(controller::kProbeTimeLimit - std::chrono::milliseconds(1));
  fake->PressClose(two);
  EXPECT_THAT(fake->EvalIDs(), ElementsAre(two)) << "still waiting for the answer";
  clock->Advance(std::chrono::milliseconds(1));
  fake->PressClose(two);
  EXPECT_THAT(fake->EvalIDs(), ElementsAre(two, two)) << "asked again";
  EXPECT_TRUE(log.Contains("[controller] 窗口 2 超过 5 秒未答复，重新开始关闭流程"));
  EXPECT_TRUE(answer("ready"));
  EXPECT_THAT(m->WindowIDs(), ElementsAre(1));
}

// ---------------------------------------------------------------- window routes

TEST_F(Desk, OpenWindowGivesTheFileAWindowOfItsOwnWithItsToken) {
  const std::string path = "C:\\docs\\a b.md";
  base::Json r = post("/api/app/open-window", base::Json{{"path", path}}.dump());
  EXPECT_EQ(r,
            base::Json({{"code", 0}, {"data", {{"path", path}, {"windowId", 2}}}, {"msg", "ok"}}));
  const WindowSpec spec = fake->Specs().back();
  // The query encoding turns the colon into %3A, each backslash into %5C and the space into a plus
  // sign. The first window opened has id 2 but token w1, so one cannot be used in place of the
  // other.
  EXPECT_EQ(spec.url, m->ServerURL() + "/?file=C%3A%5Cdocs%5Ca+b.md&wtok=w1");
  // The title takes the part after the last backslash, so a Windows path is split whatever system
  // the test runs on.
  EXPECT_EQ(spec.title, "a b.md — Tavenmoor");
  EXPECT_FALSE(spec.maximize);
  EXPECT_EQ(spec.width, 1280);
  EXPECT_TRUE(log.Contains("[quillorbit] 新开窗口 2（令牌 w1）: " + path));

  EXPECT_EQ(post("/api/app/open-window", "{}"), base::Json({{"code", 400}, {"msg", "缺少 path"}}));
  EXPECT_EQ(
      get("/api/app/windows"),
      base::Json(
          {{"code", 0}, {"data", {{"supported", true}, {"windows", {1, 2}}}}, {"msg", "ok"}}));
}

TEST_F(Desk, TitlesGoToTheWindowTheTokenNames) {
  open("/d/a.md");  // token w1, window 2
  const base::Json applied = {{"code", 0}, {"data", {{"applied", true}}}, {"msg", "ok"}};
  // An empty token stands for the main window.
  EXPECT_EQ(post("/api/app/window-title", R"({"wtok":"","title":"主窗口"})"), applied);
  EXPECT_EQ(post("/api/app/window-title", R"({"wtok":"w1","title":"a.md"})"), applied);
  // An unknown token is still answered with applied true, but its title reaches no window, as the
  // list below shows.
  EXPECT_EQ(post("/api/app/window-title", R"({"wtok":"w9","title":"nobody"})"), applied);
  EXPECT_THAT(fake->Titles(), ElementsAre(std::pair<WindowID, std::string>{1, "主窗口"},
                                          std::pair<WindowID, std::string>{2, "a.md"}));
}

// The page's answer as the route reads it, while window 2 is asked: a body
// that does not decode is no fault, a field of the wrong type is skipped, an
// empty action is "ready", and only the window being asked may answer.
struct AnswerCase {
  const char* name;
  std::string body;
  bool accepted;
  // What must follow the answer: the window closes, its probe stays open, or the handshake ends
  // with the window kept.
  enum { kCloses, kStaysAsked, kCancelled } then;
};

class Answer : public Desk, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answer, IsReadLeniently) {
  const WindowID two = open("/d/two.md");
  fake->PressClose(two);
  // Posted as it stands, not through answer(), so that bodies which are not JSON reach the route.
  base::Json r = post("/api/app/window-ready", GetParam().body);
  EXPECT_EQ(
      r, base::Json({{"code", 0}, {"data", {{"accepted", GetParam().accepted}}}, {"msg", "ok"}}));
  switch (GetParam().then) {
    case AnswerCase::kCloses:
      EXPECT_THAT(m->WindowIDs(), ElementsAre(1));
      break;
    case AnswerCase::kStaysAsked:
      EXPECT_THAT(m->WindowIDs(), ElementsAre(1, 2));
      // That a good answer is still accepted proves that the refused one left the probe in place.
      EXPECT_TRUE(answer("ready")) << "window 2 is still being asked";
      EXPECT_THAT(m->WindowIDs(), ElementsAre(1));
      break;
    case AnswerCase::kCancelled:
      EXPECT_THAT(m->WindowIDs(), ElementsAre(1, 2));
      EXPECT_FALSE(answer("ready")) << "the handshake is over";
      break;
  }
}

// The exact word cancel keeps the window, while later and CANCEL both close it. In
// WinOfTheWrongType the string "3" is skipped, so the answer counts for the window being asked and
// cancels; the number 3 in AnotherWindow is turned away.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Answer,
    ::testing::Values(
        AnswerCase{"Empty", "", true, AnswerCase::kCloses},
        AnswerCase{"NotJSON", "ready please", true, AnswerCase::kCloses},
        AnswerCase{"NamesTheWindow", R"({"win":2,"action":"ready"})", true, AnswerCase::kCloses},
        AnswerCase{"AnyOtherAction", R"({"action":"later"})", true, AnswerCase::kCloses},
        AnswerCase{"AnotherWindow", R"({"win":3,"action":"ready"})", false,
                   AnswerCase::kStaysAsked},
        AnswerCase{"WinOfTheWrongType", R"({"win":"3","action":"cancel"})", true,
                   AnswerCase::kCancelled},
        AnswerCase{"CancelInCapitals", R"({"action":"CANCEL"})", true, AnswerCase::kCloses}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Desk, ATitleBodyThatDoesNotDecodeIsRefused) {
  base::Json r = post("/api/app/window-title", R"({"wtok":1})");
  EXPECT_EQ(r["code"], 400);
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("请求体解析失败: ")) << r.dump();
  EXPECT_THAT(fake->Titles(), IsEmpty());
}

TEST_F(Desk, OnlyTheMainWindowMeansOneWindow) {
  EXPECT_EQ(get("/api/app/windows")["data"], base::Json({{"supported", true}, {"windows", {1}}}));
}

// ---------------------------------------------------------------- single-window mode

// A window host whose windows never open.
class BrokenHost : public controller::WindowHost {
 public:
  // Fails with a message of its own, which the route must pass on unchanged.
  Result<int64_t> Open(const std::string&) override {
    return base::Fail(Error::New("窗口无法打开：窗口系统没有运行"));
  }
  void Close(int64_t) override {}
  void Quit() override {}
  std::vector<int64_t> IDs() override { return {}; }
  void Eval(int64_t, const std::string&) override {}
  void SetTitle(const std::string&, const std::string&) override {}
  std::string ProbeJS() const override { return ""; }
};

// The server alone, as a browser meets it (no window host), or with a host
// that cannot open windows.
class Routes : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<controller::WindowHost> host) {
    // Port 0 lets the system pick a free port; the number is read before the listener moves into
    // the server thread.
    auto l = http::Listener::Bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port_ = l->port();
    controller::Config cfg;
    cfg.AppName = "Tavenmoor";
    cfg.DataDir = data_.root();
    cfg.Env = qo::testing::RealDisk();
    cfg.Windows = std::move(host);
    // mutable lets the thread move the captured listener on into Run.
    server_ = std::jthread([cfg, l = std::move(*l)](std::stop_token stop) mutable {
      ASSERT_TRUE(server::Run(stop, std::move(l), pageFiles(), cfg));
    });
  }
  // Assigning an empty jthread asks the running one to stop and joins it, while the data folder
  // still exists.
  void TearDown() override { server_ = {}; }
  base::Json call(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    auto res = method == "GET" ? c.Get(path) : c.Post(path, body, "application/json");
    if (!res) return nullptr;
    return base::Json::parse(res->body);
  }

  qo::testing::TempDir data_;
  int port_ = 0;
  std::jthread server_;
};

TEST_F(Routes, WithoutAWindowHostThePageHasOneWindow) {
  serve(nullptr);
  EXPECT_EQ(
      call("POST", "/api/app/open-window", R"({"path":"/d/a.md"})"),
      base::Json({{"code", 500}, {"msg", "当前模式不支持多窗口（--server-only 或平台不支持）"}}));
  // The missing path is reported ahead of the missing window host: 400, not 500.
  EXPECT_EQ(call("POST", "/api/app/open-window?path=", "{}"),
            base::Json({{"code", 400}, {"msg", "缺少 path"}}));
  EXPECT_EQ(call("GET", "/api/app/windows", ""),
            base::Json({{"code", 0},
                        {"data", {{"supported", false}, {"windows", base::Json::array()}}},
                        {"msg", "ok"}}));
  EXPECT_EQ(call("POST", "/api/app/window-title", R"({"wtok":"","title":"x"})"),
            base::Json({{"code", 0}, {"data", {{"applied", false}}}, {"msg", "ok"}}));
  EXPECT_EQ(call("POST", "/api/app/window-ready", R"({"action":"ready"})"),
            base::Json({{"code", 0}, {"data", {{"accepted", false}}}, {"msg", "ok"}}))
      << "no handshake runs: the page then asks to quit";
}

TEST_F(Routes, AWindowThatCannotOpenIsAServerFault) {
  // Here a host exists, so the path, taken from the query because the body is empty, gets as far
  // as Open.
  serve(std::make_shared<BrokenHost>());
  EXPECT_EQ(call("POST", "/api/app/open-window?path=%2Fd%2Fa.md", ""),
            base::Json({{"code", 500}, {"msg", "窗口无法打开：窗口系统没有运行"}}));
}

}  // namespace
}  // namespace qo::desktop
