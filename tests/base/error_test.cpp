#include "base/error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::base {
namespace {

constexpr ErrorDef ErrA{"甲错误"};
constexpr ErrorDef ErrB{"乙错误"};

TEST(Error, StaticValuesAreTestedByIdentityNotText) {
  constexpr ErrorDef sameText{"甲错误"};
  Error e(ErrA);
  EXPECT_EQ(e.message(), "甲错误");
  EXPECT_TRUE(Is(e, ErrA));
  EXPECT_FALSE(Is(e, sameText));
  EXPECT_FALSE(Is(e, ErrB));
}

TEST(Error, DetailAndWrappingKeepTheIdentity) {
  Error detailed = Error::WithDetail(ErrA, "第 3 行");
  EXPECT_EQ(detailed.message(), "甲错误: 第 3 行");
  EXPECT_TRUE(Is(detailed, ErrA));

  Error wrapped = Error::Wrap(detailed, "读取失败: " + detailed.message());
  EXPECT_EQ(wrapped.message(), "读取失败: 甲错误: 第 3 行");
  EXPECT_TRUE(Is(wrapped, ErrA));
  EXPECT_FALSE(Is(wrapped, ErrB));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "甲错误: 第 3 行");

  Error plain = Error::New("别的");
  EXPECT_EQ(plain.def(), nullptr);
  EXPECT_FALSE(Is(plain, ErrA));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(ErrB);
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_TRUE(Is(ErrorOf(half(3)), ErrB));
}

// Reading the error of a result that holds a value fails the test there and
// stops it, also from a function that returns a value (where an ASSERT_
// cannot stand), instead of reading what is not there.
int readsTheErrorOfAValue() {
  Result<int> two = 2;
  (void)ErrorOf(two);
  ADD_FAILURE() << "went on past ErrorOf";
  return 0;
}

TEST(Error, ErrorOfAResultHoldingAValueStopsTheTest) {
  EXPECT_FATAL_FAILURE(
      {
        try {
          readsTheErrorOfAValue();
        } catch (const ::testing::AssertionException&) {
        }
      },
      "expected an error, but the result holds a value");
}

}  // namespace
}  // namespace qo::base
