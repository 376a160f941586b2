// The desktop integration routes over the real server: the save path's name
// rules and start folder with a stand-in dialog, and the default handler's
// flags against the user's lists in a home of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "controller/api.h"
#include "platform/platform.h"
#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/xdg_home.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;
using testing::LiveAPI;

// Keeps what it was asked and answers as told.
class standInDialog final : public platform::SaveDialog {
 public:
  // Records the request before it answers, so after a reply asked.back() is the request behind it.
  // The stop token is ignored, as the answer is immediate.
  Result<std::string> Pick(const platform::SaveFileRequest& req, std::stop_token) override {
    std::lock_guard lock(mu);
    asked.push_back(req);
    return answer;
  }
  std::mutex mu;
  std::vector<platform::SaveFileRequest> asked;
  // The blanks and the newline are deliberate: the route has to trim them before the path reaches
  // the page.
  Result<std::string> answer = std::string("  /home/u/Documents/chosen.md \n");
};

// The order of the members matters. The home comes first so that it is in place when the server
// starts, home_ refers into xdg_, and dialog_ has to exist before the configuration takes it.
// Destruction runs in reverse, so the server goes before the home.
class Integration : public ::testing::Test {
 protected:
  qo::testing::XdgHome xdg_;
  qo::testing::TempDir& home_ = xdg_.dir;
  std::shared_ptr<standInDialog> dialog_ = std::make_shared<standInDialog>();
  LiveAPI api_{Config{.SaveDialog = dialog_}};
};

TEST_F(Integration, TheSavePathProposesTheLastNameWithAnExtension) {
  // Only the part after the last slash or backslash counts, and ".md" is added if it has no
  // extension: "C:\d\x" gives "x.md", while "a.txt" stays. Where no usable name is left, as with
  // blanks, "." or "dir/", the default name is proposed.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"report", "report.md"},
      {"a.txt", "a.txt"},
      {"dir/x", "x.md"},
      {"C:\\d\\x", "x.md"},
      {"  审阅_批注.md  ", "审阅_批注.md"},
      {"", "批注.md"},
      {"   ", "批注.md"},
      {".", "批注.md"},
      {"a/..", "批注.md"},
      {"dir/", "批注.md"},
  };
  for (const auto& [given, proposed] : rows) {
    auto r = api_.Post("/api/app/save-path", base::Json{{"default_name", given}});
    ASSERT_EQ(r.code(), 0) << given << ": " << r.body;
    EXPECT_EQ(r.data()["path"], "/home/u/Documents/chosen.md") << "trimmed";
    EXPECT_EQ(dialog_->asked.back().name, proposed) << given;
  }
  // A reference into the vector, which another recorded request could invalidate. It is therefore
  // used up before the next posts.
  const auto& req = dialog_->asked.back();
  EXPECT_EQ(req.title, "导出批注（选择保存路径）");
  EXPECT_EQ(req.defaultExtension, ".md");
  ASSERT_EQ(req.filters.size(), 2u);
  EXPECT_EQ(req.filters[0], (std::pair<std::string, std::string>{"Markdown (*.md)", "*.md"}));
  EXPECT_EQ(req.filters[1].first, "所有文件 (*.*)");

  EXPECT_EQ(api_.PostRaw("/api/app/save-path", "").code(), 400);
  auto bad = api_.PostRaw("/api/app/save-path", "{\"default_name\": 3}");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_TRUE(base::HasPrefix(bad.msg(), "请求体解析失败: ")) << bad.msg();
  const size_t asked = dialog_->asked.size();
  auto nul = api_.PostRaw("/api/app/save-path", R"({"default_name": "a\u0000b"})");
  EXPECT_EQ(nul.code(), 500);
  EXPECT_EQ(dialog_->asked.size(), asked) << "no dialog for a name it cannot show";
}

TEST_F(Integration, TheSavePathStartsInTheDocumentsFolder) {
  // Makes a fresh request on each call, so every change to the home below shows in the next
  // answer.
  auto folder = [&] {
    EXPECT_EQ(api_.Post("/api/app/save-path", base::Json{{"default_name", "x"}}).code(), 0);
    return dialog_->asked.back().folder;
  };
  EXPECT_EQ(folder(), home_.root()) << "no Documents folder: the home folder";
  std::filesystem::create_directories(home_ / "Documents");
  EXPECT_EQ(folder(), home_ / "Documents");
  std::filesystem::create_directories(home_ / "文档");
  // Both folders exist now, so the result shows that the user's setting goes before the plain
  // Documents folder. "$HOME" is written literally and is expanded by the code under test.
  home_.write("cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  EXPECT_EQ(folder(), home_ / "文档");
  {
    // With no HOME and an emptied user-dirs file nothing names a folder, and the current directory
    // is what remains.
    EnvGuard noHome("HOME", std::nullopt);
    home_.write("cfg/user-dirs.dirs", "");
    EXPECT_EQ(folder(), ".");
  }
}

TEST_F(Integration, TheSavePathAnswersACancelAndADialogFailure) {
  // An empty path stands for a cancel, which is a success with nothing chosen and not an error.
  dialog_->answer = std::string();
  auto cancelled = api_.Post("/api/app/save-path", base::Json{{"default_name", "x"}});
  EXPECT_EQ(cancelled.code(), 0);
  EXPECT_EQ(cancelled.data()["path"], "");

  dialog_->answer = base::Fail(base::Error::New("窗口系统没有运行，无法显示保存对话框"));
  auto failed = api_.Post("/api/app/save-path", base::Json{{"default_name", "x"}});
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.msg(), "窗口系统没有运行，无法显示保存对话框");

  // A run without a display: no dialog, but the page is told what the
  // dialog would have proposed so that it can ask for the path itself.
  api_.Restart();
  // Gives the start folder a known value, so that default_path can be checked as folder and name
  // joined: "dir/报告" becomes "报告.md" under Documents.
  std::filesystem::create_directories(home_ / "Documents");
  auto none = api_.Post("/api/app/save-path", base::Json{{"default_name", "dir/报告"}});
  ASSERT_EQ(none.code(), 0) << none.body;
  EXPECT_EQ(none.data()["path"], "") << "a page that knows only the dialog sees a cancel";
  // This flag is what tells a missing dialog from a cancel, since the path is empty in both cases.
  EXPECT_EQ(none.data()["dialog"], false);
  EXPECT_EQ(none.data()["folder"], home_ / "Documents");
  EXPECT_EQ(none.data()["name"], "报告.md");
  EXPECT_EQ(none.data()["default_path"], home_ / "Documents/报告.md");
  EXPECT_EQ(api_.PostRaw("/api/app/save-path", "").code(), 400) << "the body is still checked";
}

