/*
 * Builds a complete review round on disk and plays the agent's side of it. The constructor commits
 * a document, adds an opinion, exports it as a batch and grants a file agent access, keeping the
 * IDs and checksum that proposal() later puts into its JSON. Tests then place files with drop(),
 * run the scanner from makeScanner() and read what its notifier recorded. Those results are shared
 * between threads and guarded by mu_, and waitResults() sleeps on cv_ until enough have arrived.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "agent/outbox.h"
#include "reviewfile/reviewfile.h"

namespace qo::agent {

Outbox::Outbox() {
  open();
  // The review data lives under the registry's root, but the user key is kept outside it in the
  // temporary cfg folder.
  auto repo = reviewfile::New(
      root() + "/review", root() + "/keys", base::DefaultEnv(),
      reviewfile::RepoOptions{.provider = std::make_shared<reviewfile::UserKeyProvider>(
                                  tmp_.path("cfg/user.key"), base::DefaultEnv()),
                              .clock = clock_.get()});
  review_ =
      review::Store::New(std::move(repo), root() + "/records", 0, 0, *clock_, base::DefaultEnv());

  doc_ = tmp_.write("docs/plan.md", kDocText);
  auto v1 = review_->Commit(doc_, kDocText, "u1", "User", "");
  EXPECT_TRUE(v1.has_value()) << v1.error().message();
  auto op = review_->AddOpinion(doc_, model::OpinionParams{.Version = 1,
                                                           .Line = 3,
                                                           .EndLine = 3,
                                                           .Quote = "monday",
                                                           .Comment = "say Monday",
                                                           .Author = "u1"});
  EXPECT_TRUE(op.has_value()) << op.error().message();
  // A constructor cannot use ASSERT macros, so a failed step is recorded by EXPECT and leaves an
  // empty string instead of reading a missing value.
  opinion_ = op ? op->ID : "";
  auto exported = review_->ExportBatch(doc_, "", tmp_.path("plan.batch.md"));
  EXPECT_TRUE(exported.has_value()) << exported.error().message();
  batch_ = exported ? exported->Batch : "";
  EXPECT_TRUE(review_->CompleteOpinion(doc_, {opinion_}, "accept", ""));
  // The ticket is fetched only after the batch is exported and its opinion accepted; its checksum
  // becomes the base_checksum of each proposal.
  auto ticket = review_->HandoffInfo(doc_, batch_);
  EXPECT_TRUE(ticket.has_value()) << ticket.error().message();
  checksum_ = ticket ? ticket->Checksum : "";

  agent_ = create("校对助手", "file");
  EXPECT_TRUE(store_->SetGrant(doc_, agent_.ID, true));
}

Outbox::~Outbox() {
  // The scanner goes first: it uses the review store, and its notifier writes to mu_, cv_ and
  // results_, which are destroyed after this body.
  scanner_.reset();
  if (review_) (void)review_->Close();
}

void Outbox::makeScanner(std::shared_ptr<ReviewService> service) {
  if (!service) service = review_;
  scanner_ =
      std::make_shared<Scanner>(store_, service, env_, ScannerOptions{.clock = clock_.get()});
  scanner_->SetNotifier([this](const ScanFileResult& r) {
    std::lock_guard lock(mu_);
    results_.push_back(r);
    cv_.notify_all();
  });
}

std::string Outbox::drop(const std::string& name, std::string_view content, double ageSec,
                         const AgentProfile* p) {
  const std::string path = outbox(p ? *p : agent_) + "/" + name;
  qo::testing::writeRaw(path, content);
  // Writing sets the modification time to the real present, so the age has to be applied
  // afterwards.
  age(path, ageSec);
  return path;
}

void Outbox::age(const std::string& path, double ageSec) {
  const auto t = clock_->Now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double>(ageSec));
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  // Whole seconds and the remainder: 1500000000 ns becomes 1 s and 500000000 ns. Access and
  // modification time get the same value.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // For a symbolic link the time of the link itself is set, not that of its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

base::Json Outbox::proposal(const std::string& quote, const std::string& reason) const {
  return base::Json{{"doc_id", doc_},
                    {"batch_id", batch_},
                    {"base_checksum", checksum_},
                    {"agent", "ignored"},
                    {"changes",
                     {{{"opinion_id", opinion_},
                       {"line", 3},
                       {"end_line", 3},
                       {"quote", quote},
                       {"replace", "on Monday"},
                       {"reason", reason}}}}};
}

std::vector<std::string> Outbox::names(const AgentProfile* p) const {
  return qo::testing::namesIn(outbox(p ? *p : agent_));
}

bool Outbox::waitResults(size_t n) {
  std::unique_lock lock(mu_);
  // The count is checked before the first wait, so results that came earlier are not missed. More
  // than n also satisfies it, and a timeout returns false.
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return results_.size() >= n; });
}

std::vector<ScanFileResult> Outbox::results() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so a test can walk through it while the scanner adds more.
  return results_;
}

}  // namespace qo::agent
