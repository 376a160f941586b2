// Real Go trees for the code index benchmarks: the Go toolchain's sources
// (Debian's golang-go) and a tree walked the way a target scan walks it,
// without the scan's limits.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "reviewtarget/reviewtarget.h"

namespace qo::bench {

// The standard library's sources under /usr/lib/go-*/src; empty without them.
inline std::string GoSources() {
  namespace fs = std::filesystem;
  std::string root;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("go-", 0) == 0 && fs::is_directory(e.path() / "src"))
      root = (e.path() / "src").string();
  }
  return root;
}

// A target of every Go file under root, sorted by relative path, skipping
// the folders a scan skips (hidden ones, vendor, testdata and the like).
inline reviewtarget::Target GoTree(const std::string& root) {
  namespace fs = std::filesystem;
  reviewtarget::Target target;
  target.Kind = "go";
  target.Root = target.ID = root;
  target.Name = fs::path(root).filename().string();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->is_directory()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (name[0] == '.' || lower == "vendor" || lower == "testdata" || lower == "node_modules" ||
          lower == "build" || lower == "dist" || lower == "target")
        it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".go") continue;
    reviewtarget::File f;
    f.Path = it->path().string();
    f.Rel = fs::relative(it->path(), root).string();
    f.Name = name;
    f.Size = static_cast<int64_t>(it->file_size());
    target.Files.push_back(f);
  }
  std::sort(target.Files.begin(), target.Files.end(),
            [](const auto& a, const auto& b) { return a.Rel < b.Rel; });
  return target;
}

}  // namespace qo::bench
