/*
 * Keeps the notice list in memory, newest first, and mirrors it to a JSON file. New loads the list
 * before it hands the store out, so it needs no lock. Afterwards Add, List, MarkAllRead and
 * MarkRead take mu_ themselves; those that change the list call saveLocked while still holding it,
 * so file writes follow the order of the changes.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <unordered_set>

#include "base/hash.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"
#include "notice/notice.h"

namespace qo::notice {

QO_JSON_RECORD_DEFINE(Notice, "notice")

namespace {

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The detail cut: more than 500 characters keep 499 and an ellipsis.
std::string truncate(std::string detail) {
  if (base::RuneCount(detail) <= kMaxDetailRunes) return detail;
  std::string out(base::TruncateRunes(detail, kMaxDetailRunes - 1));
  out += "…";
  return out;
}

}  // namespace

Store::Store(std::string path, const base::Clock& clock, base::Env& env)
    : path_(std::move(path)), clock_(clock), env_(env) {}

Opened New(std::string path, const base::Clock& clock, base::Env& env) {
  Opened o{std::make_unique<Store>(std::move(path), clock, env), std::nullopt};
  const std::string& p = o.store->path_;
  if (base::IsBlank(p)) return o;
  auto text = base::ReadFile(p, env);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist)) o.err = text.error();
    return o;
  }
  // Empty text is not valid JSON, so without this check it would be reported as damaged.
  if (text->empty()) return o;
  auto list = base::ParseJSON<std::vector<Notice>>(*text);
  if (!list) {
    // The file stays where it is; the next save overwrites it.
    o.err = Error::Wrap(list.error(), "消息文件损坏（已按空列表运行）: " + list.error().message());
    return o;
  }
  if (list->size() > kMaxNotices) list->resize(kMaxNotices);
  o.store->list_ = std::move(*list);
  return o;
}

std::string Store::newID() const {
  // Four random bytes give the 8 hex digits; if that fails, zeros stand in and only the nanosecond
  // time tells ids apart.
  auto hex = base::RandomHex(4);
  return fmt::format("ntc_{}_{}", clock_.UnixNanos(), hex ? *hex : std::string("00000000"));
}

Notice Store::Add(Notice n) {
  n.Title = trimmed(n.Title);
  n.Detail = truncate(trimmed(n.Detail));
  n.DocID = trimmed(n.DocID);
  n.RefID = trimmed(n.RefID);
  if (n.Kind.empty()) n.Kind = kKindInfo;
  if (n.At == 0) n.At = clock_.UnixSeconds();
  if (n.ID.empty()) n.ID = newID();

  std::lock_guard lk(mu_);
  list_.insert(list_.begin(), n);
  // The 201st notice pushes out the oldest, even if that one is unread.
  if (list_.size() > kMaxNotices) list_.resize(kMaxNotices);
  saveLocked();
  return n;
}

std::pair<std::vector<Notice>, int> Store::List(int limit) const {
  std::lock_guard lk(mu_);
  int unread = 0;
  for (const auto& n : list_) unread += n.Read ? 0 : 1;
  // A limit of 0 or 201 becomes 200, then shrinks to the list's size, so the end iterator stays in
  // range.
  size_t want = limit >= 1 && static_cast<size_t>(limit) <= kMaxNotices ? static_cast<size_t>(limit)
                                                                        : kMaxNotices;
  want = std::min(want, list_.size());
  return {std::vector<Notice>(list_.begin(), list_.begin() + static_cast<ptrdiff_t>(want)), unread};
}

void Store::MarkAllRead() {
  std::lock_guard lk(mu_);
  bool changed = false;
  for (auto& n : list_) {
    // Must come before the flag is set, or changed would stay false and nothing would be saved.
    changed = changed || !n.Read;
    n.Read = true;
  }
  if (changed) saveLocked();
}

void Store::MarkRead(const std::vector<std::string>& ids) {
  std::unordered_set<std::string> want;
  for (const auto& id : ids) {
    auto t = base::TrimSpace(id);
    if (!t.empty()) want.emplace(t);
  }
  if (want.empty()) return;
  std::lock_guard lk(mu_);
  bool changed = false;
  for (auto& n : list_) {
    // Notices already read don't count as a change, so repeating a call writes nothing.
    if (!n.Read && want.contains(n.ID)) {
      n.Read = true;
      changed = true;
    }
  }
  if (changed) saveLocked();
}

// The caller must hold mu_; std::mutex is not recursive, so it can't be taken again here.
void Store::saveLocked() const {
  if (base::IsBlank(path_)) return;
  if (!base::MkdirAll(base::DirName(path_), 0700, env_)) return;
  // Every failure is silent: the list stands in memory until the next save.
  (void)base::WriteFileViaTmp(path_, base::DumpJSON(base::Json(list_), 2), 0600, env_);
}

}  // namespace qo::notice
