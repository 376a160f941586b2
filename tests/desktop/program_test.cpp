// The quillorbit program as a file manager starts it: one instance per user,
// later launches hand their file over and exit with 0, the running instance
// opens each file in a window of its own (without a display: it prints the
// window's address) and comes to the front.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "desktop/desktop.h"
#include "testing/child.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

#ifndef QO_PROGRAM
#error "QO_PROGRAM names the quillorbit executable"
#endif

namespace qo::desktop {
namespace {

using qo::testing::Child;

class Program : public ::testing::Test {
 protected:
  qo::testing::TempDir home_;
  qo::testing::TempDir runtime_;
  const std::string data_ = home_ / "data";

  std::unique_ptr<Child> launch(std::vector<std::string> args,
                                std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {"-data-dir", data_});
    env.merge(
        std::map<std::string, std::optional<std::string>>{{"HOME", home_.root()},
                                                          {"XDG_CONFIG_HOME", home_ / "cfg"},
                                                          {"XDG_DATA_HOME", home_ / "share"},
                                                          {"XDG_CURRENT_DESKTOP", std::nullopt},
                                                          {"XDG_RUNTIME_DIR", runtime_.root()},
                                                          {"QUILLORBIT_HOME", std::nullopt},
                                                          {"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt}});
    return std::make_unique<Child>(QO_PROGRAM, args, env);
  }

  // Starts the first instance and reads its address.
  std::unique_ptr<Child> first(std::vector<std::string> args = {},
                               std::map<std::string, std::optional<std::string>> env = {}) {
    auto c = launch(std::move(args), std::move(env));
    auto line = c->ReadLine();
    EXPECT_TRUE(line && line->starts_with("http://127.0.0.1:")) << line.value_or("(nothing)");
    if (line) address_ = line->substr(0, line->size() - 2);  // without "/\n"
    return c;
  }

  // The address the first instance prints for a window opened on path.
  std::string windowLine(const std::string& path, int token) const {
    return address_ + "/?file=" + base::QueryEscape(path) + "&wtok=w" + std::to_string(token) +
           "\n";
  }

  // The hand-off records left in the data folder.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& e :
         base::ListDir(data_, base::DefaultEnv()).value_or(std::vector<base::DirEntry>{})) {
      if (e.name.starts_with("open-request")) out.push_back(e.name);
    }
    return out;
  }

  std::string log() const {
    return base::ReadFile(data_ + "/quillorbit.log", base::DefaultEnv()).value_or("");
  }

