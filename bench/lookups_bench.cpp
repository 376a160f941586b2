// The agents' look-ups over a review folder of 2,000 stored documents, each
// with 10 opinions, one open batch, one proposal of three blocks and one
// version, written by the review-file repository with a sealed data key:
//   FindProposal   a proposal held by the last document of the listing;
//   OpenBatchesAll the open batches of all documents;
//   OpenBatchesOne the open batches of one document.
// "Cold" starts every iteration with a new store and a new repository (empty
// cache, data key not yet unwrapped; the system's file cache stays warm);
// "Warm" runs against a store that has every document cached. The counters
// loads and listings are the repository calls per look-up: a warm lookup of
// one document or of a cached proposal makes none. OpenBatchesAll always
// reads the stored index once, so that documents outside the cache are seen.
//
//   ./dev bench --benchmark_filter=Lookup   (or build target bench_lookups)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "review/review.h"
#include "reviewfile/reviewfile.h"

namespace qo::review {
namespace {

constexpr int kDocs = 2000;
constexpr int64_t kT0 = 1'700'000'000;

// Counts what the store asks of the repository.
class CountingRepo : public Repo {
 public:
  explicit CountingRepo(std::shared_ptr<Repo> inner) : inner_(std::move(inner)) {}
  std::string Dir() const override { return inner_->Dir(); }
  Result<std::vector<model::Batch>> ListBatches() override {
    listings++;
    return inner_->ListBatches();
  }
  Result<std::vector<std::string>> ListDocIDs() override {
    listings++;
    return inner_->ListDocIDs();
  }
  Result<model::Doc> Load(const std::string& docID) override {
    loads++;
    return inner_->Load(docID);
  }
  Result<void> Save(const model::Doc& doc) override { return inner_->Save(doc); }
  Result<std::string> VersionContent(const std::string& docID, int64_t no) override {
    loads++;
    return inner_->VersionContent(docID, no);
  }
  std::atomic<int64_t> loads = 0;
  std::atomic<int64_t> listings = 0;

