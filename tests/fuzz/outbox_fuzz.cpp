// The outbox scanner's reading of an agent's proposal and revision files:
// whatever a file holds, one scan takes it (accepted) or refuses it with a
// code and an error record that is JSON, renames it out of the way so that
// it is never taken twice. The
// input's "@DOC@", "@BATCH@", "@SUM@" and "@OPINION@" become the document,
// batch, checksum and opinion of the review set up here, so that the corpus
// of real files reaches the store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/json.h"
#include "fuzz.h"
#include "review/review.h"
#include "reviewfile/reviewfile.h"

namespace {

using qo::base::Json;
namespace agent = qo::agent;
namespace fs = std::filesystem;

constexpr const char* kDocText = "# Plan\n\nWe start monday.\n\nThe team is small.\n";

struct World {
  std::string root;
  std::shared_ptr<agent::Store> registry;
  std::shared_ptr<qo::review::Store> review;
  agent::AgentProfile profile;
  std::string doc, batch, checksum, opinion;

  World() {
    root = qo::fuzz::ScratchDir() + "/outbox";
    fs::create_directories(root + "/docs");
    ::setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    auto repo = qo::reviewfile::New(
        root + "/data/review", root + "/data/keys", qo::base::DefaultEnv(),
        qo::reviewfile::RepoOptions{.provider = std::make_shared<qo::reviewfile::UserKeyProvider>(
                                        root + "/cfg/user.key", qo::base::DefaultEnv())});
    review = qo::review::Store::New(std::move(repo), root + "/data/records", 0, 0,
                                    qo::base::SystemClock(), qo::base::DefaultEnv());
    doc = root + "/docs/plan.md";
    std::ofstream(doc) << kDocText;
    QO_FUZZ_CHECK(review->Commit(doc, kDocText, "u1", "User", "").has_value());
    auto op = review->AddOpinion(doc, qo::model::OpinionParams{.Version = 1,
                                                               .Line = 3,
                                                               .EndLine = 3,
                                                               .Quote = "monday",
                                                               .Comment = "say Monday",
                                                               .Author = "u1"});
    QO_FUZZ_CHECK(op.has_value());
    opinion = op->ID;
    auto exported = review->ExportBatch(doc, "", root + "/plan.batch.md");
    QO_FUZZ_CHECK(exported.has_value());
    batch = exported->Batch;
    QO_FUZZ_CHECK(review->CompleteOpinion(doc, {opinion}, "accept", "").has_value());
    auto ticket = review->HandoffInfo(doc, batch);
    QO_FUZZ_CHECK(ticket.has_value());
    checksum = ticket->Checksum;
    auto opened = agent::New(root + "/data", qo::base::DefaultEnv());
    registry = opened.store;
    auto p = registry->Create("校对助手", "file");
    QO_FUZZ_CHECK(p.has_value());
    profile = *p;
    QO_FUZZ_CHECK(registry->SetGrant(doc, profile.ID, true).has_value());
  }
};

World& world() {
  static World* w = new World();  // lives to the end: the store's threads with it
  return *w;
}

std::string fill(std::string_view in, const World& w) {
  std::string out(in);
  auto put = [&](std::string_view mark, const std::string& value) {
    for (size_t at = 0; (at = out.find(mark, at)) != std::string::npos; at += value.size())
      out.replace(at, mark.size(), value);
  };
  put("@DOC@", w.doc);
  put("@BATCH@", w.batch);
  put("@SUM@", w.checksum);
  put("@OPINION@", w.opinion);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  World& w = world();
  std::string_view data(reinterpret_cast<const char*>(p), n);
  // The last byte names the kind of file, so that both readers see every input.
  const bool revision = n > 0 && (p[n - 1] & 1);
  const std::string content = fill(data, w);
  auto path = w.registry->ChannelPath("outbox", w.profile);
  QO_FUZZ_CHECK(path.has_value());
  const std::string& outbox = *path;
  qo::fuzz::ClearDir(outbox);
  const std::string name = revision ? "a1_revision.json" : "a1_proposal.json";
  {
    std::ofstream f(outbox + "/" + name, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // Old enough to be taken at the first look.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  fs::last_write_time(outbox + "/" + name, old);

  agent::Scanner scanner(w.registry, w.review, qo::base::DefaultEnv());
  const agent::ScanReport rep = scanner.ScanOnce();
  QO_FUZZ_CHECK(rep.Errors.empty());
  QO_FUZZ_CHECK(rep.Scanned == 1);
  QO_FUZZ_CHECK(rep.Files.size() == 1);
  const agent::ScanFileResult& r = rep.Files[0];
  QO_FUZZ_CHECK(r.Status == "accepted" || r.Status == "rejected");
  if (r.Status == "accepted") {
    QO_FUZZ_CHECK(!r.ProposalID.empty() && r.Code.empty());
    QO_FUZZ_CHECK(rep.Accepted == 1);
  } else {
    QO_FUZZ_CHECK(!r.Code.empty() && !r.Message.empty());
    QO_FUZZ_CHECK(rep.Rejected == 1);
  }
  // Nothing is left to take again; every record written beside is JSON.
  size_t records = 0;
  for (const auto& e : fs::directory_iterator(outbox)) {
    const std::string file = e.path().filename().string();
    QO_FUZZ_CHECK(agent::isArchivedName(file) || file.ends_with(".error.json"));
    if (file.ends_with(".error.json")) {
      std::ifstream f(e.path());
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      QO_FUZZ_CHECK(Json::accept(text));
      ++records;
    }
  }
  QO_FUZZ_CHECK(records == (r.Status == "rejected" ? 1u : 0u));
  QO_FUZZ_CHECK(scanner.ScanOnce().Scanned == 0);
  return 0;
}
