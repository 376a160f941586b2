// The .md association on a freedesktop desktop: the program's desktop entry
// in the user's data folder, and its lines in the user's "mimeapps.list".
// The list is edited line by line, so that every line of other programs,
// comments and unknown sections included, stays as it was.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "base/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/platform.h"

namespace qo::platform {

namespace {

constexpr std::string_view kAdded = "Added Associations";
constexpr std::string_view kDefaults = "Default Applications";

// ---------------------------------------------------------------- the entry

// One argument of an Exec line: quoted when it holds a character the line
// reserves, with the characters that stay special inside quotes escaped;
// a literal "%" is "%%" either way.
std::string execArg(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// A string value of a desktop file: its backslashes doubled.
std::string entryValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

// ---------------------------------------------------------------- mimeapps.list

struct keyLine {
  std::string key;
  std::string value;
};

std::optional<std::string> sectionOf(std::string_view line) {
  std::string_view l = base::TrimSpace(line);
  if (l.size() < 2 || l.front() != '[' || l.back() != ']') return std::nullopt;
  return std::string(l.substr(1, l.size() - 2));
}

std::optional<keyLine> keyOf(std::string_view line) {
  std::string_view l = base::TrimSpace(line);
  if (l.empty() || l.front() == '#') return std::nullopt;
  const size_t eq = l.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return keyLine{std::string(base::TrimSpace(l.substr(0, eq))),
                 std::string(base::TrimSpace(l.substr(eq + 1)))};
}

// The desktop ids of a list value ("a.desktop;b.desktop;").
std::vector<std::string> ids(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& id : base::Split(value, ";")) {
    if (!base::IsBlank(id)) out.emplace_back(base::TrimSpace(id));
  }
  return out;
}

bool sameID(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// The lines of one file, and the edits the association needs.
class mimeList {
 public:
  explicit mimeList(std::string_view text) {
    lines_ = base::Split(text, "\n");
    if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();  // the closing line feed
  }

  std::string text() const { return lines_.empty() ? "" : base::Join(lines_, "\n") + "\n"; }

  // The value of key in the first section named section; none when absent.
  std::optional<std::string> get(std::string_view section, std::string_view key) const {
    std::string current;
    for (const auto& l : lines_) {
      if (auto s = sectionOf(l)) {
        current = *s;
      } else if (current == section) {
        if (auto k = keyOf(l); k && k->key == key) return k->value;
      }
    }
    return std::nullopt;
  }

  // Sets key in the section: its first line is replaced, or a line is added
  // after the section's last entry (the section is added at the end when the
  // file has none).
  void set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string line = std::string(key) + "=" + std::string(value);
    std::optional<size_t> head, last;
    std::string current;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (auto s = sectionOf(lines_[i])) {
        if (head && current == section) break;  // only the first such section
        current = *s;
        if (current == section) head = last = i;
        continue;
      }
      if (!head || current != section) continue;
      if (auto k = keyOf(lines_[i]); k && k->key == key) {
        lines_[i] = line;
        return;
      }
      if (!base::IsBlank(lines_[i])) last = i;
    }
    if (last) {
      lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(*last + 1), line);
      return;
    }
    if (!lines_.empty() && !base::IsBlank(lines_.back())) lines_.emplace_back();
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(line);
  }

 private:
  std::vector<std::string> lines_;
};

// Reads path (missing: empty), lets edit change the lines and writes the
// result back when it differs, over a temporary file and a rename. A list
// that is a link (a dotfile kept elsewhere) is written where it points.
Result<void> editList(const std::string& path, base::Env& env,
                      const std::function<void(mimeList&)>& edit) {
  std::string target = path;
  if (std::string real; env.RealPath(path, real) == 0) target = real;
  std::string old;
  mode_t mode = 0644;
  struct stat st {};
  if (env.Stat(target, st, true) == 0) {
    auto text = base::ReadRegularFile(target, env);
    if (!text) return base::Fail(text.error());
    old = std::move(*text);
    mode = st.st_mode & 07777;
  }
  mimeList list(old);
  edit(list);
  const std::string now = list.text();
  if (now == old) return {};
  if (auto made = base::MkdirAll(base::DirName(target), 0700, env); !made) return made;
  return base::WriteFileAtomic(target, now, mode, env);
}

// Whether a desktop entry of this id is installed under the applications
// folder dir: the id is the entry's path below it with "/" written as "-".
bool installedIn(const std::string& dir, std::string_view id, base::Env& env) {
  if (base::PathExists(base::JoinPath({dir, id}), env)) return true;
  for (size_t dash = id.find('-'); dash != std::string_view::npos; dash = id.find('-', dash + 1)) {
    const std::string sub = base::JoinPath({dir, id.substr(0, dash)});
    if (base::IsDir(sub, env) && installedIn(sub, id.substr(dash + 1), env)) return true;
  }
  return false;
}

