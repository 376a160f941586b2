// The index build: read and parse the target's files, group them into
// packages, check each package, record definitions and uses, and resolve
// selectors on the target's own imported packages by name.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/files.h"
#include "base/path.h"
#include "base/text.h"
#include "codeindex/checker.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using check::Object;
using check::ObjKind;
using syntax::K;
using syntax::Node;

// Strings kept once, each known by its number.
class stringPool {
 public:
  uint32_t intern(std::string_view s) {
    auto it = numbers_.find(s);
    if (it != numbers_.end()) return it->second;
    auto n = static_cast<uint32_t>(strings_.size());
    strings_.emplace_back(s);
    numbers_.emplace(strings_.back(), n);
    return n;
  }
  const std::string& at(uint32_t n) const { return strings_[n]; }
  // The strings, in the order of their numbers; the pool is empty afterwards.
  std::vector<std::string> take() {
    numbers_.clear();
    std::vector<std::string> out(std::make_move_iterator(strings_.begin()),
                                 std::make_move_iterator(strings_.end()));
    strings_.clear();
    return out;
  }

 private:
  std::deque<std::string> strings_;  // stable, so the keys below can point into them
  std::unordered_map<std::string_view, uint32_t> numbers_;
};

struct pkgGroup {
  std::string key;
  std::string folder;
  std::string name;
  std::string importPath;
  std::vector<uint32_t> files;                       // file numbers of the index
  std::vector<std::unique_ptr<syntax::File>> trees;  // in the same order, until checked
  bool checked = false;
  std::unordered_map<uint32_t, uint32_t> symbols;  // top-level name to object
};

// What a file needs from its parse until its package is checked.
struct pendingFile {
  std::map<std::string, std::string> imports;
  // Where line directives move positions to another file: from each offset
  // on, whether a position there is reported elsewhere.
  std::vector<std::pair<uint32_t, bool>> moved;
  bool reportedHere(uint32_t offset) const {
    auto it = std::upper_bound(moved.begin(), moved.end(), offset,
                               [](uint32_t off, const auto& m) { return off < m.first; });
    return it == moved.begin() || !std::prev(it)->second;
  }
};

// A selector on an imported package, left for the name-based pass once every
// package is checked.
struct selectorUse {
  uint32_t file;
  uint32_t offset;
  uint32_t path;  // import path, in the build's strings
  uint32_t name;  // selected name, in the build's strings
};

std::string lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

objKind objectKind(const Object* o) {
  switch (o->kind) {
    case ObjKind::TypeName:
      return objKind::Type;
    case ObjKind::Var:
      return o->field ? objKind::Field : objKind::Var;
    case ObjKind::Func:
      return o->method ? objKind::Method : objKind::Func;
    case ObjKind::Const:
      return objKind::Const;
    default:
      return objKind::Symbol;
  }
}

bool recorded(const Object* o) {
  return o && o->file >= 0 &&
         (o->kind == ObjKind::TypeName || o->kind == ObjKind::Var || o->kind == ObjKind::Func ||
          o->kind == ObjKind::Const);
}

bool isTestTwin(const pkgGroup& g, const std::vector<std::unique_ptr<pkgGroup>>& groups) {
  if (!g.name.ends_with("_test")) return false;
  std::string base = g.name.substr(0, g.name.size() - 5);
  for (const auto& o : groups)
    if (o.get() != &g && o->folder == g.folder && o->name == base) return true;
  return false;
}

// What the parses freed ends at the top of the thread's heap, and glibc
// gives such a top back to the system only inside free, when the block freed
// is large (malloc_trim leaves it alone in every heap but the main one); a
// parse ends in small frees. One large block freed here gives it back once
// the thread's parses are done.
void releaseHeapTop() {
  void* volatile block = std::malloc(256 << 10);
  std::free(block);
}

// What a build freed last in a heap sits at its top: the build's own thread
// frees the trees of the last packages, in the heaps of the threads that
// parsed them, after those threads are gone. No free there will come to give
// such a top back, however large, and malloc_trim never does. A block larger
// than the trim threshold, taken from the top and freed, lifts the top over
// it so that the free gives it back.
void releaseWholeHeapTop() {
  constexpr size_t kAboveTrimThreshold = 8 << 20;
  void* volatile block = std::malloc(kAboveTrimThreshold);
  std::free(block);
}

