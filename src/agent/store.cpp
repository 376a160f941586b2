// Opening the registry, its file "agents.json", and the helpers every part
// of the store shares.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agent {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The defaults a loaded profile gets; nothing else is repaired.
void normalizeConfig(AgentConfig& cfg) {
  for (auto& p : cfg.Agents) {
    // The kind is settled first because the channel defaults below depend on it: a profile with a
    // blank kind becomes a file agent and also gets its two folders.
    if (base::IsBlank(p.Kind)) p.Kind = kKindFile;
    if (p.Kind == kKindFile) {
      if (base::IsBlank(p.Channel.Inbox)) p.Channel.Inbox = "agents/" + p.ID + "/inbox";
      if (base::IsBlank(p.Channel.Outbox)) p.Channel.Outbox = "agents/" + p.ID + "/outbox";
    }
    p.Capability.MaxBlocks = MaxBlocks(p);
    // Zero and negative limits both count as unset.
    if (p.Capability.MaxDocBytes < 1) p.Capability.MaxDocBytes = kDefaultMaxDocBytes;
    if (base::IsBlank(p.Capability.ReadScope)) p.Capability.ReadScope = kDefaultReadScope;
  }
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

std::optional<std::string> containedPath(std::string_view root, std::string_view rel) {
  // Joins rel to root and yields a path only if it stays below root. It does not look for links on
  // the way; ChannelPath adds that check for the channel folders.
  if (base::IsBlank(root)) return std::nullopt;
  const std::string_view t = base::TrimSpace(rel);
  if (t.empty() || base::IsAbs(t)) return std::nullopt;
  // Cleaning comes before the test so that inner ".." steps are resolved: "agents/../../x" becomes
  // "../x" and is refused, while "agents/../x" becomes "x" and passes.
  const std::string clean = base::CleanPath(t);
  // "." would be the root itself. The prefix test is broad and also refuses a plain name that
  // starts with two dots, such as "..x".
  if (clean == "." || base::HasPrefix(clean, "..") || base::IsAbs(clean)) return std::nullopt;
  std::string full = base::JoinPath({root, clean});
  auto back = base::RelPath(root, full);
  if (!back || *back == ".." || base::HasPrefix(*back, "../")) return std::nullopt;
  return full;
}

std::string localStamp(std::chrono::system_clock::time_point t, const char* form) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&secs, &local);
  char stamp[64];
  // strftime returns 0 when the text does not fit the buffer, which makes the result an empty
  // string.
  return std::string(stamp, strftime(stamp, sizeof stamp, form, &local));
}

base::Result<void> moveAside(base::Env& env, const std::string& path, const base::Clock& clock) {
  // The suffix is 14 digits of local time, down to the second. Two moves within one second get the
  // same name, and the rename that does not replace then reports an error instead of losing the
  // earlier copy.
  const std::string to = path + ".bad-" + localStamp(clock.Now(), "%Y%m%d%H%M%S");
  if (int e = base::RenameNoReplace(env, path, to); e != 0) {
    return base::Fail(base::SysError(fmt::format("rename {} {}", path, to), e));
  }
  return {};
}

base::Result<void> writeStateFile(base::Env& env, const std::string& path, const base::Json& j) {
  return base::WriteFileFresh(path, base::DumpJSON(j, 2) + "\n", 0600, env);
}

// ---------------------------------------------------------------- opening

Store::Store(std::string root, base::Env& env, const Options& opts)
    : clock_(opts.clock != nullptr ? *opts.clock : base::SystemClock()),
      env_(env),
      random_(opts.random ? opts.random : base::KernelRandomBytes),
      root_(std::move(root)),
      path_(base::JoinPath({root_, "agents.json"})),
      leasePath_(base::JoinPath({root_, "leases.json"})) {}

