// The index build: read and parse the target's files, group them into
// packages, check each package, record definitions and uses, and resolve
// selectors on the target's own imported packages by name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "codeindex/checker.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using check::Object;
using check::ObjKind;
using syntax::K;
using syntax::Node;

struct pkgGroup {
  std::string key;
  std::string folder;
  std::string name;
  std::string importPath;
  std::vector<fileMeta*> metas;
  std::vector<syntax::File*> trees;
};

std::string lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string objectKind(const Object* o) {
  switch (o->kind) {
    case ObjKind::TypeName:
      return "type";
    case ObjKind::Var:
      return o->field ? "field" : "var";
    case ObjKind::Func:
      return o->method ? "method" : "func";
    case ObjKind::Const:
      return "const";
    default:
      return "symbol";
  }
}

bool recorded(const Object* o) {
  return o && o->file >= 0 &&
         (o->kind == ObjKind::TypeName || o->kind == ObjKind::Var || o->kind == ObjKind::Func ||
          o->kind == ObjKind::Const);
}

class Builder {
 public:
  Builder(Index::Data& d, bool typed) : d_(d), typed_(typed) {}

  Location location(const fileMeta& f, int64_t offset, const Object* obj,
                    const std::string& pkg) const {
    Location l;
    l.File = f.file.Path;
    l.Rel = f.rel;
    auto [line, col] = lineCol(f, offset);
    l.Line = line;
    l.Column = col;
    l.EndLine = line;
    l.EndColumn = col + (obj ? static_cast<int64_t>(obj->name.size()) : 0);
    if (obj) {
      l.Name = std::string(obj->name);
      l.Kind = objectKind(obj);
      l.Package = pkg;
    } else {
      l.Package = f.package;
    }
    return l;
  }

  std::string idOf(const pkgGroup& g, const Object* o) const {
    if (!recorded(o) || o->file >= static_cast<int>(g.metas.size())) return {};
    const fileMeta& f = *g.metas[o->file];
    if (!f.reportedHere(o->pos)) return {};
    return f.rel + ":" + std::to_string(o->pos);
  }

  void addDefinition(const pkgGroup& g, const Node* ident, const Object* obj) {
    std::string id = idOf(g, obj);
    if (id.empty()) return;
    const fileMeta& f = *g.metas[obj->file];
    int64_t off = obj->pos;
    if (!d_.objects.count(id)) {
      Symbol s;
      static_cast<Location&>(s) = location(f, off, obj, g.name);
      s.ID = id;
      d_.objects.emplace(id, std::move(s));
    }
    d_.defs[f.rel][off] = id;
    d_.spans[f.rel].push_back(span{off, off + static_cast<int64_t>(ident->name.size()), id});
  }

  void addUse(const pkgGroup& g, size_t file, const Node* ident, const Object* obj) {
    std::string id = idOf(g, obj);
    if (id.empty() || !d_.objects.count(id)) return;
    const fileMeta& f = *g.metas[file];
    int64_t off = ident->pos;
    if (!f.reportedHere(off)) return;
    auto& uses = d_.uses[f.rel];
    if (uses.count(off)) return;
    uses[off] = id;
    d_.spans[f.rel].push_back(span{off, off + static_cast<int64_t>(obj->name.size()), id});
    d_.refs[id].push_back(location(f, off, obj, g.name));
  }

  void checkGroup(const pkgGroup& g) {
    auto arena = check::CheckPackage(g.trees, typed_);
    for (size_t i = 0; i < g.trees.size(); ++i)
      for (const Node* id : g.trees[i]->idents)
        if (id->def) addDefinition(g, id, id->def);
    for (size_t i = 0; i < g.trees.size(); ++i)
      for (const Node* id : g.trees[i]->idents)
        if (id->use) addUse(g, i, id, id->use);
    auto& syms = d_.pkgSymbols[g.key];
    auto put = [&](const Node* ident) {
      if (!ident || !ident->def) return;
      std::string id = idOf(g, ident->def);
      if (!id.empty()) syms[std::string(ident->name)] = id;
    };
    for (const syntax::File* f : g.trees) {
      for (const Node* decl : f->decls) {
        if (decl->kind == K::FuncDecl) {
          if (!decl->a) put(decl->b);
          continue;
        }
        if (decl->kind != K::GenDecl || decl->sub == syntax::kImport) continue;
        for (const Node* spec : decl->list) {
          if (spec->kind == K::TypeSpec) put(spec->a);
          if (spec->kind == K::ValueSpec)
            for (const Node* n : spec->list) put(n);
        }
      }
    }
    // The objects die with the arena; nothing may point at them afterwards.
    for (syntax::File* f : g.trees)
      for (Node* id : f->idents) id->def = id->use = nullptr;
  }

