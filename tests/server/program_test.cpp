// The quillorbit program without windows: it prints the page's address,
// serves the embedded page and ends cleanly on SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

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

// The port the program prints on its first line, or 0.
int portOf(const Child& c) {
  char line[256] = {};
  if (std::fgets(line, sizeof line, c.out) == nullptr) return 0;
  const std::string_view prefix = "http://127.0.0.1:";
  const std::string address(line);
  if (!address.starts_with(prefix)) return 0;
  return std::stoi(address.substr(prefix.size()));
}

// The data of a reply envelope whose code is 0, or nothing.
std::optional<base::Json> okData(RawConn& conn, const std::string& request) {
  conn.Send(request);
  auto r = conn.Read();
  if (!r || r->status != 200) return std::nullopt;
  auto env = base::Json::parse(r->body, nullptr, false);
  if (env.is_discarded() || env.value("code", -1) != 0) return std::nullopt;
  return env.value("data", base::Json());
}

std::string post(const std::string& host, const std::string& path, const base::Json& body) {
  return Req("POST", path, host, "Content-Type: application/json\r\n", base::DumpJSON(body));
}

// Commits and opinions sent without pause while the program is killed with
// SIGKILL after a random number of them; after each restart every version
// the program acknowledged reads back its own text, the documents load
// without a warning, and no temporary file of the killed writes is left.
TEST(ProgramKilled, EveryAcknowledgedChangeSurvivesKill9) {
  qo::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  const std::string doc = dir.write("doc.md", "start\n");
  const std::string notes = dir.write("notes.md", "# notes\nline\n");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<int64_t, std::string> versions;  // acknowledged number -> text
  int sent = 0;

  auto readBack = [&](RawConn& conn, const std::string& host) {
    for (const auto& [no, text] : versions) {
      auto d = okData(
          conn, Req("GET", "/api/review/version/content?path=" + doc + "&no=" + std::to_string(no),
                    host));
      ASSERT_TRUE(d) << "version " << no;
      EXPECT_EQ((*d)["content"], text) << "version " << no;
    }
    // Opinions are saved in the background, so a kill may take the newest
    // few with it; what was stored loads whole.
    for (const std::string& path : {doc, notes}) {
      auto snap = okData(conn, Req("GET", "/api/review/get?path=" + path, host));
      ASSERT_TRUE(snap) << path;
      EXPECT_FALSE((*snap)["meta"].contains("warning")) << (*snap)["meta"].dump();
    }
    if (!std::filesystem::exists(data + "/review")) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data + "/review")) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  };

  constexpr int kRounds = 5;
  for (int round = 0; round <= kRounds; round++) {
    Child c = start({"-data-dir", data}, dir.root());
    // A failed assertion must not leave the program running.
    std::unique_ptr<Child, void (*)(Child*)> reaper(&c, [](Child* k) {
      if (k->pid > 0 && ::kill(k->pid, SIGKILL) == 0) waitExit(k->pid);
    });
    const int port = portOf(c);
    ASSERT_NE(port, 0) << "no address printed";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    {
      RawConn conn(port);
      readBack(conn, host);
    }
    if (round == kRounds) {
      ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
      EXPECT_EQ(waitExit(c.pid), 0);
      c.pid = -1;
      std::fclose(c.out);
      break;
    }

    // A sender acknowledges changes until the program dies under it.
    std::mutex mu;
    std::condition_variable acked;
    int acks = 0;
    bool stopped = false;  // the sender met a refusal or a closed connection
    const int killAfter = std::uniform_int_distribution<int>(1, 25)(rng);
    std::jthread sender([&] {
      RawConn conn(port);
      auto stop = [&] {
        std::lock_guard lk(mu);
        stopped = true;
        acked.notify_all();
      };
      for (;;) {
        const int n = sent++;
        if (n % 2 == 0) {
          const std::string text = "text " + std::to_string(n) + "\n";
          auto v =
              okData(conn, post(host, "/api/review/commit", {{"path", doc}, {"content", text}}));
          if (!v) return stop();
          std::lock_guard lk(mu);
          versions[(*v)["no"].get<int64_t>()] = text;
          acks++;
        } else {
          auto op = okData(conn, post(host, "/api/review/opinion/add",
                                      {{"path", notes},
                                       {"line", 2},
                                       {"end_line", 2},
                                       {"quote", "line"},
                                       {"comment", "c" + std::to_string(n)}}));
          if (!op) return stop();
          std::lock_guard lk(mu);
          acks++;
        }
        acked.notify_all();
      }
    });
    {
      std::unique_lock lk(mu);
      acked.wait(lk, [&] { return acks >= killAfter || stopped; });
      EXPECT_FALSE(stopped) << "a change was refused while the program ran";
    }
    ASSERT_EQ(::kill(c.pid, SIGKILL), 0);
    EXPECT_EQ(waitExit(c.pid), 128 + SIGKILL);
    c.pid = -1;
    sender.join();
    std::fclose(c.out);
  }
  EXPECT_GE(versions.size(), static_cast<size_t>(kRounds));
}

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