// The folders of desktop entries: the user's, then the system's.
std::vector<std::string> applicationFolders(const XdgFolders& f) {
  std::vector<std::string> out;
  if (!f.dataHome.empty()) out.push_back(base::JoinPath({f.dataHome, "applications"}));
  for (const auto& d : f.dataDirs) out.push_back(base::JoinPath({d, "applications"}));
  return out;
}

bool installed(const std::vector<std::string>& apps, std::string_view id, base::Env& env) {
  return std::ranges::any_of(apps,
                             [&](const std::string& dir) { return installedIn(dir, id, env); });
}

Result<void> wrapWrite(Result<void> res, const std::string& path) {
  if (res) return res;
  return base::Fail(
      base::Error::Wrap(res.error(), fmt::format("写入 {} 失败: {}", path, res.error().message())));
}

// The program's entry, written when it differs from what is there.
Result<void> writeEntry(const XdgFolders& f, const std::string& exe, std::string_view name,
                        base::Env& env) {
  auto entry = DesktopEntry(exe, name);
  if (!entry) return base::Fail(entry.error());
  const std::string apps = base::JoinPath({f.dataHome, "applications"});
  const std::string file = base::JoinPath({apps, kDesktopID});
  if (base::ReadFile(file, env).value_or("") == *entry) return {};
  auto wrote = base::MkdirAll(apps, 0755, env);
  if (wrote) wrote = base::WriteFileAtomic(file, *entry, 0644, env);
  return wrapWrite(wrote, file);
}

// The entry among the added associations of each Markdown type in the
// user's list, and its default: always when makeDefault, else only where
// the list names none.
Result<void> associate(const XdgFolders& f, bool makeDefault, base::Env& env) {
  const std::string list = base::JoinPath({f.configHome, "mimeapps.list"});
  const std::string ours = std::string(kDesktopID) + ";";
  return wrapWrite(
      editList(list, env,
               [&](mimeList& l) {
                 for (auto type : kMarkdownTypes) {
                   std::string added = l.get(kAdded, type).value_or("");
                   bool listed = false;
                   for (const auto& id : ids(added)) listed |= sameID(id, kDesktopID);
                   if (!listed) {
                     if (!added.empty() && added.back() != ';') added += ';';
                     l.set(kAdded, type, added + ours);
                   }
                   if (makeDefault || ids(l.get(kDefaults, type).value_or("")).empty()) {
                     l.set(kDefaults, type, ours);
                   }
                 }
               }),
      list);
}

Result<void> registerEntry(const std::string& exe, std::string_view name, bool makeDefault,
                           base::Env& env) {
  const XdgFolders f = CurrentXdgFolders();
  if (f.dataHome.empty() || f.configHome.empty()) {
    return base::Fail(base::Error::New("找不到用户主目录，无法登记文件关联"));
  }
  if (auto res = writeEntry(f, exe, name, env); !res) return res;
  return associate(f, makeDefault, env);
}

}  // namespace

Result<std::string> DesktopEntry(const std::string& exe, std::string_view name) {
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) {
      return base::Fail(base::Error::New("可执行文件路径含有控制字符，无法写入桌面项"));
    }
  }
  std::string types;
  for (auto t : kMarkdownTypes) types += std::string(t) + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={} %f\n"
      "Icon=accessories-text-editor\n"
      "MimeType={}\n"
      "Terminal=false\n",
      entryValue(name), entryValue(execArg(exe)), types);
}

Result<void> EnsureMarkdownAssociation(const std::string& exe, std::string_view name,
                                       base::Env& env) {
  return registerEntry(exe, name, false, env);
}

Result<void> MakeMarkdownDefault(const std::string& exe, std::string_view name, base::Env& env) {
  return registerEntry(exe, name, true, env);
}

bool MarkdownDefaultIsOurs(base::Env& env) {
  const XdgFolders f = CurrentXdgFolders();
  // The lists in the order the desktop reads them: in each folder, the
  // lists of the running desktops before the common one.
  const std::vector<std::string> apps = applicationFolders(f);
  std::vector<std::string> folders;
  if (!f.configHome.empty()) folders.push_back(f.configHome);
  folders.insert(folders.end(), f.configDirs.begin(), f.configDirs.end());
  folders.insert(folders.end(), apps.begin(), apps.end());
  std::vector<std::string> lists;
  for (const auto& dir : folders) {
    for (const auto& d : f.desktops) lists.push_back(base::JoinPath({dir, d + "-mimeapps.list"}));
    lists.push_back(base::JoinPath({dir, "mimeapps.list"}));
  }
  const std::string type(kMarkdownTypes[0]);
  for (const auto& path : lists) {
    auto text = base::ReadRegularFile(path, env);
    if (!text) continue;
    for (const auto& id : ids(mimeList(*text).get(kDefaults, type).value_or(""))) {
      // Ours is installed by every start, whatever letter case names it.
      if (sameID(id, kDesktopID)) return true;
      if (installed(apps, id, env)) return false;
    }
  }
  return false;
}

}  // namespace qo::platform
