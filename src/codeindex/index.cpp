// Lookups on a built index and the per-root cache of the Indexer.
#include <algorithm>

#include "codeindex/internal.h"

namespace qo::codeindex {

Options DefaultOptions() { return Options{500, 33554432}; }

Index::Index(std::unique_ptr<Data> d) : d_(std::move(d)) {}
Index::~Index() = default;

std::pair<int64_t, int64_t> lineCol(const fileMeta& f, int64_t offset) {
  if (offset < 0) return {1, 1};
  const auto& ls = f.lineStarts;
  auto it = std::upper_bound(ls.begin(), ls.end(), offset);
  size_t idx = it == ls.begin() ? 0 : static_cast<size_t>(it - ls.begin()) - 1;
  int64_t start = ls.empty() ? 0 : ls[idx];
  return {static_cast<int64_t>(idx) + 1, offset - start + 1};
}

std::string Index::Data::objectIDAt(std::string_view rel, int64_t offset) const {
  auto f = files.find(rel);
  if (f == files.end() || offset < 0 || offset > f->second.size) return {};
  std::string key(rel);
  if (auto d = defs.find(key); d != defs.end())
    if (auto it = d->second.find(offset); it != d->second.end()) return it->second;
  if (auto u = uses.find(key); u != uses.end())
    if (auto it = u->second.find(offset); it != u->second.end()) return it->second;
  auto s = spans.find(key);
  if (s == spans.end()) return {};
  const auto& list = s->second;
  auto it = std::upper_bound(list.begin(), list.end(), offset,
                             [](int64_t off, const span& sp) { return off < sp.end; });
  if (it != list.end() && it->start <= offset) return it->id;
  return {};
}

std::optional<Symbol> Index::Definition(std::string_view rel, int64_t offset) const {
  std::string id = d_->objectIDAt(rel, offset);
  if (id.empty()) return std::nullopt;
  auto it = d_->objects.find(id);
  if (it == d_->objects.end()) return std::nullopt;
  return it->second;
}

std::optional<ReferenceResult> Index::References(std::string_view rel, int64_t offset) const {
  std::string id = d_->objectIDAt(rel, offset);
  if (id.empty()) return std::nullopt;
  auto it = d_->objects.find(id);
  if (it == d_->objects.end()) return std::nullopt;
  ReferenceResult r;
  r.Definition = it->second;
  if (auto refs = d_->refs.find(id); refs != d_->refs.end()) r.References = refs->second;
  return r;
}

codeindex::Summary Index::Summary() const { return d_->summary; }

reviewtarget::Target Index::Target() const { return d_->target; }

Indexer::Indexer(Options opts, const base::Clock* clock)
    : opts_(opts), clock_(clock ? clock : &base::SystemClock()) {}

std::unique_ptr<Indexer> New(Options opts, const base::Clock* clock) {
  return std::make_unique<Indexer>(opts, clock);
}

Result<std::shared_ptr<const Index>> Indexer::Get(std::string_view path) {
  auto target = reviewtarget::ResolveGo(path);
  if (!target) return base::Fail(target.error());
  std::string sig = signature(*target);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(target->Root);
    if (it != cache_.end() && it->second.signature == sig) return it->second.index;
  }
  // Built without the lock: a long build never blocks lookups on other roots.
  auto idx = build(*target, opts_, *clock_);
  std::lock_guard<std::mutex> lock(mu_);
  cache_[target->Root] = cacheEntry{sig, idx};
  return idx;
}

void Indexer::Invalidate(std::string_view path) {
  if (base::IsBlank(path)) return;
  std::string key;
  if (auto target = reviewtarget::ResolveGo(path)) {
    key = target->Root;
  } else {
    key = std::string(path);
  }
  key = base::CleanPath(key);
  std::lock_guard<std::mutex> lock(mu_);
  cache_.erase(key);
}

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
