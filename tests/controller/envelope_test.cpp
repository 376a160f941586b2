/*
 * Pins the exact bytes of the JSON replies: the code, data and msg envelope, the order of keys,
 * number forms and string escapes. ok takes a JSON value, okWith lets a record write itself into
 * the reply, and both ways must give the same text. Short cases are compared with literal strings
 * in a parameterized suite. Long strings are compared with quotedByRunes, a plain writer that goes
 * one character at a time and serves as the reference for ReplyWriter, so a change to the escape
 * rules has to be made there too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "controller/internal.h"
#include "fsops/fsops.h"
#include "model/model.h"

namespace qo::controller {
namespace {

struct EnvelopeCase {
  // Also becomes the last part of the test's name, so it has to be unique and made of letters,
  // digits or underscores.
  std::string name;
  std::function<void(Response&)> write;
  std::string body;
};

// GoogleTest calls this to show a parameter; without it a failure would print the raw bytes of the
// struct.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeBytes : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeBytes, WritesExactBytes) {
  Response w;
  GetParam().write(w);
  EXPECT_EQ(w.body, GetParam().body);
  EXPECT_EQ(w.get_header_value_count("Content-Type"), 1u);
  // Holds for the value without a JSON form as well: its body stays empty but the type is still
  // set.
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(w.has_header("Cache-Control"));
  EXPECT_EQ(w.status, -1) << "the status is left to the default 200";
}

Json insertionOrdered() {
  Json j = Json::object();
  // Inserted against byte order, so a writer that sorts keys would put alpha first and be caught.
  j["zeta"] = 1;
  j["alpha"] = 2;
  return j;
}

Json numbers() {
  Json j = Json::array();
  j.push_back(std::numeric_limits<int64_t>::min());
  // This limit, 18446744073709551615, has no exact double, so an integer that passed through
  // floating point would come out changed.
  j.push_back(std::numeric_limits<uint64_t>::max());
  j.push_back(0.5);
  j.push_back(100.0);
  j.push_back(-0.0);
  j.push_back(1e20);
  // The notation changes between 1e20, written in full, and 1e21, written as 1e+21. For small
  // values it changes between 0.000001 and 1.5e-7, whose exponent is not padded to two digits.
  j.push_back(1e21);
  j.push_back(0.000001);
  j.push_back(1.5e-7);
  j.push_back(123456789.125);
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeBytes,
    ::testing::Values(
        EnvelopeCase{"OkWithoutPayloadCarriesNullData", [](Response& w) { ok(w); },
                     "{\"code\":0,\"data\":null,\"msg\":\"ok\"}\n"},
        EnvelopeCase{"OkWithEmptyListCarriesEmptyArray", [](Response& w) { ok(w, Json::array()); },
                     "{\"code\":0,\"data\":[],\"msg\":\"ok\"}\n"},
        EnvelopeCase{"FailCarriesNoData", [](Response& w) { fail(w, 404, "记录不存在"); },
                     "{\"code\":404,\"msg\":\"记录不存在\"}\n"},
        EnvelopeCase{"HtmlCharactersAreEscaped", [](Response& w) { fail(w, 400, "<b>a&b</b>"); },
                     "{\"code\":400,\"msg\":\"\\u003cb\\u003ea\\u0026b\\u003c/b\\u003e\"}\n"},
        EnvelopeCase{"LineSeparatorsAreEscaped",
                     [](Response& w) { fail(w, 400, "a\u2028b\u2029c"); },
                     "{\"code\":400,\"msg\":\"a\\u2028b\\u2029c\"}\n"},
        EnvelopeCase{"EveryBrokenUtf8ByteBecomesReplacementEscape",
                     [](Response& w) { fail(w, 500, "a\xff\xfe b\xe4\xb8"); },
                     "{\"code\":500,\"msg\":\"a\\ufffd\\ufffd b\\ufffd\\ufffd\"}\n"},
        EnvelopeCase{"GenuineReplacementCharacterStaysRaw",
                     [](Response& w) { fail(w, 500, "\xef\xbf\xbd"); },
                     "{\"code\":500,\"msg\":\"\xef\xbf\xbd\"}\n"},
        EnvelopeCase{"ControlCharactersAndQuotes",
                     [](Response& w) { fail(w, 400, "\x01\t\n\r\b\f\"\\\x7f"); },
                     "{\"code\":400,\"msg\":\"\\u0001\\t\\n\\r\\b\\f\\\"\\\\\x7f\"}\n"},
        EnvelopeCase{"ChineseAndEmojiStayRaw", [](Response& w) { fail(w, 400, "审阅😀"); },
                     "{\"code\":400,\"msg\":\"审阅😀\"}\n"},
        EnvelopeCase{"EscapesApplyToKeysToo",
                     [](Response& w) {
                       ok(w, Table{{"<k>", "&"}});
                     },
                     "{\"code\":0,\"data\":{\"\\u003ck\\u003e\":\"\\u0026\"},\"msg\":\"ok\"}\n"},
        EnvelopeCase{"TableKeysInByteOrder",
                     [](Response& w) {
                       // Z is 0x5A, a is 0x61, b is 0x62 and the first UTF-8 byte of 审 is 0xE5, so
                       // upper case comes before lower case and the Chinese key comes last.
                       ok(w, Table{{"b", 1}, {"a", 2}, {"Z", 3}, {"审", 4}});
                     },
                     "{\"code\":0,\"data\":{\"Z\":3,\"a\":2,\"b\":1,\"审\":4},\"msg\":\"ok\"}\n"},
        EnvelopeCase{"RecordKeepsDeclaredOrder", [](Response& w) { ok(w, insertionOrdered()); },
                     "{\"code\":0,\"data\":{\"zeta\":1,\"alpha\":2},\"msg\":\"ok\"}\n"},
        EnvelopeCase{"NumbersInShortestForm", [](Response& w) { writeJSON(w, numbers()); },
                     "[-9223372036854775808,18446744073709551615,0.5,100,-0,"
                     "100000000000000000000,1e+21,0.000001,1.5e-7,123456789.125]\n"},
        EnvelopeCase{"ValueWithoutJsonFormWritesNothing",
                     [](Response& w) {
                       // The 1.0 ahead of the NaN must not leave a "[1" behind: the value is
                       // written whole or not at all.
                       writeJSON(w, Json::array({1.0, std::nan("")}));
                     },
                     ""}),
    [](const auto& info) { return info.param.name; });

TEST(Envelope, ModelRecordsKeepTheirFieldOrderInsideData) {
  model::Opinion op;
  op.ID = "op_1";
  op.DocID = "/d.md";
  Response w;
  ok(w, op);
  // "id" before "doc_id": declared order, not byte order.
  EXPECT_TRUE(w.body.starts_with("{\"code\":0,\"data\":{\"id\":\"op_1\",\"doc_id\":\"/d.md\","))
      << w.body;
  EXPECT_TRUE(w.body.ends_with("},\"msg\":\"ok\"}\n")) << w.body;
}

// A record streamed into the reply, without a tree in between, gives the
// bytes the tree would: escapes, key order, omitted keys and the line feed.
TEST(Envelope, StreamedFileReplyHasTheExactBytes) {
  // The read-only and truncated flags are left unset here and still appear in the reply, as false.
  fsops::FileDoc doc{.Path = "/d/<a>&.md",
                     .Name = "<a>&.md",
                     .Ext = ".md",
                     .Content = "# 标题\r\n\"q\" \\ \t\u2028<b>\x01",
                     .Size = 42,
                     .Mtime = 1700000000123,
                     .LineEnding = "crlf"};
  Response w;
  okWith(w, [&](base::JsonSink& s) { fsops::Write(s, doc); });
  EXPECT_EQ(w.body,
            "{\"code\":0,\"data\":{\"path\":\"/d/\\u003ca\\u003e\\u0026.md\","
            "\"name\":\"\\u003ca\\u003e\\u0026.md\",\"ext\":\".md\","
            "\"content\":\"# 标题\\r\\n\\\"q\\\" \\\\ \\t\\u2028\\u003cb\\u003e\\u0001\","
            "\"size\":42,\"mtime\":1700000000123,\"lineEnding\":\"crlf\",\"readOnly\":false,"
            "\"truncated\":false},\"msg\":\"ok\"}\n");
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json; charset=utf-8");
  Response tree;
  ok(tree, Json(doc));
  EXPECT_EQ(w.body, tree.body);
}

TEST(Envelope, StreamedSnapshotMatchesItsTreeForm) {
  model::Snapshot full;
  model::Opinion op{.ID = "op_1", .DocID = "/d.md", .Line = 3, .Comment = "坏字节 \xff <x>"};
  op.Thread = {model::OpinionMessage{.Role = "agent", .Text = "a", .At = 5},
               model::OpinionMessage{.Role = "human", .Text = "", .Author = "u", .At = 6}};
  // op_2 and the empty ChangeBlock below leave nearly everything at its default, so both writers
  // have to agree on which empty fields they write and which they omit.
  full.Opinions = {op, model::Opinion{.ID = "op_2"}};
  full.Batches = {model::Batch{.ID = "batch_1", .OpinionIDs = {"op_1", "op_2"}}};
  model::Proposal p{.ID = "prop_1"};
  p.Changes = {model::ChangeBlock{.ID = "chg_1", .Replace = "新\n"}, model::ChangeBlock{}};
  full.Proposals = {p};
  full.Versions = {model::Version{.No = 1, .AppliedChanges = {"chg_1"}}};
  full.meta.CurrentVersion = 1;
  for (const model::Snapshot& snap : {model::Snapshot{}, full}) {
    Response streamed, tree;
    okWith(streamed, [&](base::JsonSink& s) { model::Write(s, snap); });
    ok(tree, Json(snap));
    EXPECT_EQ(streamed.body, tree.body);
    EXPECT_TRUE(streamed.body.ends_with("},\"msg\":\"ok\"}\n")) << streamed.body;
  }
}

// The reply's string rules, one character at a time.
std::string quotedByRunes(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w;
    const char32_t r = base::DecodeRune(s, i, &w);
    // The width tells two cases apart: a broken byte decodes as U+FFFD with width 1, while a
    // genuine U+FFFD is three bytes long, EF BF BD, and is copied raw by the last branch.
    if (w == 1 && r == 0xFFFD) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n' || r == '\r' || r == '\t' || r == '\b' || r == '\f') {
      out += '\\';
      out += "nrtbf"[std::string_view("\n\r\t\b\f").find(static_cast<char>(r))];
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += s.substr(i, w);
    }
    // For a broken byte w is 1, so a cut-off character such as E4 B8 yields one escape for each of
    // its bytes.
    i += w;
  }
  return out + "\"";
}

std::string written(std::string_view s) {
  std::string out = "[1,";  // text before the string, as in every reply
  ReplyWriter rw(out);
  rw.String(s);
  // Drops the three bytes of "[1,", which leaves what String appended.
  return out.substr(3);
}

// A long text is escaped 16 bytes at a time: every kind of character that
// is escaped or passed over, at every offset across several blocks and the
// padded rest, in a valid text and in one with a broken byte further on,
// gives the bytes of the character-by-character rules.
TEST(Envelope, LongTextsAreEscapedAsCharacterByCharacterAtEveryOffset) {
  // Besides the escaped characters there are near misses. U+2026, U+2027 and U+201C share the
  // bytes E2 80 with U+2028 and U+2029, so a test of two bytes would escape too much. 0x1f is the
  // last control character below 0x20, and 0x7f stays raw.
  const std::vector<std::string> pieces = {"<",
                                           ">",
                                           "&",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\b",
                                           "\f",
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\u2028",
                                           "\u2029",
                                           "\u2026",
                                           "\u201c",
                                           "\u2027",
                                           "中",
                                           "é",
                                           "😀",
                                           "\xef\xbf\xbd",
                                           "\u2028\u2029<\n\u2028",
                                           "\xff"};
  const std::string filler = "评审 text 中文，ASCII 与汉字混排；";
  for (const std::string& piece : pieces) {
    // 81 offsets: five full blocks of 16 bytes and the start of a sixth.
    for (size_t at = 0; at <= 80; ++at) {
      for (bool brokenLater : {false, true}) {
        std::string s;
        while (s.size() + 3 <= at) s += "中";
        // 中 takes three bytes, so at most two are still lacking here. For at = 8, two characters
        // give 6 bytes and "aa" puts the piece at byte 8 exactly.
        s.append(at - s.size(), 'a');
        s += piece;
        while (s.size() < at + 70) s += filler;
        // The first two bytes of a three-byte character, at the very end: the text turns invalid
        // at least 70 bytes after the piece begins, and the piece must still be escaped alike.
        if (brokenLater) s += "\xe4\xb8";
        // The failure text dumps the piece with the replace handler because the default one throws
        // on "\xff".
        ASSERT_EQ(written(s), quotedByRunes(s))
            << "piece " << Json(piece).dump(-1, ' ', true, Json::error_handler_t::replace) << " at "
            << at << (brokenLater ? " broken later" : "");
      }
    }
  }
}

// Texts of nothing but escapes grow the reply far past the room first given.
TEST(Envelope, TextsOfEscapesOnlyAreWrittenWhole) {
  for (const std::string& unit :
       {std::string("<"), std::string("\x01"), std::string("\u2028"), std::string("\n")}) {
    // For one-byte units, 15 is just under a block of 16 and 33 just over two blocks. 5000 times
    // "<" grows to 30002 bytes, six for each and two for the quotes.
    for (size_t count : {size_t{1}, size_t{15}, size_t{33}, size_t{5000}}) {
      std::string s;
      for (size_t k = 0; k < count; ++k) s += unit;
      ASSERT_EQ(written(s), quotedByRunes(s)) << count;
    }
  }
}

TEST(Envelope, EscapedMessageReadsUnchangedOnceParsed) {
  const std::string msg = "路径 <a href=\"x\">&amp;</a>\u2028end";
  Response w;
  fail(w, 409, msg);
  EXPECT_EQ(w.body.find('<'), std::string::npos);
  EXPECT_EQ(w.body.find('&'), std::string::npos);
  auto parsed = Json::parse(w.body);
  EXPECT_EQ(parsed["msg"], msg);
  EXPECT_EQ(parsed["code"], 409);
  EXPECT_FALSE(parsed.contains("data"));
}

TEST(Envelope, WriteReplacesAnEarlierContentType) {
  Response w;
  // The header store can hold one name several times and set_header adds to it, so ok has to
  // remove this type first or the reply would carry two.
  w.set_header("Content-Type", "text/plain");
  ok(w, 1);
  EXPECT_EQ(w.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST(Envelope, HealthReplyIsCodeAndMsgOnly) {
  Request r;
  Response w;
  cHealth{}.Index(r, w);
  EXPECT_EQ(w.body, "{\"code\":0,\"msg\":\"ok\"}\n");
  // ok and fail leave the status at -1, but the health handler sets it itself.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(w.get_header_value("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace qo::controller
