/*
 * Checks the smaller helpers of the base library: digests, random bytes, comparison, a manual
 * clock, the logger and JSON. Most tests stand alone, but the logger tests change the one default
 * logger of the process and have to restore its output, clock and timestamps before they end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::base {
namespace {

using testing::ManualClock;

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Random, HexIdentifiersHaveTheirLength) {
  auto a = RandomHex(8);
  auto b = RandomHex(8);
  ASSERT_TRUE(a && b);
  // Eight random bytes give sixteen hex digits.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(FormatBase36(0), "0");
  EXPECT_EQ(FormatBase36(35), "z");
  // 1297 is 1*1296 + 0*36 + 1, hence the digits 1, 0, 1.
  EXPECT_EQ(FormatBase36(36 * 36 + 1), "101");
}

TEST(Random, KernelSourceFillsEveryByte) {
  auto a = KernelRandomBytes(32);
  auto b = KernelRandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a success with an empty string, not an error.
  EXPECT_EQ(KernelRandomBytes(0), std::string());
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "xbc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The strings differ only after a zero byte, so a comparison that stopped there would call them
  // equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  auto c = ManualClock::AtUnix(1700000000);
  EXPECT_EQ(c.UnixSeconds(), 1700000000);
  EXPECT_EQ(c.UnixMillis(), 1700000000000);
  c.Advance(std::chrono::milliseconds(1500));
  // The half second is cut off here and still counted in the nanoseconds below.
  EXPECT_EQ(c.UnixSeconds(), 1700000001);
  EXPECT_EQ(c.UnixNanos(), 1700000001500000000);
}

TEST(Logger, LinesCarryDateTimeAndComponentTag) {
  std::vector<std::string> lines;
  auto clock = ManualClock::AtUnix(0);
  auto& log = Logger::Default();
  log.SetSink([&](const std::string& l) { lines.push_back(l); });
  log.SetClock(&clock);
  Logf("[review] saved {}", "doc");
  log.SetTimestamps(false);
  Logf("[quillorbit-mcp] ready");
  log.SetTimestamps(true);
  log.SetClock(nullptr);
  // The sink and the clock refer to locals of this test, so both are detached before the first
  // ASSERT_ can return.
  log.SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], FormatLogTime(clock.Now()) + "[review] saved doc\n");
  // Ten characters of date, eight of time and a space after each make the 20 compared.
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
  EXPECT_EQ(lines[1], "[quillorbit-mcp] ready\n");
}

// The log file is opened and written through the file system it is given: a
// file that cannot be opened leaves the lines where they went, and a write
// that fails loses that line only.
TEST(Logger, TheLogFileGoesThroughTheFileSystemItIsGiven) {
  qo::testing::TempDir dir;
  const std::string path = dir.path("quillorbit.log");
  qo::testing::FaultEnv env;
  auto& log = Logger::Default();
  // Without timestamps the file's content can be compared as a whole.
  log.SetTimestamps(false);

  env.Fail({.op = qo::testing::FsOp::kCreate, .err = EACCES, .pathHas = "quillorbit.log"});
  auto refused = log.SetFile(path, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("open " + path), std::string::npos);
  EXPECT_FALSE(PathExists(path, DefaultEnv()));

  env.Clear();
  ASSERT_TRUE(log.SetFile(path, env));
  Logf("[review] one");
  env.Fail(
      {.op = qo::testing::FsOp::kWrite, .err = ENOSPC, .pathHas = "quillorbit.log", .times = 1});
  // Uses up the rule's single failure, so the next line reaches the file again.
  Logf("[review] lost");
  Logf("[review] two");
  // Turns the logger away from the file while env and dir still exist; both are locals.
  log.SetStderr();
  log.SetTimestamps(true);
  EXPECT_EQ(ReadFile(path, DefaultEnv()).value_or("?"), "[review] one\n[review] two\n");
}

TEST(Json, WrongTypesAndOverflowAreErrorsNotExceptions) {
  struct Rec {
    std::string s;
    int64_t n = 0;
  };
  auto parse = [](std::string_view text) -> Result<Json> { return ParseJSONValue(text); };
  EXPECT_FALSE(parse("{"));
  EXPECT_FALSE(parse("\"\xff\""));
  // Each value misses its field in another way: 2^64 - 1 is too large for int64_t, 1.5 is no whole
  // number, and 3 is no string.
  Json j = *parse(R"({"n": 18446744073709551615, "f": 1.5, "s": 3})");
  int64_t n = 0;
  EXPECT_THROW(ReadField(j, "n", n), JsonShapeError);
  EXPECT_THROW(ReadField(j, "f", n), JsonShapeError);
  std::string s;
  EXPECT_THROW(ReadField(j, "s", s), JsonShapeError);
  // A missing key is no error and leaves the target as it was.
  ReadField(j, "missing", s);
  EXPECT_EQ(s, "");
}

TEST(Json, DumpNeverThrowsOnInvalidUtf8) {
  Json j = {{"text", std::string("ok\xff")}};
  // The invalid byte becomes U+FFFD, three bytes in UTF-8. An indent of -1 writes everything on
  // one line, while 2 breaks and indents it.
  EXPECT_EQ(DumpJSON(j, -1), "{\"text\":\"ok\xef\xbf\xbd\"}");
  EXPECT_EQ(DumpJSON(Json::object({{"a", 1}}), 2), "{\n  \"a\": 1\n}");
}

TEST(Json, QuoteGivesOneStringLiteral) {
  EXPECT_EQ(QuoteJSON("cla\"ude\\\n"), R"("cla\"ude\\\n")");
  EXPECT_EQ(QuoteJSON("中\xff"), "\"中\xef\xbf\xbd\"");
  EXPECT_EQ(QuoteJSON(""), R"("")");
}

}  // namespace
}  // namespace qo::base
