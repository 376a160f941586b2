// The whole-text diff on generated Markdown-like documents against GNU diff
// on the same pair of files, and the checks and the submission of 200 blocks
// on one document.
//
//   cmake -S . -B build-bench -G Ninja -DQO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target bench_diff && build-bench/bench/bench_diff
//
// DiffVsGnuDiff/lines:L/changes:C/packed:P edits C lines of an L-line
// document, spread evenly over it (P = 0) or every tenth line of one region
// (P = 1). Each case runs diffChanges and `diff old new` (a process started
// and waited for) by turns, 15 rounds after one of each to warm up, and
// reports the medians and their ratio (ours_ms / gnu_ms). Only a diff that
// gives blocks is compared: an input that the diff refuses, or whose blocks
// do not number its changes, is reported as an error with the reason.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "review/blocks.h"
#include "reviewtarget/reviewtarget.h"

extern char** environ;

namespace qo::review {
namespace {

std::vector<std::string> documentLines(size_t n) {
  std::mt19937 rng(7);
  static const char* words[] = {"review", "change",  "block", "text",   "line", "quote",
                                "agent",  "batch",   "the",   "a",      "of",   "version",
                                "draft",  "opinion", "file",  "folder", "diff", "round"};
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i % 7 == 6) {
      lines.emplace_back();  // paragraph break
      continue;
    }
    std::string line = i % 7 == 0 ? "## " : "";
    const size_t count = 6 + rng() % 8;
    for (size_t w = 0; w < count; ++w) {
      if (w) line += ' ';
      line += words[rng() % std::size(words)];
    }
    line += fmt::format(" {}.", i);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Pair {
  std::string current;
  std::string next;
  std::string dir;  // the pair written to disk for GNU diff
};

// The generated pairs; their folders go when the program ends.
struct PairCache {
  std::map<std::tuple<size_t, size_t, int>, Pair> pairs;
  ~PairCache() {
    for (const auto& [key, p] : pairs) {
      if (!p.dir.empty()) std::filesystem::remove_all(p.dir);
    }
  }
};

// Changed lines get a word in front.
const Pair& pairFor(size_t lines, size_t changes, int layout) {
  static PairCache store;
  auto& cache = store.pairs;
  auto key = std::make_tuple(lines, changes, layout);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;

  std::vector<std::string> old = documentLines(lines);
  std::vector<std::string> changed = old;
  for (size_t c = 0; c < changes; ++c) {
    const size_t at = layout == 0 ? (c * lines / changes + lines / (2 * changes)) % lines
                                  : (lines / 3 + c * 10) % lines;
    // An edited empty line cannot anchor a block and sends the whole region
    // to the fallback; edit the next line instead.
    const size_t line = old[at].empty() ? (at + 1) % lines : at;
    changed[line] = "edited " + old[line];
  }
  Pair p{joined(old), joined(changed), ""};
  char tmpl[] = "/tmp/qo-diff-bench-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    p.dir = tmpl;
    (void)base::WriteFileViaTmp(p.dir + "/old.md", p.current, 0644, base::DefaultEnv());
    (void)base::WriteFileViaTmp(p.dir + "/new.md", p.next, 0644, base::DefaultEnv());
  }
  return cache.emplace(key, std::move(p)).first->second;
}

// Runs `diff old new` with its output thrown away; the exit status of diff
// is 1 when the files differ.
bool runGnuDiff(const Pair& p) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string oldPath = p.dir + "/old.md";
  std::string newPath = p.dir + "/new.md";
  char* argv[] = {const_cast<char*>("diff"), oldPath.data(), newPath.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

double secondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DiffVsGnuDiff(benchmark::State& state) {
  const size_t changes = static_cast<size_t>(state.range(1));
  const Pair& p = pairFor(state.range(0), changes, static_cast<int>(state.range(2)));
  auto first = diffChanges(p.current, p.next);
  if (!first) {
    state.SkipWithError(("refused: " + first.error().message()).c_str());
    return;
  }
  if (first->size() != changes) {
    state.SkipWithError(fmt::format("{} blocks for {} changes", first->size(), changes).c_str());
    return;
  }
  if (!runGnuDiff(p)) {
    state.SkipWithError("GNU diff did not run (apt-get install diffutils)");
    return;
  }
  constexpr int kRounds = 15;
  std::vector<double> ours;
  std::vector<double> gnu;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(secondsOf([&] { benchmark::DoNotOptimize(diffChanges(p.current, p.next)); }));
      gnu.push_back(secondsOf([&] { runGnuDiff(p); }));
    }
    state.SetIterationTime(median(ours));
  }
  state.counters["blocks"] = static_cast<double>(first->size());
  state.counters["MB"] = static_cast<double>(p.current.size()) / 1e6;
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["ours_min_ms"] = *std::min_element(ours.begin(), ours.end()) * 1e3;
  state.counters["gnu_ms"] = median(gnu) * 1e3;
  state.counters["gnu_min_ms"] = *std::min_element(gnu.begin(), gnu.end()) * 1e3;
  state.counters["vs_gnu_diff"] = median(ours) / median(gnu);
}