  void resolveSelectors(const fileMeta& f, const syntax::File& tree,
                        const std::map<std::string, std::string>& imports,
                        const std::map<std::string, const pkgGroup*>& byPath,
                        const std::map<std::string, std::vector<const pkgGroup*>>& byLast) {
    if (!tree.package_name) return;
    // Every node of the file lives in its arena: a flat walk visits them all.
    for (const Node& n : tree.arena) {
      if (n.kind != K::Selector || !n.a || !n.b || n.a->kind != K::Ident) continue;
      auto imp = imports.find(std::string(n.a->name));
      if (imp == imports.end()) continue;
      const pkgGroup* g = nullptr;
      if (auto it = byPath.find(imp->second); it != byPath.end()) {
        g = it->second;
      } else if (auto lt = byLast.find(lastElement(imp->second));
                 lt != byLast.end() && lt->second.size() == 1) {
        g = lt->second[0];
      }
      if (!g) continue;
      auto ps = d_.pkgSymbols.find(g->key);
      if (ps == d_.pkgSymbols.end()) continue;
      auto sym = ps->second.find(std::string(n.b->name));
      if (sym == ps->second.end()) continue;
      int64_t off = n.b->pos;
      if (!f.reportedHere(off)) continue;
      auto& uses = d_.uses[f.rel];
      if (uses.count(off)) continue;
      uses[off] = sym->second;
      d_.spans[f.rel].push_back(
          span{off, off + static_cast<int64_t>(n.b->name.size()), sym->second});
      d_.refs[sym->second].push_back(location(f, off, nullptr, f.package));
    }
  }

 private:
  Index::Data& d_;
  bool typed_;
};

bool isTestTwin(const pkgGroup& g, const std::vector<std::unique_ptr<pkgGroup>>& groups) {
  if (!g.name.ends_with("_test")) return false;
  std::string base = g.name.substr(0, g.name.size() - 5);
  for (const auto& o : groups)
    if (o.get() != &g && o->folder == g.folder && o->name == base) return true;
  return false;
}

// Reads the files the byte limit lets in (in order, as the build loop will
// count them) and parses them on several threads: parsing is most of a
// build's time. A file that cannot be read has no entry.
std::vector<std::unique_ptr<syntax::File>> readAndParse(const reviewtarget::Target& target,
                                                        const Options& opts) {
  std::vector<std::unique_ptr<syntax::File>> out;
  std::vector<std::string> data;
  std::vector<bool> read;
  int64_t bytes = 0;
  for (const auto& m : target.Files) {
    if (bytes + std::max<int64_t>(m.Size, 0) > opts.MaxBytes) break;
    auto r = base::ReadFile(m.Path);
    out.emplace_back();
    read.push_back(r.has_value());
    data.emplace_back();
    if (!r) continue;
    bytes += static_cast<int64_t>(r->size());
    data.back() = std::move(*r);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < out.size();)
      if (read[i]) out[i] = syntax::Parse(std::move(data[i]));
  };
  unsigned helpers = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 8) - 1;
  helpers = std::min<unsigned>(helpers, static_cast<unsigned>(out.size() / 4));
  std::vector<std::jthread> pool;
  try {
    for (unsigned k = 0; k < helpers; ++k) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there (and this one) do the rest.
  }
  work();
  pool.clear();  // joined before the results leave
  return out;
}

}  // namespace

std::shared_ptr<const Index> build(const reviewtarget::Target& target, const Options& opts,
                                   const base::Clock& clock) {
  return buildWith(target, opts, clock, true);
}

