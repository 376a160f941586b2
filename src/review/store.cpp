// The store's life, its operation loop and the reference operations.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "review/store_internal.h"

namespace qo::review {

namespace {

constexpr int64_t kMB = 1048576;

Result<void> acquire(StoreCore& s, const std::string& docID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto e = s.entryOf(docID);
  if (!e) return base::Fail(e.error());
  (*e)->refs++;
  return {};
}

Result<void> release(StoreCore& s, const std::string& docID) {
  Entry* e = s.lookup(docID);
  if (e == nullptr) return {};
  if (e->refs > 0) e->refs--;
  if (e->refs > 0) return {};
  // A document whose background save is failing has its newest state
  // waiting for the next try already; the release changes nothing.
  if (e->dirty && !s.saveFailing(*e)) {
    if (auto r = s.persist(*e); !r) return r;
  }
  // A failed save keeps the document cached and leaves a store warning; the
  // release itself has done its part.
  s.drop(*e);
  return {};
}

// Get's body hands back the entry's shared view and this call's meta; a
// caller that wants its own copy makes it on its own thread, keeping the
// loop free.
Result<Store::View> get(StoreCore& s, const std::string& docID) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto e = s.viewOf(docID);
  if (!e) return base::Fail(e.error());
  const Entry& entry = **e;
  if (!entry.view) entry.view = std::make_shared<const model::Snapshot>(snapshot(entry, 0));
  Store::View out{entry.view, entry.view->meta};
  out.Meta.LoadedAt = s.now();
  std::vector<std::string> parts;
  if (!out.Meta.Warning.empty()) parts.push_back(out.Meta.Warning);
  if (!s.warnings().empty() && !s.warnings().back().empty()) parts.push_back(s.warnings().back());
  if (auto f = s.persistFailure()) parts.push_back("落盘失败: " + f->message());
  out.Meta.Warning = base::Join(parts, "；");
  return out;
}

}  // namespace

// ---------------------------------------------------------------- identifiers, faults

std::string formatID(std::string_view prefix, const Result<std::string>& randomBytes,
                     int64_t unixNanos) {
  if (randomBytes) return fmt::format("{}_{}", prefix, base::HexEncode(*randomBytes));
  return fmt::format("{}_{}", prefix, base::FormatBase36(static_cast<uint64_t>(unixNanos)));
}

std::string newID(std::string_view prefix) {
  auto rnd = base::RandomBytes(8);
  return formatID(prefix, rnd, rnd ? 0 : base::SystemClock().UnixNanos());
}

Error internalError(std::string_view text) {
  return Error::New(fmt::format("审阅数据内部错误: {}", text));
}

// ---------------------------------------------------------------- Store

Store::Store(std::unique_ptr<StoreCore> core) : core_(std::move(core)) {}

Store::~Store() {
  (void)Close();
  // A job that never ended still runs on the core: it stays, so that the
  // job never touches freed memory. Only a stuck system call gets here.
  if (core_ && core_->abandoned()) (void)core_.release();
}

StoreCore& coreOf(Store& s) { return *s.core_; }

std::unique_ptr<Store> Store::New(std::shared_ptr<Repo> repo, std::string records,
                                  int64_t maxMemoryMB, int64_t maxBytes, const base::Clock& clock,
                                  base::Env& env) {
  if (maxBytes <= 0) maxBytes = ClampMaxMemoryMB(maxMemoryMB) * kMB;
  if (records.empty() && repo) records = base::JoinPath({repo->Dir(), "records"});
  auto core =
      std::make_unique<StoreCore>(std::move(repo), std::move(records), maxBytes, clock, env);
  core->start();
  return std::unique_ptr<Store>(new Store(std::move(core)));
}

Result<void> Store::Close() { return core_->close(); }

Result<void> Store::Acquire(const std::string& docID) {
  return call(*core_, [&](StoreCore& s) { return acquire(s, docID); });
}

Result<void> Store::Release(const std::string& docID) {
  return call(*core_, [&](StoreCore& s) { return release(s, docID); });
}

Result<model::Snapshot> Store::Get(const std::string& docID) {
  auto view = GetView(docID);
  if (!view) return base::Fail(view.error());
  model::Snapshot out = *view->Records;
  out.meta = std::move(view->Meta);
  return out;
}

Result<Store::View> Store::GetView(const std::string& docID) {
  return doJob<View>(*core_, [&](StoreCore& s) { return get(s, docID); });
}

Result<CacheStats> Store::Stats() {
  return doJob<CacheStats>(*core_, [](StoreCore& s) -> Result<CacheStats> { return s.stats(); });
}

Result<void> Store::SetMaxMemoryMB(int64_t mb) {
  return call(*core_, [mb](StoreCore& s) -> Result<void> {
    s.setMaxMemoryMB(mb);
    return {};
  });
}

// ---------------------------------------------------------------- the loop

StoreCore::StoreCore(std::shared_ptr<Repo> repo, std::string records, int64_t maxBytes,
                     const base::Clock& clock, base::Env& env)
    : repo_(std::move(repo)),
      records_(std::move(records)),
      clock_(clock),
      env_(env),
      maxBytes_(maxBytes),
      saver_(*repo_, clock) {}

StoreCore::~StoreCore() { (void)close(); }

void StoreCore::start() {
  saver_.Start();
  loop_ = std::jthread([this] {
    run();
    loopEnded_.request_stop();
  });
}