TEST_F(Integration, TheStartFolderAndTheProgramsPathAreLookedUpThroughTheServicesFileSystem) {
  auto env = std::make_shared<qo::testing::FaultEnv>();
  // The dialog is passed again because the restarted server takes its settings from this
  // configuration.
  api_.Restart(Config{.SaveDialog = dialog_, .Env = env});
  std::filesystem::create_directories(home_ / "Documents");
  auto folder = [&] {
    EXPECT_EQ(api_.Post("/api/app/save-path", base::Json{{"default_name", "x"}}).code(), 0);
    return dialog_->asked.back().folder;
  };
  // The folder does exist on disk, so only a lookup that goes through env can miss it and fall
  // back to the home folder. Once the fault is cleared the same request finds it.
  env->Fail({.op = qo::testing::FsOp::kStat, .err = EIO, .pathHas = home_ / "Documents"});
  EXPECT_EQ(folder(), home_.root()) << "a Documents folder that cannot be looked at";
  env->Clear();
  EXPECT_EQ(folder(), home_ / "Documents");

  // The route needs the program's own path, which it reads from this link, and it reports the
  // failure instead of registering without one.
  env->Fail({.op = qo::testing::FsOp::kReadLink, .err = EACCES, .pathHas = "/proc/self/exe"});
  auto failed = api_.Post("/api/app/default-md", base::Json::object());
  EXPECT_EQ(failed.code(), 500);
  EXPECT_TRUE(base::HasPrefix(failed.msg(), "取可执行文件路径失败: ")) << failed.msg();
}

TEST_F(Integration, TheDefaultHandlerRouteTellsWhetherItWasAndIsTheDefault) {
  // Gives the lists below another program to name that has a desktop file of its own.
  home_.write("share/applications/other.desktop",
              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\n");
  struct row {
    std::string what, desktop, userList, desktopList;
    bool already, needsConfirm;
  };
  // alreadyDefault describes the state before the call and needsConfirm the state after it. In the
  // last row GNOME's own list names the other program, so registering alone does not make ours the
  // default.
  const std::vector<row> rows = {
      {"none", "", "", "", false, false},
      {"ours in other letter case", "", "Quillorbit.DESKTOP;", "", true, false},
      {"another program's", "", "other.desktop;", "", false, false},
      {"the desktop's own list names another", "GNOME", "", "other.desktop;", false, true},
  };
  for (const auto& r : rows) {
    EnvGuard desk("XDG_CURRENT_DESKTOP", r.desktop);
    // Empty ids still write an empty file, which clears what the previous row or the route itself
    // left there.
    auto put = [&](const std::string& rel, const std::string& ids) {
      home_.write(rel, ids.empty() ? "" : "[Default Applications]\ntext/markdown=" + ids + "\n");
    };
    put("cfg/mimeapps.list", r.userList);
    put("cfg/gnome-mimeapps.list", r.desktopList);
    auto res = api_.Post("/api/app/default-md", base::Json::object());
    ASSERT_EQ(res.code(), 0) << r.what << ": " << res.body;
    EXPECT_EQ(res.data()["alreadyDefault"], r.already) << r.what;
    EXPECT_EQ(res.data()["needsConfirm"], r.needsConfirm) << r.what;
    EXPECT_EQ(res.data()["registered"], true);
    EXPECT_EQ(res.data()["settingsOpened"], false);
    EXPECT_EQ(res.data()["progId"], "quillorbit.desktop");
    // Asks the system's own tool, so the result does not rest on the route's word alone. The row
    // that still needs confirming is left out, as ours is not yet the default there.
    auto q = qo::testing::RunProgram("/usr/bin/xdg-mime", {"query", "default", "text/markdown"});
    if (!r.needsConfirm) {
      EXPECT_EQ(base::TrimSpace(q.out), "quillorbit.desktop") << r.what;
    }
  }

  // A plain file where the folder should be makes the write fail for any user, even one whom file
  // permissions would not stop.
  std::filesystem::remove_all(home_ / "cfg");
  home_.write("cfg", "not a folder");
  auto failed = api_.Post("/api/app/default-md", base::Json::object());
  EXPECT_EQ(failed.code(), 500);
  EXPECT_TRUE(base::HasPrefix(failed.msg(), "写入 ")) << failed.msg();
}

}  // namespace
}  // namespace qo::controller
