#include <algorithm>

#include "base/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "reviewtarget/internal.h"

namespace qo::reviewtarget {

bool skipDir(std::string_view name) {
  if (!name.empty() && name[0] == '.') return true;
  std::string lower = base::ToLower(name);
  return lower == "dist" || lower == "build" || lower == "target" || lower == "vendor" ||
         lower == "node_modules";
}

namespace {

std::string realPath(const std::string& path, base::Env& env) {
  std::string out;
  if (env.RealPath(path, out) != 0) return {};
  return out;
}

bool isWithin(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

struct Walk {
  std::string root;
  std::string realRoot;  // resolved once; empty when it cannot be resolved
  AcceptName accept;
  base::Env& env;
  std::vector<File> members;
  int64_t total = 0;
};

// Depth-first, names in byte order, never into a linked folder. Only a broken
// limit stops the walk.
Result<void> walkDir(Walk& w, const std::string& dir) {
  auto entries = base::ListDir(dir, w.env);
  if (!entries) return {};  // an unreadable folder is passed over
  for (const auto& e : *entries) {
    std::string full = dir == "/" ? "/" + e.name : dir + "/" + e.name;
    if (e.is_dir) {
      if (skipDir(e.name)) continue;
      if (auto r = walkDir(w, full); !r) return r;
      continue;
    }
    if (!w.accept(e.name)) continue;
    // The details of what a later read sees: through a link, the file it
    // names. Only regular files have a size that bounds such a read, and a
    // link may not bring in a file from outside the root.
    auto st = statPath(full, w.env);
    if (!st || !st->is_regular) continue;
    if (e.is_symlink) {
      if (!isWithin(realPath(full, w.env), w.realRoot)) continue;
    }
    if (w.members.size() >= kMaxMembers || st->size > kMaxTotalBytes - w.total) {
      return base::Fail(ErrTargetTooLarge);
    }
    auto rel = base::RelPath(w.root, full);
    if (!rel) continue;
    std::replace(rel->begin(), rel->end(), '\\', '/');
    w.total += st->size;
    w.members.push_back(File{full, std::move(*rel), e.name, st->size, st->mtime_ms});
  }
  return {};
}

}  // namespace

Result<std::vector<File>> scanFiles(const std::string& root, AcceptName accept, base::Env& env) {
  Walk w{.root = root, .realRoot = realPath(root, env), .accept = accept, .env = env};
  if (auto r = walkDir(w, root); !r) return base::Fail(r.error());
  std::stable_sort(w.members.begin(), w.members.end(),
                   [](const File& a, const File& b) { return a.Rel < b.Rel; });
  return std::move(w.members);
}

Result<std::vector<File>> scanMarkdownFiles(const std::string& root, base::Env& env) {
  return scanFiles(root, isMarkdown, env);
}

Result<std::vector<File>> scanGoFiles(const std::string& root, base::Env& env) {
  return scanFiles(root, isGoSource, env);
}

}  // namespace qo::reviewtarget