// The same in the heaps of the parse threads: a thread takes the heap of a
// finished one, so as many threads at once as parsed take them all.
void releaseParseHeaps(unsigned threads) {
  std::latch started(threads);
  std::vector<std::jthread> pool;
  try {
    for (unsigned k = 0; k < threads; ++k)
      pool.emplace_back([&] {
        started.arrive_and_wait();
        releaseWholeHeapTop();
      });
  } catch (const std::system_error&) {
    // Fewer threads: what they reach is given back, the rest stays.
    started.count_down(threads - static_cast<unsigned>(pool.size()));
  }
}

// The index made again, in a heap of its own: what it keeps was made among
// the build's scratch memory, whose pages its small pieces (paths, names,
// map entries) would keep resident once that memory is freed. A new thread
// takes the heap of a finished parse thread, which the build emptied: the
// copy is laid out there in one run.
std::unique_ptr<Index::Data> keptCopy(const Index::Data& d) {
  std::unique_ptr<Index::Data> kept;
  std::exception_ptr failed;
  try {
    std::jthread copier([&] {
      try {
        kept = std::make_unique<Index::Data>(d);
      } catch (...) {
        failed = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: made here, among the scratch memory's pages.
    return std::make_unique<Index::Data>(d);
  }
  if (failed) std::rethrow_exception(failed);
  return kept;
}

// Reads the members in order and parses them on a few threads that work
// ahead of the build loop for as long as the build lasts (parsing is most of
// a build's time): a thread takes the next file as soon as it is done with
// one, so a large file keeps one thread busy while the others go on, and the
// parses overlap the checks of the packages already complete. At most
// kAheadBytes of source wait parsed or in parse beyond what the loop took.
// Reading stops before a file that would bring the bytes read above the
// limit.
class fileFeed {
 public:
  fileFeed(const reviewtarget::Target& target, const Options& opts,
           const syntax::ParseBudget& budget, base::Env& env)
      : env_(env),
        files_(target.Files),
        maxBytes_(opts.MaxBytes),
        budget_(budget),
        slots_(target.Files.size()) {
    unsigned threads = std::min(std::max(1u, std::thread::hardware_concurrency()), kThreads);
    // A target smaller than one large file is not worth more than one thread.
    int64_t total = 0;
    for (const auto& m : files_) total += std::max<int64_t>(m.Size, 0);
    if (total < kHelperBytes) threads = 1;
    try {
      for (unsigned k = 0; k < threads; ++k) pool_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there do the work.
    }
    if (pool_.empty()) inline_ = true;
  }

  ~fileFeed() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    pool_.clear();  // joined before the trees they made go
  }

  fileFeed(const fileFeed&) = delete;
  fileFeed& operator=(const fileFeed&) = delete;

  // The parse of member i, taken in ascending order: false when reading
  // stopped before it; a null tree when it could not be read.
  bool take(size_t i, std::unique_ptr<syntax::File>* tree) {
    if (inline_) return takeHere(i, tree);
    std::unique_lock lock(mu_);
    taking_ = i;
    wake_.notify_all();
    done_.wait(lock, [&] { return i >= stopAt_ || slots_[i].state == slot::Ready; });
    if (slots_[i].state != slot::Ready) return false;
    *tree = std::move(slots_[i].tree);
    slots_[i].state = slot::Taken;
    ahead_ -= slots_[i].bytes;
    wake_.notify_all();
    return true;
  }

  // At most four threads: each keeps a memory arena of its own, whose peak
  // (a parse's passing allocations) stays resident until the build ends.
  static constexpr unsigned kThreads = 4;

 private:
  static constexpr int64_t kAheadBytes = 4 << 20;
  static constexpr int64_t kHelperBytes = 64 << 10;

  struct slot {
    enum State : uint8_t { Waiting, Parsing, Ready, Taken };
    State state = Waiting;
    int64_t bytes = 0;
    std::unique_ptr<syntax::File> tree;
  };

  // Claims the next member under the lock and reads it there, so that the
  // bytes read so far are those of the members before it: false once
  // reading stopped.
  bool claim(size_t* i, std::optional<std::string>* data) {
    if (next_ >= files_.size() || next_ >= stopAt_) return false;
    const auto& m = files_[next_];
    if (bytes_ + std::max<int64_t>(m.Size, 0) > maxBytes_) {
      stopAt_ = next_;
      return false;
    }
    *i = next_++;
    auto r = base::ReadFile(m.Path, env_);
    if (r) {
      bytes_ += static_cast<int64_t>(r->size());
      *data = std::move(*r);
    } else {
      data->reset();
    }
    return true;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Past the window only the file the loop waits for is started.
      wake_.wait(lock, [&] {
        return stop_ || next_ >= files_.size() || next_ >= stopAt_ || ahead_ < kAheadBytes ||
               next_ <= taking_;
      });
      if (stop_) break;
      size_t i = 0;
      std::optional<std::string> data;
      if (!claim(&i, &data)) break;
      slot& s = slots_[i];
      s.state = slot::Parsing;
      s.bytes = data ? static_cast<int64_t>(data->size()) : 0;
      ahead_ += s.bytes;
      lock.unlock();
      std::unique_ptr<syntax::File> tree;
      if (data) tree = syntax::Parse(std::move(*data), budget_);
      lock.lock();
      s.tree = std::move(tree);
      s.state = slot::Ready;
      done_.notify_all();
    }
    // Reading stopped: the loop may wait for a member past it.
    done_.notify_all();
    lock.unlock();
    releaseHeapTop();
  }

  // Without threads: read and parse on the loop's own.
  bool takeHere(size_t i, std::unique_ptr<syntax::File>* tree) {
    size_t at = 0;
    std::optional<std::string> data;
    if (next_ != i || !claim(&at, &data)) return false;
    *tree = data ? syntax::Parse(std::move(*data), budget_) : nullptr;
    return true;
  }

  base::Env& env_;
  const std::vector<reviewtarget::File>& files_;
  const int64_t maxBytes_;
  const syntax::ParseBudget& budget_;
  std::mutex mu_;
  std::condition_variable wake_;  // for the parse threads
  std::condition_variable done_;  // for the loop
  std::vector<slot> slots_;       // one per member
  size_t next_ = 0;               // the next member to read
  size_t stopAt_ = SIZE_MAX;      // reading stopped before this member
  size_t taking_ = 0;             // the member the loop waits for
  int64_t bytes_ = 0;             // read so far
  int64_t ahead_ = 0;             // read and not yet taken
  bool stop_ = false;
  bool inline_ = false;
  std::vector<std::jthread> pool_;
};

// The build of one index. Files are read and parsed in order; a folder's
// packages are checked as soon as its last file is in, and their trees go
// then: what a package's check leaves for later is only its top-level names
// and the selectors on imported packages.
class Builder {
 public:
  Builder(Index::Data& d, const reviewtarget::Target& target, bool typed)
      : d_(d), target_(target), typed_(typed) {}

  // Indexes member i with its parse.
  void addFile(size_t i, std::unique_ptr<syntax::File> tree) {
    const auto& m = target_.Files[i];
    auto number = static_cast<uint32_t>(d_.files.size());
    fileMeta& meta = d_.files.emplace_back();
    spans_.emplace_back();
    meta.member = i;
    meta.package = tree->package_name ? std::string(tree->package_name->name) : std::string();
    meta.size = static_cast<int64_t>(tree->src.size());
    meta.lineStarts = lineStartsOf(tree->src);
    d_.byRel[m.Rel] = number;
    d_.byAbs[absKey(m.Path)] = number;

    pendingFile& p = pending_[number];
    p.imports = parseImports(*tree);
    // Line directives: a position moved to a file that is not indexed is
    // dropped, and so is one moved to another indexed file, whose offsets
    // would not be its own.
    const std::string dir = base::DirName(m.Path);
    bool elsewhere = false;
    for (const auto& ld : tree->line_directives) {
      if (!ld.keep_previous) {
        if (ld.filename.empty()) {
          elsewhere = true;
        } else {
          std::string name =
              base::IsAbs(ld.filename) ? ld.filename : base::JoinPath({dir, ld.filename});
          auto it = d_.byAbs.find(absKey(name));
          elsewhere = it == d_.byAbs.end() || it->second != number;
        }
      }
      p.moved.emplace_back(ld.next, elsewhere);
    }

    size_t slash = m.Rel.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : m.Rel.substr(0, slash);
    std::string key = folder + '\0' + meta.package;
    pkgGroup*& g = byKey_[key];
    if (!g) {
      groups_.push_back(std::make_unique<pkgGroup>());
      g = groups_.back().get();
      g->key = key;
      g->folder = folder;
      g->name = meta.package;
    }
    g->files.push_back(number);
    g->trees.push_back(std::move(tree));
  }

  // Checks every package of the folder that is not checked yet.
  void finishFolder(std::string_view folder) {
    for (auto& g : groups_)
      if (!g->checked && g->folder == folder) checkGroup(*g);
  }

  // Checks what is left, resolves the selectors on the target's own
  // packages and puts everything in its final order.
  void finish(const std::string& modulePath) {
    for (auto& g : groups_)
      if (!g->checked) checkGroup(*g);
    resolveSelectors(modulePath);
    for (size_t f = 0; f < d_.files.size(); ++f) {
      std::vector<span>& list = spans_[f];
      std::stable_sort(list.begin(), list.end(), [](const span& a, const span& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
      });
      d_.files[f].spans = spanList(list);
      list = {};
    }
    spans_ = {};
    // The index is kept for as long as its files stay unchanged: the room
    // its growing left is given back.
    d_.files.shrink_to_fit();
    d_.objects = records_;
    records_ = {};
    std::vector<std::string> names = names_.take();
    size_t chars = 0;
    for (const auto& n : names) chars += n.size();
    d_.nameChars.reserve(chars);
    d_.nameStarts.reserve(names.size() + 1);
    for (const auto& n : names) {
      d_.nameStarts.push_back(static_cast<uint32_t>(d_.nameChars.size()));
      d_.nameChars += n;
    }
    d_.nameStarts.push_back(static_cast<uint32_t>(d_.nameChars.size()));
    sortRefs();
  }

 private:
  // The object of o, when o is one the index records and its place is this
  // package's own.
  std::optional<uint32_t> objectOf(const pkgGroup& g, const Object* o) const {
    if (!recorded(o) || o->file >= static_cast<int>(g.files.size())) return std::nullopt;
    const uint32_t file = g.files[o->file];
    if (!pending_.at(file).reportedHere(o->pos)) return std::nullopt;
    auto it = objects_.find(placeKey(file, o->pos));
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }

  static uint64_t placeKey(uint32_t file, uint32_t offset) {
    return (static_cast<uint64_t>(file) << 32) | offset;
  }

  void addDefinition(const pkgGroup& g, const Node* ident, const Object* obj) {
    if (!recorded(obj) || obj->file >= static_cast<int>(g.files.size())) return;
    const uint32_t file = g.files[obj->file];
    const uint32_t off = obj->pos;
    if (!pending_.at(file).reportedHere(off)) return;
    auto [it, fresh] =
        objects_.try_emplace(placeKey(file, off), static_cast<uint32_t>(records_.size()));
    if (fresh) records_.push_back(objectRec{file, off, names_.intern(obj->name), objectKind(obj)});
    spans_[file].push_back(
        span{off, off + static_cast<uint32_t>(ident->name.size()), it->second, 1});
  }

  void addUse(const pkgGroup& g, size_t i, const Node* ident, const Object* obj) {
    auto o = objectOf(g, obj);
    if (!o) return;
    const uint32_t file = g.files[i];
    const uint32_t off = ident->pos;
    if (!pending_.at(file).reportedHere(off)) return;
    if (!uses_[file].insert(off).second) return;
    spans_[file].push_back(span{off, off + static_cast<uint32_t>(obj->name.size()), *o, 0});
    refs_.push_back({*o, refRec{file, off, 1}});
  }

  void checkGroup(pkgGroup& g) {
    g.checked = true;
    std::vector<syntax::File*> trees;
    for (auto& t : g.trees) trees.push_back(t.get());
    auto arena = check::CheckPackage(trees, typed_);
    for (size_t i = 0; i < trees.size(); ++i)
      for (const Node* id : trees[i]->idents)
        if (id->def) addDefinition(g, id, id->def);
    for (size_t i = 0; i < trees.size(); ++i)
      for (const Node* id : trees[i]->idents)
        if (id->use) addUse(g, i, id, id->use);
    auto put = [&](const Node* ident) {
      if (!ident || !ident->def) return;
      if (auto o = objectOf(g, ident->def)) g.symbols[strings_.intern(ident->name)] = *o;
    };
    for (const syntax::File* f : trees) {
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
    for (size_t i = 0; i < trees.size(); ++i) keepSelectors(g.files[i], *trees[i]);
    // The package's objects, trees and per-file notes go now; the index
    // refers to none of them.
    arena.reset();
    g.trees.clear();
    for (uint32_t file : g.files) {
      pending_.erase(file);
      uses_.erase(file);
    }
    objects_.clear();
  }

  // Every selector whose left side is a plain identifier naming an import of
  // the file, where the checker found nothing.
  void keepSelectors(uint32_t file, const syntax::File& tree) {
    const pendingFile& p = pending_.at(file);
    if (p.imports.empty() || !tree.package_name) return;
    const auto& uses = uses_[file];
    // Every node of the file lives in its arena: a flat walk visits them all.
    tree.arena.ForEach([&](const Node& n) {
      if (n.kind != K::Selector || !n.a || !n.b || n.a->kind != K::Ident) return;
      auto imp = p.imports.find(std::string(n.a->name));
      if (imp == p.imports.end()) return;
      const uint32_t off = n.b->pos;
      if (!p.reportedHere(off) || uses.count(off)) return;
      selectors_.push_back(
          selectorUse{file, off, strings_.intern(imp->second), strings_.intern(n.b->name)});
    });
  }

  void resolveSelectors(const std::string& mod) {
    std::map<std::string, const pkgGroup*> byPath;
    std::map<std::string, std::vector<const pkgGroup*>> byLast;
    for (auto& g : groups_) {
      if (!mod.empty()) {
        g->importPath = g->folder.empty() ? mod : mod + "/" + g->folder;
        // An external test package beside its package is never imported; it
        // must not take the folder's import path from the package itself.
        if (isTestTwin(*g, groups_)) g->importPath += "_test";
      } else {
        g->importPath = g->folder + "/" + g->name;
      }
      byPath[g->importPath] = g.get();
      byLast[lastElement(g->importPath)].push_back(g.get());
    }
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> added;  // per file
    for (const selectorUse& s : selectors_) {
      const std::string& path = strings_.at(s.path);
      const pkgGroup* g = nullptr;
      if (auto it = byPath.find(path); it != byPath.end()) {
        g = it->second;
      } else if (auto lt = byLast.find(lastElement(path));
                 lt != byLast.end() && lt->second.size() == 1) {
        g = lt->second[0];
      }
      if (!g) continue;
      auto sym = g->symbols.find(s.name);
      if (sym == g->symbols.end()) continue;
      if (!added[s.file].insert(s.offset).second) continue;
      const auto len = static_cast<uint32_t>(strings_.at(s.name).size());
      spans_[s.file].push_back(span{s.offset, s.offset + len, sym->second, 0});
      refs_.push_back({sym->second, refRec{s.file, s.offset, 0}});
    }
    selectors_ = {};
  }

  // Each object's uses together, sorted by relative path, then offset.
  void sortRefs() {
    std::vector<uint32_t> rank(d_.files.size());
    {
      std::vector<uint32_t> order(d_.files.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return d_.relOf(a) < d_.relOf(b); });
      for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    }
    d_.refStart.assign(d_.objects.size() + 1, 0);
    for (const auto& [o, r] : refs_) ++d_.refStart[o + 1];
    for (size_t o = 0; o < d_.objects.size(); ++o) d_.refStart[o + 1] += d_.refStart[o];
    std::vector<refRec> sorted(refs_.size());
    std::vector<uint32_t> next(d_.refStart.begin(), d_.refStart.end() - 1);
    for (const auto& [o, r] : refs_) sorted[next[o]++] = r;
    refs_ = {};
    for (size_t o = 0; o < d_.objects.size(); ++o) {
      std::stable_sort(sorted.begin() + d_.refStart[o], sorted.begin() + d_.refStart[o + 1],
                       [&](const refRec& a, const refRec& b) {
                         if (a.file != b.file) return rank[a.file] < rank[b.file];
                         return a.offset < b.offset;
                       });
    }
    d_.refs = refList(sorted);
  }

  Index::Data& d_;
  const reviewtarget::Target& target_;
  bool typed_;
  std::vector<std::unique_ptr<pkgGroup>> groups_;  // in order of creation
  std::map<std::string, pkgGroup*> byKey_;
  std::unordered_map<uint32_t, pendingFile> pending_;  // files whose package is unchecked
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> uses_;  // use offsets, per file
  std::unordered_map<uint64_t, uint32_t> objects_;  // the checked package's objects by place
  stringPool names_;                                // object names: they stay in the index
  stringPool strings_;                              // import paths and selected names: build only
  std::vector<selectorUse> selectors_;
  std::vector<std::pair<uint32_t, refRec>> refs_;  // (object, use) as found
  std::vector<std::vector<span>> spans_;           // per file, as found
  std::vector<objectRec> records_;                 // by object number, as found
};

}  // namespace

