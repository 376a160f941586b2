/*
 * Checks which credential requestToken reads from a request's headers, and that HumanOnly lets a
 * request through to its handler just when no credential is present. The parameterised table feeds
 * header lists to requestToken and compares the text returned, with an empty string for no
 * credential. The guard test wraps a counting handler, so a call that should have been stopped
 * shows up in the count as well as in the reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "controller/internal.h"

namespace qo::controller {
namespace {

struct TokenCase {
  std::string name;
  // A list of pairs, not a map, so a header can appear twice and its order is kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string token;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class RequestToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(RequestToken, ReadsTheCredentialHeaders) {
  Request r;
  for (const auto& [k, v] : GetParam().headers) r.headers.emplace(k, v);
  EXPECT_EQ(requestToken(r), GetParam().token);
}

// A bearer credential wins over X-Quillorbit-Token, and another scheme falls through to that
// header. With two Authorization headers, a non-bearer first one hides the bearer behind it and
// the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Guard, RequestToken,
    ::testing::Values(TokenCase{"None", {}, ""},
                      TokenCase{"Bearer", {{"Authorization", "Bearer abc"}}, "abc"},
                      TokenCase{"BearerAnyCase", {{"authorization", "bEaReR  abc  "}}, "abc"},
                      TokenCase{
                          "BlanksAroundTheHeader", {{"Authorization", "  Bearer xyz\t"}}, "xyz"},
                      TokenCase{"BearerWithoutCredential", {{"Authorization", "Bearer    "}}, ""},
                      TokenCase{"OtherScheme", {{"Authorization", "Basic dXNlcjpwdw=="}}, ""},
                      TokenCase{"SchemeWithoutBlank", {{"Authorization", "Bearerabc"}}, ""},
                      TokenCase{"TokenHeader", {{"X-Quillorbit-Token", " t1 "}}, "t1"},
                      TokenCase{"OtherSchemeFallsToTokenHeader",
                                {{"Authorization", "Basic x"}, {"X-Quillorbit-Token", "t2"}},
                                "t2"},
                      TokenCase{"BearerBeatsTokenHeader",
                                {{"Authorization", "Bearer b"}, {"X-Quillorbit-Token", "t"}},
                                "b"},
                      TokenCase{"BlankTokenHeader", {{"X-Quillorbit-Token", "   "}}, ""},
                      // The scheme ends at a blank, not at a tab.
                      TokenCase{"BearerThenTab", {{"Authorization", "Bearer\tabc"}}, ""},
                      TokenCase{"BearerBlankThenTab", {{"Authorization", "Bearer \tabc"}}, "abc"},
                      // The first "Authorization" header is the one read.
                      TokenCase{"TwoAuthorizationFirstCounts",
                                {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}},
                                "a"},
                      TokenCase{"TwoAuthorizationOtherSchemeFirst",
                                {{"Authorization", "Basic x"}, {"Authorization", "Bearer b"}},
                                ""}),
    [](const auto& info) { return info.param.name; });

TEST(Guard, HumanOnlyRefusesAnyCredentialAndPassesOtherwise) {
  int reached = 0;
  Handler h = HumanOnly([&](const Request&, Response& w) {
    ++reached;
    ok(w);
  });

  // Basic is a scheme requestToken ignores, so this request counts as human.
  Request human;
  human.headers.emplace("Authorization", "Basic abc");
  Response w1;
  h(human, w1);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(w1.body, "{\"code\":0,\"data\":null,\"msg\":\"ok\"}\n");

  Request agent;
  // The value belongs to no agent; being present is enough to be refused.
  agent.headers.emplace("X-Quillorbit-Token", "not-a-registered-credential");
  Response w2;
  h(agent, w2);
  EXPECT_EQ(reached, 1) << "the guard never runs the handler for a credential";

  // The second of two token headers counts too.
  Request second;
  // The blank first header carries no credential, so a check that stopped there would let this
  // request through.
  second.headers.emplace("X-Quillorbit-Token", " ");
  second.headers.emplace("X-Quillorbit-Token", "t");
  Response w3;
  h(second, w3);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(w3.body, w2.body);
  EXPECT_EQ(
      w2.body,
      "{\"code\":403,\"msg\":\"智能体凭据不能调用人工评审接口：接受/否决/放行只能由人操作\"}\n");
}

}  // namespace
}  // namespace qo::controller
