// Percent-encoding in its three forms, its inverse, and the strict decimal
// integer parser: tables of the bytes that each form keeps, with the results
// that Go's net/url and strconv give for the same inputs.
#include "base/url.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/result.h"

using qo::testing::ErrorOf;

namespace qo::base {
namespace {

// The forms differ in the separators they leave alone: "/" becomes %2F in a query but stays in
// both path forms, and ":" stays only in the URL path. A space is "+" in a query and %20
// elsewhere.
TEST(Escape, EachFormKeepsItsOwnSet) {
  struct Case {
    // A std::string with an explicit length lets a row hold a NUL byte, which a plain C string
    // would end at.
    std::string in;
    std::string query;  // url.QueryEscape
    std::string path;   // URL{Path: in}.EscapedPath()
    std::string file;   // the path of a file URI
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b", "a%20b"},
      {"/tmp/x.md", "%2Ftmp%2Fx.md", "/tmp/x.md", "/tmp/x.md"},
      {"$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40", "$&+,/:;=@", "%24%26%2B%2C/%3A%3B%3D%40"},
      {"?#%[]'\"\\", "%3F%23%25%5B%5D%27%22%5C", "%3F%23%25%5B%5D%27%22%5C",
       "%3F%23%25%5B%5D%27%22%5C"},
      {"ü中", "%C3%BC%E4%B8%AD", "%C3%BC%E4%B8%AD", "%C3%BC%E4%B8%AD"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF", "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Escape(c.in, Encoding::kQueryComponent), c.query);
    // The shorthand must give the same text as the query form of Escape.
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(Escape(c.in, Encoding::kPath), c.path);
    EXPECT_EQ(Escape(c.in, Encoding::kFilePath), c.file);
  }
}

TEST(Escape, UnescapeUndoesEveryForm) {
  const std::string all = [] {
    std::string s;
    // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  for (Encoding e : {Encoding::kQueryComponent, Encoding::kPath, Encoding::kFilePath}) {
    // Both directions must use the same form: a query reads "+" as a space, while a path keeps it
    // as a plus sign.
    auto back = Unescape(Escape(all, e), e);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, all);
  }
}

// Strict decoding fails on the first broken escape; kKeep copies its "%" and goes on with the next
// byte. In "%%41%" the first "%" is followed by "%4", not two hex digits, so it is kept; then
// "%41" gives "A" and the last "%" stays, making "%A%".
TEST(Escape, UnescapeReadsEitherCaseAndRefusesOrKeepsBrokenEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> query;  // url.QueryUnescape; none: an error
    std::optional<std::string> path;   // url.PathUnescape
    std::string kept;                  // a path, a broken escape's "%" kept
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a+b%20c", "a b c", "a+b c", "a+b c"},
      {"%2f%2F%c3%BC", "//ü", "//ü", "//ü"},
      {"100%25", "100%", "100%", "100%"},
      {"%", std::nullopt, std::nullopt, "%"},
      {"a%4", std::nullopt, std::nullopt, "a%4"},
      {"%zz", std::nullopt, std::nullopt, "%zz"},
      {"%4g", std::nullopt, std::nullopt, "%4g"},
      {"ok%2", std::nullopt, std::nullopt, "ok%2"},
      {"%%41%", std::nullopt, std::nullopt, "%A%"},
      {"%%%", std::nullopt, std::nullopt, "%%%"},
      {"%4%41", std::nullopt, std::nullopt, "%4A"},
      {"/a%2Fb%2", std::nullopt, std::nullopt, "/a/b%2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto query = QueryUnescape(c.in);
    const auto path = Unescape(c.in, Encoding::kPath);
    const auto kept = Unescape(c.in, Encoding::kPath, BadEscape::kKeep);
    ASSERT_TRUE(kept.has_value()) << "a kept escape is never an error";
    EXPECT_EQ(*kept, c.kept);
    ASSERT_EQ(query.has_value(), c.query.has_value());
    // Query and path decoding must fail on the same inputs, which is why one check of c.query
    // below covers both dereferences.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (c.query) {
      EXPECT_EQ(*query, *c.query);
      EXPECT_EQ(*path, *c.path);
    } else {
      EXPECT_TRUE(Is(ErrorOf(query), ErrInvalidEscape));
      EXPECT_TRUE(Is(ErrorOf(path), ErrInvalidEscape));
    }
  }
  // The message quotes the broken escape from its "%" on, not the whole input.
  EXPECT_EQ(ErrorOf(QueryUnescape("a%zz")).message(), "invalid URL escape: %zz");
}

// Bad syntax wins over overflow: twenty nines followed by "x" is ErrSyntax, though the digits
// alone are already out of range. So the parser must look at the rest of the text before it
// reports ErrRange. Only ASCII digits count; the full-width "１" is refused.
TEST(ParseInt, TakesASignAndDigitsOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative range reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and is ErrRange without it.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    std::optional<int64_t> want;  // none: the error below
    // A row without a wanted value must set this, since the loop dereferences it for such rows.
    const ErrorDef* err = nullptr;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt, &ErrRange},
      {"-9223372036854775809", std::nullopt, &ErrRange},
      {"99999999999999999999999", std::nullopt, &ErrRange},
      {"", std::nullopt, &ErrSyntax},
      {"+", std::nullopt, &ErrSyntax},
      {"-", std::nullopt, &ErrSyntax},
      {" 1", std::nullopt, &ErrSyntax},
      {"1 ", std::nullopt, &ErrSyntax},
      {"1.5", std::nullopt, &ErrSyntax},
      {"0x10", std::nullopt, &ErrSyntax},
      {"--1", std::nullopt, &ErrSyntax},
      {"1e3", std::nullopt, &ErrSyntax},
      {"99999999999999999999x", std::nullopt, &ErrSyntax},
      {"１", std::nullopt, &ErrSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      // The value is streamed only when this check fails, which is when there is one to print.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().message();
    }
  }
  EXPECT_EQ(ErrorOf(ParseInt("x1")).message(), "parse integer \"x1\": invalid syntax");
}

}  // namespace
}  // namespace qo::base
