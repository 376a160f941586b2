// The bytes of the replies the page and the agents read, route by route, as
// the golden file has them: one scenario over the real route table on a
// clock that stands still, every reply's body kept whole with only the
// values that differ from run to run (ids, credentials, temporary folders,
// build figures) put in brackets.
//
// QO_WRITE_GOLDEN=1 writes the golden file from this run instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "controller/agents.h"
#include "controller/internal.h"
#include "platform/platform.h"
#include "testing/clock.h"
#include "testing/xdg_home.h"

namespace qo::controller {
namespace {

using base::Json;
using testing::AgentCred;
using testing::Bearer;
using testing::CreateAgent;
using testing::GrantDoc;
using testing::LiveAPI;
using testing::MakeBatch;
using testing::Q;
using testing::Reply;

constexpr int64_t kStart = 1700000000;

// Keys of a reply's data whose values come from the build or the machine,
// not from the routes.
const std::set<std::string> kMachineKeys = {"buildTime", "commit", "goVersion", "version",
                                            "platform",  "drives", "port",      "app_version"};

// A save dialog that answers at once.
class answeringDialog final : public platform::SaveDialog {
 public:
  base::Result<std::string> Pick(const platform::SaveFileRequest& req, std::stop_token) override {
    return base::JoinPath({req.folder, "chosen.md"});
  }
};

class ReplyBytes : public ::testing::Test {
 protected:
  ReplyBytes() : clock(qo::testing::ManualClockAt(kStart)), api(Config{.Clock = clock}) {
    vary(api.dataDir(), "<data>");
    vary(api.files().root(), "<files>");
    vary(xdg.dir.root(), "<home>");
    const LocalUser u = localUser();
    vary(u.ID, "<user_id>");
    vary(u.Name, "<user_name>");
  }

  // A value that differs from run to run, written as name.
  void vary(const std::string& value, const std::string& name) {
    if (!value.empty()) varying.emplace_back(value, name);
  }

  // Keeps the reply's body under name (fromMachine: with the machine keys
  // of its data masked), after checking that its envelope
  // written again is the very body (so that the masked copy below keeps
  // every byte the server wrote that is not masked).
  void keep(const std::string& name, const Reply& r, bool fromMachine = false) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.code(), 0) << name << ": " << r.body;
    ASSERT_FALSE(r.env.is_null()) << r.body;
    auto again = encodeJSON(r.env);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(*again + "\n", r.body);
    Json masked = r.env;
    if (fromMachine && masked.contains("data") && masked["data"].is_object()) {
      for (auto it = masked["data"].begin(); it != masked["data"].end(); ++it) {
        if (kMachineKeys.contains(it.key())) it.value() = "<" + it.key() + ">";
      }
    }
    mask(masked);
    lines.push_back(name + " " + *encodeJSON(masked));
  }

  // A text of the reply's data, or "" (and a failure) when it has none.
  static std::string text(const Reply& r, const char* key) {
    EXPECT_EQ(r.code(), 0) << key << ": " << r.body;
    const Json& d = r.data();
    return d.is_object() && d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : "";
  }

  static std::string agentOf(const Reply& r) {
    const Json& d = r.data();
    return d.is_object() && d.contains("agent") ? d["agent"].value("id", "") : "";
  }

  void mask(Json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) mask(it.value());
    } else if (j.is_array()) {
      for (auto& e : j) mask(e);
    } else if (j.is_string()) {
      std::string s = j.get<std::string>();
      // The longest first: a folder inside another one is masked as itself.
      std::vector<std::pair<std::string, std::string>> by = varying;
      std::stable_sort(by.begin(), by.end(), [](const auto& a, const auto& b) {
        return a.first.size() > b.first.size();
      });
      for (const auto& [value, name] : by) {
        for (size_t at = s.find(value); at != std::string::npos; at = s.find(value, at)) {
          s.replace(at, value.size(), name);
          at += name.size();
        }
      }
      j = s;
    }
  }

  qo::testing::XdgHome xdg;
  std::shared_ptr<qo::testing::ManualClock> clock;
  LiveAPI api;
  std::vector<std::pair<std::string, std::string>> varying;
  std::vector<std::string> lines;
};

