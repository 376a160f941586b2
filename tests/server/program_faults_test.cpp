// The quillorbit program under faults: a FIFO under a reviewed document's
// name, leftovers and links in the review folder, and kill -9 while agents
// submit proposals and the reviewer lands them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "model/model.h"
#include "testing/child.h"
#include "testing/open_watch.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

#ifndef QO_PROGRAM
#error "QO_PROGRAM names the quillorbit executable"
#endif

namespace qo::server {
namespace {

using base::Json;
using testing::RawConn;
using testing::Req;

// The child's home is the test's folder; the desktop's windows stay shut.
qo::testing::Child start(const std::string& data, const std::string& home) {
  return qo::testing::Child(QO_PROGRAM, {"-data-dir", data},
                            {{"XDG_CONFIG_HOME", home + "/cfg"},
                             {"HOME", home},
                             {"QUILLORBIT_HOME", std::nullopt},
                             {"XDG_RUNTIME_DIR", home},
                             {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}});
}

int portOf(qo::testing::Child& c) {
  auto line = c.ReadLine();
  const std::string_view prefix = "http://127.0.0.1:";
  if (!line || !line->starts_with(prefix)) return 0;
  return std::stoi(line->substr(prefix.size()));
}

// The program's exit code once it ended on its own within limit, or -1 (it
// is then killed).
int exitWithin(qo::testing::Child& c, std::chrono::seconds limit) {
  auto ended = std::async(std::launch::async, [&] { return c.Wait(); });
  if (ended.wait_for(limit) == std::future_status::ready) return ended.get();
  ::kill(c.pid(), SIGKILL);
  ended.get();
  return -1;
}

// One HTTP client of the program.
class Client {
 public:
  explicit Client(int port) : conn_(port), host_("127.0.0.1:" + std::to_string(port)) {}
  // The reply envelope, or null when no reply came.
  Json get(const std::string& target, const std::string& token = "") {
    return send(Req("GET", target, host_, auth(token)));
  }
  Json post(const std::string& path, const Json& body, const std::string& token = "") {
    return send(Req("POST", path, host_, "Content-Type: application/json\r\n" + auth(token),
                    base::DumpJSON(body)));
  }

