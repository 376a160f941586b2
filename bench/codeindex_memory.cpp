// Memory of a Go index build against a go/types program on the same files:
// the peak resident memory of each, measured as a process of its own (ours
// builds the index and keeps it, as the cache does), by turns, and the memory
// the built index holds.
//
//   bench_codeindex_memory [--rounds N] [TREE...]
//
// TREE defaults to net/http and the whole standard library of the Go
// toolchain under /usr/lib/go-*/src. Needs Debian's golang-go (by hand:
// apt-get install golang-go), which gives both the toolchain that builds the
// reference (bench/gotypes_ref) and the sources. Arguments meant for Google
// Benchmark (from ./dev bench) are ignored.
#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codeindex/internal.h"
#include "go_tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Child: builds the index of the listed files and prints the bytes it holds.
int buildChild(const std::string& root, const std::string& list) {
  qo::reviewtarget::Target t = qo::bench::GoTree(root);
  std::set<std::string> listed;
  std::ifstream in(list);
  for (std::string rel; std::getline(in, rel);) listed.insert(rel);
  std::erase_if(t.Files, [&](const auto& f) { return !listed.count(f.Rel); });
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  auto idx = qo::codeindex::buildWith(t, qo::codeindex::Options{1 << 30, int64_t{1} << 40},
                                      qo::base::SystemClock(), qo::base::DefaultEnv(), true);
  malloc_trim(0);
  const size_t kept = mallinfo2().uordblks - before;
  std::printf("%zu %lld\n", kept, static_cast<long long>(idx->Summary().ReferenceCount));
  return 0;
}

struct Run {
  double peakMB = 0;
  double seconds = 0;
  std::string out;
};

// Runs argv as a child process with its output captured; its peak resident
// memory comes from the kernel's account of the child.
std::optional<Run> runChild(std::vector<std::string> args) {
  char tmpl[] = "/tmp/qo-mem-out-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<Run> run;
  if (rc == 0) {
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      run = Run{static_cast<double>(ru.ru_maxrss) / 1024.0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), ""};
      std::ifstream in(tmpl);
      std::getline(in, run->out);
    }
  }
  close(fd);
  unlink(tmpl);
  return run;
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child-build") return buildChild(argv[2], argv[3]);
  int rounds = 3;
  std::vector<std::string> trees;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a.rfind("--benchmark", 0) != 0) {
      trees.push_back(a);
    }
  }
  const std::string go = qo::bench::GoSources();
  if (trees.empty() && !go.empty()) trees = {go + "/net/http", go};
  if (go.empty() || std::system("command -v go >/dev/null 2>&1") != 0) {
    std::printf("codeindex memory: skipped, no Go toolchain (apt-get install golang-go)\n");
    return 0;
  }

  const std::string work = fs::temp_directory_path() / ("qo-mem-" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::string ref = work + "/gotypes_ref";
  const std::string build = "cd '" QO_GOTYPES_REF_DIR "' && go build -o '" + ref + "' .";
  if (std::system(build.c_str()) != 0) {
    std::printf("codeindex memory: the go/types reference did not build\n");
    fs::remove_all(work);
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::printf("Peak resident memory of an index build (a process of its own, the index kept)\n");
  std::printf("against a go/types program on the same files, %d rounds by turns; MB as\n", rounds);
  std::printf("min / median / max; ratios of the medians.\n\n");
  std::printf("%-28s %6s  %-20s %-20s %6s  %9s %6s  %8s %8s\n", "tree", "files", "index build peak",
              "go/types peak", "ratio", "index kept", "ratio", "build s", "go/types s");
  int status = 0;
  for (const std::string& tree : trees) {
    const qo::reviewtarget::Target target = qo::bench::GoTree(tree);
    const std::string list = work + "/files.txt";
    {
      std::ofstream out(list);
      for (const auto& f : target.Files) out << f.Rel << "\n";
    }
    std::vector<double> ours, theirs, oursS, theirsS;
    double keptMB = 0;
    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
      auto a = runChild({self, "--child-build", tree, list});
      auto b = runChild({ref, tree, list});
      if (!a || !b) {
        failed = true;
        break;
      }
      ours.push_back(a->peakMB);
      oursS.push_back(a->seconds);
      theirs.push_back(b->peakMB);
      theirsS.push_back(b->seconds);
      keptMB = static_cast<double>(std::strtoull(a->out.c_str(), nullptr, 10)) / (1 << 20);
    }
    std::string name = fs::relative(tree, go.empty() ? "/" : go).string();
    if (name == ".") name = "(whole standard library)";
    if (failed) {
      std::printf("%-28s %6zu  a run failed\n", name.c_str(), target.Files.size());
      status = 1;
      continue;
    }
    Stats o = stats(ours), t = stats(theirs);
    auto range = [](const Stats& s) {
      return fmt::format("{:.0f} / {:.0f} / {:.0f}", s.min, s.median, s.max);
    };
    std::printf("%-28s %6zu  %-20s %-20s %6.2f  %9.1f %6.2f  %8.2f %8.2f\n", name.c_str(),
                target.Files.size(), range(o).c_str(), range(t).c_str(), o.median / t.median,
                keptMB, keptMB / t.median, stats(oursS).median, stats(theirsS).median);
  }
  fs::remove_all(work);
  return status;
}
