// The outbox scanner's task, its turns over the file agents and its reports.
#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/record_json.h"

namespace qo::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 1s;
constexpr auto kStopWait = 3s;
constexpr size_t kLastFiles = 20;
constexpr size_t kLastErrors = 10;

// Newer entries first, then the earlier ones, at most max.
template <typename T>
void prependCut(std::vector<T>& into, const std::vector<T>& newer, size_t max) {
  std::vector<T> out = newer;
  out.insert(out.end(), into.begin(), into.end());
  if (out.size() > max) out.resize(max);
  into = std::move(out);
}

}  // namespace

QO_JSON_WRITTEN_RECORD_DEFINE(ScanFileResult)
QO_JSON_WRITTEN_RECORD_DEFINE(ScanReport)

Scanner::Scanner(std::shared_ptr<Store> store, std::shared_ptr<ReviewService> rv, base::Env& env,
                 ScannerOptions opts)
    : store_(std::move(store)),
      rv_(std::move(rv)),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      env_(env) {}

Scanner::~Scanner() { Stop(); }

void Scanner::SetNotifier(std::function<void(const ScanFileResult&)> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
}

void Scanner::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

void Scanner::Stop() {
  std::stop_source task;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    task = thread_.get_stop_source();
  }
  task.request_stop();
  // A scan under way is not cut short: it finishes (or meets a closed review
  // store) while the caller goes on; the destructor joins it.
  clock_.SleepFor(kStopWait, done_.get_token());
}

ScanReport Scanner::ScanOnce() {
  ScanReport run{.At = clock_.UnixSeconds()};
  for (const AgentProfile& p : scannable()) scanProfile(p, run);
  merge(run);
  return run;
}

ScanReport Scanner::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void Scanner::loop(std::stop_token stop) {
  struct Done {
    std::stop_source& done;
    ~Done() { done.request_stop(); }
  } ended{done_};
  size_t turn = 0;
  auto next = clock_.Monotonic() + kTick;
  while (clock_.SleepUntil(next, stop)) {
    // A tick that a long scan overran is dropped, as a ticker drops it.
    const auto now = clock_.Monotonic();
    next += kTick;
    if (next <= now) next = now + kTick;
    const std::vector<AgentProfile> agents = scannable();
    if (agents.empty()) continue;
    ScanReport rep{.At = clock_.UnixSeconds()};
    scanProfile(agents[turn % agents.size()], rep);
    merge(rep);
    ++turn;
  }
}

std::vector<AgentProfile> Scanner::scannable() const {
  std::vector<AgentProfile> out;
  for (AgentProfile& p : store_->List()) {
    if (p.Enabled && p.Kind == kKindFile) out.push_back(std::move(p));
  }
  return out;
}

void Scanner::markSeen(const std::string& key, bool accepted) {
  std::lock_guard lock(mu_);
  seen_.emplace(key, accepted);
}

void Scanner::emit(const ScanFileResult& result) {
  std::function<void(const ScanFileResult&)> notify;
  {
    std::lock_guard lock(mu_);
    notify = notify_;
  }
  if (notify) notify(result);
}

void Scanner::merge(const ScanReport& rep) {
  std::lock_guard lock(mu_);
  last_.At = rep.At;
  last_.Scanned += rep.Scanned;
  last_.Accepted += rep.Accepted;
  last_.Rejected += rep.Rejected;
  last_.Skipped += rep.Skipped;
  prependCut(last_.Files, rep.Files, kLastFiles);
  prependCut(last_.Errors, rep.Errors, kLastErrors);
}

}  // namespace qo::agent
