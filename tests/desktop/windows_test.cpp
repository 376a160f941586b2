// The quillorbit program with real GTK windows on an X server (the tests
// run under xvfb-run): the main window shows the page, a file handed over
// by a second launch opens in a window of its own, the close button asks
// every page in turn, a second press quits at once, a web process that dies
// takes its window with it, no helper process of the engine outlives the
// program, and the export's save dialog answers with the user's choice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "desktop/webview.h"
#include "desktop/x11.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

#ifndef QO_PROGRAM
#error "QO_PROGRAM names the quillorbit executable"
#endif

namespace qo::desktop {
namespace {

using qo::testing::Child;
using testing::titled;
using testing::XWindow;

// A process as it was seen: its id with its start time, so that a later
// process under a reused id is not taken for it.
struct seenProcess {
  pid_t pid = 0;
  std::string start;
};

std::string startOf(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), base::DefaultEnv());
  if (!stat) return {};
  const size_t close = stat->rfind(')');
  const auto fields = base::Split(std::string_view(*stat).substr(close + 2), " ");
  // state is field 3 of stat, the start time field 22.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
  return fields[19];
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "no X display: run under xvfb-run"; }

  // Waits until the log holds text (the program writes it as it goes).
  bool logShows(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<Child> launch(std::vector<std::string> args,
                                std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {"-data-dir", data_});
    std::map<std::string, std::optional<std::string>> base{
        {"HOME", home_.root()},
        {"XDG_CONFIG_HOME", home_ / "cfg"},
        {"XDG_DATA_HOME", home_ / "share"},
        {"XDG_CACHE_HOME", home_ / "cache"},
        {"XDG_RUNTIME_DIR", runtime_.root()},
        {"QUILLORBIT_HOME", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        // No session bus here: settings in memory, no accessibility bus.
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"}};
    env.merge(base);
    return std::make_unique<Child>(QO_PROGRAM, args, env);
  }

  // The program's windows once want holds for them.
  std::vector<XWindow> windowsWhen(const Child& c,
                                   const std::function<bool(const std::vector<XWindow>&)>& want) {
    auto ws = x_.WaitFor(c.pid(), want);
    EXPECT_TRUE(ws) << "windows never as expected; log:\n" << log();
    return ws.value_or(std::vector<XWindow>{});
  }
  std::optional<XWindow> windowTitled(const Child& c, const std::string& title) {
    return titled(windowsWhen(c, [&](const auto& ws) { return titled(ws, title).has_value(); }),
                  title);
  }

  std::vector<seenProcess> helpersOf(const Child& c) const {
    std::vector<seenProcess> out;
    for (pid_t pid : webviewDescendants(listProcesses(base::DefaultEnv()), c.pid())) {
      out.push_back({pid, startOf(pid)});
    }
    return out;
  }
  static std::vector<seenProcess> stillRunning(const std::vector<seenProcess>& ps) {
    std::vector<seenProcess> out;
    for (const auto& p : ps) {
      if (!p.start.empty() && startOf(p.pid) == p.start) out.push_back(p);
    }
    return out;
  }

  std::string log() const {
    return base::ReadFile(data_ + "/quillorbit.log", base::DefaultEnv()).value_or("");
  }
  // Each text is in the log, after the one before it.
  void expectInOrder(const std::vector<std::string>& texts) const {
    const std::string l = log();
    size_t from = 0;
    for (const auto& t : texts) {
      const size_t at = l.find(t, from);
      ASSERT_NE(at, std::string::npos) << "missing, or before the line above: " << t << "\n" << l;
      from = at + t.size();
    }
  }

  // One connection for every test: the X server resets itself whenever its
  // last client leaves, and refuses connections meanwhile.
  static inline testing::XSession& x_ = *new testing::XSession();
  qo::testing::TempDir home_;
  qo::testing::TempDir runtime_;
  const std::string data_ = home_ / "data";
};

TEST_F(Windows, ThePageShowsAndAHandedOverFileOpensInATitledWindowAndTheCloseAsksEach) {
  const std::string a = home_.write("docs/a.md", "# 审阅记录\n\n第一段，带 *强调* 的文字。\n");
  const std::string b = home_.write("docs/b.md", "# b\n");
  auto c = launch({"-root", home_ / "docs", a});

  // The page has started, asked the server for its data, opened the start
  // file and told the server its title, which reached the native window.
  auto main = windowTitled(*c, "a.md — Tavenmoor");
  ASSERT_TRUE(main);

  EXPECT_EQ(launch({b})->Wait(), 0) << "the second launch hands over and exits";
  auto second = windowTitled(*c, "b.md — Tavenmoor");
  ASSERT_TRUE(second);
  const auto helpers = helpersOf(*c);
  EXPECT_GE(helpers.size(), 2u) << "the engine's web and network processes";

  ASSERT_TRUE(logShows("[desktop] WebKit window 2 loaded")) << log();
  x_.SendDelete(main->xid);
  EXPECT_EQ(c->Wait(), 0);
  expectInOrder({"[quillorbit] 关闭请求：逐个窗口检查未保存修改（共 2 个窗口）",
                 "[controller] 请求窗口 1 确认未保存修改", "[controller] 请求窗口 2 确认未保存修改",
                 "[controller] 所有窗口已确认关闭", "[desktop] WebKit window 2 closed",
                 "[desktop] WebKit window 1 closed", "[desktop] Shutting down..."});
  EXPECT_TRUE(stillRunning(helpers).empty()) << "a helper of the engine outlived the program";
}

TEST_F(Windows, TwoCloseRequestsWithinTheDoublePressTimeQuitAtOnce) {
  const std::string file =
      home_.write("docs/审阅.md", "# 审阅记录\n\n第一段，带 *强调* 的文字。\n");
  auto c = launch({"-root", home_ / "docs", file});
  // The page as a person sees it, once it has opened its start file in the
  // folder it was started in (the page titles the window then).
  auto main = windowTitled(*c, "审阅.md — Tavenmoor");
  ASSERT_TRUE(main);
  const std::string shot = std::string(QO_BUILD_DIR) + "/screenshots/desktop-main-window.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  EXPECT_TRUE(x_.Screenshot(main->xid, shot)) << "the window never showed the page";
  x_.SendDelete(main->xid);
  x_.SendDelete(main->xid);
  EXPECT_EQ(c->Wait(), 0);
  const std::string l = log();
  EXPECT_NE(l.find("[quillorbit] 连续收到关闭请求，强制退出"), std::string::npos) << l;
}

TEST_F(Windows, AWindowWhoseWebProcessDiesGoesAndTheMainWindowsTakesTheProgram) {
  const std::string b = home_.write("b.md", "# b\n");
  auto c = launch({});
  ASSERT_TRUE(windowTitled(*c, "Tavenmoor"));
  ASSERT_TRUE(logShows("[desktop] WebKit window 1 loaded")) << log();
  auto webProcesses = [&] {
    std::vector<seenProcess> out;
    for (const auto& p : listProcesses(base::DefaultEnv())) {
      if (p.name == "WebKitWebProcess" && p.ppid == c->pid() && !p.ended) {
        out.push_back({p.pid, startOf(p.pid)});
      }
    }
    return out;
  };
  const auto mainOnly = webProcesses();
  ASSERT_EQ(mainOnly.size(), 1u);

  EXPECT_EQ(launch({b})->Wait(), 0);
  // A web process killed while it starts up takes the engine down with it;
  // once the page has loaded it only takes its window.
  ASSERT_TRUE(logShows("[desktop] WebKit window 2 loaded")) << log();
  pid_t secondWeb = 0;
  for (const auto& p : webProcesses()) {
    if (p.pid != mainOnly[0].pid) secondWeb = p.pid;
  }
  ASSERT_NE(secondWeb, 0) << "every window has a web process of its own";
  ::kill(secondWeb, SIGKILL);
  windowsWhen(*c, [](const auto& ws) { return ws.size() == 1; });
  EXPECT_NE(log().find("[desktop] WebKit web process of window 2 crashed"), std::string::npos);

  ::kill(mainOnly[0].pid, SIGKILL);
  EXPECT_EQ(c->Wait(), 0);
  expectInOrder({"[desktop] WebKit web process of window 1 crashed",
                 "[desktop] WebView failed — shutting down", "[desktop] Shutting down..."});
}

// A profile folder that cannot be made: the attempts, the wipe and the
// fallback fail, and without its main window the program ends.
TEST_F(Windows, AMainWindowThatCannotBeMadeEndsTheProgram) {
  const std::string notAFolder = home_.write("share", "a file");
  auto c = launch({});
  EXPECT_EQ(c->Wait(), 0);
  expectInOrder({"[desktop] WebKit web view creation attempt 3/3 failed (window 1)",
                 "[desktop] WebKit 网页视图创建连续失败，清除本应用网页数据目录后重试: " +
                     notAFolder + "/quillorbit",
                 "[desktop] WebKit 改用独立网页数据目录重试: " + notAFolder + "/quillorbit/win1",
                 "[desktop] FATAL: WebKit web view could not be created (window 1)",
                 "[desktop] WebView failed — shutting down", "[desktop] Shutting down..."});
  EXPECT_TRUE(x_.WindowsOf(c->pid()).empty());
}

TEST_F(Windows, AFatalStartUpErrorIsAMessageBoxAndExitCodeOne) {
  // The single-instance lock cannot be taken: its folder is a file.
  const std::string notAFolder = home_.write("runtime-file", "x");
  auto c = launch({}, {{"XDG_RUNTIME_DIR", notAFolder}});
  auto box = windowTitled(*c, "Tavenmoor");
  ASSERT_TRUE(box);
  const std::string shot = std::string(QO_BUILD_DIR) + "/screenshots/desktop-fatal-error.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  EXPECT_TRUE(x_.Screenshot(box->xid, shot));
  x_.SendDelete(box->xid);
  EXPECT_EQ(c->Wait(), 1);
  EXPECT_NE(log().find("启动失败: "), std::string::npos) << log();
}

// The export's save dialog in front of the main window: it proposes the
// name in the Documents folder and Return saves there, a name typed without
// an extension gets ".md"; Escape and the close button cancel; a dialog
// still open when the program quits goes with it.
TEST_F(Windows, TheSaveDialogAnswersTheChosenPathOrNothingWhenCancelled) {
  std::filesystem::create_directories(home_ / "Documents");
  // Keys sent to a window reach GTK as core events only.
  auto c = launch({}, {{"GDK_CORE_DEVICE_EVENTS", "1"}});
  ASSERT_TRUE(windowTitled(*c, "Tavenmoor"));
  ASSERT_TRUE(logShows("[desktop] Server address: 127.0.0.1:")) << log();
  const std::string l = log();
  const size_t at = l.find("[desktop] Server address: 127.0.0.1:") + 36;
  const int port = std::stoi(l.substr(at, l.find('\n', at) - at));

  // The route's answer, once the dialog it opened has been closed.
  auto pick = [port](std::string name) {
    return std::async(std::launch::async, [port, name] {
      httplib::Client api("127.0.0.1", port);
      api.set_read_timeout(std::chrono::seconds(60));
      auto res = api.Post("/api/app/save-path", nlohmann::json{{"default_name", name}}.dump(),
                          "application/json");
      return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
    });
  };
  const std::string title = "导出批注（选择保存路径）";
  auto dialog = [&] { return windowTitled(*c, title); };
  // Each dialog goes once it has answered (else the next pick could find it).
  auto closed = [&] { windowsWhen(*c, [&](const auto& ws) { return !titled(ws, title); }); };

  auto saved = pick("report");
  auto d = dialog();
  ASSERT_TRUE(d);
  const std::string shot = std::string(QO_BUILD_DIR) + "/screenshots/desktop-save-dialog.png";
  std::filesystem::create_directories(std::filesystem::path(shot).parent_path());
  EXPECT_TRUE(x_.Screenshot(d->xid, shot));
  x_.SendKey(d->xid, "Return");
  const auto chosen = saved.get();
  closed();
  EXPECT_EQ(chosen.value("code", -1), 0) << chosen.dump();
  EXPECT_EQ(chosen["data"].value("path", "?"), home_ / "Documents/report.md") << chosen.dump();

  // A name typed without an extension is saved with ".md".
  auto typed = pick("a.txt");
  d = dialog();
  ASSERT_TRUE(d);
  for (const char* key : {"End", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "Return"}) {
    x_.SendKey(d->xid, key);
  }
  const auto bare = typed.get();
  closed();
  EXPECT_EQ(bare["data"].value("path", "?"), home_ / "Documents/a.md") << bare.dump();

  for (const std::string how : {"Escape", "close button"}) {
    auto cancelled = pick("a.txt");
    d = dialog();
    ASSERT_TRUE(d) << how;
    if (how == "Escape") {
      x_.SendKey(d->xid, "Escape");
    } else {
      x_.SendDelete(d->xid);
    }
    const auto none = cancelled.get();
    closed();
    EXPECT_EQ(none.value("code", -1), 0) << how << ": " << none.dump();
    EXPECT_EQ(none["data"].value("path", "?"), "") << how << ": " << none.dump();
  }

  auto open = pick("x");
  ASSERT_TRUE(dialog());
  ::kill(c->pid(), SIGTERM);
  const auto gone = open.get();
  EXPECT_EQ(gone["data"].value("path", "?"), "") << gone.dump();
  EXPECT_EQ(c->Wait(), 0);
}

}  // namespace
}  // namespace qo::desktop
