// The quillorbit program without windows: it prints the page's address,
// serves the embedded page and ends cleanly on SIGINT or SIGTERM.
#include <fmt/format.h>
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
  // An empty runtime falls back to home, so callers with one temporary folder pass just that.
  // ExitCodes gives the two separately, because its home does not exist while the runtime folder
  // does.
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
  // VmHWM is the kernel's high-water mark of resident memory, given in kB: from "VmHWM:  5120 kB"
  // stoll skips the blanks, stops before the unit and yields 5120, which becomes 5242880 bytes.
  // The mark does not drop when memory is freed, so the difference of two readings also shows a
  // spike that is already over. -1 means the process or the entry could not be read; callers
  // assert a positive first reading.
  auto status = base::ReadFile(fmt::format("/proc/{}/status", pid), base::DefaultEnv());
  if (!status) return -1;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::stoll(status->substr(at + 6)) * 1024;
}

// The parameter is the signal that ends the program. The fixture also serves a plain TEST_F, which
// runs without a parameter and so must not call GetParam().
class Program : public ::testing::TestWithParam<int> {
 protected:
  // Has to stay declared before tmp_, whose initializer reads dir_.root(); members are built in
  // declaration order.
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
  // stoi stops at the first character that is no digit, so "41234/\n" after the prefix gives 41234
  // and the tail needs no trimming.
  const int port = std::stoi(address.substr(prefix.size()));
  EXPECT_NE(port, 8080) << "the port option is accepted and not used";

  // Both requests go over this one connection, so the test also needs the server to keep it open
  // after the first reply.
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
  // Mode and content have to be read before the signal is sent, since a clean stop removes the
  // file. 0600 keeps it readable by its owner alone.
  EXPECT_EQ(qo::testing::modeOf(discovery), 0600);
  auto info = base::ParseJSONValue(qo::testing::readAll(discovery));
  ASSERT_TRUE(info.has_value());
  // The count is exact: a key added to or dropped from the discovery file fails here until the
  // number is changed with it.
  EXPECT_EQ(info->size(), 9u) << info->dump();
  EXPECT_EQ((*info)["pid"], c.pid());
  EXPECT_EQ((*info)["port"], port);
  EXPECT_EQ((*info)["home"], data);

  // The checks below rely on the process having ended: the discovery file is then withdrawn and
  // the log holds its closing line.
  EXPECT_EQ(c.Stop(GetParam()), 0);
  EXPECT_FALSE(std::filesystem::exists(discovery)) << "withdrawn on a clean stop";
  auto log = base::ReadFile(data + "/quillorbit.log", base::DefaultEnv());
  ASSERT_TRUE(log.has_value()) << "the log goes to the data folder";
  EXPECT_NE(log->find("[quillorbit] 工作目录: " + data), std::string::npos) << *log;
  EXPECT_NE(log->find("[server] 收到退出信号，关闭服务"), std::string::npos) << *log;
}

INSTANTIATE_TEST_SUITE_P(Signals, Program, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           // The suffix makes the signal visible in the test's name, as in
                           // Signals/Program.PrintsTheAddressServesAndStopsOnSignal/Interrupt.
                           return info.param == SIGINT ? "Interrupt" : "Terminate";
                         });

// The port the program prints on its first line, or 0.
int portOf(qo::testing::Child& c) {
  // 0 can stand for failure because no server is reachable on port 0. It covers both a program
  // that ended without printing and a first line of another form, such as an error message.
  auto line = c.ReadLine();
  const std::string_view prefix = "http://127.0.0.1:";
  if (!line || !line->starts_with(prefix)) return 0;
  return std::stoi(line->substr(prefix.size()));
}

// The data of a reply envelope whose code is 0, or nothing.
std::optional<base::Json> okData(RawConn& conn, const std::string& request) {
  // Success needs HTTP status 200, a body that parses and a code of 0; a missing code counts as -1
  // and so as a failure. The parse is told not to throw, so a broken body ends as nullopt too. A
  // good envelope without data gives a JSON null inside the optional, which callers can tell from
  // nullopt.
  conn.Send(request);
  auto r = conn.Read();
  if (!r || r->status != 200) return std::nullopt;
  auto env = base::Json::parse(r->body, nullptr, false);
  if (env.is_discarded() || env.value("code", -1) != 0) return std::nullopt;
  return env.value("data", base::Json());
}

