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
#include "testing/gate.h"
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

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
};

extern "C" char** environ;

Child start(const std::vector<std::string>& args, const std::string& home) {
  // Everything the child needs is prepared before fork: the test runs threads.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("HOME=") ||
        v.starts_with("QUILLORBIT_HOME=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("XDG_CONFIG_HOME=" + home + "/cfg");
  env.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{QO_PROGRAM};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(QO_PROGRAM, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Program : public ::testing::TestWithParam<int> {
 protected:
  qo::testing::TempDir dir_;
  const std::string tmp_ = dir_.root();
};

TEST_P(Program, PrintsTheAddressServesAndStopsOnSignal) {
  const std::string data = tmp_ + "/data";
  Child c = start({"-data-dir", data, "-port", "8080"}, tmp_);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, c.out), nullptr) << "no address printed";
  const std::string address(line);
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
  EXPECT_EQ((*info)["pid"], c.pid);
  EXPECT_EQ((*info)["port"], port);
  EXPECT_EQ((*info)["home"], data);

  ASSERT_EQ(::kill(c.pid, GetParam()), 0);
  EXPECT_EQ(waitExit(c.pid), 0);
  std::fclose(c.out);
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
  Child c = start({"-data-dir", data}, tmp_);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, c.out), nullptr) << "no address printed";
  ASSERT_EQ(::kill(c.pid, SIGKILL), 0);
  EXPECT_EQ(waitExit(c.pid), 128 + SIGKILL);
  std::fclose(c.out);
  // Its heartbeat stops advancing, which is how readers see that it is gone.
  auto info = base::ParseJSONValue(qo::testing::readAll(data + "/agent.json"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["pid"], c.pid);
}

TEST(ProgramOptions, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& k : {Case{{"-version"}, 2}, Case{{"-port", "x"}, 2}, Case{{"-h"}, 0}}) {
    Child c = start(k.args, "/nonexistent");
    EXPECT_EQ(waitExit(c.pid), k.code) << k.args.front();
    std::fclose(c.out);
  }
}

}  // namespace
}  // namespace qo::server
