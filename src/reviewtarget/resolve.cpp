/*
 * Turns a path into a review target: one Markdown file, a folder of Markdown files, or a Go source
 * tree. Resolve normalises the path, checks its status and picks the kind; a folder goes to
 * ResolveDir, so a Go folder has to be given to ResolveGo directly. Those two normalise and check
 * again, as they can be entered without Resolve.
 */
#include <sys/stat.h>

#include "base/path.h"
#include "base/text.h"
#include "reviewtarget/internal.h"

namespace qo::reviewtarget {

// Scans from the end: "a.b/README" gives nothing because the slash is met before the dot, while
// "x.tar.md" gives ".md".
std::string_view extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool isMarkdown(std::string_view name) {
  std::string ext = base::ToLower(extOf(name));
  return ext == ".md" || ext == ".markdown" || ext == ".mdown" || ext == ".mdx";
}

bool isGoSource(std::string_view name) { return base::ToLower(extOf(name)) == ".go"; }

Result<std::string> normalize(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty()) return base::Fail(ErrTargetEmpty);
  auto abs = base::AbsPath(p);
  if (!abs) return base::Fail(ErrBadRel);
  return std::move(*abs);
}

Result<EntryStatus> statPath(const std::string& path, base::Env& env) {
  struct stat st;
  if (int e = env.Stat(path, st, true); e != 0)
    return base::Fail(base::SysError("stat " + path, e));
  EntryStatus out;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.size = st.st_size;
  // Whole milliseconds, the rest cut off: 5 s and 1999999 ns give 5001.
  out.mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return out;
}

std::string moduleRoot(const std::string& folder, base::Env& env) {
  auto abs = base::AbsPath(folder);
  if (!abs) return folder;
  std::string dir = *abs;
  while (true) {
    // Any failed status counts as no "go.mod" here, so the climb goes on past a folder that cannot
    // be queried.
    if (statPath(base::JoinPath({dir, "go.mod"}), env)) return dir;
    std::string parent = base::DirName(dir);
    // A folder that is its own parent is the top; the answer is then the starting folder, not the
    // top.
    if (parent == dir) return *abs;
    dir = parent;
  }
}

namespace {

// The status of a normalised path, with nothing there reported as
// ErrTargetMissing and every other failure passed on as it is.
Result<EntryStatus> statTarget(const std::string& path, base::Env& env) {
  auto st = statPath(path, env);
  if (!st && base::Is(st.error(), base::ErrNotExist)) return base::Fail(ErrTargetMissing);
  return st;
}

}  // namespace

Result<Target> Resolve(std::string_view path, base::Env& env) {
  auto p = normalize(path);
  if (!p) return base::Fail(p.error());
  auto st = statTarget(*p, env);
  if (!st) return base::Fail(st.error());
  if (st->is_dir) return ResolveDir(*p, env);
  if (isMarkdown(*p)) {
    Target t;
    t.Kind = kKindFile;
    t.ID = *p;
    // A single file is its own root, and Files stays empty.
    t.Root = *p;
    t.Name = base::BaseName(*p);
    return t;
  }
  if (isGoSource(*p)) return ResolveGo(*p, env);
  return base::Fail(ErrTargetKind);
}

Result<Target> ResolveDir(std::string_view path, base::Env& env) {
  auto p = normalize(path);
  if (!p) return base::Fail(p.error());
  auto st = statTarget(*p, env);
  if (!st) return base::Fail(st.error());
  if (!st->is_dir) return base::Fail(ErrTargetKind);
  auto files = scanMarkdownFiles(*p, env);
  if (!files) return base::Fail(files.error());
  if (files->empty()) return base::Fail(ErrNoMarkdown);
  Target t;
  t.Kind = kKindDir;
  t.ID = *p;
  t.Root = *p;
  t.Name = base::BaseName(*p);
  t.Files = std::move(*files);
  return t;
}

Result<Target> ResolveGo(std::string_view path, base::Env& env) {
  auto p = normalize(path);
  if (!p) return base::Fail(p.error());
  auto st = statTarget(*p, env);
  if (!st) return base::Fail(st.error());
  std::string root = *p;
  if (!st->is_dir) {
    if (!isGoSource(*p)) return base::Fail(ErrTargetKind);
    // A file stands for its whole module: /m/a/x.go with /m/go.mod gives /m, so files of one
    // module share an ID. A folder is used as given, without climbing.
    root = moduleRoot(base::DirName(*p), env);
  }
  auto files = scanGoFiles(root, env);
  if (!files) return base::Fail(files.error());
  if (files->empty()) return base::Fail(ErrNoGoFiles);
  Target t;
  std::string goMod = base::JoinPath({root, "go.mod"});
  if (auto m = statPath(goMod, env); m) {
    t.GoMod = goMod;
  } else if (!base::Is(m.error(), base::ErrNotExist)) {
    // A missing "go.mod" only leaves GoMod unset; other failures stop here rather than pass for a
    // missing one.
    return base::Fail(m.error());
  }
  t.Kind = kKindGo;
  t.ID = root;
  t.Root = root;
  t.Name = base::BaseName(root);
  t.Files = std::move(*files);
  return t;
}

}  // namespace qo::reviewtarget