// Builds the request text and sends nothing; the caller hands it to okData.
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
  // Outlives the rounds, so each restart is checked against the acknowledged versions of all
  // rounds before it. The sender writes it under mu; readBack needs no lock, as it runs before a
  // round's sender starts and after the previous one was joined.
  std::map<int64_t, std::string> versions;  // acknowledged number -> text
  // Runs on across rounds, so no two commits carry the same text and a version that reads back
  // another's content is noticed. A number used by a change that failed is not used again.
  int sent = 0;

  // A failed ASSERT in here leaves the lambda and not the test: the failure is recorded and the
  // round goes on.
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
    // Before the first stored change the folder may be absent, and the directory iterator below
    // would throw on it. Absence is accepted just while nothing was acknowledged.
    if (!std::filesystem::exists(data + "/review")) {
      ASSERT_TRUE(versions.empty()) << "acknowledged versions with no review folder";
      return;
    }
    // An acknowledged version was stored, so the walk has its document's
    // record to look at.
    size_t records = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data + "/review")) {
      if (e.path().filename() == "meta.json") records++;
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
    if (!versions.empty()) {
      EXPECT_GT(records, 0u) << "no document record under the review folder";
    }
  };

  constexpr int kRounds = 5;
  // Rounds 0 to 4 end in a kill. Round 5 starts once more to check what the fifth kill left, then
  // stops with SIGTERM, so every kill is followed by a read-back.
  for (int round = 0; round <= kRounds; round++) {
    auto c = start({"-data-dir", data}, dir.root());
    const int port = portOf(c);
    ASSERT_NE(port, 0) << "no address printed";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    {
      RawConn conn(port);
      readBack(conn, host);
    }
    if (round == kRounds) {
      EXPECT_EQ(c.Stop(SIGTERM), 0);
      break;
    }

    // A sender acknowledges changes until the program dies under it.
    std::mutex mu;
    // These locals are captured by reference, so they stand before the jthread: it is destroyed,
    // and thereby joined, while they still exist.
    std::condition_variable acked;
    int acks = 0;
    bool stopped = false;  // the sender met a refusal or a closed connection
    const int killAfter = std::uniform_int_distribution<int>(1, 25)(rng);
    std::jthread sender([&] {
      RawConn conn(port);
      // Also runs when the kill cuts the connection. That is no failure, because stopped is
      // examined before the kill is sent.
      auto stop = [&] {
        std::lock_guard lk(mu);
        stopped = true;
        acked.notify_all();
      };
      for (;;) {
        const int n = sent++;
        // Even numbers commit to doc.md and odd ones add an opinion to notes.md, so kills can meet
        // both kinds of write. Just the commits are remembered by content.
        if (n % 2 == 0) {
          const std::string text = "text " + std::to_string(n) + "\n";
          auto v =
              okData(conn, post(host, "/api/review/commit", {{"path", doc}, {"content", text}}));
          // Without an acknowledgement nothing is recorded: the change may or may not have been
          // stored, and readBack makes no claim about it.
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
      // Waking on stopped as well keeps a refusal from hanging the test. The lock is released at
      // the end of this block, before the join, because the sender needs mu to report its closed
      // connection. It keeps sending meanwhile, so the kill can fall in the middle of a write.
      acked.wait(lk, [&] { return acks >= killAfter || stopped; });
      EXPECT_FALSE(stopped) << "a change was refused while the program ran";
    }
    // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(c.Stop(SIGKILL), 128 + SIGKILL);
    sender.join();
  }
  // Guards against an empty success: with hardly any commits acknowledged, readBack would have had
  // little to compare.
  EXPECT_GE(versions.size(), static_cast<size_t>(kRounds));
}

TEST_F(Program, KilledProgramLeavesItsDiscoveryFile) {
  const std::string data = tmp_ + "/data";
  auto c = start({"-data-dir", data}, tmp_);
  ASSERT_TRUE(c.ReadLine()) << "no address printed";
  EXPECT_EQ(c.Stop(SIGKILL), 128 + SIGKILL);
  // Its heartbeat stops advancing, which is how readers see that it is gone.
  auto info = base::ParseJSONValue(qo::testing::readAll(data + "/agent.json"));
  ASSERT_TRUE(info.has_value());
  // The child's pid is still known after its death, so this shows that the file is the one the
  // killed process wrote.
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
    // One served request first, so that memory taken up on first use is part of the starting
    // figure and not counted as growth.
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
    // Whether the path has a route decides the form of the refusal: a JSON envelope if it has one,
    // plain text if not.
    bool routed;
  };
  for (const Case& k : {Case{"LengthToAHumanRoute", "/api/review/opinion/add", false, true},
                        Case{"LengthToNoRoute", "/no/such/path", false, false},
                        Case{"ChunksToAHumanRoute", "/api/review/opinion/add", true, true},
                        Case{"ChunksToNoRoute", "/no/such/path", true, false},
                        Case{"LengthToAnAgentRoute", "/api/agent/v1/claim", false, true},
                        Case{"ChunksToAnAgentRoute", "/api/agent/v1/claim", true, true},
                        Case{"ChunksToAManagementRoute", "/api/agent/create", true, true}}) {
    SCOPED_TRACE(k.name);
    // A new connection for each case, since the server closes it after a 413.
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
    if (std::string_view(k.target).starts_with("/api/agent/v1/")) {
      EXPECT_EQ(r->header("cache-control"), "no-store");
      EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    }
    EXPECT_TRUE(conn.ClosedByServer());
    // A declared length shows the excess in the headers, so the refusal must come before the
    // limit's worth of body was sent. Chunks announce no total: the server has to count up to the
    // limit first, yet must answer well before the full GiB.
    if (k.chunked) {
      EXPECT_GE(sent, kMaxRequestBody);
      EXPECT_LT(sent, kBody) << "the whole body was read before the refusal";
    } else {
      EXPECT_LT(sent, kMaxRequestBody) << "a length over the limit was read before the refusal";
    }
  }
  // Chunks are kept up to the limit and no further; a length over it keeps nothing.
  const int64_t grown = peakResident(c.pid()) - before;
  // Four of the seven cases send chunks. The allowance is one body at the limit plus 16 MiB, so
  // bodies that stayed in memory from case to case would exceed it.
  EXPECT_LT(grown, static_cast<int64_t>(kMaxRequestBody + (16 << 20)))
      << "peak memory grew by " << grown / (1 << 20) << " MiB";

  EXPECT_EQ(c.Stop(SIGTERM), 0);
}

// Header floods on four connections at once: each is cut off with 431 after
// a bounded amount, and the program's memory stays where it was.
TEST(ProgramLimits, HeaderFloodsAre431WithoutBeingHeld) {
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
  // Each line is 12 bytes, so the block ends at 21846 lines or 262152 bytes. It holds no blank
  // line, and neither does the request's beginning, so the header section never ends, however
  // often the block is repeated.
  std::string lines;
  while (lines.size() < (256 << 10)) lines += "X-Flood: 1\r\n";
  const std::vector<std::string> targets = {"/api/agent/v1/me", "/api/review/opinion/add",
                                            "/api/agent/v1/propose", "/no/such/path"};
  for (int round = 0; round < 4; ++round) {
    // Leaving the loop body destroys the vector and joins its threads, so a round's four floods
    // run together while the rounds follow one another: 16 floods in all.
    std::vector<std::jthread> floods;
    for (const std::string& target : targets) {
      floods.emplace_back([&, target] {
        RawConn conn(port);
        const uint64_t sent = conn.SendRepeatedUntilReply(
            fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", target, host), lines,
            uint64_t{1} << 30);
        auto r = conn.Read();
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 431) << target;
        EXPECT_TRUE(r->closed) << target;
        if (target.starts_with("/api/agent/v1/")) {
          EXPECT_EQ(r->header("cache-control"), "no-store");
          EXPECT_EQ(r->body, "{\"code\":431,\"msg\":\"请求头过大（上限 64 KiB）\"}\n");
        }
        // Far looser than the 64 KiB named in the reply, because bytes resting in socket buffers
        // count as sent though the program has not read them. Against the 1 GiB on offer it still
        // shows that reading stopped.
        EXPECT_LT(sent, uint64_t{64} << 20) << target << ": the flood was read on";
      });
    }
  }
  // A fresh connection shows that the program still accepts and serves after the floods, before
  // its memory is measured.
  RawConn after(port);
  after.Send(Req("GET", "/api/health", host));
  auto ok = after.Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  const int64_t grown = peakResident(c.pid()) - before;
  // The bound covers all 16 floods together, so even 1 MiB kept from each would reach it.
  EXPECT_LT(grown, int64_t{16} << 20) << "peak memory grew by " << grown / (1 << 20) << " MiB";
  EXPECT_EQ(c.Stop(SIGTERM), 0);
}