 private:
  static std::string auth(const std::string& token) {
    return token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
  }
  Json send(const std::string& request) {
    conn_.Send(request);
    auto r = conn_.Read();
    if (!r) return nullptr;
    auto env = Json::parse(r->body, nullptr, false);
    return env.is_discarded() ? Json(nullptr) : env;
  }
  RawConn conn_;
  std::string host_;
};

int64_t codeOf(const Json& env) { return env.is_object() ? env.value("code", -1) : -1; }

// A document committed as version 1 with one resolved opinion on line 2,
// frozen into a batch; granted to the agent.
struct Doc {
  std::string path;
  std::string batch;
  std::string opinion;
};

Doc makeDoc(Client& api, qo::testing::TempDir& dir, const std::string& name,
            const std::string& agentID) {
  Doc d;
  const std::string text = "# " + name + "\nline 2\nline 3\n";
  d.path = dir.write(name, text);
  EXPECT_EQ(codeOf(api.post("/api/review/commit", {{"path", d.path}, {"content", text}})), 0);
  Json op = api.post("/api/review/opinion/add", {{"path", d.path},
                                                 {"version", 1},
                                                 {"line", 2},
                                                 {"end_line", 2},
                                                 {"quote", "line 2"},
                                                 {"comment", "改写"}});
  EXPECT_EQ(codeOf(op), 0) << op.dump();
  d.opinion = op["data"].value("id", "");
  EXPECT_EQ(codeOf(api.post("/api/review/opinion/status",
                            {{"path", d.path}, {"id", d.opinion}, {"status", "resolved"}})),
            0);
  Json ex = api.post("/api/review/export", {{"path", d.path}, {"save_path", d.path + ".batch.md"}});
  EXPECT_EQ(codeOf(ex), 0) << ex.dump();
  d.batch = ex["data"].value("batch", "");
  EXPECT_EQ(codeOf(api.post("/api/agent/grant",
                            {{"path", d.path}, {"agent_id", agentID}, {"allow", true}})),
            0);
  return d;
}

struct Agent {
  std::string id;
  std::string token;
};

Agent makeAgent(Client& api) {
  Json created = api.post("/api/agent/create", {{"name", "alpha"}, {"kind", "mcp"}});
  EXPECT_EQ(codeOf(created), 0) << created.dump();
  Agent a;
  a.id = created["data"]["agent"].value("id", "");
  a.token = api.get("/api/agent/token?id=" + a.id)["data"].value("token", "");
  return a;
}

Json changeFor(const Doc& d) {
  return Json::array({{{"opinion_id", d.opinion},
                       {"line", 2},
                       {"quote", "line 2"},
                       {"replace", "LINE 2"},
                       {"reason", "按批注改写"}}});
}

// A document replaced by a FIFO that no one writes: the review routes that
// read it answer at once with the refusal, other documents are served, and
// SIGTERM ends the program within the stop's deadline.
TEST(ProgramFifo, FifoDocumentIsRefusedAndTheProgramStillStops) {
  qo::testing::TempDir dir;
  auto c = start(dir.root() + "/data", dir.root());
  const int port = portOf(c);
  ASSERT_NE(port, 0) << "no address printed";
  Client api(port);
  const Agent a = makeAgent(api);
  const Doc pipe = makeDoc(api, dir, "pipe.md", a.id);
  const Doc other = makeDoc(api, dir, "other.md", a.id);
  std::filesystem::remove(pipe.path);
  ASSERT_EQ(::mkfifo(pipe.path.c_str(), 0600), 0);

  const std::string refusal = "评审对象不是普通文件: " + pipe.path;
  struct Route {
    const char* name;
    std::function<Json(Client&)> send;
  };
  const Route routes[] = {
      {"source",
       [&](Client& k) { return k.get("/api/agent/v1/source?path=" + pipe.path, a.token); }},
      {"propose",
       [&](Client& k) {
         return k.post("/api/agent/v1/propose",
                       {{"batch_id", pipe.batch}, {"changes", changeFor(pipe)}}, a.token);
       }},
      {"revision",
       [&](Client& k) {
         return k.post("/api/agent/v1/revision",
                       {{"path", pipe.path}, {"summary", "重写"}, {"content", "# x\n"}}, a.token);
       }},
      {"export",
       [&](Client& k) {
         return k.post("/api/review/export",
                       {{"path", pipe.path}, {"save_path", pipe.path + ".2.md"}});
       }},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    Client k(port);
    Json reply = r.send(k);
    ASSERT_TRUE(reply.is_object()) << "no answer";
    EXPECT_EQ(codeOf(reply), 415) << reply.dump();
    EXPECT_EQ(reply.value("msg", ""), refusal);
    EXPECT_EQ(codeOf(k.get("/api/review/get?path=" + other.path)), 0);
  }

  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(exitWithin(c, std::chrono::seconds(40)), 0) << "SIGTERM did not end the program";
}

// What a tree holds, entry by entry (links not followed).
std::map<std::string, std::string> treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto st = e.symlink_status();
    std::string what = fs::is_symlink(st)     ? "link"
                       : fs::is_directory(st) ? "folder"
                       : fs::is_fifo(st)      ? "fifo"
                                              : "file " + std::to_string(fs::file_size(e.path()));
    out[fs::relative(e.path(), root).string()] = what;
  }
  return out;
}

