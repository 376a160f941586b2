// The hand-off records between launches: what a launch writes, and what the
// running instance's watcher claims, drops, skips and opens, poll by poll, on
// a clock of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/desktop.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qo::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kNow = 1'700'000'000;
constexpr pid_t kOwnPid = 4242;

class Handoff : public ::testing::Test {
 protected:
  qo::testing::TempDir dir_;
  const std::string data_ = dir_.mkdir("data");
  std::shared_ptr<qo::testing::ManualClock> clock_ = qo::testing::ManualClockAt(kNow);
  qo::testing::LogCapture log_;
  std::vector<std::string> opened_;
  bool openFails_ = false;

  HandoffOptions options() {
    return {.dataDir = data_,
            .clock = clock_,
            .pid = kOwnPid,
            .ready = [] { return true; },
            .open = [this](const std::string& path) -> Result<int64_t> {
              if (openFails_) return base::Fail(Error::New("窗口系统没有运行"));
              opened_.push_back(path);
              return static_cast<int64_t>(opened_.size() + 1);
            }};
  }

  // A record as another launch leaves it, in the slot named name.
  void put(const std::string& name, const std::string& json) {
    ASSERT_TRUE(base::WriteFileViaTmp(data_ + "/" + name, json, 0644, base::DefaultEnv()));
  }
  void record(const std::string& name, int64_t pid, const std::string& path, int64_t at) {
    put(name, base::Json{{"pid", pid}, {"path", path}, {"at", at}}.dump());
  }

  std::vector<std::string> left() const { return qo::testing::namesIn(data_); }
};

TEST_F(Handoff, ALaunchWritesACompactRecordInASlotOfItsOwn) {
  const std::string data = dir_ / "fresh";  // made by the write
  writeOpenRequest(data, "/docs/a b.md", *clock_, 77, base::DefaultEnv());
  EXPECT_THAT(qo::testing::namesIn(data), ElementsAre("open-request.77.json"));
  EXPECT_EQ(qo::testing::readAll(data + "/open-request.77.json"),
            R"({"pid":77,"path":"/docs/a b.md","at":1700000000})");
  EXPECT_EQ(qo::testing::modeOf(data + "/open-request.77.json"), 0644u);
  EXPECT_EQ(qo::testing::modeOf(data), 0755u);

  writeOpenRequest(data_, "  \t", *clock_, 77, base::DefaultEnv());
  EXPECT_THAT(left(), IsEmpty()) << "a blank path writes nothing";
}

struct DropCase {
  const char* name;
  std::string json;  // "{path}" stands for an existing file
};

class Dropped : public Handoff, public ::testing::WithParamInterface<DropCase> {};

