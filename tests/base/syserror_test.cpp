/*
 * Checks how failed file system calls become errors: a path that names nothing must match
 * ErrNotExist, so callers can test for absence, while other failures must not. The first test
 * provokes real failures in a temporary folder, the second passes errno values straight to
 * SysError.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "testing/temp_dir.h"

namespace qo::base {
namespace {

TEST(SysError, NothingAtThePathCarriesErrNotExist) {
  qo::testing::TempDir tmp;
  const std::string dir = tmp.root();
  ASSERT_TRUE(WriteFileAtomic(dir + "/plain", "x", 0600, base::DefaultEnv()));

  auto missing = ReadFile(dir + "/missing", base::DefaultEnv());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_NE(missing.error().message().find("/missing: No such file or directory"),
            std::string::npos);

  // A path that runs through a file names nothing either.
  auto through = ReadFile(dir + "/plain/child", base::DefaultEnv());
  // The system reports ENOTDIR here, not ENOENT, because "plain" is a regular file; both must map
  // to ErrNotExist.
  ASSERT_FALSE(through);
  EXPECT_TRUE(Is(through.error(), ErrNotExist));

  auto listed = ListDir(dir + "/missing", base::DefaultEnv());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrNotExist));

  // A folder exists, it just cannot be read as a file.
  auto folder = ReadFile(dir, base::DefaultEnv());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(Is(folder.error(), ErrNotExist));
}

TEST(SysError, OtherNumbersKeepOnlyTheirText) {
  for (int e : {EACCES, EIO, EISDIR}) {
    Error err = SysError("open /x", e);
    EXPECT_FALSE(Is(err, ErrNotExist)) << err.message();
    // With no definition attached, such an error can be told apart only by its message.
    EXPECT_EQ(err.def(), nullptr);
  }
}

}  // namespace
}  // namespace qo::base