// Leftovers in documents' folders of the review folder, left there while
// the program was stopped: a FIFO under a staged name (in the document
// folder and in its version folder), a folder under a staged name, and a
// version folder and a document folder that are links to folders outside.
// The program answers every request at once, other documents go on, the
// staged leftovers no longer stop a save, the links are refused naming
// them with nothing outside touched, and SIGTERM ends it as it should.
TEST(ProgramDataFolder, LeftoversNeverHangAndLinksAreRefused) {
  namespace fs = std::filesystem;
  qo::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  Agent agent;
  std::map<std::string, Doc> docs;
  const char* names[] = {"fifo", "vfifo", "folder", "vlink", "doclink", "other"};
  {
    auto c = start(data, dir.root());
    const int port = portOf(c);
    ASSERT_NE(port, 0);
    Client api(port);
    agent = makeAgent(api);
    for (const char* n : names) docs[n] = makeDoc(api, dir, std::string(n) + ".md", agent.id);
    ::kill(c.pid(), SIGTERM);
    ASSERT_EQ(exitWithin(c, std::chrono::seconds(40)), 0);  // writes every queued save
  }
  auto folderOf = [&](const char* n) { return data + "/review/" + model::DocKey(docs[n].path); };
  ASSERT_EQ(::mkfifo((folderOf("fifo") + "/ops.bin.new").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folderOf("vfifo") + "/v/0003.bin.new").c_str(), 0600), 0);
  fs::create_directories(folderOf("folder") + "/ops.bin.new/inside");
  const std::string outside = dir.root() + "/outside";
  fs::create_directories(outside);
  for (const auto& [n, link] :
       {std::pair{"vlink", folderOf("vlink") + "/v"}, std::pair{"doclink", folderOf("doclink")}}) {
    const std::string away = outside + "/" + n;
    fs::rename(link, away);
    std::ofstream(away + "/keep.new") << "keep me";
    std::ofstream(away + "/0003.bin.new") << "not a version";
    fs::create_symlink(away, link);
  }
  const auto before = treeOf(outside);

  auto c = start(data, dir.root());
  const int port = portOf(c);
  ASSERT_NE(port, 0);
  // Each request answers; one that would wait in open(2) on a FIFO is
  // caught by the program's state, and the FIFO released so the test goes on.
  auto ask = [&](std::function<Json(Client&)> send) {
    Client k(port);
    auto reply = std::async(std::launch::async, [&] { return send(k); });
    while (reply.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (qo::testing::SleepsInOpen(c.pid())) {
        ADD_FAILURE() << "the program waits in open(2) on a FIFO";
        qo::testing::ReleaseFifoReaders({data});
      }
    }
    return reply.get();
  };
  auto get = [&](const char* n) {
    return ask([&](Client& k) { return k.get("/api/review/get?path=" + docs[n].path); });
  };
  for (const char* n : {"fifo", "vfifo", "folder", "other"}) {
    SCOPED_TRACE(n);
    Json got = get(n);
    EXPECT_EQ(codeOf(got), 0) << got.dump();
    EXPECT_FALSE(got["data"]["meta"].contains("warning")) << got.dump();
    // A proposal is written before it is answered: the save goes through.
    Json p = ask([&](Client& k) {
      return k.post("/api/agent/v1/propose",
                    {{"batch_id", docs[n].batch}, {"changes", changeFor(docs[n])}}, agent.token);
    });
    EXPECT_EQ(codeOf(p), 0) << p.dump();
    EXPECT_EQ(codeOf(get("other")), 0);
  }
  for (const auto& [n, link] :
       {std::pair{"vlink", folderOf("vlink") + "/v"}, std::pair{"doclink", folderOf("doclink")}}) {
    SCOPED_TRACE(n);
    Json got = get(n);
    EXPECT_EQ(codeOf(got), 500) << got.dump();
    EXPECT_EQ(got.value("msg", ""), link + " 是链接，审批记录只使用数据目录内的真实文件夹");
    Json p = ask([&](Client& k) {
      return k.post("/api/agent/v1/propose",
                    {{"batch_id", docs[n].batch}, {"changes", changeFor(docs[n])}}, agent.token);
    });
    EXPECT_NE(codeOf(p), 0) << p.dump();
    EXPECT_EQ(codeOf(get("other")), 0);
  }
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(exitWithin(c, std::chrono::seconds(40)), 0) << "SIGTERM did not end the program";
  EXPECT_EQ(treeOf(outside), before) << "something outside the data folder changed";
}

