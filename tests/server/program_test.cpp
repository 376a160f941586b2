// The quillorbit program without windows: it prints the page's address,
// serves the embedded page and ends cleanly on SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "server/server.h"
#include "testing/child.h"
#include "testing/log_capture.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

#ifndef QO_PROGRAM
#error "QO_PROGRAM names the quillorbit executable"
#endif

namespace qo::server {
namespace {

using testing::RawConn;
using testing::Req;

// The child's home is the test's folder; the desktop's windows stay shut.
qo::testing::Child start(const std::vector<std::string>& args, const std::string& home,
                         const std::string& runtime = "") {
  return qo::testing::Child(QO_PROGRAM, args,
                            {{"XDG_CONFIG_HOME", home + "/cfg"},
                             {"HOME", home},
                             {"QUILLORBIT_HOME", std::nullopt},
                             {"XDG_RUNTIME_DIR", runtime.empty() ? home : runtime},
                             {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}});
}

// The peak resident memory of a process, in bytes.
int64_t peakResident(pid_t pid) {
  auto status = base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return -1;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::stoll(status->substr(at + 6)) * 1024;
}

class Program : public ::testing::TestWithParam<int> {
 protected:
  qo::testing::TempDir dir_;
  const std::string tmp_ = dir_.root();
};

TEST_P(Program, PrintsTheAddressServesAndStopsOnSignal) {
  const std::string data = tmp_ + "/data";
  auto c = start({"-data-dir", data, "-port", "8080"}, tmp_);
  auto line = c.ReadLine();
  ASSERT_TRUE(line) << "no address printed";
  const std::string address(*line);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  ASSERT_TRUE(address.ends_with("/\n")) << address;
  const int port = std::stoi(address.substr(prefix.size()));
  EXPECT_NE(port, 8080) << "the port option is accepted and not used";

  RawConn conn(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  conn.Send(Req("GET", "/api/health", host));
  auto health = conn.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"code\":0,\"msg\":\"ok\"}\n");
  conn.Send(Req("GET", "/", host));
  auto page = conn.Read();
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script src=\"app.js\"></script>"), std::string::npos)
      << "the embedded web/index.html";

  // The discovery file while it runs, and none after the signal.
  const std::string discovery = data + "/agent.json";
  EXPECT_EQ(qo::testing::modeOf(discovery), 0600);
  auto info = base::ParseJSONValue(qo::testing::readAll(discovery));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size(), 9u) << info->dump();
  EXPECT_EQ((*info)["pid"], c.pid());
  EXPECT_EQ((*info)["port"], port);
  EXPECT_EQ((*info)["home"], data);

  EXPECT_EQ(c.Stop(GetParam()), 0);
  EXPECT_FALSE(std::filesystem::exists(discovery)) << "withdrawn on a clean stop";
  auto log = base::ReadFile(data + "/quillorbit.log");
  ASSERT_TRUE(log.has_value()) << "the log goes to the data folder";
  EXPECT_NE(log->find("[quillorbit] 工作目录: " + data), std::string::npos) << *log;
  EXPECT_NE(log->find("[server] 收到退出信号，关闭服务"), std::string::npos) << *log;
}

INSTANTIATE_TEST_SUITE_P(Signals, Program, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "Interrupt" : "Terminate";
                         });

TEST_F(Program, KilledProgramLeavesItsDiscoveryFile) {
  const std::string data = tmp_ + "/data";
  auto c = start({"-data-dir", data}, tmp_);
  ASSERT_TRUE(c.ReadLine()) << "no address printed";
  EXPECT_EQ(c.Stop(SIGKILL), 128 + SIGKILL);
  // Its heartbeat stops advancing, which is how readers see that it is gone.
  auto info = base::ParseJSONValue(qo::testing::readAll(data + "/agent.json"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["pid"], c.pid());
}

TEST(ProgramLimits, GibibyteBodiesAreRefusedWithoutBeingHeld) {
  qo::testing::TempDir dir;
  auto c = start({"-data-dir", dir.root() + "/data"}, dir.root());
  auto line = c.ReadLine();
  ASSERT_TRUE(line && line->starts_with("http://127.0.0.1:")) << line.value_or("(nothing)");
  const int port = std::stoi(line->substr(std::string_view("http://127.0.0.1:").size()));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  {
    RawConn warm(port);
    warm.Send(Req("GET", "/api/health", host));
    ASSERT_TRUE(warm.Read());
  }
  const int64_t before = peakResident(c.pid());
  ASSERT_GT(before, 0);

  constexpr uint64_t kBody = uint64_t{1} << 30;  // generated as it is sent, never stored
  const std::string msg = "请求体过大（上限 64 MiB）";
  struct Case {
    const char* name;
    const char* target;
    bool chunked;
    bool routed;
  };
  for (const Case& k : {Case{"LengthToAHumanRoute", "/api/review/opinion/add", false, true},
                        Case{"LengthToNoRoute", "/no/such/path", false, false},
                        Case{"ChunksToAHumanRoute", "/api/review/opinion/add", true, true},
                        Case{"ChunksToNoRoute", "/no/such/path", true, false}}) {
    SCOPED_TRACE(k.name);
    RawConn conn(port);
    const std::string framing =
        k.chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", kBody);
    const uint64_t sent = conn.SendBodyUntilReply(
        fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n{}\r\n",
                    k.target, host, framing),
        kBody, k.chunked);
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(r->closed);
    EXPECT_EQ(r->body,
              k.routed ? fmt::format("{{\"code\":413,\"msg\":\"{}\"}}\n", msg) : msg + "\n");
    EXPECT_TRUE(conn.ClosedByServer());
    if (k.chunked) {
      EXPECT_GE(sent, kMaxRequestBody);
      EXPECT_LT(sent, kBody) << "the whole body was read before the refusal";
    } else {
      EXPECT_LT(sent, kMaxRequestBody) << "a length over the limit was read before the refusal";
    }
  }
  // Chunks are kept up to the limit and no further; a length over it keeps nothing.
  const int64_t grown = peakResident(c.pid()) - before;
  EXPECT_LT(grown, static_cast<int64_t>(kMaxRequestBody + (16 << 20)))
      << "peak memory grew by " << grown / (1 << 20) << " MiB";

  EXPECT_EQ(c.Stop(SIGTERM), 0);
}

TEST(ProgramOptions, ExitCodes) {
  qo::testing::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& k : {Case{{"-version"}, 2}, Case{{"-port", "x"}, 2}, Case{{"-h"}, 0}}) {
    auto c = start(k.args, "/nonexistent", tmp.root());
    EXPECT_EQ(c.Wait(), k.code) << k.args.front();
  }
}

}  // namespace
}  // namespace qo::server