TEST_F(ReplyBytes, EveryRouteAnswersWithTheGoldenBytes) {
  // The start-up record, the settings and the windows.
  keep("app.init", api.Get("/api/app/init"), true);
  keep("settings.get", api.Get("/api/settings"));
  keep("settings.save", api.Post("/api/settings", {{"max_memory_mb", 300}}));
  keep("app.windows", api.Get("/api/app/windows"));
  // Where an exported batch list goes: the dialog's answer, and without a
  // dialog what it would have proposed.
  {
    LiveAPI withDialog(Config{.SaveDialog = std::make_shared<answeringDialog>(), .Clock = clock});
    keep("app.save-path.dialog", withDialog.Post("/api/app/save-path", {{"default_name", "报告"}}));
  }
  keep("app.save-path.none", api.Post("/api/app/save-path", {{"default_name", "报告"}}));

  // The reviewer's agent settings.
  AgentCred a = CreateAgent(api, "校对助手");
  vary(a.id, "<agent>");
  vary(a.token, "<token>");
  keep("agent.token", api.Get("/api/agent/token?id=" + Q(a.id)));
  keep("agent.rename", api.Post("/api/agent/rename", {{"id", a.id}, {"name", "校对助手二"}}));
  keep("agent.enable", api.Post("/api/agent/enable", {{"id", a.id}, {"enabled", true}}));
  keep("agent.parallel", api.Post("/api/agent/parallel", {{"id", a.id}, {"parallel", false}}));
  Reply rotated = api.Post("/api/agent/rotate", {{"id", a.id}});
  a.token = text(rotated, "token");
  vary(a.token, "<token2>");
  keep("agent.rotate", rotated);
  Reply other = api.Post("/api/agent/create", {{"name", "文件助手"}, {"kind", "file"}});
  vary(agentOf(other), "<agent2>");
  keep("agent.create", other);

  // A document with a batch of one opinion (two made at one time would be
  // listed in the order of their random ids), granted to the agent.
  testing::BatchDoc d = MakeBatch(api, "doc.md", 1);
  vary(d.batch, "<batch>");
  for (size_t i = 0; i < d.opinions.size(); ++i)
    vary(d.opinions[i], "<op" + std::to_string(i) + ">");
  Reply granted =
      api.Post("/api/agent/grant", {{"path", d.doc}, {"agent_id", a.id}, {"allow", true}});
  keep("agent.grant", granted);
  GrantDoc(api, d.doc, agentOf(other));
  keep("agent.list", api.Get("/api/agent/list?path=" + Q(d.doc)));

  // The agent REST API: reading and leasing.
  const auto h = Bearer(a.token);
  keep("v1.ping", api.Get("/api/agent/v1/ping"), true);
  keep("v1.me", api.Get("/api/agent/v1/me", h));
  keep("v1.batches", api.Get("/api/agent/v1/batches", h));
  Reply claim = api.Post("/api/agent/v1/claim", {{"batch_id", d.batch}, {"ttl_sec", 600}}, h);
  const std::string lease = text(claim, "lease_id");
  vary(lease, "<lease>");
  keep("v1.claim", claim);
  keep("v1.batches.leased", api.Get("/api/agent/v1/batches?path=" + Q(d.doc), h));
  keep("agent.leases", api.Get("/api/agent/leases"));
  keep("v1.ticket",
       api.Get("/api/agent/v1/ticket?batch=" + Q(d.batch) + "&lease_id=" + Q(lease), h));
  keep("v1.opinions", api.Get("/api/agent/v1/opinions?path=" + Q(d.doc), h));

  // Submissions and their fate.
  Json change = {{"opinion_id", d.opinions[0]},
                 {"line", 2},
                 {"quote", "line 2"},
                 {"replace", "LINE 2"},
                 {"reason", "按批注改写"}};
  Reply proposed = api.Post("/api/agent/v1/propose",
                            {{"batch_id", d.batch}, {"lease_id", lease}, {"changes", {change}}}, h);
  const std::string proposal = text(proposed, "proposal_id");
  vary(proposal, "<proposal>");
  keep("v1.propose", proposed);
  Reply read = api.Get("/api/agent/v1/proposal?proposal_id=" + Q(proposal), h);
  for (const auto& c : read.data()["changes"]) vary(c.value("id", ""), "<change>");
  keep("v1.proposal", read);
  keep("v1.proposal.batch", api.Get("/api/agent/v1/proposal?batch_id=" + Q(d.batch), h));
  keep("v1.wait.timeout",
       api.Get("/api/agent/v1/proposal/wait?timeout=0&proposal_id=" + Q(proposal), h));
  keep("v1.withdraw", api.Post("/api/agent/v1/withdraw", {{"proposal_id", proposal}}, h));
  keep("v1.release.lease", api.Post("/api/agent/v1/release", {{"lease_id", lease}}, h));
  Reply again = api.Post("/api/agent/v1/claim", {{"batch_id", d.batch}}, h);
  vary(text(again, "lease_id"), "<lease2>");
  keep("v1.release.batch", api.Post("/api/agent/v1/release", {{"batch_id", d.batch}}, h));
  Reply claimed = api.Post("/api/agent/v1/claim", {{"batch_id", d.batch}}, h);
  const std::string lease3 = text(claimed, "lease_id");
  vary(lease3, "<lease3>");
  keep("agent.lease.release", api.Post("/api/agent/lease/release", {{"lease_id", lease3}}));

  Reply revised = api.Post("/api/agent/v1/revision",
                           {{"path", d.doc}, {"summary", "改第二行"}, {"changes", {change}}}, h);
  const std::string revision = text(revised, "revision_id");
  vary(revision, "<revision>");
  keep("v1.revision", revised);
  Reply status =
      api.Get("/api/agent/v1/revision?path=" + Q(d.doc) + "&revision_id=" + Q(revision), h);
  for (const auto& c : status.data()["changes"]) vary(c.value("id", ""), "<rchange>");
  keep("v1.revision.status", status);
  keep("v1.result",
       api.Post("/api/agent/v1/result",
                {{"path", d.doc},
                 {"items", {{{"opinion_id", d.opinions[0]}, {"status", "fixed"}, {"note", "n"}}}}},
                h));

  // The page's review routes.
  Reply view = api.Get("/api/review/get?path=" + Q(d.doc));
  for (const auto& v : view.data()["versions"]) vary(v.value("id", ""), "<ver>");
  keep("review.get", view);
  keep("review.target", api.Get("/api/review/target?path=" + Q(d.doc)));
  keep("review.acquire", api.Post("/api/review/acquire", {{"path", d.doc}}));
  keep("review.release", api.Post("/api/review/release", {{"path", d.doc}}));
  keep("review.revisions", api.Get("/api/review/revisions?path=" + Q(d.doc)));
  keep("review.version", api.Get("/api/review/version/content?no=1&path=" + Q(d.doc)));
  Reply added = api.Post(
      "/api/revision/add",
      {{"path", d.doc}, {"start", 0}, {"end", 1}, {"line", 1}, {"col", 1}, {"text", "新"}});
  const std::string insertion = text(added, "id");
  vary(insertion, "<insertion>");
  keep("revision.delete", api.Post("/api/revision/delete", {{"path", d.doc}, {"id", insertion}}));
  Reply opinion =
      api.Post("/api/review/opinion/add",
               {{"path", d.doc}, {"line", 1}, {"end_line", 1}, {"quote", "#"}, {"comment", "c"}});
  vary(text(opinion, "id"), "<op2>");
  keep("opinion.add", opinion);
  keep("opinion.delete",
       api.Post("/api/review/opinion/delete", {{"path", d.doc}, {"id", text(opinion, "id")}}));
  keep("agent.delete", api.Post("/api/agent/delete", {{"id", a.id}}));

  std::string got;
  for (const auto& l : lines) got += l + "\n";
  const std::string golden = base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "replies.txt"});
  if (const char* w = std::getenv("QO_WRITE_GOLDEN"); w != nullptr && std::string(w) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(golden, got, 0644, base::DefaultEnv()));
    return;
  }
  auto want = base::ReadFile(golden, base::DefaultEnv());
  ASSERT_TRUE(want) << want.error().message();
  // Line by line, for a readable difference.
  std::vector<std::string> wantLines;
  for (size_t at = 0; at < want->size();) {
    size_t end = want->find('\n', at);
    if (end == std::string::npos) end = want->size();
    wantLines.push_back(want->substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), wantLines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], wantLines[i]);
  EXPECT_EQ(got, *want);
}

}  // namespace
}  // namespace qo::controller
