// Recording a recent file keeps the disk off the caller's path: the state
// changes in memory and the store's writer puts it on disk within a second
// of the first unwritten change, once for all of them, and at Close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace qo::workspace {
namespace {

using std::chrono::milliseconds;
using testing::FsOp;

class WriteBehind : public ::testing::Test {
 protected:
  std::unique_ptr<Store> open() { return New(dir_, *clock_, env_); }
  std::string file() const { return dir_ + "/workspace.json"; }
  size_t writes() const { return env_.Count(FsOp::kRename, "workspace.json"); }
  // The recent files as the file on disk lists them, newest first.
  std::vector<std::string> recentOnDisk() const {
    std::vector<std::string> out;
    auto text = base::ReadFile(file(), base::DefaultEnv());
    if (!text) return out;
    auto st = base::ParseJSON<State>(*text);
    if (!st) return out;
    for (const auto& it : st->Recent) out.push_back(it.Path);
    return out;
  }
  // Waits, in real time and at most 10 s, for the writer thread to have put
  // want on disk.
  bool waitForDisk(const std::vector<std::string>& want) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recentOnDisk() != want) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }

  qo::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path("data");
  std::shared_ptr<qo::testing::ManualClock> clock_ = qo::testing::ManualClockAt(1'700'000'000);
  qo::testing::FaultEnv env_;
};

TEST_F(WriteBehind, TouchesAreWrittenOnceWithinASecondOfTheFirst) {
  auto s = open();
  s->TouchFile("/d/a.md");
  // The writer waits on the clock for the second to pass; nothing is on disk.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(base::PathExists(file(), base::DefaultEnv()));
  EXPECT_EQ(s->Get().Recent.at(0).Path, "/d/a.md");  // the state is in memory

  // Later touches neither postpone the write nor write on their own.
  clock_->Advance(milliseconds(600));
  s->TouchFile("/d/b.md");
  s->TouchFile("/d/c.md");
  clock_->Advance(milliseconds(399));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(base::PathExists(file(), base::DefaultEnv()));
  EXPECT_EQ(writes(), 0u);

  clock_->Advance(milliseconds(1));
  ASSERT_TRUE(waitForDisk({"/d/c.md", "/d/b.md", "/d/a.md"}));
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(testing::modeOf(file()), 0644u);

  // The next touch starts a new second of its own.
  s->TouchFile("/d/d.md");
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(Store::kWriteBehind);
  ASSERT_TRUE(waitForDisk({"/d/d.md", "/d/c.md", "/d/b.md", "/d/a.md"}));
  EXPECT_EQ(writes(), 2u);
}

TEST_F(WriteBehind, CloseWritesWhatIsWaitingAndLaterTouchesAtOnce) {
  auto s = open();
  s->TouchFile("/d/a.md");
  s->Close();
  EXPECT_EQ(recentOnDisk(), std::vector<std::string>{"/d/a.md"});
  EXPECT_EQ(writes(), 1u);

  s->TouchFile("/d/b.md");
  EXPECT_EQ(recentOnDisk(), (std::vector<std::string>{"/d/b.md", "/d/a.md"}));
  s->Close();  // a second close has nothing left to write
  EXPECT_EQ(writes(), 2u);

  // A store that simply goes away closes itself.
  open()->TouchFile("/d/c.md");
  EXPECT_EQ(recentOnDisk(), (std::vector<std::string>{"/d/c.md", "/d/b.md", "/d/a.md"}));
}

TEST_F(WriteBehind, RootAndFolderChangesWriteAtOnceWithTheWaitingTouches) {
  auto s = open();
  s->TouchFile("/d/a.md");
  s->AddRoot("/w");
  EXPECT_EQ(recentOnDisk(), std::vector<std::string>{"/d/a.md"});
  EXPECT_EQ(writes(), 1u);
  s->TouchDir("/w/sub");
  EXPECT_EQ(writes(), 2u);
  s->RemoveRoot("/w");
  EXPECT_EQ(writes(), 3u);
  State onDisk = open()->Get();
  EXPECT_TRUE(onDisk.Roots.empty());
  EXPECT_EQ(onDisk.LastDir, "/w/sub");
  EXPECT_EQ(onDisk.UpdatedAt, s->Get().UpdatedAt);
}

// A write that hangs on the disk holds up neither readers nor touches.
TEST_F(WriteBehind, ASlowWriteNeverHoldsTheStateLock) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  env_.SetHook([&](const qo::testing::FsCall& c) {
    if (c.op == FsOp::kSync && c.path.find("workspace.json") != std::string::npos &&
        !held.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return 0;
  });
  auto s = open();
  std::jthread adder([&] { s->AddRoot("/w"); });
  entered.get_future().wait();

  // The add is on the disk now; the state answers at once all the same.
  EXPECT_EQ(s->TouchFile("/d/a.md").Recent.at(0).Path, "/d/a.md");
  EXPECT_EQ(s->Get().Roots.at(0).Path, "/w");
  release.set_value();
  adder.join();
  s->Close();
  EXPECT_EQ(recentOnDisk(), std::vector<std::string>{"/d/a.md"});
}

}  // namespace
}  // namespace qo::workspace