std::shared_ptr<const Index> build(const reviewtarget::Target& target, const Options& opts,
                                   const base::Clock& clock, base::Env& env) {
  return buildWith(target, opts, clock, env, true, {});
}

namespace {

// Reads, parses and checks the target's files into d; the build's scratch
// memory is gone when it returns.
void indexFiles(Index::Data* d, const reviewtarget::Target& target, const Options& opts,
                base::Env& env, bool typed, const syntax::ParseBudget& budget) {
  std::vector<std::string>& warnings = d->summary.Warnings;
  Builder b(*d, d->target, typed);
  fileFeed feed(target, opts, budget, env);

  // The last member of each folder: once the loop is past it, the folder's
  // packages have all their files.
  auto folderOf = [&](size_t i) {
    const std::string& rel = target.Files[i].Rel;
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
  };
  std::unordered_map<std::string_view, size_t> lastOf;
  for (size_t i = 0; i < target.Files.size(); ++i) lastOf[folderOf(i)] = i;

  int64_t count = 0, bytes = 0;
  for (size_t i = 0; i < target.Files.size(); ++i) {
    const auto& m = target.Files[i];
    if (count >= opts.MaxFiles) {
      warnings.emplace_back(kWarnTooManyFiles);
      break;
    }
    std::unique_ptr<syntax::File> tree;
    if (bytes + std::max<int64_t>(m.Size, 0) > opts.MaxBytes || !feed.take(i, &tree)) {
      warnings.emplace_back(kWarnTooManyBytes);
      break;
    }
    if (!tree) {
      warnings.push_back(std::string(kWarnReadFailed) + m.Rel);
    } else {
      bytes += static_cast<int64_t>(tree->src.size());
      if (!tree->parsed) {
        warnings.push_back(std::string(kWarnParseFailed) + m.Rel);
      } else {
        if (tree->has_error) warnings.push_back(std::string(kWarnSyntaxError) + m.Rel);
        b.addFile(i, std::move(tree));
        ++count;
      }
    }
    if (lastOf[folderOf(i)] == i) b.finishFolder(folderOf(i));
  }
  b.finish(modulePath(target.GoMod, env));
}

}  // namespace