  std::string address_;
};

// A command comes before everything else: no data folder, no log, no lock.
TEST_F(Program, VersionPrintsTwoLinesAndTouchesNothing) {
  Child c(QO_PROGRAM, {"version", "-data-dir", data_},
          {{"HOME", home_.root()},
           {"XDG_RUNTIME_DIR", runtime_.root()},
           {"QUILLORBIT_HOME", std::nullopt}});
  EXPECT_EQ(c.ReadLine(), "quillorbit 0.18.1 (release)\n");
  EXPECT_EQ(c.ReadLine(), "QUILLORBIT_RELEASE_BUILD\n");
  EXPECT_EQ(c.ReadLine(), std::nullopt);
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(qo::testing::namesIn(home_.root()).empty());
  EXPECT_TRUE(qo::testing::namesIn(runtime_.root()).empty());
}

TEST_F(Program, ASecondLaunchHandsItsFileOverAndExitsWithZero) {
  auto c = first();
  const std::string file = home_.write("notes/a b.md", "# a\n");
  EXPECT_EQ(launch({file})->Wait(), 0);
  EXPECT_EQ(c->ReadLine(), windowLine(file, 1));
  EXPECT_EQ(launch({})->Wait(), 0) << "a launch without a file only brings the first to the front";
  EXPECT_EQ(c->Stop(SIGTERM), 0);

  const std::string text = log();
  EXPECT_NE(text.find("[quillorbit] 新开窗口 2（令牌 w1）: " + file), std::string::npos) << text;
  size_t activations = 0;
  for (size_t at = 0;
       (at = text.find("[desktop] Activation signal received", at)) != std::string::npos; ++at) {
    ++activations;
  }
  EXPECT_EQ(activations, 2u) << text;
  EXPECT_TRUE(records().empty()) << "no record stays behind";
}

// Every start registers the program for Markdown files; on a home without a
// default it becomes the one the desktop's tools name. A start that cannot
// register it goes on.
TEST_F(Program, AStartMakesItTheMarkdownDefaultWhereThereIsNone) {
  auto c = first();
  EXPECT_EQ(c->Stop(SIGTERM), 0);
  // The tools read the same home as the program did.
  qo::testing::EnvGuard h("HOME", home_.root()), cfg("XDG_CONFIG_HOME", home_ / "cfg"),
      share("XDG_DATA_HOME", home_ / "share"), desk("XDG_CURRENT_DESKTOP", std::nullopt),
      session("DESKTOP_SESSION", std::nullopt);
  auto q = qo::testing::RunProgram("/usr/bin/xdg-mime", {"query", "default", "text/markdown"});
  EXPECT_EQ(base::TrimSpace(q.out), "quillorbit.desktop") << q.err;
  const auto entry =
      base::ReadFile(home_ / "share/applications/quillorbit.desktop", base::DefaultEnv());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=" + std::string(QO_PROGRAM) + " %f\n"), std::string::npos) << *entry;

  home_.write("not-a-folder", "x");
  auto d = first({}, {{"XDG_DATA_HOME", home_ / "not-a-folder"}});
  EXPECT_EQ(d->Stop(SIGTERM), 0);
  EXPECT_NE(log().find("[quillorbit] 文件关联登记失败（忽略）: 写入 " + (home_ / "not-a-folder")),
            std::string::npos)
      << log();
}

// A file manager opening five files starts five processes at once: each
// file opens.
TEST_F(Program, FiveLaunchesAtOnceOpenFiveFiles) {
  auto c = first();
  std::set<std::string> want;
  std::vector<std::unique_ptr<Child>> launches;
  for (int i = 0; i < 5; ++i) {
    const std::string file = home_.write("f" + std::to_string(i) + ".md", "x");
    want.insert(file);
    launches.push_back(launch({file}));
  }
  for (auto& l : launches) EXPECT_EQ(l->Wait(), 0);
  std::set<std::string> opened;
  for (int i = 0; i < 5; ++i) {
    auto line = c->ReadLine();
    ASSERT_TRUE(line);
    const size_t from = line->find("?file=") + 6;
    const std::string escaped = line->substr(from, line->find("&wtok=") - from);
    for (const auto& f : want) {
      if (base::QueryEscape(f) == escaped) opened.insert(f);
    }
  }
  EXPECT_EQ(opened, want);
  EXPECT_EQ(c->Stop(SIGINT), 0);
}

// Records the running instance must not open: one left over from long ago,
// one naming a folder, and its own start file (which its page opens).
TEST_F(Program, StaleOwnAndFolderRecordsAreDroppedUnopened) {
  ASSERT_TRUE(base::MkdirAll(data_, 0700, base::DefaultEnv()));
  const int64_t now = base::SystemClock().UnixSeconds();
  const std::string old = home_.write("old.md", "x");
  const std::string folder = home_.mkdir("docs");
  ASSERT_TRUE(base::WriteFileViaTmp(
      data_ + "/open-request.json",
      fmt::format(R"({{"pid":1,"path":"{}","at":{}}})", old, now - 121), 0644, base::DefaultEnv()));
  ASSERT_TRUE(
      base::WriteFileViaTmp(data_ + "/open-request.77.json",
                            fmt::format(R"({{"pid":77,"path":"{}","at":{}}})", folder, now - 1),
                            0644, base::DefaultEnv()));
  const std::string start = home_.write("start.md", "x");

  auto c = first({start});
  const std::string later = home_.write("later.md", "x");
  EXPECT_EQ(launch({later})->Wait(), 0);
  EXPECT_EQ(c->ReadLine(), windowLine(later, 1)) << "the only window opened";
  EXPECT_EQ(c->Stop(SIGTERM), 0);

  const std::string text = log();
  EXPECT_NE(text.find("[quillorbit] 交接的文件不可用: " + folder + " ()"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("（令牌 w2）"), std::string::npos) << text;
  EXPECT_TRUE(records().empty()) << records().front();
}

}  // namespace
}  // namespace qo::desktop
