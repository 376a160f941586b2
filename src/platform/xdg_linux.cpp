// The user's folders by the freedesktop base-directory and user-dirs rules.
#include <cstdlib>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/platform.h"

namespace qo::platform {

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// An absolute folder from the variable, else under the home folder
// (none when the home is unknown).
std::string folderVar(const char* name, const std::string& home, std::string_view under) {
  std::string v = variable(name);
  if (!v.empty() && base::IsAbs(v)) return base::CleanPath(v);
  return home.empty() ? std::string() : base::JoinPath({home, under});
}

// A colon-separated list of absolute folders; relative entries are invalid
// by the rules and dropped.
std::vector<std::string> folderList(const char* name, std::vector<std::string> fallback) {
  std::vector<std::string> out;
  for (const auto& p : base::Split(variable(name), ":")) {
    if (!p.empty() && base::IsAbs(p)) out.push_back(base::CleanPath(p));
  }
  return out.empty() ? fallback : out;
}

// One value of "user-dirs.dirs": a shell assignment of a quoted text that is
// either "$HOME/..." or absolute. Anything else is not a folder.
std::string userDirValue(std::string_view raw, const std::string& home) {
  std::string_view v = base::TrimSpace(raw);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return {};
  v = v.substr(1, v.size() - 2);
  std::string out;
  if (base::HasPrefix(v, "$HOME")) {
    if (home.empty()) return {};
    out = home;
    v.remove_prefix(5);
  } else if (!base::IsAbs(v)) {
    return {};
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;  // a shell escape inside the quotes
    out += v[i];
  }
  return base::CleanPath(out);
}

}  // namespace

XdgFolders CurrentXdgFolders() {
  XdgFolders f;
  const std::string home = variable("HOME");
  f.home = home.empty() ? std::string() : base::CleanPath(home);
  // Never the working folder: a start without HOME (a service, env -i) must
  // not write the desktop's files wherever it was started.
  const std::string root = base::IsAbs(f.home) ? f.home : std::string();
  f.dataHome = folderVar("XDG_DATA_HOME", root, ".local/share");
  f.configHome = folderVar("XDG_CONFIG_HOME", root, ".config");
  f.cacheHome = folderVar("XDG_CACHE_HOME", root, ".cache");
  f.dataDirs = folderList("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
  f.configDirs = folderList("XDG_CONFIG_DIRS", {"/etc/xdg"});
  for (const auto& d : base::Split(variable("XDG_CURRENT_DESKTOP"), ":")) {
    if (!d.empty()) f.desktops.push_back(base::ToLower(d));
  }
  return f;
}

std::string DocumentsFolder(base::Env& env) {
  const XdgFolders f = CurrentXdgFolders();
  if (f.configHome.empty()) return {};
  auto text = base::ReadFile(base::JoinPath({f.configHome, "user-dirs.dirs"}), env);
  if (!text) return {};
  std::string found;
  for (const auto& line : base::Split(*text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (!base::HasPrefix(l, "XDG_DOCUMENTS_DIR=")) continue;
    found = userDirValue(l.substr(18), f.home);  // the last assignment wins, as in a shell
  }
  if (found.empty() || found == f.home || !base::IsDir(found, env)) return {};
  return found;
}

}  // namespace qo::platform
