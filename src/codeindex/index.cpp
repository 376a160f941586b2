// Lookups on a built index, the records they hand out, and the per-root
// cache of the Indexer.
#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "codeindex/internal.h"

namespace qo::codeindex {

// Answers position lookups on a built index and caches one index per resolved root. A lookup goes
// from relative path and byte offset through objectAt to an object number, and from that number to
// symbol and location records, which are put together from the packed lists on each call. Indexer
// resolves the path it is given, compares a signature of the target's files with the cached one
// and rebuilds when they differ. Its own Definition and References then turn the file into a path
// under the index's root and ask the index. The cache map is touched only under mu_.
Options DefaultOptions() { return Options{500, 33554432}; }

Index::Index(std::unique_ptr<Data> d) : d_(std::move(d)) {}
Index::~Index() = default;

std::string_view kindText(objKind k) {
  switch (k) {
    case objKind::Type:
      return "type";
    case objKind::Field:
      return "field";
    case objKind::Var:
      return "var";
    case objKind::Method:
      return "method";
    case objKind::Func:
      return "func";
    case objKind::Const:
      return "const";
    case objKind::Symbol:
      break;
  }
  return "symbol";
}

// The first of the n indexes at which below(i) is false, below holding for
// a prefix of them (the packed lists have no iterators for std::partition_point).
namespace {
template <class Below>
size_t firstNotBelow(size_t n, Below below) {
  size_t lo = 0, hi = n;
  // Indexes under lo satisfy below and those from hi on do not, so the range closes on the
  // boundary. A result of n means that no index failed the test, so callers check for it before
  // reading a row.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}
}  // namespace

std::pair<int64_t, int64_t> lineCol(const fileMeta& f, int64_t offset) {
  if (offset < 0) return {1, 1};
  const lineList& ls = f.lineStarts;
  // The first line that starts after it.
  const size_t lo = firstNotBelow(ls.size(), [&](size_t i) { return ls[i] <= offset; });
  size_t idx = lo == 0 ? 0 : lo - 1;
  int64_t start = ls.empty() ? 0 : ls[idx];
  return {static_cast<int64_t>(idx) + 1, offset - start + 1};
}

const fileMeta* Index::Data::file(std::string_view rel) const {
  auto it = byRel.find(rel);
  return it == byRel.end() ? nullptr : &files[it->second];
}

std::optional<uint32_t> Index::Data::objectAt(std::string_view rel, int64_t offset) const {
  const fileMeta* f = file(rel);
  if (!f || offset < 0 || offset > f->size) return std::nullopt;
  const spanList& list = f->spans;
  const size_t n = list.size();
  // An identifier that starts exactly here: a definition first, then a use.
  size_t lo = firstNotBelow(n, [&](size_t i) { return list[i].start < offset; });
  std::optional<uint32_t> use;
  for (size_t i = lo; i < n; ++i) {
    const span sp = list[i];
    if (sp.start != offset) break;
    if (sp.def) return sp.object;
    if (!use) use = sp.object;
  }
  if (use) return use;
  // Else the identifier around it: the first that ends after it.
  lo = firstNotBelow(n, [&](size_t i) { return list[i].end <= offset; });
  // Searching by end relies on identifiers not overlapping, so that ends ascend with starts. With
  // [0, 3) and [5, 8), offset 6 finds the second; offset 4 finds it too, but it starts later, so
  // the gap yields nothing.
  if (lo < n && list[lo].start <= offset) return list[lo].object;
  return std::nullopt;
}

std::string Index::Data::objectID(uint32_t object) const {
  const objectRec o = objects[object];
  return relOf(o.file) + ":" + std::to_string(o.offset);
}

Location Index::Data::location(uint32_t object, const refRec& r) const {
  const fileMeta& f = files[r.file];
  const reviewtarget::File& m = target.Files[f.member];
  Location l;
  l.File = m.Path;
  l.Rel = m.Rel;
  auto [line, col] = lineCol(f, r.offset);
  l.Line = line;
  l.Column = col;
  l.EndLine = line;
  l.EndColumn = col;
  // A use and its object share their package: imports are empty, so the
  // checker only ever links identifiers within one package.
  l.Package = f.package;
  // Only a typed use gets a name, a kind and a width: "Open" at column 5 ends at column 9. For the
  // others EndColumn stays equal to Column.
  if (r.typed) {
    const objectRec o = objects[object];
    l.Name = std::string(name(o.name));
    l.Kind = std::string(kindText(o.kind));
    l.EndColumn += static_cast<int64_t>(l.Name.size());
  }
  return l;
}

Symbol Index::Data::symbol(uint32_t object) const {
  const objectRec o = objects[object];
  Symbol s;
  // The declaration is passed off as a typed use of itself, so location fills in the name and kind
  // as well.
  static_cast<Location&>(s) = location(object, refRec{o.file, o.offset, 1});
  s.ID = objectID(object);
  return s;
}

std::optional<Symbol> Index::Definition(std::string_view rel, int64_t offset) const {
  auto o = d_->objectAt(rel, offset);
  if (!o) return std::nullopt;
  return d_->symbol(*o);
}

std::optional<ReferenceResult> Index::References(std::string_view rel, int64_t offset) const {
  auto o = d_->objectAt(rel, offset);
  if (!o) return std::nullopt;
  ReferenceResult r;
  r.Definition = d_->symbol(*o);
  const uint32_t from = d_->refStart[*o];
  // refStart holds one entry more than there are objects, so the last object has an end too. Equal
  // neighbours mean an object without uses.
  const uint32_t to = d_->refStart[*o + 1];
  r.References.reserve(to - from);
  for (uint32_t i = from; i < to; ++i) r.References.push_back(d_->location(*o, d_->refs[i]));
  return r;
}

codeindex::Summary Index::Summary() const {
  codeindex::Summary s = d_->summary;
  s.Files.reserve(d_->files.size());
  for (const reviewtarget::File& m : d_->target.Files) {
    const fileMeta* f = d_->file(m.Rel);
    if (!f) continue;
    s.Files.push_back(FileInfo{m.Path, m.Rel, m.Name, f->package, f->lines(), m.Size});
  }
  return s;
}

reviewtarget::Target Index::Target() const { return d_->target; }

// A null clock selects the system clock. Only the pointer is kept, so a clock passed in must
// outlive the Indexer.
Indexer::Indexer(Options opts, base::Env& env, const base::Clock* clock)
    : opts_(opts), env_(env), clock_(clock ? clock : &base::SystemClock()) {}

std::unique_ptr<Indexer> New(Options opts, base::Env& env, const base::Clock* clock) {
  return std::make_unique<Indexer>(opts, env, clock);
}

Result<std::shared_ptr<const Index>> Indexer::Get(std::string_view path) {
  auto target = reviewtarget::ResolveGo(path, env_);
  if (!target) return base::Fail(target.error());
  std::string sig = signature(*target);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(target->Root);
    if (it != cache_.end() && it->second.signature == sig) return it->second.index;
  }
  // Built without the lock: a long build never blocks lookups on other roots.
  auto idx = build(*target, opts_, *clock_, env_);
  // Two callers may build the same root at once; each returns its own index and the last to store
  // stays cached. Holders of a replaced index keep it alive through their shared_ptr.
  std::lock_guard<std::mutex> lock(mu_);
  cache_[target->Root] = cacheEntry{sig, idx};
  return idx;
}

void Indexer::Invalidate(std::string_view path) {
  if (base::IsBlank(path)) return;
  std::string key;
  if (auto target = reviewtarget::ResolveGo(path, env_)) {
    key = target->Root;
  } else {
    // A root that no longer resolves, such as a deleted directory, can still be dropped by the
    // path it was cached under.
    key = std::string(path);
  }
  key = base::CleanPath(key);
  std::lock_guard<std::mutex> lock(mu_);
  cache_.erase(key);
}

// An error means that the root or the file could not be resolved; an empty optional means that
// there is no known identifier at the offset.
Result<std::optional<Symbol>> Indexer::Definition(std::string_view root, std::string_view file,
                                                  int64_t offset) {
  auto idx = Get(root);
  if (!idx) return base::Fail(idx.error());
  auto rel = reviewtarget::Rel((*idx)->data().target.Root, file);
  if (!rel) return base::Fail(rel.error());
  return (*idx)->Definition(*rel, offset);
}

Result<std::optional<ReferenceResult>> Indexer::References(std::string_view root,
                                                           std::string_view file, int64_t offset) {
  auto idx = Get(root);
  if (!idx) return base::Fail(idx.error());
  auto rel = reviewtarget::Rel((*idx)->data().target.Root, file);
  if (!rel) return base::Fail(rel.error());
  return (*idx)->References(*rel, offset);
}

}  // namespace qo::codeindex
