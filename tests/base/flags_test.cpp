/*
 * Parses argument lists with FlagSet and checks the flag values and the remaining arguments. Flags
 * are declared first; each declaration returns a pointer through which the value is read after
 * Parse.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::base {
namespace {

TEST(FlagSet, GoFlagForms) {
  FlagSet fs("quillorbit");
  auto* root = fs.String("root", "", "root folder");
  auto* file = fs.String("file", "", "start file");
  auto* port = fs.Int("port", 19090, "port");
  auto* tools = fs.Bool("print-tools", false, "print tools");
  // One dash or two, and "=" or a separate value, are all accepted. "x.md" ends the flags, so "-y"
  // stays a plain argument.
  ASSERT_TRUE(fs.Parse({"-root", "/r", "--file=/a.md", "-print-tools", "-port=7", "x.md", "-y"}));
  EXPECT_EQ(*root, "/r");
  EXPECT_EQ(*file, "/a.md");
  EXPECT_EQ(*port, 7);
  EXPECT_TRUE(*tools);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"x.md", "-y"}));
}

TEST(FlagSet, BooleansNeverEatTheNextArgument) {
  FlagSet fs("t");
  auto* v = fs.Bool("version", false, "");
  // A boolean takes a value only through "=", so "false" here is the first plain argument.
  ASSERT_TRUE(fs.Parse({"-version", "false"}));
  EXPECT_TRUE(*v);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"false"}));
  FlagSet fs2("t");
  auto* v2 = fs2.Bool("version", true, "");
  ASSERT_TRUE(fs2.Parse({"-version=false"}));
  EXPECT_FALSE(*v2);
}

TEST(FlagSet, ErrorsAndTerminator) {
  FlagSet fs("t");
  fs.String("home", "", "");
  fs.Int("n", 0, "");
  EXPECT_FALSE(fs.Parse({"-nope"}));
  EXPECT_FALSE(fs.Parse({"-home"}));
  EXPECT_FALSE(fs.Parse({"-n", "x"}));
  EXPECT_TRUE(Is(ErrorOf(fs.Parse({"-help"})), ErrHelp));
  // "--" is dropped and ends the flags, whereas a lone "-" below is itself an argument.
  ASSERT_TRUE(fs.Parse({"--", "-home"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-home"}));
  ASSERT_TRUE(fs.Parse({"-"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"-"}));
}

}  // namespace
}  // namespace qo::base
