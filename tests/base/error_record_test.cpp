/*
 * Attaches typed records to errors and looks them up again by type. A record has to survive
 * copying and further wrapping, and a lookup that finds no record of that type gives null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace qo::base {
namespace {

constexpr ErrorDef ErrCause{"原因"};

struct Refusals {
  std::vector<int> items;
};

TEST(ErrorRecord, IsFoundByTypeThroughCopiesAndWrapping) {
  // The record sits on the wrapper while ErrCause sits on its cause, so one error must answer both
  // As and Is.
  Error carrier = Error::Wrap(Error(ErrCause), "两项被拒").WithRecord(Refusals{{1, 2}});
  Error copy = carrier;  // NOLINT(performance-unnecessary-copy-initialization)
  const Refusals* r = As<Refusals>(copy);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->items, (std::vector<int>{1, 2}));
  EXPECT_EQ(copy.message(), "两项被拒");
  EXPECT_TRUE(Is(copy, ErrCause));

  Error outer = Error::Wrap(copy, "提交失败");
  ASSERT_NE(As<Refusals>(outer), nullptr);
  EXPECT_EQ(As<Refusals>(outer)->items.size(), 2u);
}

TEST(ErrorRecord, AbsentOrOfAnotherTypeGivesNothing) {
  EXPECT_EQ(As<Refusals>(Error(ErrCause)), nullptr);
  Error withString = Error::New("x").WithRecord(std::string("别的记录"));
  EXPECT_EQ(As<Refusals>(withString), nullptr);
  ASSERT_NE(As<std::string>(withString), nullptr);
  EXPECT_EQ(*As<std::string>(withString), "别的记录");
}

}  // namespace
}  // namespace qo::base