std::shared_ptr<const Index> buildWith(const reviewtarget::Target& target, const Options& opts,
                                       const base::Clock& clock, base::Env& env, bool typed,
                                       const syntax::ParseBudget& budget) {
  const auto start = clock.Monotonic();
  auto d = std::make_unique<Index::Data>();
  d->target = target;
  indexFiles(d.get(), target, opts, env, typed, budget);

  Summary& s = d->summary;
  s.Root = target.Root;
  s.Name = target.Name;
  s.Kind = target.Kind;
  s.GoMod = target.GoMod;
  std::set<std::string> names;
  for (const auto& m : target.Files) {
    const fileMeta* f = d->file(m.Rel);
    // A file without a package clause names no package.
    if (f && !f->package.empty()) names.insert(f->package);
  }
  s.PackageCount = static_cast<int64_t>(names.size());
  s.SymbolCount = static_cast<int64_t>(d->objects.size());
  s.ReferenceCount = static_cast<int64_t>(d->refs.size());
  s.BuiltAt = clock.UnixSeconds();
  s.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
  auto kept = keptCopy(*d);
  d.reset();
  releaseWholeHeapTop();
  releaseParseHeaps(fileFeed::kThreads);  // after the copy, whose thread took one of them
  // The pages freed inside every heap (the scratch's, between what stays)
  // go back now rather than at the next quiet moment: a build is seconds of
  // work and rare, and the next one faults them in again anyway.
  malloc_trim(0);
  return std::make_shared<const Index>(std::move(kept));
}

std::map<std::string, std::string> parseImports(const syntax::File& f) {
  std::map<std::string, std::string> out;
  for (const Node* decl : f.decls) {
    if (decl->kind != K::GenDecl || decl->sub != syntax::kImport) continue;
    for (const Node* spec : decl->list) {
      if (spec->kind != K::ImportSpec) continue;
      std::string path;
      if (!syntax::UnquoteString(spec->name, &path) || path.empty()) continue;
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

std::string modulePath(const std::string& gomod, base::Env& env) {
  if (gomod.empty()) return {};
  auto data = base::ReadFile(gomod, env);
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

std::vector<uint32_t> lineStartsOf(std::string_view text) {
  // Counted first, so that the list the index keeps has no spare room.
  std::vector<uint32_t> out;
  out.reserve(1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  out.push_back(0);
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') out.push_back(static_cast<uint32_t>(i + 1));
  return out;
}

std::string absKey(std::string_view path) { return base::ComparablePath(base::CleanPath(path)); }

}  // namespace qo::codeindex
