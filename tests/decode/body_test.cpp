/*
 * Checks the decoding of JSON request bodies into typed records, and the parsing beneath it. The
 * test records list their keys and members in Fields(), and each table row gives a body with
 * either a check of the decoded record or a refusal. The rules pinned down are strict about types,
 * ranges, UTF-8 and trailing text, and loose about key case, unknown keys and null. The later
 * tests feed strings of thousands of bytes to detail::parseStrict and require the same value or
 * the same fault text as the JSON library's own parse, which serves as the reference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "decode/decode.h"

namespace qo::decode {
namespace {

struct item {
  std::string Name;
  int64_t N = 0;
  static auto Fields() { return std::tuple{field("name", &item::Name), field("n", &item::N)}; }
};

struct sampleReq {
  std::string Path;
  bool Force = false;
  int64_t Mtime = 0;
  // Narrower than Mtime on the usual platforms: 2147483648 is one past its largest value and must
  // be refused, though it would fit an int64_t.
  int Small = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::vector<item> Items;
  // Optional, so that a key given as null (no value) can be told from one given as an empty string
  // (a value).
  std::optional<std::string> Content;
  Json Extra;
  static auto Fields() {
    return std::tuple{field("path", &sampleReq::Path),   field("force", &sampleReq::Force),
                      field("mtime", &sampleReq::Mtime), field("small", &sampleReq::Small),
                      field("ratio", &sampleReq::Ratio), field("tags", &sampleReq::Tags),
                      field("items", &sampleReq::Items), field("content", &sampleReq::Content),
                      field("extra", &sampleReq::Extra)};
  }
};

struct DecodeCase {
  std::string name;
  std::string body;
  std::function<void(const sampleReq&)> check;  // empty: the body must be refused
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeBody : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBody, FollowsGoDecodingRules) {
  auto got = decodeBody<sampleReq>(GetParam().body);
  // An empty function is the table's sign for a refusal. The return below is needed because got
  // then holds no record to check.
  if (!GetParam().check) {
    ASSERT_FALSE(got.has_value()) << "accepted " << GetParam().body;
    EXPECT_FALSE(got.error().message().empty());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  GetParam().check(*got);
}

const auto refused = std::function<void(const sampleReq&)>{};

// The integer rows sit on the limits: -9223372036854775808 is the smallest int64_t and is
// accepted, 9223372036854775808 is one past the largest and is refused. 1e3 is accepted for the
// float field but refused for an integer one, although its value is whole. The literal with two
// invalid bytes is split before its b, which would otherwise be read as a further hex digit of the
// escape.
INSTANTIATE_TEST_SUITE_P(
    Request, DecodeBody,
    ::testing::Values(
        DecodeCase{"AllFieldTypes",
                   R"({"path":"/a","force":true,"mtime":12,"small":-3,"ratio":0.25,)"
                   R"("tags":["x","y"],"items":[{"name":"n1","n":2}],"content":"c",)"
                   R"("extra":{"k":[1]}})",
                   [](const sampleReq& r) {
                     EXPECT_EQ(r.Path, "/a");
                     EXPECT_TRUE(r.Force);
                     EXPECT_EQ(r.Mtime, 12);
                     EXPECT_EQ(r.Small, -3);
                     EXPECT_EQ(r.Ratio, 0.25);
                     EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
                     ASSERT_EQ(r.Items.size(), 1u);
                     EXPECT_EQ(r.Items[0].Name, "n1");
                     EXPECT_EQ(r.Items[0].N, 2);
                     EXPECT_EQ(r.Content, "c");
                     EXPECT_EQ(r.Extra, Json::parse(R"({"k":[1]})"));
                   }},
        DecodeCase{"KeysMatchRegardlessOfCase",
                   R"({"PATH":"/a","Force":true,"items":[{"NAME":"x"}]})",
                   [](const sampleReq& r) {
                     EXPECT_EQ(r.Path, "/a");
                     EXPECT_TRUE(r.Force);
                     EXPECT_EQ(r.Items.at(0).Name, "x");
                   }},
        DecodeCase{"LaterKeyWinsWhateverItsCase", R"({"path":"exact","Path":"folded"})",
                   [](const sampleReq& r) { EXPECT_EQ(r.Path, "folded"); }},
        DecodeCase{"UnknownKeysIgnored", R"({"zzz":{"deep":[1,2]},"path":"p"})",
                   [](const sampleReq& r) { EXPECT_EQ(r.Path, "p"); }},
        DecodeCase{"NullBodyIsAnEmptyRecord", "null",
                   [](const sampleReq& r) {
                     EXPECT_EQ(r.Path, "");
                     EXPECT_FALSE(r.Content.has_value());
                   }},
        DecodeCase{"NullFieldsStayZero",
                   R"({"path":null,"mtime":null,"tags":null,"content":null,"items":[null]})",
                   [](const sampleReq& r) {
                     EXPECT_EQ(r.Path, "");
                     EXPECT_EQ(r.Mtime, 0);
                     EXPECT_TRUE(r.Tags.empty());
                     EXPECT_FALSE(r.Content.has_value());
                     // A null list item still takes its place: one record with its fields at their
                     // defaults, not an empty list.
                     ASSERT_EQ(r.Items.size(), 1u);
                     EXPECT_EQ(r.Items[0].Name, "");
                   }},
        DecodeCase{"EmptyStringIsAPresentOptional", R"({"content":""})",
                   [](const sampleReq& r) { EXPECT_EQ(r.Content, ""); }},
        DecodeCase{
            "SmallestInteger", R"({"mtime":-9223372036854775808})",
            [](const sampleReq& r) { EXPECT_EQ(r.Mtime, std::numeric_limits<int64_t>::min()); }},
        DecodeCase{"ExponentForAFloatField", R"({"ratio":1e3})",
                   [](const sampleReq& r) { EXPECT_EQ(r.Ratio, 1000); }},
        // Strings that are not UTF-8 are malformed, never rewritten.
        DecodeCase{"InvalidByteInAString",
                   "{\"path\":\"a\xff\xfe"
                   "b\"}",
                   refused},
        DecodeCase{"CutSequenceInAString", "{\"path\":\"\xe4\xb8\"}", refused},
        DecodeCase{"OverlongSlashInAString", "{\"path\":\"\xc0\xaf\"}", refused},
        DecodeCase{"EncodedSurrogateInAString", "{\"path\":\"\xed\xa0\x80\"}", refused},
        DecodeCase{"InvalidByteInAListItem", "{\"items\":[{\"name\":\"\xff\"}]}", refused},
        DecodeCase{"InvalidByteInAnUnknownKey", "{\"x\xff\":1,\"path\":\"a\"}", refused},
        DecodeCase{"LoneSurrogateEscape", R"({"path":"\ud800"})", refused},
        DecodeCase{"ValidUtf8AndEscapesStay", "{\"path\":\"中\\u6587\xf0\x9f\x98\x80\"}",
                   [](const sampleReq& r) { EXPECT_EQ(r.Path, "中文\xf0\x9f\x98\x80"); }},
        DecodeCase{"EmptyBody", "", refused}, DecodeCase{"BlankBody", " \n", refused},
        DecodeCase{"FractionForInteger", R"({"mtime":1.5})", refused},
        DecodeCase{"ExponentForInteger", R"({"mtime":1e3})", refused},
        DecodeCase{"IntegerOverflow", R"({"mtime":9223372036854775808})", refused},
        DecodeCase{"HugeIntegerOverflow", R"({"mtime":123456789012345678901234567890})", refused},
        DecodeCase{"NarrowIntegerOverflow", R"({"small":2147483648})", refused},
        DecodeCase{"StringForInteger", R"({"mtime":"12"})", refused},
        DecodeCase{"StringForBool", R"({"force":"true"})", refused},
        DecodeCase{"NumberForString", R"({"path":5})", refused},
        DecodeCase{"ObjectForList", R"({"tags":{"a":1}})", refused},
        DecodeCase{"WrongTypeInsideList", R"({"tags":["a",1]})", refused},
        DecodeCase{"WrongTypeInNestedRecord", R"({"items":[{"n":"2"}]})", refused},
        DecodeCase{"ArrayAtTop", "[]", refused}, DecodeCase{"StringAtTop", "\"x\"", refused},
        DecodeCase{"TrailingGarbage", R"({"path":"a"} x)", refused},
        DecodeCase{"TrailingComma", R"({"path":"a",})", refused}),
    [](const auto& info) { return info.param.name; });

// Two fields whose keys differ only in case: the exact one is preferred.
struct caseReq {
  std::string Lower;
  std::string Upper;
  static auto Fields() {
    return std::tuple{field("id", &caseReq::Lower), field("ID", &caseReq::Upper)};
  }
};

TEST(Request, ExactKeyPreferredOverFoldedMatch) {
  // Each key has an exact match, so ID goes to Upper and id to Lower, although ID comes first in
  // the body and Lower first in Fields().
  auto r = decodeBody<caseReq>(R"({"ID":"u","id":"l"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Lower, "l");
  EXPECT_EQ(r->Upper, "u");
  // Id matches neither key exactly and both by folding; Fields() lists id first, so Lower takes
  // it.
  auto folded = decodeBody<caseReq>(R"({"Id":"f"})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Lower, "f") << "a folded key goes to the first field that matches";
  EXPECT_EQ(folded->Upper, "");
}

TEST(DecodeBodyLenient, InvalidUtf8ReadsNothing) {
  // The fault lies in path, yet the well-formed force is lost too: a body that does not parse as a
  // whole yields none of its fields.
  const auto got = decodeBodyLenient<sampleReq>("{\"path\":\"a\xff\",\"force\":true}");
  EXPECT_EQ(got.Path, "");
  EXPECT_FALSE(got.Force);
}

// The console program's message reader alone takes such bytes, as U+FFFD.
TEST(ParseBody, ReplacesInvalidUtf8ForTheMessageReader) {
  auto j = detail::parseBody("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"], "x\uFFFDy");
  EXPECT_FALSE(detail::parseStrict("{\"a\":\"x\xffy\"}"));
}

// ------------------------------------------------------------ long strings

// What parseStrict gave before long strings had a pass of their own: the
// library's parse of the whole body, its fault without the library's tag.
std::string libraryParse(std::string_view body) {
  try {
    return Json::parse(body.begin(), body.end()).dump();
  } catch (const std::exception& e) {
    std::string what = e.what();
    return "fault: " + what.substr(what.find("] ") + 2);
  }
}

// Gives the value or the fault in the same form as libraryParse, prefix included, so that equal
// strings mean equal outcomes.
std::string strictParse(std::string_view body) {
  auto j = detail::parseStrict(body);
  return j ? j->dump() : "fault: " + j.error().message();
}

// A run of plain text long enough to take the long-string pass.
const std::string kFill(5000, 'a');

TEST(LongStrings, ValueAndFaultAsTheLibraryGivesThem) {
  // Each body sets a string of 5000 bytes, or in one row strings of 4094 and 4095, beside
  // something a separate pass could get wrong: escapes, surrogate pairs, bytes that are not UTF-8,
  // a missing end, or a fault before or after the string. In the faulty rows the whole message
  // must match, with any position it reports.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "{\"content\":\"" + kFill + "\"}"},
      {"escapes", "{\"content\":\"" + kFill + R"(\n\t\"\\\/\b\f\r end")" + "}"},
      {"unicode escapes", "{\"content\":\"" + kFill + R"(\u00e9\u4E2D\ud83d\ude00\u0000")" + "}"},
      {"raw utf-8", "{\"content\":\"" + kFill + "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\"}"},
      {"at the threshold",
       "{\"a\":\"" + std::string(4094, 'x') + "\",\"b\":\"" + std::string(4095, 'y') + "\"}"},
      {"several, nested", "{\"x\":[\"" + kFill + "\",{\"y\":\"" + kFill +
                              R"(\n"}, "short", 1.5e3],)" + "\"z\": \"" + kFill + "\"\n}"},
      {"a long key", "{\"" + kFill + "\":\"" + kFill + "\"}"},
      {"a long key after spaces", "{\"" + kFill + "\" \r\n\t: 1}"},
      {"top level", "\"" + kFill + "\""},
      {"duplicate keys", "{\"c\":\"" + kFill + "\",\"c\":\"" + kFill + "b\"}"},
      {"lone high surrogate", "{\"c\":\"" + kFill + R"(\ud83dx"})"},
      {"high surrogate at the end", "{\"c\":\"" + kFill + R"(\ud83d"})"},
      {"lone low surrogate", "{\"c\":\"" + kFill + R"(\ude00"})"},
      {"bad hex", "{\"c\":\"" + kFill + R"(\u12g4"})"},
      {"short hex", "{\"c\":\"" + kFill + R"(\u12"})"},
      {"unknown escape", "{\"c\":\"" + kFill + R"(\x"})"},
      {"raw control byte", "{\"c\":\"" + kFill + "\x01\"}"},
      {"raw line feed", "{\"c\":\"" + kFill + "\n\"}"},
      {"invalid byte", "{\"c\":\"" + kFill + "\xff\"}"},
      {"overlong", "{\"c\":\"" + kFill + "\xc0\x80\"}"},
      {"utf-8 surrogate", "{\"c\":\"" + kFill + "\xed\xa0\x80\"}"},
      {"past U+10FFFF", "{\"c\":\"" + kFill + "\xf4\x90\x80\x80\"}"},
      {"cut sequence", "{\"c\":\"" + kFill + "\xe4\xb8\"}"},
      {"never closed", "{\"c\":\"" + kFill},
      {"escape never closed", "{\"c\":\"" + kFill + "\\"},
      {"fault after it", "{\"c\":\"" + kFill + "\",\"d\":tru}"},
      {"fault before it", "{\"b\":[1,,2],\"c\":\"" + kFill + "\"}"},
      {"missing brace", "{\"c\":\"" + kFill + "\""},
      {"trailing text", "{\"c\":\"" + kFill + "\"} x"},
      {"long string before a colon in a list", "[\"" + kFill + "\":1]"},
      {"long string where a key belongs", "{\"" + kFill + "\"}"},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(strictParse(body), libraryParse(body)) << name;
  }
}

// Text made of pieces that the pass handles differently, at every offset
// of its eight-byte steps: each must give what the library gives.
TEST(LongStrings, MixedPiecesAsTheLibraryGivesThem) {
  // The five faulty pieces must stay last and stay five: the rounds meant to be well formed draw
  // from size() - 5, the first 14 of these 19. A new good piece belongs above them; a new fault
  // needs that number changed too.
  const std::vector<std::string> pieces = {
      "a", "bcdefgh", " ", R"(\n)", R"(\")", R"(\\)", R"(\u00e9)", "\xc3\xa9", "\xe4\xb8\xad",
      R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", "~\x7f", R"(\/)", R"(\t)",
      // faults
      "\t", "\xff", R"(\ud800)", R"(\q)", "\x1f"};
  // A fixed seed makes each run produce the same 300 texts, so a failing round can be repeated.
  uint32_t seed = 7;
  auto next = [&] {
    // Unsigned arithmetic wraps at 32 bits by rule. From seed 7 the first step gives 3429651764,
    // whose upper bits yield 19564, and 19564 % 16 starts round 0 with 12 letters.
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    // Zero to fifteen leading letters shift everything after them, which moves the pieces against
    // the eight-byte steps.
    std::string text = std::string(next() % 16, 'p');
    // The last few pieces are faults: most rounds stay well formed.
    const size_t kinds = round % 3 == 0 ? pieces.size() : pieces.size() - 5;
    while (text.size() < 4200) text += pieces[next() % kinds];
    // The number after the string shows that parsing resumes at the right byte once the string
    // ends.
    const std::string body = "{\"k\":\"" + text + "\",\"n\":" + std::to_string(round) + "}";
    const std::string want = libraryParse(body);
    refused += want.starts_with("fault: ");
    ASSERT_EQ(strictParse(body), want) << "round " << round;
  }
  EXPECT_GT(refused, 20) << "the faulty pieces must come up";
  // One round in three, 100 of the 300, may draw a faulty piece, so 150 refusals would mean that
  // well-formed text is being refused.
  EXPECT_LT(refused, 150);
}

TEST(LongStrings, DecodedIntoTheRecord) {
  // The line feed and the quote are escaped by dump below, so the long string must have its
  // escapes undone on the way into Content.
  const std::string text = kFill + "\n\xe4\xb8\xad\"";
  auto got = decodeBody<sampleReq>("{\"path\":\"p\",\"content\":" + Json(text).dump() +
                                   ",\"tags\":[\"" + kFill + "\"]}");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, "p");
  EXPECT_EQ(got->Content, text);
  EXPECT_EQ(got->Tags, std::vector<std::string>{kFill});
  // Both strings are well formed and path takes its own; the fault is the type of force. The
  // message names the key and the two types, not the 5000 bytes.
  auto wrong = decodeBody<sampleReq>("{\"path\":\"" + kFill + "\",\"force\":\"" + kFill + "\"}");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal string into field force of type bool");
}

}  // namespace
}  // namespace qo::decode