void DiffArgs(benchmark::internal::Benchmark* b) {
  for (int64_t lines : {1000, 10000, 100000}) {
    for (int64_t changes : {3, 100}) b->Args({lines, changes, 0});
  }
  // One region: 100 changes fit one table, 150 take the anchors.
  b->Args({100000, 100, 1});
  b->Args({100000, 150, 1});
  // More blocks than a submission takes: refused, and said so.
  b->Args({100000, 300, 0});
  b->ArgNames({"lines", "changes", "packed"})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseManualTime();
}

BENCHMARK(BM_DiffVsGnuDiff)->Apply(DiffArgs);

// 200 blocks against a 10,000-line file target: the file read once through
// the cache, then the line range and quote search of every block.
void BM_Validate200Blocks(benchmark::State& state) {
  const Pair& p = pairFor(10000, 100, 0);
  const std::string path = p.dir + "/old.md";
  auto target = reviewtarget::Resolve(path, base::DefaultEnv());
  if (!target) {
    state.SkipWithError(target.error().message().c_str());
    return;
  }
  const std::vector<std::string_view> lines = splitLines(p.current);
  model::Doc doc;
  model::Batch batch;
  std::vector<ChangeInput> blocks;
  for (int i = 0; i < 200; ++i) {
    model::Opinion o;
    o.ID = fmt::format("op{}", i);
    o.Status = model::kOpinionResolved;
    o.Verdict = model::kVerdictAccept;
    doc.Opinions.push_back(o);
    batch.OpinionIDs.push_back(o.ID);
    const int64_t line = 1 + i * 49;  // spread over the whole file
    ChangeInput c;
    c.OpinionID = o.ID;
    c.Line = line;
    c.EndLine = line + 1;
    c.Quote = std::string(lines[line - 1].empty() ? lines[line] : lines[line - 1]);
    c.Replace = "new wording";
    c.Reason = "clearer";
    blocks.push_back(std::move(c));
  }
  for (auto _ : state) {
    FileTextCache cache(base::DefaultEnv());
    size_t refused = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      refused += validateChangeBlock(static_cast<int64_t>(i), doc, batch, *target, cache, blocks[i])
                     .has_value();
    }
    if (refused != 0) state.SkipWithError("a block was refused");
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_Validate200Blocks)->Unit(benchmark::kMicrosecond);

// A repository in memory, so that the submission case measures the store's
// own work rather than the disk.
class MemoryRepo : public Repo {
 public:
  std::string Dir() const override { return "/nonexistent/review"; }
  Result<std::vector<model::Batch>> ListBatches() override { return std::vector<model::Batch>{}; }
  Result<std::vector<std::string>> ListDocIDs() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, d] : docs_) ids.push_back(id);
    return ids;
  }
  Result<model::Doc> Load(const std::string& docID) override {
    std::lock_guard lock(mu_);
    auto it = docs_.find(docID);
    if (it == docs_.end()) return model::Doc{.DocID = docID, .NextVersion = 1};
    return it->second;
  }
  Result<void> Save(const model::Doc& doc) override {
    std::lock_guard lock(mu_);
    docs_[doc.DocID] = doc;
    return {};
  }
  Result<std::string> VersionContent(const std::string&, int64_t) override {
    return base::Fail(ErrNotFound);
  }

 private:
  std::mutex mu_;
  std::map<std::string, model::Doc> docs_;
};

// SubmitProposal of 200 blocks against a 10,000-line file: the whole-call
// checks, the target text and its checksum, the block checks, storing and
// the automatic marks. Each proposal is withdrawn again outside the timing,
// so the document does not grow from one iteration to the next.
void BM_SubmitProposal200Blocks(benchmark::State& state) {
  const Pair& p = pairFor(10000, 100, 0);
  const std::string path = p.dir + "/old.md";
  const std::vector<std::string_view> lines = splitLines(p.current);
  auto repo = std::make_shared<MemoryRepo>();
  model::Doc doc{.DocID = path, .NextVersion = 1};
  model::Batch batch{.ID = "batch_be4c0", .DocID = path, .Version = 1};
  ProposalParams params{.DocID = path, .BatchID = batch.ID, .Agent = "bench"};
  for (int i = 0; i < 200; ++i) {
    model::Opinion o{.ID = fmt::format("op_{}", i),
                     .DocID = path,
                     .Status = model::kOpinionResolved,
                     .Verdict = model::kVerdictAccept,
                     .AgentStatus = model::kAgentPending};
    batch.OpinionIDs.push_back(o.ID);
    const int64_t line = 1 + i * 49;
    params.Changes.push_back(
        ChangeInput{.OpinionID = o.ID,
                    .Line = line,
                    .EndLine = line + 1,
                    .Quote = std::string(lines[line - 1].empty() ? lines[line] : lines[line - 1]),
                    .Replace = "new wording",
                    .Reason = "clearer"});
    doc.Opinions.push_back(std::move(o));
  }
  doc.Batches.push_back(std::move(batch));
  (void)repo->Save(doc);
  auto store = Store::New(repo, "", 0, 0, base::SystemClock(), base::DefaultEnv());
  for (auto _ : state) {
    auto r = store->SubmitProposal(params);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.PauseTiming();
    (void)store->WithdrawProposal(path, r->ID);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 200);
  (void)store->Close();
}
BENCHMARK(BM_SubmitProposal200Blocks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qo::review

BENCHMARK_MAIN();
