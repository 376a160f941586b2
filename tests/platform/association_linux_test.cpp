// The .md association as the desktop's own tools read it back: xdg-mime
// (xdg-utils) and gio (GLib) against a home, config and data folder of the
// test's own; the user's other lines kept; the Documents folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "platform/platform.h"
#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "testing/xdg_home.h"

namespace qo::platform {
namespace {

using qo::testing::EnvGuard;
using qo::testing::RunProgram;

class Association : public ::testing::Test {
 protected:
  std::string defaultOf(const std::string& type) {
    auto r = RunProgram("/usr/bin/xdg-mime", {"query", "default", type});
    EXPECT_EQ(r.code, 0) << r.err;
    return std::string(base::TrimSpace(r.out));
  }
  std::string gioMime(const std::string& type) {
    auto r = RunProgram("/usr/bin/gio", {"mime", type});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string list() const {
    return base::ReadFile(home_ / "cfg/mimeapps.list", base::DefaultEnv()).value_or("");
  }
  // An installed entry of another program.
  void installOther(const std::string& id) const {
    home_.write("share/applications/" + id,
                "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\n"
                "MimeType=text/markdown;\n");
  }

  qo::testing::XdgHome xdg_;
  qo::testing::TempDir& home_ = xdg_.dir;
  EnvGuard lang_{"LC_ALL", "C.UTF-8"};
  const std::string exe_ = "/usr/bin/true";
  base::Env& env_ = base::DefaultEnv();
};

TEST_F(Association, AFreshStartMakesItTheDefaultTheDesktopToolsFind) {
  EXPECT_FALSE(MarkdownDefaultIsOurs(env_));
  ASSERT_TRUE(EnsureMarkdownAssociation(exe_, "Tavenmoor", env_));
  EXPECT_EQ(defaultOf("text/markdown"), "quillorbit.desktop");
  EXPECT_EQ(defaultOf("text/x-markdown"), "quillorbit.desktop");
  const std::string gio = gioMime("text/markdown");
  EXPECT_NE(gio.find("text/markdown”: quillorbit.desktop"), std::string::npos) << gio;
  EXPECT_TRUE(MarkdownDefaultIsOurs(env_));

  const std::string once = list();
  ASSERT_TRUE(EnsureMarkdownAssociation(exe_, "Tavenmoor", env_));
  EXPECT_EQ(list(), once) << "a second start adds nothing";
  struct stat st {};
  ASSERT_EQ(::stat((home_ / "share/applications/quillorbit.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Association, AnotherProgramsDefaultSurvivesStartUpAndOnlyTheRequestReplacesIt) {
  installOther("other.desktop");
  const std::string before =
      "# my own notes\n[Default Applications]\ntext/markdown=other.desktop;\n"
      "image/png=viewer.desktop;\n\n[Added Associations]\ntext/markdown = other.desktop\n\n"
      "[Removed Associations]\ntext/plain=gedit.desktop;\n";
  home_.write("cfg/mimeapps.list", before);
  ASSERT_TRUE(EnsureMarkdownAssociation(exe_, "Tavenmoor", env_));
  EXPECT_EQ(defaultOf("text/markdown"), "other.desktop");
  EXPECT_FALSE(MarkdownDefaultIsOurs(env_));
  EXPECT_EQ(list(),
            "# my own notes\n[Default Applications]\ntext/markdown=other.desktop;\n"
            "image/png=viewer.desktop;\ntext/x-markdown=quillorbit.desktop;\n\n"
            "[Added Associations]\ntext/markdown=other.desktop;quillorbit.desktop;\n"
            "text/x-markdown=quillorbit.desktop;\n\n"
            "[Removed Associations]\ntext/plain=gedit.desktop;\n");

  ASSERT_TRUE(MakeMarkdownDefault(exe_, "Tavenmoor", env_));
  EXPECT_EQ(defaultOf("text/markdown"), "quillorbit.desktop");
  EXPECT_TRUE(MarkdownDefaultIsOurs(env_));
  EXPECT_NE(list().find("image/png=viewer.desktop;\n"), std::string::npos) << list();
  EXPECT_NE(list().find("[Removed Associations]\ntext/plain=gedit.desktop;\n"), std::string::npos);
}

// Which default the desktop finds: its own list first, entries that are not
// installed passed over, ours in any letter case.
TEST_F(Association, TheDefaultIsReadInTheDesktopsOrder) {
  installOther("other.desktop");
  installOther("kde/writer.desktop");  // its id is "kde-writer.desktop"
  struct row {
    std::string what, desktop, desktopList, userList, systemList;
    bool ours;
  };
  const std::vector<row> rows = {
      {"no list names one", "", "", "", "", false},
      {"ours in other letter case", "", "", "Quillorbit.Desktop;", "", true},
      {"another program", "", "", "other.desktop;quillorbit.desktop;", "", false},
      {"a missing entry first", "", "", "gone.desktop;quillorbit.desktop;", "", true},
      {"an entry of a sub-folder", "", "", "kde-writer.desktop;quillorbit.desktop;", "", false},
      {"the system's list after the user's", "", "", "quillorbit.desktop;", "other.desktop;", true},
      {"the system's list when the user's has none", "", "", "", "quillorbit.desktop;", true},
      {"the running desktop's own list", "GNOME:Unity", "other.desktop;", "quillorbit.desktop;", "",
       false},
      {"another desktop's list", "KDE", "other.desktop;", "quillorbit.desktop;", "", true},
  };
  ASSERT_TRUE(EnsureMarkdownAssociation(exe_, "Tavenmoor", env_));
  for (const auto& r : rows) {
    EnvGuard desk("XDG_CURRENT_DESKTOP", r.desktop);
    auto put = [&](const std::string& rel, const std::string& ids) {
      home_.write(rel, ids.empty() ? "" : "[Default Applications]\ntext/markdown=" + ids + "\n");
    };
    put("cfg/gnome-mimeapps.list", r.desktopList);
    put("cfg/mimeapps.list", r.userList);
    put("etc/mimeapps.list", r.systemList);
    EXPECT_EQ(MarkdownDefaultIsOurs(env_), r.ours) << r.what;
  }
}

TEST_F(Association, AListKeptAsALinkIsWrittenWhereItPoints) {
  home_.write("dotfiles/mimeapps.list", "[Default Applications]\n");
  std::filesystem::create_directories(home_ / "cfg");
  std::filesystem::create_symlink(home_ / "dotfiles/mimeapps.list", home_ / "cfg/mimeapps.list");
  ASSERT_TRUE(EnsureMarkdownAssociation(exe_, "Tavenmoor", env_));
  EXPECT_TRUE(std::filesystem::is_symlink(home_ / "cfg/mimeapps.list"));
  EXPECT_NE(base::ReadFile(home_ / "dotfiles/mimeapps.list", base::DefaultEnv())
                ->find("quillorbit.desktop"),
            std::string::npos);
}

TEST_F(Association, AListThatCannotBeWrittenIsAnErrorNamingIt) {
  home_.write("cfg", "not a folder");
  auto res = EnsureMarkdownAssociation(exe_, "Tavenmoor", env_);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::HasPrefix(res.error().message(), "写入 " + (home_ / "cfg/mimeapps.list")))
      << res.error().message();
}

// Every file of the association is read and written through the file system
// it is given: a step that fails there is the error, naming the file, and
// nothing after it is done; once the disk is well again the same call
// registers the program.
TEST_F(Association, AFailureOfTheFileSystemItIsGivenIsTheErrorAndStopsWhatFollows) {
  using qo::testing::FsOp;
  const std::string entry = home_ / "share/applications/quillorbit.desktop";
  const std::string listPath = home_ / "cfg/mimeapps.list";
  const std::string before = "[Default Applications]\nimage/png=viewer.desktop;\n";
  struct row {
    std::string what;
    qo::testing::FaultEnv::Rule rule;
    std::string names;  // the file the error names
    bool entryWritten;
  };
  const std::vector<row> rows = {
      {"the entry's folder cannot be made",
       {FsOp::kMkdir, EROFS, "share/applications"},
       entry,
       false},
      {"the entry cannot be created", {FsOp::kCreate, ENOSPC, "quillorbit.desktop"}, entry, false},
      {"the entry cannot be put in place",
       {FsOp::kRename, EIO, "quillorbit.desktop"},
       entry,
       false},
      {"the list cannot be read", {FsOp::kRead, EIO, "mimeapps.list"}, listPath, true},
      {"the list cannot be written", {FsOp::kCreate, ENOSPC, "mimeapps.list"}, listPath, true},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(entry);
    home_.write("cfg/mimeapps.list", before);
    qo::testing::FaultEnv env;
    env.Fail(r.rule);
    auto res = EnsureMarkdownAssociation(exe_, "Tavenmoor", env);
    ASSERT_FALSE(res) << r.what;
    EXPECT_TRUE(base::HasPrefix(res.error().message(), "写入 " + r.names + " 失败: "))
        << r.what << ": " << res.error().message();
    EXPECT_EQ(std::filesystem::exists(entry), r.entryWritten) << r.what;
    EXPECT_EQ(list(), before) << r.what << ": the list is left as it was";
    EXPECT_EQ(qo::testing::namesIn(home_ / "cfg"), std::vector<std::string>{"mimeapps.list"})
        << r.what << ": no temporary file is left";

    env.Clear();
    ASSERT_TRUE(EnsureMarkdownAssociation(exe_, "Tavenmoor", env)) << r.what;
    EXPECT_TRUE(std::filesystem::exists(entry)) << r.what;
    EXPECT_NE(list().find("text/markdown=quillorbit.desktop;"), std::string::npos) << r.what;
  }
}

// The lists and the installed entries are looked up through the file system
// it is given: a list it cannot read and an entry it does not find are passed
// over, as the desktop passes them over.
TEST_F(Association, TheDefaultIsLookedUpThroughTheFileSystemItIsGiven) {
  installOther("other.desktop");
  home_.write("cfg/mimeapps.list", "[Default Applications]\ntext/markdown=other.desktop;\n");
  home_.write("etc/mimeapps.list", "[Default Applications]\ntext/markdown=quillorbit.desktop;\n");
  using qo::testing::FsOp;
  struct row {
    std::string what;
    std::optional<qo::testing::FaultEnv::Rule> rule;
    bool ours;
  };
  const std::vector<row> rows = {
      {"the user's list names another program", std::nullopt, false},
      {"the user's list cannot be read", {{FsOp::kOpen, EACCES, "cfg/mimeapps.list"}}, true},
      {"the other program's entry is not found",
       {{FsOp::kStat, ENOENT, "applications/other.desktop"}},
       true},
  };
  for (const auto& r : rows) {
    qo::testing::FaultEnv env;
    if (r.rule) env.Fail(*r.rule);
    EXPECT_EQ(MarkdownDefaultIsOurs(env), r.ours) << r.what;
    EXPECT_GT(env.Count(FsOp::kOpen, "mimeapps.list"), 0u) << r.what;
  }
}

// The entry's Exec line starts the program at that very path, whatever it
// holds, with the opened file as its one argument: gio launches it.
TEST_F(Association, TheEntryStartsTheProgramAtAnOddPathWithTheFile) {
  const std::string out = home_ / "args";
  const std::string exe = home_.write("bin/my \"tools\" $HOME/run`x`\\.sh",
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out +
                                          ".part' && mv '" + out + ".part' '" + out + "'\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ASSERT_TRUE(EnsureMarkdownAssociation(exe, "Tavenmoor", env_));
  const std::string md = home_.write("docs/审阅 记录.md", "# a\n");
  auto r =
      RunProgram("/usr/bin/gio", {"launch", home_ / "share/applications/quillorbit.desktop", md});
  ASSERT_EQ(r.code, 0) << r.err;
  // gio does not wait for what it started; the script renames its output into
  // place, so that the file, once there, is whole.
  for (int i = 0; i < 3000 && !std::filesystem::exists(out); ++i) ::usleep(10'000);
  EXPECT_EQ(base::ReadFile(out, base::DefaultEnv()).value_or("(never ran)"), md + "\n");

  EXPECT_FALSE(DesktopEntry("/opt/a\nb", "Tavenmoor")) << "a line feed would end the line";
  // A per cent sign is doubled, as the entry's rules ask (GLib's launcher
  // cannot start such a path either way, so gio is not asked here).
  EXPECT_NE(DesktopEntry("/opt/100%/q", "T")->find("Exec=/opt/100%%/q %f\n"), std::string::npos);
}

// A start without HOME (a service, env -i) knows no folders of its own: it
// never writes the desktop's files into the folder it was started in.
TEST(XdgFolders, WithoutHomeThereAreNoneNotTheWorkingFolders) {
  qo::testing::TempDir cwd;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.root());
  EnvGuard h("HOME", std::nullopt), d("XDG_DATA_HOME", "relative/share"),
      c("XDG_CONFIG_HOME", std::nullopt), k("XDG_CACHE_HOME", std::nullopt);
  const XdgFolders f = CurrentXdgFolders();
  EXPECT_EQ(f.dataHome, "") << "a relative value is ignored";
  EXPECT_EQ(f.configHome, "");
  EXPECT_EQ(f.cacheHome, "");
  auto res = EnsureMarkdownAssociation("/usr/bin/true", "Tavenmoor", base::DefaultEnv());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "找不到用户主目录，无法登记文件关联");
  EXPECT_FALSE(MarkdownDefaultIsOurs(base::DefaultEnv()));
  EXPECT_EQ(DocumentsFolder(base::DefaultEnv()), "");
  EXPECT_TRUE(qo::testing::namesIn(cwd.root()).empty()) << "nothing written where it started";
  std::filesystem::current_path(before);
}

TEST(DocumentsFolder, FollowsTheUserDirsFileWhenItNamesAFolder) {
  qo::testing::TempDir home;
  EnvGuard h("HOME", home.root());
  EnvGuard c("XDG_CONFIG_HOME", home / "cfg");
  std::filesystem::create_directories(home / "文档");
  std::filesystem::create_directories(home / "abs");
  EXPECT_EQ(DocumentsFolder(base::DefaultEnv()), "") << "no user-dirs file";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/文档\"", home / "文档"},
      {"XDG_DOCUMENTS_DIR=\"" + (home / "abs") + "\"", home / "abs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", ""},  // switched off
      {"XDG_DOCUMENTS_DIR=\"$HOME/missing\"", ""},
      {"XDG_DOCUMENTS_DIR=relative", ""},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/文档\"", ""},
  };
  for (const auto& [line, want] : rows) {
    home.write("cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" + line + "\n");
    EXPECT_EQ(DocumentsFolder(base::DefaultEnv()), want) << line;
  }
}

// The user-dirs file is read, and the folder it names looked at, through the
// file system it is given: when either fails there, there is no Documents
// folder.
TEST(DocumentsFolder, IsReadThroughTheFileSystemItIsGiven) {
  using qo::testing::FsOp;
  qo::testing::TempDir home;
  EnvGuard h("HOME", home.root());
  EnvGuard c("XDG_CONFIG_HOME", home / "cfg");
  std::filesystem::create_directories(home / "文档");
  home.write("cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
  struct row {
    std::string what;
    std::optional<qo::testing::FaultEnv::Rule> rule;
    std::string want;
  };
  const std::vector<row> rows = {
      {"both are there", std::nullopt, home / "文档"},
      {"the file cannot be read", {{FsOp::kOpen, EACCES, "user-dirs.dirs"}}, ""},
      {"the folder is not found", {{FsOp::kStat, ENOENT, "文档"}}, ""},
  };
  for (const auto& r : rows) {
    qo::testing::FaultEnv env;
    if (r.rule) env.Fail(*r.rule);
    EXPECT_EQ(DocumentsFolder(env), r.want) << r.what;
    EXPECT_EQ(env.Count(FsOp::kOpen, "user-dirs.dirs"), 1u) << r.what;
  }
}

}  // namespace
}  // namespace qo::platform
