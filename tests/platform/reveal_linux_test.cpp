// The Linux revealer: the argument vectors it hands to the command runner,
// the fall-back to the containing folder, and what it reports when no
// program can be started.
#include "platform/reveal_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::platform {
namespace {

using Argv = std::vector<std::string>;

// Records every call and answers as told.
class FakeRunner : public CommandRunner {
 public:
  struct Call {
    bool waited;
    Argv argv;
  };

  Result<int> runResult = 0;
  Result<void> startResult;
  std::vector<Call> calls;

  Result<int> Run(const Argv& argv, std::chrono::milliseconds) override {
    calls.push_back({true, argv});
    return runResult;
  }
  Result<void> Start(const Argv& argv) override {
    calls.push_back({false, argv});
    return startResult;
  }
};

Argv showItems(const std::string& uri) {
  return {"gdbus",
          "call",
          "--session",
          "--timeout",
          "5",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + uri + "']",
          "''"};
}

TEST(LinuxRevealer, AsksTheFileManagerOverDBusAndStopsThere) {
  FakeRunner runner;
  LinuxRevealer rev(runner);
  ASSERT_TRUE(rev.Reveal("/home/ann/notes/plan.md"));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_TRUE(runner.calls[0].waited);
  EXPECT_EQ(runner.calls[0].argv, showItems("file:///home/ann/notes/plan.md"));
}

TEST(LinuxRevealer, OpensTheContainingFolderWhenShowItemsFailsOrIsMissing) {
  struct Case {
    const char* name;
    Result<int> run;
  };
  const Case cases[] = {
      {"call answered with an error", 1},
      {"gdbus missing", base::Fail(base::Error::New("启动 gdbus: No such file or directory"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.runResult = c.run;
    LinuxRevealer rev(runner);
    ASSERT_TRUE(rev.Reveal("/srv/docs/a.md"));
    ASSERT_EQ(runner.calls.size(), 2u);
    EXPECT_EQ(runner.calls[0].argv, showItems("file:///srv/docs/a.md"));
    EXPECT_FALSE(runner.calls[1].waited);
    EXPECT_EQ(runner.calls[1].argv, (Argv{"xdg-open", "/srv/docs"}));
  }
}

TEST(LinuxRevealer, ReportsBothFaultsWhenNothingCouldBeStarted) {
  FakeRunner runner;
  runner.runResult = 3;
  runner.startResult = base::Fail(base::Error::New("启动 xdg-open: No such file or directory"));
  LinuxRevealer rev(runner);
  auto res = rev.Reveal("/srv/docs/a.md");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "gdbus 调用 ShowItems 失败（退出码 3）；启动 xdg-open: No such file or directory");
}

// Blanks, quotes, commas and non-ASCII bytes travel percent-encoded, so the
// GVariant text of the list needs no escaping and no element can end early.
TEST(LinuxRevealer, PathsTravelAsPercentEncodedFileURIs) {
  struct Case {
    std::string path;
    std::string uri;
  };
  const Case cases[] = {
      {"/tmp/a b/it's,ü.md", "file:///tmp/a%20b/it%27s%2C%C3%BC.md"},
      {"/x/\"q\"\\y'];$(rm -rf ~).md", "file:///x/%22q%22%5Cy%27%5D%3B%24%28rm%20-rf%20~%29.md"},
      {"/keep/A-z_0.9~/f", "file:///keep/A-z_0.9~/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileURI(c.path), c.uri);
    EXPECT_EQ(ShowItemsArgv(c.path), showItems(c.uri));
  }
}

TEST(LinuxRevealer, TakesARelativePathAgainstTheWorkingFolder) {
  FakeRunner runner;
  runner.runResult = 1;
  LinuxRevealer rev(runner);
  ASSERT_TRUE(rev.Reveal("sub/f.md"));
  const std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0].argv, ShowItemsArgv(cwd + "/sub/f.md"));
  EXPECT_EQ(runner.calls[1].argv, (Argv{"xdg-open", cwd + "/sub"}));
}

// With neither gdbus nor xdg-open to be found, the real runner's start
// failures come back as an error, never as success.
TEST(LinuxRevealer, MissingProgramsAreAnErrorWithTheSystemRunner) {
  qo::testing::TempDir empty;
  Result<void> res;
  {
    qo::testing::EnvGuard path("PATH", empty.root());
    res = LinuxRevealer(SystemRunner()).Reveal("/etc/hostname");
  }
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("启动 gdbus: No such file or directory"), std::string::npos)
      << res.error().message();
  EXPECT_NE(res.error().message().find("启动 xdg-open: No such file or directory"),
            std::string::npos)
      << res.error().message();
}

}  // namespace
}  // namespace qo::platform
