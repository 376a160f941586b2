// The texts a tool hands back for a refusal, a transport error and an
// envelope read by the full decoder, byte for byte against a golden file
// written by the hand-built forms.
#include <gtest/gtest.h>

#include <string>

#include "agentmcp/internal.h"
#include "base/files.h"
#include "base/path.h"

namespace qo::agentmcp {
namespace {

Reply decoded(int status, Envelope env) {
  Reply r;
  r.Status = status;
  r.Env = std::move(env);
  return r;
}

TEST(TextsTest, HandedBackAreTheGoldenBytes) {
  Reply lost;
  lost.Err = Error::New("连接不上 <quillorbit> & \"x\"");
  const std::string rows[] = {
      toolError("missing_argument", "需要 <batch_id> & \"lease\"\u2028").text,
      toolError("", "").text,
      lost.Text(),
      decoded(409, {409, "批次 <已占用>", Json{{"b", 1}, {"a", Json::array({1, "&"})}}}).Text(),
      decoded(200, {0, "", Json(nullptr)}).Text(),
      decoded(500, {7, "x", std::nullopt}).Text(),
  };
  std::string got;
  for (const std::string& r : rows) got += r + "\n---\n";
  auto want = base::ReadFile(base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "texts.txt"}),
                             base::DefaultEnv());
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(got, *want);
}

}  // namespace
}  // namespace qo::agentmcp
