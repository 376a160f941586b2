#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "reviewtarget/reviewtarget.h"
#include "testing/temp_dir.h"

namespace qo::reviewtarget {
namespace {

using qo::testing::TempDir;

// Reads path on a thread of its own, so that a read that waits for ever
// fails the test instead of stalling it; a FIFO left waiting is given a
// writer for a moment, which lets the read end.
Result<std::string> readBounded(const std::string& path) {
  auto read = std::async(std::launch::async, [path] { return ReadText(path, base::DefaultEnv()); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "ReadText(" << path << ") is still waiting";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return read.get();
}

TEST(ReadText, OnlyRegularFilesAreReadAndEverythingElseIsRefusedAtOnce) {
  TempDir tree;
  const std::string fifo = tree / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = tree.mkdir("notes.md");
  for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
    auto r = readBounded(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(base::Is(r.error(), ErrNotRegular)) << r.error().message();
    EXPECT_EQ(r.error().message(), "评审对象不是普通文件: " + path);
  }
  auto text = readBounded(tree.write("a.md", "# 标题\n"));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "# 标题\n");
  auto binary = readBounded(tree.write("b.md", "\xff\xfe"));
  ASSERT_FALSE(binary);
  EXPECT_TRUE(base::Is(binary.error(), ErrNotText));
}

}  // namespace
}  // namespace qo::reviewtarget