// Hands back a store in every case and reports trouble in Opened.err, so a caller can go on with
// an empty registry. The lock is held throughout because the helpers ending in Locked expect it.
Opened New(std::string root, base::Env& env, const Options& opts) {
  auto s = std::make_shared<Store>(trimmed(root), env, opts);
  Opened o{s, std::nullopt};
  std::lock_guard lk(s->mu_);
  if (s->root_.empty()) {
    // With blocked_ set, each later writeLocked fails with this error before it touches the disk.
    s->blocked_ = Error(ErrNoRoot);
    o.err = Error(ErrNoRoot);
    return o;
  }

  // A file that is there but unusable is moved aside before anything could
  // write over it; when even that fails, the registry stops writing it.
  auto setAside = [&](Error warn) {
    // Warned before the move, so that if the move fails as well, err_ holds both messages. This
    // path returns early, without loading tokens or leases.
    s->warnLocked(warn);
    if (auto moved = moveAside(s->env_, s->path_, s->clock_); !moved) {
      Error blocked = Error::Wrap(
          moved.error(),
          fmt::format("agents.json 未能移开，为免覆盖已停止写入: {}", moved.error().message()));
      s->blocked_ = blocked;
      s->warnLocked(blocked);
    }
    o.err = s->err_;
    return o;
  };
  auto text = base::ReadRegularFile(s->path_, s->env_);
  // A missing file is the normal first start and goes on with an empty registry; other read errors
  // set the file aside.
  if (!text && !base::Is(text.error(), base::ErrNotExist)) {
    return setAside(Error::Wrap(text.error(), "agents.json 读取失败: " + text.error().message()));
  }
  if (text) {
    auto cfg = base::ParseJSON<AgentConfig>(*text);
    if (!cfg) {
      return setAside(Error::Wrap(cfg.error(), "agents.json 解析失败: " + cfg.error().message()));
    }
    normalizeConfig(*cfg);
    s->cfg_ = std::move(*cfg);
  }

  // Needs cfg_ in place, as it works on the loaded profiles. A true result means the registry has
  // to be written back.
  if (auto filled = s->loadTokensLocked(); !filled) {
    s->warnLocked(Error::Wrap(filled.error(), "智能体凭据初始化失败: " + filled.error().message()));
  } else if (*filled) {
    if (auto w = s->writeLocked(); !w) {
      s->warnLocked(Error::Wrap(w.error(), "agents.json 回写失败: " + w.error().message()));
    }
  }

  if (auto dropped = s->loadLeasesLocked(); !dropped) {
    const Error& e = dropped.error();
    s->err_ = s->err_ ? Error::Wrap(e, s->err_->message() + "；" + e.message())
                      : Error::Wrap(e, "智能体租约初始化失败: " + e.message());
  } else if (*dropped) {
    // A failed lease write is recorded only when nothing was reported before, so it cannot replace
    // an earlier warning.
    if (auto w = s->writeLeasesLocked(); !w && !s->err_) {
      s->err_ = Error::Wrap(w.error(), "leases.json 回写失败: " + w.error().message());
    }
  }
  o.err = s->warningLocked();
  return o;
}

std::optional<Error> Store::Warn() const {
  std::lock_guard lk(mu_);
  return warningLocked();
}

void Store::warnLocked(Error err) {
  // Earlier messages stay in front and the new one is appended, while the newest error becomes the
  // wrapped one.
  if (err_) err = Error::Wrap(err, err_->message() + "；" + err.message());
  err_ = std::move(err);
}

// ---------------------------------------------------------------- agents.json

Result<void> Store::writableLocked() const {
  if (blocked_) return base::Fail(*blocked_);
  return {};
}

// Saves the whole of cfg_ and leaves memory alone, so undoing a change after a failure is the
// caller's task: Create, mutate and Delete restore their copy, while Touch keeps its counts.
Result<void> Store::writeLocked() const {
  if (auto ok = writableLocked(); !ok) return ok;
  if (auto made = base::MkdirAll(root_, 0700, env_); !made) return made;
  return writeStateFile(env_, path_, base::Json(cfg_));
}

// The caller holds mu_, and the position is good only until cfg_.Agents next changes. Only the
// argument is trimmed, not the stored ID.
std::optional<size_t> Store::index(std::string_view id) const {
  const std::string_view want = base::TrimSpace(id);
  for (size_t i = 0; i < cfg_.Agents.size(); ++i) {
    if (cfg_.Agents[i].ID == want) return i;
  }
  return std::nullopt;
}

}  // namespace qo::agent
