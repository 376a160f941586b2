#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "controller/internal.h"

namespace qo::controller {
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
  int Small = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::vector<item> Items;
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
  if (!GetParam().check) {
    ASSERT_FALSE(got.has_value()) << "accepted " << GetParam().body;
    EXPECT_FALSE(got.error().message().empty());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  GetParam().check(*got);
}

const auto refused = std::function<void(const sampleReq&)>{};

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
        DecodeCase{"BrokenUtf8InAStringBecomesReplacement",
                   "{\"path\":\"a\xff"
                   "b\"}",
                   [](const sampleReq& r) { EXPECT_EQ(r.Path, "a\uFFFDb"); }},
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
  auto r = decodeBody<caseReq>(R"({"ID":"u","id":"l"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Lower, "l");
  EXPECT_EQ(r->Upper, "u");
  auto folded = decodeBody<caseReq>(R"({"Id":"f"})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Lower, "f") << "a folded key goes to the first field that matches";
  EXPECT_EQ(folded->Upper, "");
}

TEST(Request, UndecodableBodyAnswersParseErrorFirst) {
  Request r;
  r.body = "";
  Response w;
  sampleReq req;
  EXPECT_FALSE(decodeRequest(r, w, req));
  EXPECT_EQ(w.body, "{\"code\":400,\"msg\":\"请求体解析失败: unexpected end of JSON input\"}\n");

  r.body = R"({"mtime":"x"})";
  Response w2;
  EXPECT_FALSE(decodeRequest(r, w2, req));
  auto reply = Json::parse(w2.body);
  EXPECT_EQ(reply["code"], 400);
  EXPECT_TRUE(reply["msg"].get<std::string>().starts_with("请求体解析失败: json: cannot unmarshal"))
      << reply["msg"];

  r.body = "null";
  Response w3;
  EXPECT_TRUE(decodeRequest(r, w3, req));
  EXPECT_TRUE(w3.body.empty()) << "a null body leads on to the handler's own checks";
}

Request withTarget(std::string target, std::string body = "") {
  Request r;
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

struct AtoiCase {
  std::string name;
  std::string target;
  int64_t want;
};

void PrintTo(const AtoiCase& c, std::ostream* os) { *os << c.name; }

class AtoiQuery : public ::testing::TestWithParam<AtoiCase> {};

TEST_P(AtoiQuery, ReadsDecimalOrZero) {
  EXPECT_EQ(atoiQuery(withTarget(GetParam().target), "n"), GetParam().want);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Request, AtoiQuery,
    ::testing::Values(AtoiCase{"Plain", "/x?n=12", 12}, AtoiCase{"Negative", "/x?n=-3", -3},
                      AtoiCase{"ExplicitPlus", "/x?n=%2B7", 7},
                      AtoiCase{"PlusDecodesToBlank", "/x?n=+7", 0},
                      AtoiCase{"TrailingLetters", "/x?n=12abc", 0}, AtoiCase{"Empty", "/x?n=", 0},
                      AtoiCase{"Absent", "/x?m=5", 0}, AtoiCase{"NoQuery", "/x", 0},
                      AtoiCase{"SignOnly", "/x?n=-", 0}, AtoiCase{"Underscore", "/x?n=1_000", 0},
                      AtoiCase{"LeadingBlank", "/x?n=%205", 0},
                      AtoiCase{"FirstOfRepeated", "/x?n=1&n=2", 1},
                      AtoiCase{"PercentEncodedDigits", "/x?n=%31%32", 12},
                      AtoiCase{"Largest", "/x?n=9223372036854775807", kMax},
                      AtoiCase{"Smallest", "/x?n=-9223372036854775808", kMin},
                      AtoiCase{"JustAboveLargest", "/x?n=9223372036854775808", kMax},
                      AtoiCase{"FarAboveLargest", "/x?n=99999999999999999999", kMax},
                      AtoiCase{"FarBelowSmallest", "/x?n=-99999999999999999999", kMin},
                      AtoiCase{"PairWithSemicolonSkipped", "/x?n=5;x", 0}),
    [](const auto& info) { return info.param.name; });

TEST(Request, QueryValuesComeFromTheRawTargetOnly) {
  auto r = withTarget("/x?path=a+b%2Fc%E5%AE%A1&path=second&empty=&bare&bad=%zz&bad=ok");
  EXPECT_EQ(queryValue(r, "path"), "a b/c审");
  EXPECT_EQ(queryValue(r, "empty"), "");
  EXPECT_EQ(queryValue(r, "bare"), "");
  EXPECT_EQ(queryValue(r, "bad"), "ok") << "a pair with a broken escape is skipped";
  EXPECT_EQ(queryValue(r, "missing"), std::nullopt);

  // httplib puts the fields of a form body among its params; they are no query.
  auto form = withTarget("/x", "path=/etc/passwd");
  form.set_header("Content-Type", "application/x-www-form-urlencoded");
  form.params.emplace("path", "/etc/passwd");
  EXPECT_EQ(queryValue(form, "path"), std::nullopt);
  EXPECT_EQ(docPath(form), "") << "nor is a form body a JSON body";
}

struct PathCase {
  std::string name;
  std::string target;
  std::string body;
  std::string doc;   // docPath and bodyPath
  std::string code;  // codePathOf
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathReaders : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathReaders, PickTheFirstNonEmptySource) {
  const auto r = withTarget(GetParam().target, GetParam().body);
  EXPECT_EQ(docPath(r), GetParam().doc);
  EXPECT_EQ(bodyPath(r), GetParam().doc);
  EXPECT_EQ(codePathOf(r), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Request, PathReaders,
    ::testing::Values(
        PathCase{"QueryPathBeatsBody", "/x?path=/q", R"({"path":"/b"})", "/q", "/q"},
        PathCase{"EmptyQueryPathFallsToBody", "/x?path=", R"({"path":"/b"})", "/b", "/b"},
        PathCase{"BodyKeyInAnyCase", "/x", R"({"PATH":"/b"})", "/b", "/b"},
        PathCase{"NothingIsTrimmed", "/x?path=%20/q%20", "", " /q ", " /q "},
        PathCase{"QueryRootBeforeBodyPath", "/x?root=/r", R"({"path":"/b"})", "/b", "/r"},
        PathCase{"BodyPathBeforeBodyRoot", "/x", R"({"root":"/br","path":"/bp"})", "/bp", "/bp"},
        PathCase{"BodyRootLast", "/x", R"({"root":"/br"})", "", "/br"},
        PathCase{"UndecodableBody", "/x", R"({"path":1})", "", ""},
        PathCase{"NoBody", "/x", "", "", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qo::controller
