// Jobs per second through the review store's operation loop, and the latency
// each caller sees, for 1, 8 and 64 calling threads:
//   CachedGet   Get of a document that is cached (a snapshot copy of 20 opinions);
//   QueuedChange  a change of one opinion that queues a background save, over
//                 the real encrypted repository (each save seals and fsyncs
//                 its files), so a change that waited on the disk would show
//                 it; "saves" counts the saves written during the run, Close
//                 included, and "close_ms" times the Close that writes what
//                 is still queued.
//
//   ./dev bench      (or: cmake -S . -B build-bench -G Ninja -DQO_BUILD_BENCH=ON
//                     -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench
//                     --target bench_store && build-bench/bench/bench_store)
//
// p50_us and p99_us are taken over the calls of all threads together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "review/store_internal.h"
#include "reviewfile/reviewfile.h"

namespace qo::review {
namespace {

// The real repository (sealed record files, version texts, the index, each
// written atomically with fsync), counting the saves that reached it.
class CountingRepo : public Repo {
 public:
  explicit CountingRepo(std::shared_ptr<Repo> real) : real_(std::move(real)) {}
  std::string Dir() const override { return real_->Dir(); }
  Result<std::vector<model::Batch>> ListBatches() override { return real_->ListBatches(); }
  Result<std::vector<std::string>> ListDocIDs() override { return real_->ListDocIDs(); }
  Result<model::Doc> Load(const std::string& docID) override { return real_->Load(docID); }
  Result<void> Save(const model::Doc& doc) override {
    auto r = real_->Save(doc);
    if (r) saves++;
    return r;
  }
  Result<std::string> VersionContent(const std::string& docID, int64_t no) override {
    return real_->VersionContent(docID, no);
  }
  std::atomic<int64_t> saves = 0;

 private:
  std::shared_ptr<Repo> real_;
};

constexpr int kOpinions = 20;

std::string g_dir;
std::shared_ptr<CountingRepo> g_repo;
std::unique_ptr<Store> g_store;
int64_t g_savesBefore = 0;

// Latency samples of all threads of one benchmark call.
std::mutex g_samplesMu;
std::vector<double> g_samples;
int g_finished = 0;

std::string readDoc() { return "/bench/read.md"; }
std::string changeDoc(int thread) { return "/bench/change-" + std::to_string(thread) + ".md"; }

Result<void> fill(StoreCore& s, const std::string& docID) {
  auto e = s.entryOf(docID);
  if (!e) return base::Fail(e.error());
  for (int i = 0; i < kOpinions; i++) {
    model::Opinion op{.ID = newID("op"),
                      .DocID = docID,
                      .Line = i + 1,
                      .EndLine = i + 1,
                      .Quote = "a quoted passage of a reviewed document",
                      .Comment = "a reviewer's comment of ordinary length on this passage",
                      .Author = "reviewer",
                      .CreatedAt = 1'700'000'000 + i,
                      .Status = model::kOpinionOpen};
    (*e)->ops[op.ID] = op;
  }
  return s.persist(**e);
}

void setUp(const benchmark::State& state) {
  char tmpl[] = "/tmp/qo-store-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  reviewfile::RepoOptions o;
  o.provider =
      std::make_shared<reviewfile::UserKeyProvider>(g_dir + "/config/user.key", base::DefaultEnv());
  g_repo = std::make_shared<CountingRepo>(reviewfile::New(
      g_dir + "/data/review", g_dir + "/data/keys", base::DefaultEnv(), std::move(o)));
  g_store = Store::New(g_repo, "", 512, 0, base::SystemClock(), base::DefaultEnv());
  std::vector<std::string> docs{readDoc()};
  for (int t = 0; t < state.threads(); t++) docs.push_back(changeDoc(t));
  for (const auto& d : docs) {
    auto r = call(coreOf(*g_store), [&](StoreCore& s) { return fill(s, d); });
    if (!r) {
      fprintf(stderr, "bench_store: cannot prepare %s: %s\n", d.c_str(),
              r.error().message().c_str());
      abort();
    }
  }
}

void tearDown(const benchmark::State&) {
  (void)g_store->Close();
  g_store.reset();
  g_repo.reset();
  std::filesystem::remove_all(g_dir);
}

// Pools the samples of every thread; the last thread to finish reports the
// percentiles (counters are summed over threads, so one reporter suffices).
// With closing set it also closes the store, which writes what is still
// queued, and reports how long that took and how many saves the run wrote.
void report(benchmark::State& state, std::vector<double>& mine, bool closing) {
  std::lock_guard lk(g_samplesMu);
  g_samples.insert(g_samples.end(), mine.begin(), mine.end());
  if (++g_finished < state.threads() || g_samples.empty()) return;
  if (closing) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = g_store->Close(); !r) state.SkipWithError(r.error().message().c_str());
    state.counters["close_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["saves"] = static_cast<double>(g_repo->saves - g_savesBefore);
  }
  std::sort(g_samples.begin(), g_samples.end());
  auto at = [&](double q) { return g_samples[static_cast<size_t>(q * (g_samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

template <typename Op>
void measure(benchmark::State& state, Op op, bool closing = false) {
  if (state.thread_index() == 0) {
    std::lock_guard lk(g_samplesMu);
    g_samples.clear();
    g_finished = 0;
    g_savesBefore = g_repo->saves;
  }
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!op()) {
      state.SkipWithError("operation failed");
      break;
    }
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  report(state, mine, closing);
}

void CachedGet(benchmark::State& state) {
  const std::string doc = readDoc();
  measure(state, [&] {
    auto snap = g_store->Get(doc);
    benchmark::DoNotOptimize(snap);
    return snap.has_value() && snap->Opinions.size() == kOpinions;
  });
}

void QueuedChange(benchmark::State& state) {
  const std::string doc = changeDoc(state.thread_index());
  uint64_t n = 0;
  measure(
      state,
      [&] {
        auto r = call(coreOf(*g_store), [&](StoreCore& s) -> Result<void> {
          auto e = s.entryOf(doc);
          if (!e) return base::Fail(e.error());
          model::Opinion& op = (*e)->ops.begin()->second;
          op.Comment = "changed comment number " + std::to_string(++n);
          return s.persist(**e);
        });
        return r.has_value();
      },
      /*closing=*/true);
}

BENCHMARK(CachedGet)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(64);
BENCHMARK(QueuedChange)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->Threads(64);

}  // namespace
}  // namespace qo::review

BENCHMARK_MAIN();
