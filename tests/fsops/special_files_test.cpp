// Pipes and devices must never be waited on or read to no end. Each check
// runs in a child process that an alarm kills, so a hang fails the test
// instead of stalling the run.
#include <sys/resource.h>

#include <functional>

#include "fsops/fs_fixture.h"

namespace qo::fsops::testing {
namespace {

constexpr unsigned kLimitSeconds = 5;

// Runs checks with a time and memory limit and exits with the number of the
// first failed check, 0 when all held. Used as the body of a child process,
// which never reaches the fixture's clean-up, so it removes dir itself.
[[noreturn]] void runLimited(const std::function<int()>& checks, const std::string& dir) {
  ::alarm(kLimitSeconds);
  struct rlimit lim {
    1ul << 31, 1ul << 31
  };
  ::setrlimit(RLIMIT_AS, &lim);
  int failed = checks();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::_Exit(failed);
}

class SpecialFilesTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::filesystem::create_directory(path("d"));
    ASSERT_EQ(::mkfifo(path("d/pipe.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(path("d/pipe").c_str(), 0644), 0);
    put("d/real.md", "text");
  }
};

TEST_F(SpecialFilesTest, PipesAreListedButNeverOpenedOrRead) {
  auto checks = [this]() -> int {
    auto list = fsops::ListDir(path("d"), base::DefaultEnv());
    if (!list || list->size() != 3) return 1;
    for (const auto& e : *list) {
      if (e.Name != "real.md" && e.Text) return 2;
    }
    auto doc = fsops::ReadFile(path("d/pipe.txt"), base::DefaultEnv());
    if (doc || !base::Is(doc.error(), ErrNotText)) return 4;
    auto raw = fsops::ReadRaw(path("d/pipe"), base::DefaultEnv());
    if (raw || !base::Is(raw.error(), ErrDenied)) return 5;
    auto st = fsops::Stat(path("d/pipe.txt"), base::DefaultEnv());
    if (!st || st->Text || st->IsDir) return 6;
    // Saving over a pipe does not try to read its present line ending.
    auto saved = fsops::WriteFile(path("d/pipe.txt"), "a\r\nb", 0, "", true, base::DefaultEnv());
    if (!saved || get("d/pipe.txt") != "a\nb") return 7;
    return 0;
  };
  EXPECT_EXIT(runLimited(checks, dir_), ::testing::ExitedWithCode(0), "");
}

TEST_F(SpecialFilesTest, DevicesAreNeverRead) {
  auto checks = []() -> int {
    for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/null"}) {
      auto doc = fsops::ReadFile(dev, base::DefaultEnv());
      if (doc || !base::Is(doc.error(), ErrNotText)) return 2;
      auto raw = fsops::ReadRaw(dev, base::DefaultEnv());
      if (raw || !base::Is(raw.error(), ErrDenied)) return 3;
    }
    auto dev = fsops::ListDir("/dev", base::DefaultEnv());
    if (!dev) return 4;
    int devices = 0;
    for (const auto& e : *dev) {
      struct stat st;
      if (::stat(e.Path.c_str(), &st) != 0) continue;
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        ++devices;
        if (e.Text) return 5;
      }
    }
    if (devices == 0) return 6;
    return 0;
  };
  EXPECT_EXIT(runLimited(checks, dir_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qo::fsops::testing
