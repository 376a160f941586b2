// The review store over the real repository, across a restart.
#include <gtest/gtest.h>

#include "review/review.h"
#include "reviewfile/reviewfile.h"
#include "reviewfile/sample_doc.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

using base::Json;
using qo::testing::TempDir;

TEST(StoreOverRepo, SnapshotIsIdenticalAfterCloseAndNewStore) {
  TempDir tmp;
  base::ManualClock clock = base::ManualClock::AtUnix(1700000000);
  auto provider = std::make_shared<UserKeyProvider>(tmp / "config/quillorbit-key/user.key");
  // Each store gets a repository of its own, as each process would.
  auto openRepo = [&] {
    RepoOptions o;
    o.provider = provider;
    o.clock = &clock;
    return New(tmp / "data/review", tmp / "data/keys", o);
  };
  const std::string doc = "/home/u/docs/guide.md";
  ASSERT_TRUE(openRepo()->Save(testing::sampleDoc(doc)));

  auto first = review::Store::New(openRepo(), "", 0, 0, clock);
  auto before = first->Get(doc);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(first->Acquire(doc));
  ASSERT_TRUE(first->Release(doc));
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(base::Is(first->Get(doc).error(), review::ErrStoreClosed));

  auto second = review::Store::New(openRepo(), "", 0, 0, clock);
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

}  // namespace
}  // namespace qo::reviewfile