// The agent API's callers read every reply in its envelope, those of no
// route included.
TEST(ProgramLimits, AgentApiPathsWithoutARouteAnswerInItsEnvelope) {
  qo::testing::TempDir dir;
  auto c = start({"-data-dir", dir.root() + "/data"}, dir.root());
  auto line = c.ReadLine();
  ASSERT_TRUE(line && line->starts_with("http://127.0.0.1:")) << line.value_or("(nothing)");
  const int port = std::stoi(line->substr(std::string_view("http://127.0.0.1:").size()));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // One path unknown to the API and one refused for POST: both must give the same 404 envelope,
  // with the headers of an ordinary agent reply.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/agent/v1/no-such-route"}, {"POST", "/api/agent/v1/ping"}}) {
    SCOPED_TRACE(method + " " + target);
    RawConn conn(port);
    conn.Send(Req(method, target, host, "Content-Length: 0\r\n"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("cache-control"), "no-store");
    EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, "{\"code\":404,\"msg\":\"404 page not found\"}\n");
  }
  RawConn page(port);
  page.Send(Req("GET", "/no/such/file", host));
  auto r = page.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n") << "the page's own files keep the plain reply";
  EXPECT_EQ(c.Stop(SIGTERM), 0);
}

TEST(ProgramOptions, ExitCodes) {
  qo::testing::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& k : {Case{{"-version"}, 2}, Case{{"-port", "x"}, 2}, Case{{"-h"}, 0}}) {
    // No signal is sent, so Wait returns just if the program ends by itself. Arguments that let it
    // go on to serve would leave the test waiting.
    auto c = start(k.args, "/nonexistent", tmp.root());
    EXPECT_EQ(c.Wait(), k.code) << k.args.front();
  }
}

}  // namespace
}  // namespace qo::server