namespace {

// How long a caller, or the idle loop, polls before it sleeps.
constexpr int kSpinPauses = 64;
constexpr int kSpinYields = 200;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls done() for a short while; true when it became true.
template <typename F>
bool spinUntil(F done) {
  for (int i = 0; i < kSpinPauses + kSpinYields; i++) {
    if (done()) return true;
    if (i < kSpinPauses) {
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  return done();
}

}  // namespace

bool StoreCore::submit(JobFn job) {
  auto req = std::make_shared<Request>(job);
  {
    std::lock_guard lk(reqMu_);
    if (stopped_) return false;
    requests_.push_back(req);
    waiting_.store(requests_.size(), std::memory_order_release);
    if (loopSleeping_) loopCv_.notify_one();
  }
  auto answered = [&] { return req->state.load() >= Request::kDone; };
  if (!spinUntil(answered)) {
    // Announce the sleep before the last look: the loop either sees the
    // announcement and wakes us, or we see its answer (both are seq_cst).
    req->sleeping.store(true);
    std::unique_lock lk(req->mu);
    req->cv.wait(lk, answered);
  }
  // Done: the job ran and was answered, also if the store closed meanwhile.
  // Refused: the store closed before the loop took it; it never ran.
  return req->state.load() == Request::kDone;
}

void StoreCore::finish(Request& req, int state) {
  req.state.store(state);
  if (req.sleeping.load()) {
    std::lock_guard lk(req.mu);
    req.cv.notify_one();
  }
}

void StoreCore::run() {
  for (;;) {
    spinUntil([&] { return waiting_.load(std::memory_order_acquire) > 0 || stopped_.load(); });
    std::unique_lock lk(reqMu_);
    if (requests_.empty() && !stopped_) {
      loopSleeping_ = true;
      loopCv_.wait(lk, [&] { return stopped_ || !requests_.empty(); });
      loopSleeping_ = false;
    }
    if (stopped_) return;
    std::shared_ptr<Request> req = std::move(requests_.front());
    requests_.pop_front();
    waiting_.store(requests_.size(), std::memory_order_release);
    req->state.store(Request::kTaken);
    lk.unlock();
    try {
      req->job(*this);
    } catch (...) {
      // execute answers every fault of a body; nothing else should throw.
      base::Logf("[review] 审阅数据内部错误: fault outside a job body");
    }
    afterJob();
    finish(*req, Request::kDone);
  }
}

void StoreCore::afterJob() {
  // A direct save that failed part-way left a mixture on disk; the state the
  // job put back is queued (or, when stopping, left for the close to write).
  for (const std::string& key : resave_) {
    auto it = docs_.find(key);
    if (it == docs_.end()) continue;
    Entry& e = *it->second;
    e.dirty = true;
    e.rev++;
    (void)saver_.Enqueue(PersistJob{e.key, e.docID, toDoc(e), e.rev});
  }
  resave_.clear();
  if (!evictWanted_) {
    spare_.clear();
    return;
  }
  try {
    while (total_ > maxBytes_) {
      Entry* victim = pickVictim(spare_);
      if (victim == nullptr || !drop(*victim)) break;
    }
  } catch (const std::exception& e) {
    base::Logf("[review] eviction failed: {}", e.what());
  }
  evictWanted_ = false;
  spare_.clear();
}

Result<void> StoreCore::close() {
  // Only the call that did the work reports; later calls return at once.
  Result<void> result;
  std::call_once(closeOnce_, [this, &result] {
    {
      std::lock_guard lk(reqMu_);
      stopped_ = true;
      for (auto& r : requests_) finish(*r, Request::kRefused);
      requests_.clear();
      waiting_.store(0);
      loopCv_.notify_all();
    }
    // Waiting long polls look again and meet the closed store.
    signals_.CloseAll();
    // A running job blocked on a full save queue gives up and writes at once.
    saver_.RaiseStop();
    const auto deadline = clock_.Monotonic() + closeLimit_;
    clock_.SleepUntil(deadline, loopEnded_.get_token());
    if (loopEnded_.stop_requested()) {
      if (loop_.joinable()) loop_.join();
      saver_.CloseAndJoin();
      result = writeUnsaved();
      return;
    }
    // The stop keeps its time: the stuck job keeps the cache, the queued
    // saves are written while the time lasts.
    abandoned_ = true;
    // The core is never freed now (see ~Store), so the loop may run on
    // unjoined: it ends by itself if its system call ever returns.
    loop_.detach();
    base::Logf("[review] 关闭审阅存储超时：一项操作 {} 毫秒后仍未结束，不再等待",
               closeLimit_.count());
    const bool drained = saver_.CloseWithin(deadline + closeLimit_);
    result = base::Fail(
        Error::New(drained ? "关闭审阅存储超时：一项操作仍未结束"
                           : "关闭审阅存储超时：一项操作仍未结束，排队的保存未能全部写完"));
  });
  return result;
}

Result<void> StoreCore::writeUnsaved() {
  // The loop has ended: this thread owns the cache now. A document whose
  // background or direct save failed still holds the only copy of its
  // newest state; write it before the store goes away.
  std::vector<Entry*> todo;
  for (auto& [key, e] : docs_) {
    if (e->rev > saver_.Mark(key)) todo.push_back(e.get());
  }
  std::sort(todo.begin(), todo.end(),
            [](const Entry* a, const Entry* b) { return a->docID < b->docID; });
  std::vector<std::string> failed;
  for (Entry* e : todo) {
    Result<void> r = base::Fail(internalError("unknown exception"));
    try {
      r = saver_.SaveNow(e->key, toDoc(*e), e->rev);
    } catch (const std::exception& ex) {
      r = base::Fail(internalError(ex.what()));
    }
    if (r) {
      e->dirty = false;
      continue;
    }
    base::Logf("[review] 关闭时落盘失败 {}: {}", e->docID, r.error().message());
    failed.push_back(fmt::format("{}: {}", e->docID, r.error().message()));
  }
  if (failed.empty()) return {};
  return base::Fail(Error::New("关闭时落盘失败: " + base::Join(failed, "；")));
}

}  // namespace qo::review
