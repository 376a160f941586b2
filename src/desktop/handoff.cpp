// The hand-off of files between launches: a launch that finds the program
// running leaves its file in a record in the data folder; the running
// instance claims each record by renaming it and opens the file in a window
// of its own. Every launch writes a slot of its own, so that launches started
// together each keep their file; the documented single slot is still read.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"
#include "desktop/desktop.h"

namespace qo::desktop {

QO_JSON_RECORD_DEFINE(openRequest, "open request")

namespace {

constexpr std::string_view kSlotPrefix = "open-request.";
constexpr std::string_view kSlotSuffix = ".json";
constexpr auto kReadyPause = std::chrono::milliseconds(200);
constexpr int kReadyTries = 150;
constexpr auto kPollPause = std::chrono::milliseconds(350);
constexpr int64_t kMaxAgeSeconds = 120;
constexpr auto kRepeatWindow = std::chrono::seconds(2);

// "open-request.json" or "open-request.<digits>.json".
bool isSlotName(std::string_view name) {
  if (name == "open-request.json") return true;
  if (name.size() <= kSlotPrefix.size() + kSlotSuffix.size() ||
      !base::HasPrefix(name, kSlotPrefix) || !base::HasSuffix(name, kSlotSuffix)) {
    return false;
  }
  const std::string_view mid =
      name.substr(kSlotPrefix.size(), name.size() - kSlotPrefix.size() - kSlotSuffix.size());
  return std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

struct OpenRequestWatcher::slot {
  std::string file;
  openRequest rec;
  bool decoded = false;
};

// One poll's records, the oldest first.
std::vector<OpenRequestWatcher::slot> OpenRequestWatcher::readSlots(const std::string& dir,
                                                                    base::Env& env) {
  std::vector<slot> out;
  auto names = base::ListDir(dir, env);
  if (!names) return out;
  for (const auto& e : *names) {
    if (e.is_dir || !isSlotName(e.name)) continue;
    slot s;
    s.file = base::JoinPath({dir, e.name});
    auto data = base::ReadFile(s.file, env);
    if (!data) continue;  // claimed by another reader meanwhile
    auto rec = base::ParseJSON<openRequest>(*data);
    s.decoded = rec.has_value();
    if (rec) s.rec = std::move(*rec);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.rec.At < b.rec.At; });
  return out;
}

OpenRequestWatcher::OpenRequestWatcher(HandoffOptions opts, base::Env& env)
    : opts_(std::move(opts)), env_(env) {
  if (!opts_.clock) {
    opts_.clock = std::shared_ptr<const base::Clock>(&base::SystemClock(), [](auto*) {});
  }
  if (opts_.pid == 0) opts_.pid = ::getpid();
}

bool OpenRequestWatcher::stopping() const { return opts_.stopping && opts_.stopping(); }

void OpenRequestWatcher::Poll() {
  if (stopping()) return;
  // A poll handles all it found, also when the watcher's stop comes
  // meanwhile; the instance's stop is asked about at each record.
  for (const slot& s : readSlots(opts_.dataDir, env_)) handle(s);
}

// A record claimed as the instance began to stop goes back to its slot, for
// the launch that left it or the next instance. A newer record that took the
// documented single slot meanwhile replaces it, as any newer one does.
void OpenRequestWatcher::putBack(const slot& s, const std::string& taken) {
  if (base::RenameNoReplace(env_, taken, s.file) != 0) env_.Unlink(taken);
}

void OpenRequestWatcher::handle(const slot& s) {
  const base::Clock& clock = *opts_.clock;
  base::Env& env = env_;
  const std::string_view path = base::TrimSpace(s.rec.Path);
  // A time in the future is never too old.
  const int64_t age = clock.UnixSeconds() - s.rec.At;
  if (!s.decoded || path.empty() || s.rec.PID == opts_.pid || age > kMaxAgeSeconds) {
    env.Unlink(s.file);
    return;
  }
  // A stopping instance would open the file in a window that its stop ends
  // at once: the record stays for the launch that left it, which takes over
  // once this instance has gone, or for the next instance.
  if (stopping()) return;
  const std::string taken = fmt::format("{}.{}.taken", s.file, opts_.pid);
  if (env.Rename(s.file, taken, true) != 0) return;  // another reader has it

  struct stat st {};
  if (int e = env.Stat(s.rec.Path, st, true); e != 0) {
    env.Unlink(taken);
    base::Logf("[quillorbit] 交接的文件不可用: {} ({})", s.rec.Path,
               base::SysError("stat " + s.rec.Path, e).message());
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    env.Unlink(taken);
    base::Logf("[quillorbit] 交接的文件不可用: {} ()", s.rec.Path);
    return;
  }
  const auto now = clock.Monotonic();
  if (lastPath_ && *lastPath_ == s.rec.Path && now - lastAt_ < kRepeatWindow) {
    env.Unlink(taken);
    return;
  }
  if (stopping()) {
    putBack(s, taken);
    return;
  }
  auto opened = opts_.open(s.rec.Path);
  if (!opened && stopping()) {  // the stop began meanwhile: no window came
    putBack(s, taken);
    return;
  }
  env.Unlink(taken);
  lastPath_ = s.rec.Path;
  lastAt_ = now;
  if (!opened) base::Logf("[quillorbit] 交接文件打开失败: {}", opened.error().message());
}

std::string openRequestFileOf(const std::string& dataDir, pid_t pid) {
  return base::JoinPath({dataDir, fmt::format("open-request.{}.json", pid)});
}

void writeOpenRequest(const std::string& dataDir, std::string_view path, const base::Clock& clock,
                      pid_t pid, base::Env& env) {
  if (base::IsBlank(path)) return;
  const openRequest rec{.PID = pid, .Path = std::string(path), .At = clock.UnixSeconds()};
  if (!base::MkdirAll(dataDir, 0755, env)) return;
  // Written through "<slot>.tmp" and renamed; a failed rename removes it.
  [[maybe_unused]] auto written = base::WriteFileViaTmp(
      openRequestFileOf(dataDir, pid), base::DumpJSON(base::Json(rec), -1), 0644, env);
}

bool openRequestPending(const std::string& dataDir, pid_t pid, base::Env& env) {
  struct stat st {};
  return env.Stat(openRequestFileOf(dataDir, pid), st, false) == 0;
}

void watchOpenRequests(const HandoffOptions& opts, base::Env& env, std::stop_token stop) {
  OpenRequestWatcher w(opts, env);
  const base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  bool ready = false;
  for (int i = 0; i < kReadyTries && !ready; ++i) {
    if (i > 0 && !clock.SleepFor(kReadyPause, stop)) return;
    ready = opts.ready();
  }
  if (!ready) return;
  while (clock.SleepFor(kPollPause, stop)) w.Poll();
}

}  // namespace qo::desktop