std::shared_ptr<const Index> buildWith(const reviewtarget::Target& target, const Options& opts,
                                       const base::Clock& clock, bool typed) {
  auto start = std::chrono::steady_clock::now();
  auto d = std::make_unique<Index::Data>();
  d->target = target;
  std::vector<std::string>& warnings = d->summary.Warnings;
  std::vector<std::unique_ptr<syntax::File>> trees;
  std::vector<std::unique_ptr<pkgGroup>> groups;
  std::map<std::string, pkgGroup*> byKey;
  std::map<std::string, std::map<std::string, std::string>> imports;
  int64_t count = 0, bytes = 0;

  auto parsed = readAndParse(target, opts);
  for (size_t i = 0; i < target.Files.size(); ++i) {
    const auto& m = target.Files[i];
    if (count >= opts.MaxFiles) {
      warnings.emplace_back(kWarnTooManyFiles);
      break;
    }
    if (bytes + std::max<int64_t>(m.Size, 0) > opts.MaxBytes || i >= parsed.size()) {
      warnings.emplace_back(kWarnTooManyBytes);
      break;
    }
    if (!parsed[i]) {
      warnings.push_back(std::string(kWarnReadFailed) + m.Rel);
      continue;
    }
    auto tree = std::move(parsed[i]);
    bytes += static_cast<int64_t>(tree->src.size());
    if (!tree->parsed) {
      warnings.push_back(std::string(kWarnParseFailed) + m.Rel);
      continue;
    }
    if (tree->has_error) warnings.push_back(std::string(kWarnSyntaxError) + m.Rel);
    fileMeta meta;
    meta.file = m;
    meta.rel = m.Rel;
    meta.package = tree->package_name ? std::string(tree->package_name->name) : std::string();
    meta.size = static_cast<int64_t>(tree->src.size());
    meta.lineStarts = lineStartsOf(tree->src);
    auto [it, fresh] = d->files.insert_or_assign(m.Rel, std::move(meta));
    (void)fresh;
    fileMeta* fm = &it->second;
    d->byAbs[absKey(m.Path)] = m.Rel;
    d->defs[m.Rel];
    d->uses[m.Rel];
    d->spans[m.Rel];
    ++count;

    size_t slash = m.Rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : m.Rel.substr(0, slash);
    std::string key = folder + '\0' + fm->package;
    pkgGroup*& g = byKey[key];
    if (!g) {
      groups.push_back(std::make_unique<pkgGroup>());
      g = groups.back().get();
      g->key = key;
      g->folder = folder;
      g->name = fm->package;
    }
    g->metas.push_back(fm);
    g->trees.push_back(tree.get());
    auto imps = parseImports(*tree);
    if (!imps.empty()) imports[m.Rel] = std::move(imps);
    trees.push_back(std::move(tree));
  }

  // Line directives: a position moved to a file that is not indexed is
  // dropped, and so is one moved to another indexed file, whose offsets
  // would not be its own.
  for (const auto& g : groups) {
    for (size_t i = 0; i < g->metas.size(); ++i) {
      fileMeta& f = *g->metas[i];
      const std::string dir = base::DirName(f.file.Path);
      bool elsewhere = false;
      for (const auto& ld : g->trees[i]->line_directives) {
        if (!ld.keep_previous) {
          if (ld.filename.empty()) {
            elsewhere = true;
          } else {
            std::string name =
                base::IsAbs(ld.filename) ? ld.filename : base::JoinPath({dir, ld.filename});
            auto it = d->byAbs.find(absKey(name));
            elsewhere = it == d->byAbs.end() || it->second != f.rel;
          }
        }
        f.moved.emplace_back(ld.next, elsewhere);
      }
    }
  }

  std::string mod = modulePath(target.GoMod);
  std::map<std::string, const pkgGroup*> byPath;
  std::map<std::string, std::vector<const pkgGroup*>> byLast;
  for (auto& g : groups) {
    if (!mod.empty()) {
      g->importPath = g->folder.empty() ? mod : mod + "/" + g->folder;
      // An external test package beside its package is never imported; it
      // must not take the folder's import path from the package itself.
      if (isTestTwin(*g, groups)) g->importPath += "_test";
    } else {
      g->importPath = g->folder + "/" + g->name;
    }
    byPath[g->importPath] = g.get();
    byLast[lastElement(g->importPath)].push_back(g.get());
  }

  Builder b(*d, typed);
  for (auto& g : groups) b.checkGroup(*g);
  for (auto& g : groups) {
    for (size_t i = 0; i < g->metas.size(); ++i) {
      auto it = imports.find(g->metas[i]->rel);
      if (it == imports.end()) continue;
      b.resolveSelectors(*g->metas[i], *g->trees[i], it->second, byPath, byLast);
    }
  }

  for (auto& [rel, list] : d->spans)
    std::stable_sort(list.begin(), list.end(), [](const span& a, const span& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
  int64_t refcount = 0;
  for (auto& [id, list] : d->refs) {
    std::stable_sort(list.begin(), list.end(), [](const Location& a, const Location& b) {
      if (a.Rel != b.Rel) return a.Rel < b.Rel;
      if (a.Line != b.Line) return a.Line < b.Line;
      return a.Column < b.Column;
    });
    refcount += static_cast<int64_t>(list.size());
  }

  Summary& s = d->summary;
  s.Root = target.Root;
  s.Name = target.Name;
  s.Kind = target.Kind;
  s.GoMod = target.GoMod;
  std::set<std::string> names;
  for (const auto& m : target.Files) {
    auto it = d->files.find(m.Rel);
    if (it == d->files.end()) continue;
    const fileMeta& f = it->second;
    s.Files.push_back(FileInfo{m.Path, m.Rel, m.Name, f.package, f.lines(), m.Size});
    // A file without a package clause names no package.
    if (!f.package.empty()) names.insert(f.package);
  }
  s.PackageCount = static_cast<int64_t>(names.size());
  s.SymbolCount = static_cast<int64_t>(d->objects.size());
  s.ReferenceCount = refcount;
  s.BuiltAt = clock.UnixSeconds();
  s.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  return std::make_shared<const Index>(std::move(d));
}

std::map<std::string, std::string> parseImports(const syntax::File& f) {
  std::map<std::string, std::string> out;
  for (const Node* decl : f.decls) {
    if (decl->kind != K::GenDecl || decl->sub != syntax::kImport) continue;
    for (const Node* spec : decl->list) {
      if (spec->kind != K::ImportSpec) continue;
      std::string path;
      if (!syntax::UnquoteString(spec->text, &path) || path.empty()) continue;
      std::string name;
      if (spec->a) {
        name = std::string(spec->a->name);
        if (name == "_" || name == ".") continue;
      } else {
        name = lastElement(path);
      }
      if (name.empty()) continue;
      out[name] = path;
    }
  }
  return out;
}

std::string modulePath(const std::string& gomod) {
  if (gomod.empty()) return {};
  auto data = base::ReadFile(gomod);
  if (!data) return {};
  for (const auto& raw : base::Split(*data, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("module ")) continue;
    std::string_view rest = line.substr(7);
    // A trailing comment is no part of the path.
    if (size_t c = rest.find("//"); c != std::string_view::npos) rest = rest.substr(0, c);
    rest = base::TrimSpace(rest);
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '"' || rest.back() == '\'')) rest.remove_suffix(1);
    return std::string(rest);
  }
  return {};
}

std::string signature(const reviewtarget::Target& target) {
  std::string out;
  for (const auto& f : target.Files) out += fmt::format("{}|{}|{}\n", f.Rel, f.Size, f.Mtime);
  return out;
}

bool fileMeta::reportedHere(int64_t offset) const {
  if (moved.empty()) return true;
  auto it = std::upper_bound(moved.begin(), moved.end(), offset,
                             [](int64_t off, const auto& m) { return off < m.first; });
  if (it == moved.begin()) return true;
  return !std::prev(it)->second;
}

std::vector<int64_t> lineStartsOf(std::string_view text) {
  std::vector<int64_t> out{0};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') out.push_back(static_cast<int64_t>(i) + 1);
  return out;
}

std::string absKey(std::string_view path) { return base::ComparablePath(base::CleanPath(path)); }

}  // namespace qo::codeindex
