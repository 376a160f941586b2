// The tool catalogue as hosts receive it: the whole "tools/list" reply line
// and the print-tools text, byte for byte against golden files written by
// the hand-built catalogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agentmcp/agentmcp.h"
#include "base/files.h"
#include "base/path.h"
#include "testing/temp_dir.h"

namespace qo::agentmcp {
namespace {

std::string golden(const char* name) {
  auto text = base::ReadFile(base::JoinPath({QO_TEST_SOURCE_DIR, "golden", name}));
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
  Options opt;
  opt.Home = home;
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

}  // namespace
}  // namespace qo::agentmcp
