/*
 * Gives the index tests their Go sources, read in place or copied to a temporary folder a test may
 * change, and turns marked text into the byte offsets that lookups take.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "codeindex/helpers.h"

namespace qo::codeindex::testing {

namespace fs = std::filesystem;

std::string FixturePath(const std::string& name) {
  return std::string(QO_CODEINDEX_FIXTURES) + "/" + name;
}

std::string CopyFixture(const std::string& name, const TempDir& dir) {
  fs::path to = fs::path(dir.path()) / name;
  fs::copy(FixturePath(name), to, fs::copy_options::recursive);
  return to.string();
}

// A failed read gives the same empty string as an empty file.
std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path, base::DefaultEnv());
  return r ? *r : std::string();
}

// The first bar marks a place and is cut out before the search: "func |Parse" looks for "func
// Parse" and adds 5 to where it starts.
int64_t At(std::string_view text, std::string_view needle, int nth) {
  size_t bar = needle.find('|');
  std::string plain(needle);
  size_t shift = 0;
  if (bar != std::string_view::npos) {
    plain.erase(bar, 1);
    shift = bar;
  }
  size_t from = 0;
  for (int i = 1;; ++i) {
    size_t at = text.find(plain, from);
    if (at == std::string_view::npos) return -1;
    if (i == nth) return static_cast<int64_t>(at + shift);
    // One byte on, not a whole match, so overlapping matches count too.
    from = at + 1;
  }
}

}  // namespace qo::codeindex::testing