// Rounds of proposals (agent) and landings (reviewer) sent without pause,
// each ended by SIGKILL after a random number of acknowledgements; after each
// restart every acknowledged proposal is there, every acknowledged landing
// too, and every accepted block sits in a version that exists with its text.
TEST(ProgramKilled, AcknowledgedProposalsAndLandingsSurviveKill9) {
  qo::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  constexpr int kDocs = 40;
  std::vector<Doc> docs;
  Agent agent;
  {
    auto c = start(data, dir.root());
    const int port = portOf(c);
    ASSERT_NE(port, 0);
    Client api(port);
    agent = makeAgent(api);
    for (int i = 0; i < kDocs; ++i) {
      docs.push_back(makeDoc(api, dir, "d" + std::to_string(i) + ".md", agent.id));
    }
    ::kill(c.pid(), SIGTERM);
    ASSERT_EQ(exitWithin(c, std::chrono::seconds(40)), 0);  // writes every queued save
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::mutex mu;
  std::map<int, std::string> proposed;  // doc index -> acknowledged proposal id
  std::map<int, bool> landed;           // doc index -> acknowledged landing
  size_t next = 0;                      // the next document to work on

  auto check = [&](Client& api) {
    for (const auto& [i, id] : proposed) {
      Json p = api.get("/api/agent/v1/proposal?proposal_id=" + id, agent.token);
      EXPECT_EQ(codeOf(p), 0) << "acknowledged proposal " << id << " is gone: " << p.dump();
    }
    for (int i = 0; i < kDocs; ++i) {
      Json snap = api.get("/api/review/get?path=" + docs[i].path);
      ASSERT_EQ(codeOf(snap), 0) << snap.dump();
      const Json& s = snap["data"];
      EXPECT_FALSE(s["meta"].contains("warning")) << s["meta"].dump();
      std::set<int64_t> versions;
      for (const auto& v : s["versions"]) versions.insert(v.value("no", 0));
      bool accepted = false;
      for (const auto& p : s["proposals"]) {
        for (const auto& ch : p["changes"]) {
          if (ch.value("status", "") != "accepted") continue;
          accepted = true;
          const int64_t no = ch.value("applied_version", 0);
          EXPECT_TRUE(versions.contains(no))
              << docs[i].path << ": accepted in v" << no << ", versions " << s["versions"].dump();
          Json text = api.get("/api/review/version/content?path=" + docs[i].path +
                              "&no=" + std::to_string(no));
          EXPECT_EQ(codeOf(text), 0) << text.dump();
          EXPECT_NE(text["data"].value("content", "").find("LINE 2"), std::string::npos);
        }
      }
      if (landed.contains(i)) {
        EXPECT_TRUE(accepted) << "acknowledged landing of " << i;
      }
    }
  };

  constexpr int kRounds = 4;
  for (int round = 0; round <= kRounds; ++round) {
    auto c = start(data, dir.root());
    const int port = portOf(c);
    ASSERT_NE(port, 0);
    {
      Client api(port);
      check(api);
    }
    if (round == kRounds || next >= docs.size()) {
      ::kill(c.pid(), SIGTERM);
      EXPECT_EQ(exitWithin(c, std::chrono::seconds(40)), 0);
      break;
    }
    std::condition_variable acked;
    int acks = 0;
    bool stopped = false;
    std::string refusal;
    const int killAfter = std::uniform_int_distribution<int>(1, 12)(rng);
    std::jthread sender([&] {
      Client api(port);
      auto stop = [&](const Json& why = nullptr) {
        std::lock_guard lk(mu);
        stopped = true;
        refusal = why.dump();
        acked.notify_all();
      };
      for (;;) {
        size_t i;
        {
          std::lock_guard lk(mu);
          if (next >= docs.size()) return stop();
          i = next++;
        }
        const Doc& d = docs[i];
        Json p = api.post("/api/agent/v1/propose",
                          {{"batch_id", d.batch}, {"changes", changeFor(d)}}, agent.token);
        if (codeOf(p) != 0) return stop(p);
        const std::string id = p["data"].value("proposal_id", "");
        {
          std::lock_guard lk(mu);
          proposed[static_cast<int>(i)] = id;
          acks++;
        }
        acked.notify_all();
        if (i % 2 == 1) continue;  // every other proposal stays pending
        Json got = api.get("/api/agent/v1/proposal?proposal_id=" + id, agent.token);
        if (codeOf(got) != 0) return stop(got);
        const std::string change = got["data"]["changes"][0].value("id", "");
        Json applied =
            api.post("/api/review/proposal/apply",
                     {{"path", d.path},
                      {"author", "u_reviewer"},
                      {"refs", Json::array({{{"proposal_id", id}, {"change_id", change}}})}});
        if (codeOf(applied) != 0) return stop(applied);
        {
          std::lock_guard lk(mu);
          landed[static_cast<int>(i)] = true;
          acks++;
        }
        acked.notify_all();
      }
    });
    {
      std::unique_lock lk(mu);
      acked.wait(lk, [&] { return acks >= killAfter || stopped; });
      EXPECT_TRUE(!stopped || next >= docs.size())
          << "a change was refused while the program ran: " << refusal;
    }
    EXPECT_EQ(c.Stop(SIGKILL), 128 + SIGKILL);
    sender.join();
  }
  EXPECT_GE(proposed.size(), static_cast<size_t>(kRounds));
}

// Rounds of outbox files taken by the file channel's scanner, each round
// ended by SIGKILL after a random number of the files were finished (and a
// random moment more), so that some kills fall between a proposal's being
// stored and its file's rename. However many kills: every file gives exactly
// one proposal, and each ends renamed ".done.json" under that proposal's id.
// QO_OUTBOX_KILL_ROUNDS sets the number of rounds (4 here).
TEST(ProgramKilled, EveryOutboxFileLandsOnceThroughKill9) {
  namespace fs = std::filesystem;
  const char* roundsEnv = std::getenv("QO_OUTBOX_KILL_ROUNDS");
  const int rounds = roundsEnv != nullptr && *roundsEnv ? std::stoi(roundsEnv) : 4;
  constexpr int kDocs = 6;
  constexpr int kFilesPerRound = 48;
  qo::testing::TempDir dir;
  const std::string data = dir.root() + "/data";
  std::vector<Doc> docs;
  Agent agent;
  std::string outbox;
  {
    auto c = start(data, dir.root());
    const int port = portOf(c);
    ASSERT_NE(port, 0);
    Client api(port);
    Json created = api.post("/api/agent/create", {{"name", "files"}, {"kind", "file"}});
    ASSERT_EQ(codeOf(created), 0) << created.dump();
    agent.id = created["data"]["agent"].value("id", "");
    const Json list = api.get("/api/agent/list");
    for (const Json& a : list["data"]["agents"]) {
      if (a.value("id", "") == agent.id) outbox = a["channel"].value("outbox", "");
    }
    ASSERT_FALSE(outbox.empty());
    if (!fs::path(outbox).is_absolute()) outbox = data + "/" + outbox;
    for (int i = 0; i < kDocs; ++i) {
      docs.push_back(makeDoc(api, dir, "o" + std::to_string(i) + ".md", agent.id));
    }
    ::kill(c.pid(), SIGTERM);
    ASSERT_EQ(exitWithin(c, std::chrono::seconds(40)), 0);
  }
  fs::create_directories(outbox);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Each file's own replacement text, which its one proposal carries.
  std::map<std::string, std::string> replaceOf;  // file base name -> text
  auto pending = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(outbox)) {
      if (e.path().filename().string().ends_with("_proposal.json")) ++n;
    }
    return n;
  };
  int killedMidScan = 0;
  for (int round = 0; round <= rounds; ++round) {
    if (round < rounds) {
      for (int i = 0; i < kFilesPerRound; ++i) {
        const Doc& d = docs[static_cast<size_t>(i % kDocs)];
        const std::string base = fmt::format("r{}f{}", round, i);
        const std::string text = "LINE 2 " + base;
        replaceOf[base] = text;
        Json file = {{"doc_id", d.path},
                     {"batch_id", d.batch},
                     {"changes",
                      Json::array({{{"opinion_id", d.opinion},
                                    {"line", 2},
                                    {"end_line", 2},
                                    {"quote", "line 2"},
                                    {"replace", text},
                                    {"reason", "按批注改写"}}})}};
        // Settled a minute ago: the scanner takes it at once.
        qo::testing::writeRawAt(outbox + "/" + base + "_proposal.json", base::DumpJSON(file),
                                ::time(nullptr) - 60);
      }
    }
    auto c = start(data, dir.root());
    ASSERT_NE(portOf(c), 0);
    const int before = pending();
    if (round == rounds) {
      // The last start finishes what is left.
      for (int waited = 0; pending() > 0 && waited < 6000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      break;
    }
    const int killAfter = std::uniform_int_distribution<int>(1, before)(rng);
    // The files are looked at, not the time: a minute is only the bound of
    // a scanner that stopped.
    for (int looked = 0; before - pending() < killAfter && looked < 300000; ++looked) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
    if (pending() > 0) ++killedMidScan;
    EXPECT_EQ(c.Stop(SIGKILL), 128 + SIGKILL);
  }
  auto c = start(data, dir.root());
  const int port = portOf(c);
  ASSERT_NE(port, 0);
  Client api(port);
  EXPECT_EQ(pending(), 0) << "files left unfinished";
  std::map<std::string, std::vector<std::string>> proposalsOf;  // text -> proposal ids
  size_t proposals = 0;
  for (const Doc& d : docs) {
    Json snap = api.get("/api/review/get?path=" + d.path);
    ASSERT_EQ(codeOf(snap), 0) << snap.dump();
    for (const Json& p : snap["data"]["proposals"]) {
      ++proposals;
      for (const Json& ch : p["changes"]) {
        proposalsOf[ch.value("replace", "")].push_back(p.value("id", ""));
      }
    }
  }
  size_t twice = 0;
  for (const auto& [base, text] : replaceOf) {
    const auto& ids = proposalsOf[text];
    if (ids.size() > 1) ++twice;
    EXPECT_EQ(ids.size(), 1u) << base << " gave " << ids.size() << " proposals";
    if (ids.size() != 1) continue;
    EXPECT_TRUE(fs::exists(outbox + "/" + base + "_proposal." + ids[0] + ".done.json"))
        << base << " is not finished under its proposal's id";
  }
  std::printf("outbox kill rounds: %d rounds (%d killed mid-scan), %zu files, %zu proposals, %zu "
              "contents stored twice\n",
              rounds, killedMidScan, replaceOf.size(), proposals, twice);
  ::kill(c.pid(), SIGTERM);
  EXPECT_EQ(exitWithin(c, std::chrono::seconds(40)), 0);
}

}  // namespace
}  // namespace qo::server
