// Index build time of the Go code index: a generated 500-file, 32 MiB module
// and the largest real Go tree at hand (QO_BENCH_GO_TREE, else the Go
// toolchain sources of the golang-go package when installed), each with the
// type-aware resolver and without it, and the cost of a cached Get.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "codeindex/internal.h"
#include "go_tree.h"

namespace {

namespace fs = std::filesystem;
using qo::codeindex::buildWith;
using qo::reviewtarget::Target;

constexpr int kPackages = 25;
constexpr int kFilesPerPackage = 20;
constexpr size_t kFileBytes = 66000;  // 500 files stay just under 32 MiB

std::string GenerateFile(int pkg, int file) {
  std::string s = fmt::format("package p{}\n\nimport prev \"example.com/gen/p{}\"\n\n", pkg,
                              pkg > 0 ? pkg - 1 : 0);
  for (int i = 0; s.size() < kFileBytes; ++i) {
    std::string t = fmt::format("T{}x{}", file, i);
    s += fmt::format(
        "type {0} struct {{\n\tBase\n\tName string\n\tItems []*{0}\n\tByKey map[string]{0}\n}}\n\n"
        "func (v *{0}) Add(o *{0}) *{0} {{\n\tv.Items = append(v.Items, o)\n\treturn v\n}}\n\n"
        "func (v {0}) Count() int {{\n\tn := len(v.Items)\n\tfor _, it := range v.Items {{\n"
        "\t\tn += it.Count() + it.Serial\n\t}}\n\treturn n\n}}\n\n"
        "func Make{0}(name string) *{0} {{\n\tv := &{0}{{Name: name, ByKey: map[string]{0}{{}}}}\n"
        "\tv.Add(&{0}{{Name: name + \"x\"}}).Add(nil)\n\t_ = prev.Version\n"
        "\tswitch w := any(v).(type) {{\n\tcase *{0}:\n\t\t_ = w.Name\n\t}}\n\treturn v\n}}\n\n",
        t);
  }
  if (file == 0)
    s += "type Base struct{ Serial int }\n\nconst Version = 1\n\nfunc (b *Base) Bump() { "
         "b.Serial++ }\n";
  return s;
}

// The generated module, written once per run.
const Target& Generated() {
  static Target* t = [] {
    static const std::string root = (fs::temp_directory_path() / "qo-codeindex-bench-gen").string();
    fs::remove_all(root);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    fs::create_directories(root);
    std::ofstream(root + "/go.mod") << "module example.com/gen\n";
    for (int p = 0; p < kPackages; ++p) {
      std::string dir = fmt::format("{}/p{}", root, p);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerPackage; ++f)
        std::ofstream(fmt::format("{}/f{:02}.go", dir, f)) << GenerateFile(p, f);
    }
    auto r = qo::reviewtarget::ResolveGo(root, qo::base::DefaultEnv());
    if (!r) {
      fmt::print(stderr, "generated tree: {}\n", r.error().message());
      std::exit(1);
    }
    return new Target(*r);
  }();
  return *t;
}

// A real tree walked the way a target scan walks (without its limits).
const Target* Real() {
  static Target* t = []() -> Target* {
    std::string root;
    if (const char* env = std::getenv("QO_BENCH_GO_TREE")) root = env;
    if (root.empty()) root = qo::bench::GoSources();
    if (root.empty() || !fs::is_directory(root)) return nullptr;
    return new Target(qo::bench::GoTree(root));
  }();
  return t;
}

void Report(benchmark::State& state, const Target& t) {
  int64_t bytes = 0;
  for (const auto& f : t.Files) bytes += f.Size;
  state.counters["files"] = static_cast<double>(t.Files.size());
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(t.Files.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void BuildOf(benchmark::State& state, const Target* t, bool typed) {
  if (!t) {
    state.SkipWithError("no real Go tree (set QO_BENCH_GO_TREE)");
    return;
  }
  qo::codeindex::Options opts{1 << 30, int64_t{1} << 40};
  int64_t refs = 0;
  for (auto _ : state) {
    auto idx = buildWith(*t, opts, qo::base::SystemClock(), qo::base::DefaultEnv(), typed);
    refs = idx->Summary().ReferenceCount;
    benchmark::DoNotOptimize(idx);
  }
  Report(state, *t);
  state.counters["references"] = static_cast<double>(refs);
}

void BM_BuildGenerated(benchmark::State& s) { BuildOf(s, &Generated(), true); }
void BM_BuildGeneratedUntyped(benchmark::State& s) { BuildOf(s, &Generated(), false); }
void BM_BuildRealTree(benchmark::State& s) { BuildOf(s, Real(), true); }
void BM_BuildRealTreeUntyped(benchmark::State& s) { BuildOf(s, Real(), false); }

// A cache hit: the rescan and the signature, nothing more.
void BM_GetCached(benchmark::State& state) {
  qo::codeindex::Indexer ix(qo::codeindex::DefaultOptions(), qo::base::DefaultEnv());
  const std::string root = Generated().Root;
  if (!ix.Get(root)) state.SkipWithError("first Get failed");
  for (auto _ : state) benchmark::DoNotOptimize(ix.Get(root));
}

// The rescan alone, for comparison with a cache hit.
void BM_ResolveOnly(benchmark::State& state) {
  const std::string root = Generated().Root;
  for (auto _ : state) {
    auto t = qo::reviewtarget::ResolveGo(root, qo::base::DefaultEnv());
    benchmark::DoNotOptimize(qo::codeindex::signature(*t));
  }
}

// A build takes tens of seconds; a couple of iterations are enough to see it.
// Parsing runs on several threads, so rates are taken against wall time.
BENCHMARK(BM_BuildGenerated)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildGeneratedUntyped)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildRealTree)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BuildRealTreeUntyped)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GetCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
