#include <algorithm>

#include "base/path.h"
#include "base/record_json.h"
#include "workspace/workspace.h"

namespace qo::workspace {

QO_JSON_RECORD_DEFINE(Item, "item")
QO_JSON_RECORD_DEFINE(State, "workspace")

namespace {

// item first, then the old items with another path in their old order, cut to limit.
std::vector<Item> pushFront(const std::vector<Item>& list, Item item, size_t limit) {
  std::vector<Item> out;
  out.reserve(std::min(list.size() + 1, limit));
  out.push_back(std::move(item));
  for (const auto& old : list) {
    if (out.size() >= limit) break;
    if (old.Path != out.front().Path) out.push_back(old);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

Store::Store(std::string_view folder, const base::Clock& clock, base::Env& env)
    // An empty folder leaves the bare name, relative to the working folder.
    : path_(base::JoinPath({folder, "workspace.json"})),
      clock_(clock),
      env_(env),
      state_(load()),
      writer_([this](std::stop_token stop) { writer(stop); }) {}

Store::~Store() { Close(); }

State Store::load() const {
  auto text = base::ReadFile(path_, env_);
  if (!text) return {};
  auto parsed = base::ParseJSON<State>(*text);
  if (!parsed) return {};
  return *parsed;  // kept whole: the caps apply to changes, not to reading
}

template <typename Fn>
State Store::change(Fn&& fn) {
  std::lock_guard lk(mu_);
  fn(state_);
  state_.UpdatedAt = now();
  if (!unwrittenSince_) {
    unwrittenSince_ = clock_.Monotonic();
    changed_.notify_all();
  }
  return state_;
}

void Store::writer(std::stop_token stop) {
  for (;;) {
    base::Clock::mono_point since;
    {
      std::unique_lock lk(mu_);
      if (!changed_.wait(lk, stop, [&] { return unwrittenSince_.has_value(); })) return;
      since = *unwrittenSince_;
    }
    // Close writes what is left once this thread has ended.
    if (!clock_.SleepUntil(since + kWriteBehind, stop)) return;
    Flush();
  }
}

void Store::Flush() {
  std::lock_guard w(writeMu_);
  std::string data;
  {
    std::lock_guard lk(mu_);
    if (!unwrittenSince_) return;
    unwrittenSince_.reset();
    data = base::DumpJSON(base::Json(state_), 2);
  }
  // Failures are deliberately silent: the change stands in memory and the
  // next write carries it.
  if (base::MkdirAll(base::DirName(path_), 0755, env_)) {
    (void)base::WriteFileViaTmp(path_, data, 0644, env_);
  }
}

void Store::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  Flush();
}

State Store::Get() const {
  std::lock_guard lk(mu_);
  return state_;
}

State Store::AddRoot(const std::string& path) {
  State s = change([&](State& st) {
    st.Roots = pushFront(st.Roots, Item{path, now(), base::BaseName(path)}, kMaxRoots);
  });
  Flush();
  return s;
}

State Store::RemoveRoot(const std::string& path) {
  State s = change(
      [&](State& st) { std::erase_if(st.Roots, [&](const Item& it) { return it.Path == path; }); });
  Flush();
  return s;
}

State Store::TouchFile(const std::string& path) {
  bool closed = false;
  State s = change([&](State& st) {
    st.LastFile = path;
    st.LastDir = base::DirName(path);
    st.Recent = pushFront(st.Recent, Item{path, now(), base::BaseName(path)}, kMaxRecent);
    closed = closed_;
  });
  if (closed) Flush();
  return s;
}

State Store::TouchDir(const std::string& path) {
  State s = change([&](State& st) { st.LastDir = path; });
  Flush();
  return s;
}

std::unique_ptr<Store> New(std::string_view folder, const base::Clock& clock, base::Env& env) {
  return std::make_unique<Store>(folder, clock, env);
}

}  // namespace qo::workspace
