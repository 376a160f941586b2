/*
 * Checks how handlers read their input, on Request values built by hand and with no server
 * running. The first test covers decoding a JSON body into a record and the error reply written on
 * failure. The others cover the query, read from the raw target as text or as an integer, and the
 * path readers, which fall back from the query to the JSON body. The parameterised tables hold one
 * named case per rule, so a new rule is a new row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "controller/internal.h"

namespace qo::controller {
namespace {

// A request record for the parse-error reply (the decoding rules themselves
// are tested with package decode).
struct mtimeReq {
  int64_t Mtime = 0;
  static auto Fields() { return std::tuple{field("mtime", &mtimeReq::Mtime)}; }
};

TEST(Request, UndecodableBodyAnswersParseErrorFirst) {
  Request r;
  r.body = "";
  Response w;
  mtimeReq req;
  // On false the response already holds the complete error reply, so a caller has only to return.
  EXPECT_FALSE(decodeRequest(r, w, req));
  EXPECT_EQ(w.body, "{\"code\":400,\"msg\":\"请求体解析失败: unexpected end of JSON input\"}\n");

  r.body = R"({"mtime":"x"})";
  Response w2;
  EXPECT_FALSE(decodeRequest(r, w2, req));
  // Parsed and matched by prefix, because the rest of the message describes the mismatch in detail
  // and is not fixed here.
  auto reply = Json::parse(w2.body);
  EXPECT_EQ(reply["code"], 400);
  EXPECT_TRUE(reply["msg"].get<std::string>().starts_with("请求体解析失败: json: cannot unmarshal"))
      << reply["msg"];

  r.body = "null";
  // A new Response for this step, so that an empty body proves this call wrote nothing.
  Response w3;
  EXPECT_TRUE(decodeRequest(r, w3, req));
  EXPECT_TRUE(w3.body.empty()) << "a null body leads on to the handler's own checks";
}

// The target is taken as sent, with its percent escapes still in place; decoding them is the work
// under test.
Request withTarget(std::string target, std::string body = "") {
  Request r;
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

struct AtoiCase {
  // Becomes the suffix of the test's name, so it must be unique in its table and made of letters
  // and digits.
  std::string name;
  std::string target;
  int64_t want;
};

// gtest finds this by argument lookup and prints the case's name in failures instead of the bytes
// of the struct.
void PrintTo(const AtoiCase& c, std::ostream* os) { *os << c.name; }

class AtoiQuery : public ::testing::TestWithParam<AtoiCase> {};

TEST_P(AtoiQuery, ReadsDecimalOrZero) {
  EXPECT_EQ(atoiQuery(withTarget(GetParam().target), "n"), GetParam().want);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Malformed text gives 0, but a well-formed number out of range stops at the nearest bound:
// 9223372036854775808 gives kMax. A bare plus in a query decodes to a blank, so +7 becomes " 7"
// and gives 0, while %2B7 becomes "+7" and gives 7. A pair containing a semicolon is dropped,
// which leaves n absent.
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
  // The first path decodes its plus to a blank, %2F to a slash and %E5%AE%A1 to one UTF-8
  // character; the second path is ignored.
  auto r = withTarget("/x?path=a+b%2Fc%E5%AE%A1&path=second&empty=&bare&bad=%zz&bad=ok");
  EXPECT_EQ(queryValue(r, "path"), "a b/c审");
  EXPECT_EQ(queryValue(r, "empty"), "");
  // A key without an equals sign is present with an empty value, unlike a missing key, which gives
  // nullopt.
  EXPECT_EQ(queryValue(r, "bare"), "");
  EXPECT_EQ(queryValue(r, "bad"), "ok") << "a pair with a broken escape is skipped";
  EXPECT_EQ(queryValue(r, "missing"), std::nullopt);

  // The fields of a form body are no query.
  auto form = withTarget("/x", "path=/etc/passwd");
  form.set_header("Content-Type", "application/x-www-form-urlencoded");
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

// docPath and bodyPath share one expected value, as they must agree in each case. codePathOf also
// accepts root: with root=/r in the query and path /b in the body it gives /r, while the other two
// give /b.
TEST_P(PathReaders, PickTheFirstNonEmptySource) {
  const auto r = withTarget(GetParam().target, GetParam().body);
  EXPECT_EQ(docPath(r), GetParam().doc);
  EXPECT_EQ(bodyPath(r), GetParam().doc);
  EXPECT_EQ(codePathOf(r), GetParam().code);
}

// An empty query value counts as no value, so the body is asked next. Within the body, path comes
// before root whatever their order in the text. A body that does not decode gives an empty path,
// not an error.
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
