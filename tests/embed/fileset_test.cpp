/*
 * Checks that Sub matches whole folder names, so "web" finds neither "webpage/x.html" nor
 * "web.txt", and that paths in the result start below the folder.
 */
#include <gtest/gtest.h>

#include "embed/embed.h"

namespace qo::embed {
namespace {

TEST(FileSet, SubNeedsFilesBelowTheFolder) {
  const std::vector<EmbeddedFile> files = {{"webpage/x.html", "x"}, {"web.txt", "y"}};
  auto sub = FileSet(files).Sub("web");
  ASSERT_FALSE(sub.has_value());
  EXPECT_TRUE(base::Is(sub.error(), ErrNoFolder));
  auto ok = FileSet(files).Sub("webpage");
  ASSERT_TRUE(ok.has_value());
  ASSERT_NE(ok->File("x.html"), nullptr);
  EXPECT_EQ(*ok->File("x.html"), "x");
}

}  // namespace
}  // namespace qo::embed