TEST_P(Dropped, IsDeletedUnopened) {
  const std::string file = dir_.write("a.md", "# a\n");
  std::string json = GetParam().json;
  if (auto at = json.find("{path}"); at != std::string::npos) json.replace(at, 6, file);
  put("open-request.9.json", json);
  OpenRequestWatcher w(options(), base::DefaultEnv());
  w.Poll();
  EXPECT_THAT(opened_, IsEmpty());
  EXPECT_THAT(left(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Records, Dropped,
    ::testing::Values(DropCase{"NotJSON", "{\"pid\":"}, DropCase{"NotAnObject", "[1,2]"},
                      DropCase{"BlankPath", R"({"pid":9,"path":"  ","at":1700000000})"},
                      DropCase{"NoPath", R"({"pid":9,"at":1700000000})"},
                      DropCase{"OwnProcess", R"({"pid":4242,"path":"{path}","at":1700000000})"},
                      DropCase{"OlderThan120s", R"({"pid":9,"path":"{path}","at":1699999879})"}),
    [](const auto& info) { return std::string(info.param.name); });

// 120 s old is still young enough; a time in the future is never too old.
TEST_F(Handoff, RecordsUpTo120sOldAndFromTheFutureAreOpened) {
  const std::string a = dir_.write("a.md"), b = dir_.write("b.md");
  record("open-request.1.json", 1, a, kNow - 120);
  record("open-request.2.json", 2, b, kNow + 3600);
  OpenRequestWatcher w(options(), base::DefaultEnv());
  w.Poll();
  EXPECT_THAT(opened_, ElementsAre(a, b)) << "the oldest first";
  EXPECT_THAT(left(), IsEmpty()) << "claimed and deleted";
}

// The documented slot is still read; other names in the folder are not records.
TEST_F(Handoff, TheDocumentedSlotIsReadAndOtherFilesAreLeftAlone) {
  const std::string a = dir_.write("a.md");
  record("open-request.json", 1, a, kNow);
  for (const char* other : {"open-request.json.tmp", "open-request.x.json", "open-request..json",
                            "open-request.3.json.1.taken", "quillorbit.log"}) {
    put(other, "{}");
  }
  OpenRequestWatcher w(options(), base::DefaultEnv());
  w.Poll();
  EXPECT_THAT(opened_, ElementsAre(a));
  EXPECT_THAT(left(),
              ElementsAre("open-request..json", "open-request.3.json.1.taken",
                          "open-request.json.tmp", "open-request.x.json", "quillorbit.log"));
}

TEST_F(Handoff, AFolderOrAMissingFileIsLoggedAndNotOpened) {
  const std::string folder = dir_.mkdir("docs");
  const std::string missing = dir_ / "gone.md";
  record("open-request.1.json", 1, folder, kNow);
  record("open-request.2.json", 2, missing, kNow);
  OpenRequestWatcher w(options(), base::DefaultEnv());
  w.Poll();
  EXPECT_THAT(opened_, IsEmpty());
  EXPECT_THAT(left(), IsEmpty());
  EXPECT_TRUE(log_.Contains("[quillorbit] 交接的文件不可用: " + folder + " ()"));
  EXPECT_TRUE(log_.Contains("[quillorbit] 交接的文件不可用: " + missing + " (stat " + missing));
}

// The same file handed over twice in two polls within 2 s opens once.
TEST_F(Handoff, TheSamePathWithinTwoSecondsOpensOnce) {
  const std::string a = dir_.write("a.md"), b = dir_.write("b.md");
  OpenRequestWatcher w(options(), base::DefaultEnv());
  record("open-request.1.json", 1, a, kNow);
  w.Poll();
  clock_->Advance(std::chrono::milliseconds(1999));
  record("open-request.2.json", 2, a, kNow);
  w.Poll();
  EXPECT_THAT(opened_, ElementsAre(a));
  EXPECT_THAT(left(), IsEmpty()) << "the repeat is still claimed";

  clock_->Advance(std::chrono::milliseconds(1));
  record("open-request.3.json", 3, a, kNow);
  w.Poll();
  record("open-request.4.json", 4, b, kNow);
  w.Poll();
  record("open-request.5.json", 5, a, kNow);
  w.Poll();
  EXPECT_THAT(opened_, ElementsAre(a, a, b, a)) << "only the last opened path counts";
}

TEST_F(Handoff, AWindowThatCannotOpenIsLogged) {
  openFails_ = true;
  record("open-request.1.json", 1, dir_.write("a.md"), kNow);
  OpenRequestWatcher w(options(), base::DefaultEnv());
  w.Poll();
  EXPECT_TRUE(log_.Contains("[quillorbit] 交接文件打开失败: 窗口系统没有运行"));
  EXPECT_THAT(left(), IsEmpty());
}

// A stopping instance would open the file in a window its stop ends at
// once: it leaves every record, and puts back one it claimed as its stop
// began, so that the launch that left it (or the next instance) opens it.
TEST_F(Handoff, AStoppingInstanceLeavesTheRecordForTheNextOne) {
  const std::string a = dir_.write("a.md");
  bool stopping = true;
  HandoffOptions opts = options();
  opts.stopping = [&] { return stopping; };
  record("open-request.1.json", 1, a, kNow);
  OpenRequestWatcher(opts, base::DefaultEnv()).Poll();
  EXPECT_THAT(opened_, IsEmpty());
  EXPECT_THAT(left(), ElementsAre("open-request.1.json"));

  HandoffOptions next = options();
  next.pid = kOwnPid + 1;
  OpenRequestWatcher(next, base::DefaultEnv()).Poll();
  EXPECT_THAT(opened_, ElementsAre(a));
  EXPECT_THAT(left(), IsEmpty());
}

struct StopBeginsCase {
  const char* name;
  // Set when the stop begins: at the look at the file after the claim, or
  // with the window the instance then refuses to open.
  bool atTheLook;
};

void PrintTo(const StopBeginsCase& c, std::ostream* os) { *os << c.name; }

class StopBegins : public Handoff, public ::testing::WithParamInterface<StopBeginsCase> {};

TEST_P(StopBegins, AfterTheClaimTheRecordGoesBack) {
  const std::string a = dir_.write("a.md");
  record("open-request.1.json", 1, a, kNow);
  bool stopping = false;
  qo::testing::FaultEnv env;
  env.SetHook([&](const qo::testing::FsCall& call) {
    if (GetParam().atTheLook && call.op == qo::testing::FsOp::kStat && call.path == a) {
      stopping = true;
    }
    return 0;
  });
  HandoffOptions opts = options();
  opts.stopping = [&] { return stopping; };
  if (!GetParam().atTheLook) {
    opts.open = [&](const std::string&) -> Result<int64_t> {
      stopping = true;
      return base::Fail(Error::New("窗口无法打开：程序正在退出"));
    };
  }
  OpenRequestWatcher(opts, env).Poll();
  EXPECT_TRUE(stopping);
  EXPECT_THAT(left(), ElementsAre("open-request.1.json"));
  EXPECT_FALSE(log_.Contains("交接文件打开失败")) << "nothing failed: the file waits";
  const std::string want = base::Json{{"pid", 1}, {"path", a}, {"at", kNow}}.dump();
  EXPECT_EQ(qo::testing::readAll(data_ + "/open-request.1.json"), want);
}

INSTANTIATE_TEST_SUITE_P(Claims, StopBegins,
                         ::testing::Values(StopBeginsCase{"AtTheLookAtTheFile", true},
                                           StopBeginsCase{"WithTheWindow", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the launch that left a record asks while it waits: whether its own
// slot still holds it.
TEST_F(Handoff, ARecordIsPendingUntilItIsClaimed) {
  EXPECT_FALSE(openRequestPending(data_, 77, base::DefaultEnv()));
  writeOpenRequest(data_, dir_.write("a.md"), *clock_, 77, base::DefaultEnv());
  EXPECT_TRUE(openRequestPending(data_, 77, base::DefaultEnv()));
  EXPECT_FALSE(openRequestPending(data_, 78, base::DefaultEnv()));
  OpenRequestWatcher(options(), base::DefaultEnv()).Poll();
  EXPECT_FALSE(openRequestPending(data_, 77, base::DefaultEnv()));
}

// The watcher waits up to 30 s (150 looks, 200 ms apart) for the instance
// to be ready and ends without a word when it never is.
TEST_F(Handoff, TheWatcherEndsWhenTheInstanceNeverGetsReady) {
  auto clock = qo::testing::SteppingClock::AtUnix(kNow);
  int looks = 0;
  HandoffOptions opts = options();
  opts.clock = clock;
  opts.ready = [&] { return ++looks, false; };
  record("open-request.1.json", 1, dir_.write("a.md"), kNow);
  watchOpenRequests(opts, base::DefaultEnv(), {});
  EXPECT_EQ(looks, 150);
  const auto sleeps = clock->Sleeps();
  EXPECT_EQ(sleeps.size(), 149u);
  for (auto s : sleeps) EXPECT_EQ(s, std::chrono::milliseconds(200));
  EXPECT_THAT(opened_, IsEmpty());
}

// Once ready it polls every 350 ms until the stop.
TEST_F(Handoff, TheWatcherPollsEvery350msOnceReady) {
  auto clock = qo::testing::SteppingClock::AtUnix(kNow);
  std::stop_source stop;
  HandoffOptions opts = options();
  opts.clock = clock;
  int looks = 0;
  opts.ready = [&] { return ++looks == 3; };
  const std::string a = dir_.write("a.md");
  opts.open = [&](const std::string& path) -> Result<int64_t> {
    opened_.push_back(path);
    stop.request_stop();
    return 2;
  };
  record("open-request.1.json", 1, a, kNow);
  watchOpenRequests(opts, base::DefaultEnv(), stop.get_token());
  EXPECT_THAT(opened_, ElementsAre(a));
  using std::chrono::milliseconds;
  EXPECT_THAT(clock->Sleeps(),
              ElementsAre(milliseconds(200), milliseconds(200), milliseconds(350)));
}

}  // namespace
}  // namespace qo::desktop
