// The hand-written JSON text of the bridge against nlohmann's encoder: a
// string escaped in one pass, and a REST payload laid into the tool text
// without being decoded, must read exactly as the encoder would write them.
#include <gtest/gtest.h>

#include <random>

#include "agentmcp/internal.h"
#include "agentmcp/standin.h"

namespace qo::agentmcp {
namespace {

using std::chrono::milliseconds;

// The pieces the random texts are made of: plain text, every byte an escape
// is written for, the neighbours of U+2028 and U+2029 that are left alone,
// and (last) bytes that are not UTF-8.
const std::vector<std::string> kValidPieces = {"a",
                                               "plain text ",
                                               "\"",
                                               "\\",
                                               "/",
                                               "<",
                                               ">",
                                               "&",
                                               "\n",
                                               "\r",
                                               "\t",
                                               "\b",
                                               "\f",
                                               std::string(1, '\0'),
                                               "\x01",
                                               "\x1f",
                                               "\x7f",
                                               "\xE2\x80\xA8",
                                               "\xE2\x80\xA9",
                                               "\xE2\x80\xA7",
                                               "\xE2\x80\xAA",
                                               "\xE2\x82\xAC",
                                               "评审意见",
                                               "\xF0\x9F\x98\x80",
                                               "\xC3\xA9",
                                               "\\u003c"};
const std::vector<std::string> kInvalidPieces = {
    "\xFF", "\x80", "\xE2", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x96", "\xE2\x80"};

std::string encoderString(const std::string& s) { return dumpEscaped(Json(s), -1); }

bool encoderTakes(const std::string& s) {
  try {
    (void)Json(s).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::string randomText(std::mt19937& rng, bool invalid) {
  std::uniform_int_distribution<size_t> count(0, 24);
  std::uniform_int_distribution<size_t> pick(0, kValidPieces.size() - 1);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += kValidPieces[pick(rng)];
  if (invalid) {
    std::uniform_int_distribution<size_t> bad(0, kInvalidPieces.size() - 1);
    s.insert(std::uniform_int_distribution<size_t>(0, s.size())(rng), kInvalidPieces[bad(rng)]);
  }
  return s;
}

// Every piece with plain text around it, at every offset within eight bytes.
TEST(JSONStringTest, EachEscapeAtEveryOffsetReadsAsTheEncoderWritesIt) {
  for (const auto& piece : kValidPieces) {
    for (size_t before = 0; before <= 9; ++before) {
      const std::string s = std::string(before, 'x') + piece + std::string(9 - before, 'y');
      std::string out = "[";
      ASSERT_TRUE(appendJSONString(out, s));
      EXPECT_EQ(out, "[" + encoderString(s)) << ::testing::PrintToString(s);
    }
  }
  std::string empty;
  ASSERT_TRUE(appendJSONString(empty, ""));
  EXPECT_EQ(empty, "\"\"");
}

// Texts where nearly every byte is escaped grow far beyond the room reserved
// for them, and a long text of plain words has nothing to escape.
TEST(JSONStringTest, DenseAndLongTexts) {
  for (const std::string& s :
       {std::string(10000, '\x01'), std::string(5000, '"') + std::string(5000, '<'),
        std::string(70000, '\x1f') + std::string(70000, '&') + "\xE2\x80\xA9\xE2\x80\xA7",
        std::string(100000, 'a') + "\xE2\x80\xA8", [] {
          std::string t;
          for (int i = 0; i < 3000; ++i) t += "评审 \"引号\" \\ <tag> & \n";
          return t;
        }()}) {
    std::string out;
    ASSERT_TRUE(appendJSONString(out, s));
    EXPECT_EQ(out, encoderString(s));
  }
}

// Random texts, a fifth of them with a byte sequence that is not UTF-8: the
// check agrees with the encoder's own, a valid text is written as the
// encoder writes it, and an invalid one is refused with nothing appended
// (the caller then writes the whole reply through the encoder, which
// replaces the bad bytes, as before).
TEST(JSONStringTest, RandomTextsAgreeWithTheEncoder) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 20000; ++i) {
    const bool invalid = i % 5 == 0;
    const std::string s = randomText(rng, invalid);
    SCOPED_TRACE(::testing::PrintToString(s));
    ASSERT_EQ(validUTF8(s), encoderTakes(s));
    ASSERT_EQ(validUTF8(s), !invalid);
    std::string out = "x";
    if (invalid) {
      ASSERT_FALSE(appendJSONString(out, s));
      ASSERT_EQ(out, "x");
    } else {
      ASSERT_TRUE(appendJSONString(out, s));
      ASSERT_EQ(out, "x" + encoderString(s));
    }
  }
}

Json randomValue(std::mt19937& rng, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 4 : 6);
  switch (kind(rng)) {
    case 0:
      return std::uniform_int_distribution<int64_t>(-1000000, 1000000)(rng);
    case 1:
      return rng() % 2 == 0;
    case 2:
      return nullptr;
    case 3:
    case 4:
      return randomText(rng, false);
    case 5: {
      Json a = Json::array();
      for (int n = static_cast<int>(rng() % 4); n > 0; --n)
        a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
        o[randomText(rng, false)] = randomValue(rng, depth + 1);
      }
      return o;
    }
  }
}

// A request body written in one pass reads as the encoder writes it with its
// keys sorted, for random values, strings that are not UTF-8 among them.
TEST(JSONStringTest, CompactBodyIsTheSortedEncoding) {
  std::mt19937 rng(66);
  for (int i = 0; i < 2000; ++i) {
    Json v = randomValue(rng, 0);
    if (i % 7 == 0) v = Json{{"z", v}, {randomText(rng, true), randomText(rng, true)}, {"a", 1.5}};
    ASSERT_EQ(compactJSON(v), dumpEscaped(sortKeys(v), -1))
        << v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// The payload laid into the tool text as it came reads exactly as the
// encoder writes the envelope indented, the payload's keys in the order they
// came (whole numbers, which read back alike), whether the server wrote "<"
// as it is or escaped.
TEST(JSONStringTest, LaidOutPayloadReadsAsTheEncodedEnvelope) {
  test::StandIn api;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const Json data = randomValue(rng, 0);
    if (data.is_null()) continue;  // a null payload is no payload
    const Json envelope{{"code", 0}, {"data", data}, {"msg", "好 <ok>"}};
    const std::string body = i % 2 == 0 ? envelope.dump() : dumpEscaped(envelope, -1);
    api.answerAll({200, body});
    Reply r =
        Client{api.root(), "t", nullptr}.Call({}, "GET", "/x", {}, milliseconds(0), std::nullopt);
    const Json want{{"code", 0}, {"data", data}, {"http", 200}, {"msg", "好 <ok>"}, {"ok", true}};
    ASSERT_EQ(r.Text(), dumpEscaped(want, 2)) << body;
  }
}

}  // namespace
}  // namespace qo::agentmcp
