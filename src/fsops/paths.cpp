// Path normalisation, identity, extensions and the browser's roots.
#include <cstdlib>

#include "base/path.h"
#include "base/text.h"
#include "fsops/internal.h"

namespace qo::fsops {

namespace internal {

Result<std::string> normalize(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty() || p.find('\0') != std::string_view::npos) return base::Fail(ErrDenied);
  auto abs = base::AbsPath(p);
  if (!abs) return base::Fail(ErrDenied);
  return *abs;
}

bool samePath(std::string_view a, std::string_view b) {
  return base::ComparablePath(a) == base::ComparablePath(b);
}

// Scans backwards and stops at the first dot or separator, so a dot in a folder name never counts:
// "/a.d/Main.CPP" gives ".cpp", "/a.d/notes" gives "". A name that starts with its only dot is all
// extension, as ".profile" is.
std::string extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return base::ToLower(path.substr(i - 1));
  }
  return "";
}

// A relative or empty HOME is passed over like an unset one, so callers get either an absolute,
// cleaned path or "".
std::string homeFolder(Env& env) {
  if (const char* h = std::getenv("HOME"); h != nullptr && base::IsAbs(h)) {
    return base::CleanPath(h);
  }
  if (std::string account = env.AccountHome(); base::IsAbs(account)) {
    return base::CleanPath(account);
  }
  return "";
}

}  // namespace internal

HomeRoots Home(Env& env) {
  HomeRoots out;
  out.Home = internal::homeFolder(env);
  // Linux has one tree: its root, then the user's own folder.
  std::vector<std::string> candidates{"/"};
  if (!out.Home.empty()) candidates.push_back(out.Home);
  for (auto& c : candidates) {
    bool seen = false;
    // Drops repeats by path identity: with a home of "/", the root is listed once.
    for (const auto& r : out.Roots) seen = seen || internal::samePath(r, c);
    if (!seen) out.Roots.push_back(std::move(c));
  }
  return out;
}

}  // namespace qo::fsops
