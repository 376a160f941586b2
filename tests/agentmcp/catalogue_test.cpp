// The tool catalogue as hosts receive it: the whole "tools/list" reply line
// and the print-tools text, byte for byte against golden files written by
// the hand-built catalogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agentmcp/agentmcp.h"
#include "agentmcp/args.h"
#include "base/files.h"
#include "base/path.h"
#include "testing/records.h"
#include "testing/temp_dir.h"

namespace qo::agentmcp {
namespace {

std::string golden(const char* name) {
  auto text =
      base::ReadFile(base::JoinPath({QO_TEST_SOURCE_DIR, "golden", name}), base::DefaultEnv());
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// What Serve writes for the given input, read after the input ends.
std::string served(const std::string& input, const std::string& home) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(in[1]);
  std::string got;
  // Read on the side, so that a reply longer than the pipe never blocks Serve.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  Options opt{.Home = home, .env = base::DefaultEnv()};
  auto done = Serve({}, in[0], out[1], opt);
  EXPECT_TRUE(done) << done.error().message();
  ::close(out[1]);
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return got;
}

TEST(CatalogueTest, ToolsListReplyIsTheGoldenLine) {
  testing::TempDir home;
  EXPECT_EQ(served(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                   "\n",
                   home.root()),
            golden("tools_list.jsonl"));
}

TEST(CatalogueTest, PrintToolsIsTheGoldenText) {
  EXPECT_EQ(PrintTools("/q/h"), golden("print_tools.json"));
}

// Each tool's arguments through both directions of their list: the schema
// offers exactly the listed keys, and reading a call that gives every one
// (and one more) points each member at its own key's value.
struct ArgsCase {
  const char* name;
  std::vector<std::string> listed;
  Json schema;
  std::vector<std::pair<std::string, const Json*>> (*read)(const Json& args);
};

template <typename R>
ArgsCase argsRow(const char* name) {
  return {name, qo::testing::ListedKeys<R>(), ArgsSchema<R>(5), [](const Json& args) {
            const R got = ReadArgs<R>(args);
            std::vector<std::pair<std::string, const Json*>> out;
            std::apply(
                [&](const auto&... f) {
                  (out.emplace_back((got.*(f.member)).key, (got.*(f.member)).value), ...);
                },
                R::Fields());
            return out;
          }};
}

TEST(CatalogueTest, ArgumentsOfferedAreTheArgumentsRead) {
  const ArgsCase rows[] = {
      argsRow<noArgs>("noArgs"),
      argsRow<batchesArgs>("batchesArgs"),
      argsRow<claimArgs>("claimArgs"),
      argsRow<releaseArgs>("releaseArgs"),
      argsRow<ticketArgs>("ticketArgs"),
      argsRow<sourceArgs>("sourceArgs"),
      argsRow<proposeArgs>("proposeArgs"),
      argsRow<revisionChangeArgs>("revisionChangeArgs"),
      argsRow<revisionArgs>("revisionArgs"),
      argsRow<revisionStatusArgs>("revisionStatusArgs"),
      argsRow<resultItemArgs>("resultItemArgs"),
      argsRow<resultArgs>("resultArgs"),
      argsRow<opinionsArgs>("opinionsArgs"),
      argsRow<proposalStatusArgs>("proposalStatusArgs"),
      argsRow<waitArgs>("waitArgs"),
      argsRow<withdrawArgs>("withdrawArgs"),
  };
  for (const ArgsCase& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> offered = qo::testing::KeysOf(c.schema["properties"]);
    std::vector<std::string> listed = c.listed;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(offered, listed);
    for (const auto& key : c.schema.value("required", Json::array())) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), key.get<std::string>()), listed.end());
    }
    Json args{{"unlisted", 0}};
    for (size_t i = 0; i < c.listed.size(); ++i) args[c.listed[i]] = int64_t(i);
    const auto got = c.read(args);
    ASSERT_EQ(got.size(), c.listed.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.listed[i]);
      ASSERT_NE(got[i].second, nullptr);
      EXPECT_EQ(*got[i].second, int64_t(i));
    }
    // Absent keys read as absent.
    for (const auto& [key, value] : c.read(Json::object())) EXPECT_EQ(value, nullptr) << key;
  }
}

}  // namespace
}  // namespace qo::agentmcp
