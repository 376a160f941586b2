// The review store over the real repository, across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/json.h"
#include "review/review.h"
#include "review/store_access.h"
#include "review/store_internal.h"
#include "reviewfile/reviewfile.h"
#include "reviewfile/sample_doc.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

using qo::testing::ErrorOf;

namespace qo::reviewfile {
namespace {

using base::Json;
using qo::testing::TempDir;
using ::testing::HasSubstr;

TEST(StoreOverRepo, SnapshotIsIdenticalAfterCloseAndNewStore) {
  TempDir tmp;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1700000000);
  auto provider =
      std::make_shared<UserKeyProvider>(tmp / "config/quillorbit-key/user.key", base::DefaultEnv());
  // Each store gets a repository of its own, as each process would.
  auto openRepo = [&] {
    RepoOptions o;
    o.provider = provider;
    o.clock = &clock;
    return New(tmp / "data/review", tmp / "data/keys", base::DefaultEnv(), o);
  };
  const std::string doc = "/home/u/docs/guide.md";
  ASSERT_TRUE(openRepo()->Save(testing::sampleDoc(doc)));

  auto first = review::Store::New(openRepo(), "", 0, 0, clock, base::DefaultEnv());
  auto before = first->Get(doc);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(first->Acquire(doc));
  ASSERT_TRUE(first->Release(doc));
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(base::Is(ErrorOf(first->Get(doc)), review::ErrStoreClosed));

  auto second = review::Store::New(openRepo(), "", 0, 0, clock, base::DefaultEnv());
  auto after = second->Get(doc);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(base::DumpJSON(Json(*after)), base::DumpJSON(Json(*before)));

  // The in-review version is still in review after the restart.
  ASSERT_EQ(after->Versions.size(), 2u);
  EXPECT_EQ(after->Versions[1].State, model::kStateInReview);
  EXPECT_EQ(after->Versions[1].Formal, 1);
  EXPECT_EQ(after->Versions[1].Revision, 2);
  EXPECT_EQ(after->Versions[1].AuthorKind, model::kAuthorAgent);
  EXPECT_EQ(after->Opinions.size(), 1u);
  EXPECT_EQ(after->Proposals.size(), 1u);
  EXPECT_EQ(after->meta.CurrentVersion, 2);
  EXPECT_EQ(after->meta.Warning, "");
  ASSERT_TRUE(second->Close());
}

// A store whose saves cannot reach the disk: a full disk that lets the record
// files through and fails "meta.json", or the user key moved away. The first
// change is acknowledged before its background save fails; after that the
// document takes no change, and once the cause is gone the next try stores it.
enum class Fault { kDiskFullAtIndex, kUserKeyAway };

class StoreOverFailingRepo : public ::testing::TestWithParam<Fault> {
 protected:
  TempDir tmp;
  qo::testing::ManualClock clock = qo::testing::ManualClock::AtUnix(1700000000);
  qo::testing::FaultEnv disk;
  std::string userKey() const { return tmp / "config/quillorbit-key/user.key"; }
  std::shared_ptr<Repo> openRepo(base::Env* env = nullptr) {
    RepoOptions o;
    o.provider = std::make_shared<UserKeyProvider>(userKey(), base::DefaultEnv());
    o.clock = &clock;
    return New(tmp / "data/review", tmp / "data/keys", env != nullptr ? *env : base::DefaultEnv(),
               o);
  }
  static model::OpinionParams note(std::string comment) {
    return {.Version = 1, .Line = 1, .EndLine = 1, .Quote = "q", .Comment = std::move(comment)};
  }
};

TEST_P(StoreOverFailingRepo, ChangesStopUntilTheRetryStoresThem) {
  // An earlier run made the data key, so its slot is there.
  ASSERT_TRUE(openRepo()->Save(testing::sampleDoc("/home/u/docs/earlier.md")));
  const std::string doc = "/home/u/docs/new.md";
  const std::string away = tmp / "user.key.away";
  if (GetParam() == Fault::kUserKeyAway) {
    ASSERT_EQ(::rename(userKey().c_str(), away.c_str()), 0);
  } else {
    disk.Fail({.op = qo::testing::FsOp::kWrite, .err = ENOSPC, .pathHas = "meta.json"});
  }
  const std::string failure = GetParam() == Fault::kUserKeyAway
                                  ? std::string(ErrKeySlotMismatch.message)
                                  : std::string(std::strerror(ENOSPC));

  auto store = review::Store::New(openRepo(&disk), "", 0, 0, clock, base::DefaultEnv());
  review::SaveWorker& saver = review::StoreCoreTestAccess::Saver(review::coreOf(*store));
  auto first = store->AddOpinion(doc, note("first"));
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the failed save waits for its next try";
  auto refused = store->AddOpinion(doc, note("second"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr(failure));
  auto snap = store->Get(doc);
  ASSERT_TRUE(snap);
  EXPECT_THAT(snap->meta.Warning, HasSubstr(failure));
  ASSERT_EQ(snap->Opinions.size(), 1u);

  if (GetParam() == Fault::kDiskFullAtIndex) {
    // The record files were staged, the index that would commit them was
    // not written: nothing of the save is stored.
    auto half = openRepo()->Load(doc);
    ASSERT_TRUE(half) << half.error().message();
    EXPECT_TRUE(half->Opinions.empty());
    EXPECT_TRUE(half->Versions.empty());
    EXPECT_FALSE(
        std::filesystem::exists(tmp / ("data/review/" + model::DocKey(doc) + "/meta.json")));
  }

  // The cause goes away; the next try, within a few seconds, stores it all.
  if (GetParam() == Fault::kUserKeyAway) {
    ASSERT_EQ(::rename(away.c_str(), userKey().c_str()), 0);
  } else {
    disk.Clear();
  }
  clock.Advance(review::SaveWorker::kRetryMax);
  saver.WaitForMark(model::DocKey(doc), 1);
  auto later = store->AddOpinion(doc, note("after"));
  ASSERT_TRUE(later) << later.error().message();
  ASSERT_TRUE(store->Close());

  auto back = openRepo()->Load(doc);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->Opinions.size(), 2u);
  EXPECT_EQ(back->Opinions[0].Comment, "first");
  EXPECT_EQ(back->Opinions[1].Comment, "after");
  EXPECT_EQ(back->Warning, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreOverFailingRepo,
                         ::testing::Values(Fault::kDiskFullAtIndex, Fault::kUserKeyAway),
                         [](const auto& info) {
                           return info.param == Fault::kUserKeyAway ? "UserKeyAway"
                                                                    : "DiskFullAtIndex";
                         });

}  // namespace
}  // namespace qo::reviewfile
