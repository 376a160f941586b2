// The one atomic write and its options, the rename that never replaces, and
// the fault-injecting file system of the test support that the stores'
// tests build on.
#include "base/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::base {
namespace {

using qo::testing::FaultEnv;
using qo::testing::FsOp;
using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::TempDir;

TEST(AtomicWrite, OptionsNameTheTemporaryFileAndGuardTheTarget) {
  TempDir tmp;
  FaultEnv env;
  const std::string path = tmp / "state.json";

  ASSERT_TRUE(WriteFileAtomic(env, path, "one", AtomicWrite{}));
  ASSERT_TRUE(WriteFileViaTmp(path, "two", 0600, env));
  ASSERT_TRUE(WriteFileAtomic(env, path, "three",
                              AtomicWrite{.tempSuffix = ".own-tmp-", .exclusive = true}));
  EXPECT_EQ(readAll(path), "three");
  EXPECT_EQ(namesIn(tmp.root()), std::vector<std::string>{"state.json"});
  std::vector<std::string> temps;
  for (const auto& c : env.Calls()) {
    if (c.op == FsOp::kCreate) temps.push_back(c.path);
  }
  ASSERT_EQ(temps.size(), 3u);
  EXPECT_TRUE(temps[0].starts_with(path + ".tmp-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(temps[1], path + ".tmp");
  EXPECT_TRUE(temps[2].starts_with(path + ".own-tmp-"));

  // Without replace an existing target stays, and the fault says why.
  auto kept = WriteFileAtomic(env, path, "four", AtomicWrite{.replace = false});
  ASSERT_FALSE(kept);
  const auto* fault = kept.error().Record<WriteFault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->step, "rename");
  EXPECT_EQ(fault->err, EEXIST);
  EXPECT_EQ(readAll(path), "three");
  EXPECT_EQ(namesIn(tmp.root()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, RenameNoReplaceFallsBackToALinkWhereTheFlagIsUnknown) {
  TempDir tmp;
  FaultEnv env;
  env.Fail({.op = FsOp::kRenameNoReplace, .err = EINVAL});
  tmp.write("from", "data");
  EXPECT_EQ(RenameNoReplace(env, tmp / "from", tmp / "to"), 0);
  EXPECT_EQ(readAll(tmp / "to"), "data");
  EXPECT_EQ(env.Count(FsOp::kLink), 1u);
  tmp.write("again", "other");
  EXPECT_EQ(RenameNoReplace(env, tmp / "again", tmp / "to"), EEXIST);
  EXPECT_EQ(readAll(tmp / "to"), "data");
  EXPECT_EQ(readAll(tmp / "again"), "other");
}

TEST(FaultEnv, RulesFailTheNthMatchingCallForAsLongAsTheyAreTold) {
  TempDir tmp;
  FaultEnv env;
  // The second write to a file named like "meta" fails once, as a disk that
  // is full for a moment.
  env.Fail({.op = FsOp::kWrite, .err = ENOSPC, .pathHas = "meta", .skip = 1, .times = 1});
  ASSERT_TRUE(WriteFileAtomic(tmp / "meta.json", "1", 0600, env));
  ASSERT_TRUE(WriteFileAtomic(tmp / "other.json", "x", 0600, env));
  auto full = WriteFileAtomic(tmp / "meta.json", "2", 0600, env);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find(std::strerror(ENOSPC)), std::string::npos);
  ASSERT_TRUE(WriteFileAtomic(tmp / "meta.json", "3", 0600, env));
  EXPECT_EQ(readAll(tmp / "meta.json"), "3");

  // The hook comes first and may fail anything; Clear makes the disk well.
  env.SetHook([](const qo::testing::FsCall& c) { return c.op == FsOp::kMkdir ? EROFS : 0; });
  EXPECT_FALSE(MkdirAll(tmp / "sub", 0700, env));
  env.Clear();
  EXPECT_TRUE(MkdirAll(tmp / "sub", 0700, env));
  EXPECT_EQ(env.Count(FsOp::kMkdir, "sub"), 2u);
}

}  // namespace
}  // namespace qo::base