 private:
  std::shared_ptr<Repo> inner_;
};

std::string docID(int i) {
  char name[64];
  snprintf(name, sizeof name, "/bench/docs/%04d.md", i);
  return name;
}
std::string propID(int i) { return "prop_" + std::to_string(100000 + i); }
std::string batchID(int i) { return "batch_" + std::to_string(100000 + i); }

model::Doc sampleDoc(int i) {
  const std::string id = docID(i);
  model::Doc d{.DocID = id, .NextVersion = 2};
  d.Versions.push_back(model::Version{.No = 1,
                                      .ID = "ver_" + std::to_string(i),
                                      .DocID = id,
                                      .CreatedAt = kT0,
                                      .Formal = 1,
                                      .State = model::kStateReleased,
                                      .Content = "# A reviewed document\n\nwith a few lines.\n"});
  model::Batch b{.ID = batchID(i), .DocID = id, .Version = 1, .CreatedAt = kT0 + i};
  for (int k = 0; k < 10; k++) {
    model::Opinion op{.ID = "op_" + std::to_string(i) + "_" + std::to_string(k),
                      .DocID = id,
                      .Version = 1,
                      .Line = k + 1,
                      .EndLine = k + 1,
                      .Quote = "a quoted passage of a reviewed document",
                      .Comment = "a reviewer's comment of ordinary length on this passage",
                      .Author = "reviewer",
                      .CreatedAt = kT0,
                      .Status = model::kOpinionResolved,
                      .Verdict = model::kVerdictAccept};
    b.OpinionIDs.push_back(op.ID);
    d.Opinions.push_back(std::move(op));
  }
  d.Batches.push_back(std::move(b));
  model::Proposal p{.ID = propID(i),
                    .DocID = id,
                    .BatchID = batchID(i),
                    .BaseVersion = 1,
                    .Agent = "writer",
                    .Round = 1,
                    .CreatedAt = kT0};
  for (int k = 0; k < 3; k++) {
    p.Changes.push_back(model::ChangeBlock{.ID = "chg_" + std::to_string(i) + std::to_string(k),
                                           .OpinionID = d.Opinions[k].ID,
                                           .Line = k + 1,
                                           .EndLine = k + 1,
                                           .Quote = "a quoted passage",
                                           .Replace = "a better passage",
                                           .Reason = "clearer",
                                           .Status = model::kBlockPending});
  }
  d.Proposals.push_back(std::move(p));
  return d;
}

// The review folder, written once per run and removed at exit.
struct Corpus {
  std::string root;
  Corpus() {
    char tmpl[] = "/tmp/qo-lookups-bench-XXXXXX";
    root = mkdtemp(tmpl);
    auto repo = open();
    for (int i = 0; i < kDocs; i++) {
      if (auto r = repo->Save(sampleDoc(i)); !r) {
        fprintf(stderr, "bench_lookups: cannot store %s: %s\n", docID(i).c_str(),
                r.error().message().c_str());
        abort();
      }
    }
  }
  ~Corpus() { std::filesystem::remove_all(root); }
  std::shared_ptr<reviewfile::Repo> open() const {
    reviewfile::RepoOptions opts{.provider = std::make_shared<reviewfile::UserKeyProvider>(
                                     root + "/user.key", base::DefaultEnv())};
    return reviewfile::New(root + "/review", root + "/keys", base::DefaultEnv(), opts);
  }
};

const Corpus& corpus() {
  static Corpus c;
  return c;
}

struct Fixture {
  std::shared_ptr<CountingRepo> repo;
  std::unique_ptr<Store> store;
  explicit Fixture(bool warm)
      : repo(std::make_shared<CountingRepo>(corpus().open())),
        store(Store::New(repo, "", 1024, 0, base::SystemClock(), base::DefaultEnv())) {
    if (!warm) return;
    // A miss loads every stored document into the cache.
    (void)store->FindProposal("prop_none");
    repo->loads = 0;
    repo->listings = 0;
  }
};

template <typename Op>
void run(benchmark::State& state, bool warm, Op op) {
  corpus();
  std::unique_ptr<Fixture> f;
  if (warm) f = std::make_unique<Fixture>(true);
  int64_t loads = 0;
  int64_t listings = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      f = std::make_unique<Fixture>(false);
      state.ResumeTiming();
    }
    if (!op(*f->store)) {
      state.SkipWithError("look-up failed");
      break;
    }
    if (!warm) {
      state.PauseTiming();
      loads += f->repo->loads;
      listings += f->repo->listings;
      f.reset();  // closing the store is not part of the look-up
      state.ResumeTiming();
    }
  }
  if (warm) {
    loads = f->repo->loads;
    listings = f->repo->listings;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["loads"] = static_cast<double>(loads) / n;
  state.counters["listings"] = static_cast<double>(listings) / n;
}

bool findLast(Store& s) {
  auto p = s.FindProposal(propID(kDocs - 1));
  return p.has_value() && p->ID == propID(kDocs - 1);
}
bool openAll(Store& s) {
  auto bs = s.OpenBatches("");
  return bs.has_value() && bs->size() == kDocs;
}
bool openOne(Store& s) {
  auto bs = s.OpenBatches(docID(kDocs / 2));
  return bs.has_value() && bs->size() == 1;
}

void LookupFindProposalCold(benchmark::State& st) { run(st, false, findLast); }
void LookupFindProposalWarm(benchmark::State& st) { run(st, true, findLast); }
void LookupOpenBatchesAllCold(benchmark::State& st) { run(st, false, openAll); }
void LookupOpenBatchesAllWarm(benchmark::State& st) { run(st, true, openAll); }
void LookupOpenBatchesOneCold(benchmark::State& st) { run(st, false, openOne); }
void LookupOpenBatchesOneWarm(benchmark::State& st) { run(st, true, openOne); }

BENCHMARK(LookupFindProposalCold)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(LookupFindProposalWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(LookupOpenBatchesAllCold)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(LookupOpenBatchesAllWarm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LookupOpenBatchesOneCold)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(LookupOpenBatchesOneWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qo::review

BENCHMARK_MAIN();
