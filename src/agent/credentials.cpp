// Credentials: one per agent, in a file of its own under the data folder,
// held in memory by agent id and compared in constant time.
#include <fmt/format.h>
#include <sys/stat.h>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agent {

namespace {

std::string defaultTokenFile(const std::string& id) { return "agents/" + id + ".token"; }

// What the registry issues: 64 hexadecimal digits. Anything else in a
// credential file (cut short, overwritten) is no credential.
bool wellFormed(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::optional<Error> Store::warningLocked() const {
  std::string text = err_ ? err_->message() : std::string();
  for (const auto& [id, warning] : damagedTokens_) {
    if (!text.empty()) text += "；";
    text += warning;
  }
  if (text.empty()) return std::nullopt;
  return Error::Wrap(err_ ? *err_ : Error(ErrAgentToken), text);
}

std::optional<size_t> Store::tokenFileOwner(const std::string& path, size_t before) const {
  for (size_t j = 0; j < before && j < cfg_.Agents.size(); ++j) {
    const auto& p = cfg_.Agents[j];
    auto other =
        containedPath(root_, base::IsBlank(p.TokenFile) ? defaultTokenFile(p.ID) : p.TokenFile);
    if (other && *other == path) return j;
  }
  return std::nullopt;
}

Result<std::string> Store::tokenPath(size_t idx) const {
  const auto& p = cfg_.Agents[idx];
  auto path =
      containedPath(root_, base::IsBlank(p.TokenFile) ? defaultTokenFile(p.ID) : p.TokenFile);
  // A file outside the data folder is never read; one that an earlier profile
  // names is that profile's credential, not this one's.
  if (!path || tokenFileOwner(*path, idx)) return base::Fail(ErrAgentToken);
  return *path;
}

Result<std::string> Store::newToken() const {
  auto bytes = random_(32);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

Result<void> Store::writeTokenFile(const std::string& path, const std::string& credential) const {
  if (auto made = base::MkdirAll(base::DirName(path), 0700, env_); !made) return made;
  return base::WriteFileFresh(path, credential + "\n", 0600, env_);
}

std::optional<std::string> Store::readTokenFile(const std::string& path) const {
  auto text = base::ReadRegularFile(path, env_);
  if (!text) return std::nullopt;
  std::string t(base::TrimSpace(*text));
  if (!wellFormed(t)) return std::nullopt;
  return t;
}

Result<bool> Store::loadTokensLocked() {
  bool changed = false;
  for (size_t i = 0; i < cfg_.Agents.size(); ++i) {
    auto& p = cfg_.Agents[i];
    if (base::IsBlank(p.TokenFile)) {
      p.TokenFile = defaultTokenFile(p.ID);
      changed = true;
    }
    if (index(p.ID) != i) continue;  // a later profile with a taken id is never used
    auto own = containedPath(root_, p.TokenFile);
    if (!own) continue;  // a path outside the data folder: no credential
    if (auto owner = tokenFileOwner(*own, i)) {
      warnLocked(Error::New(fmt::format("智能体 {} 的凭据文件 {} 已归 {} 所有，未给它发放凭据",
                                        p.ID, p.TokenFile, cfg_.Agents[*owner].ID)));
      continue;
    }
    // A damaged file disables this agent's credential alone, until it is
    // rotated; only a missing one is replaced here. Neither the log nor the
    // warning ever holds what the file holds.
    auto damaged = [&](const std::string& why) {
      std::string warning = fmt::format(
          "智能体 {} 的凭据文件 {} 已损坏（{}），凭据已停用，轮换凭据后恢复", p.ID, *own, why);
      base::Logf("[agent] {}", warning);
      damagedTokens_[p.ID] = std::move(warning);
    };
    auto text = base::ReadRegularFile(*own, env_);
    if (!text && base::Is(text.error(), base::ErrNotExist)) {
      auto fresh = newToken();
      if (!fresh) return base::Fail(fresh.error());
      if (auto w = writeTokenFile(*own, *fresh); !w) {
        damaged("无法写入新凭据: " + w.error().message());
        continue;
      }
      base::Logf("[agent] 智能体 {} 的凭据文件 {} 不存在，已写入新凭据", p.ID, *own);
      tokenByAgent_[p.ID] = std::move(*fresh);
      continue;
    }
    if (!text) {
      damaged("无法读取: " + text.error().message());
      continue;
    }
    const std::string_view t = base::TrimSpace(*text);
    if (t.empty()) {
      damaged("文件为空");
      continue;
    }
    if (!wellFormed(t)) {
      damaged("内容不是 64 位十六进制的凭据");
      continue;
    }
    tokenByAgent_[p.ID] = std::string(t);
  }
  return changed;
}

Result<void> Store::issueTokenLocked(AgentProfile& p) {
  p.TokenFile = defaultTokenFile(p.ID);
  auto path = containedPath(root_, p.TokenFile);
  if (!path) return base::Fail(ErrAgentToken);
  auto credential = newToken();
  if (!credential) return base::Fail(credential.error());
  if (auto w = writeTokenFile(*path, *credential); !w) return w;
  tokenByAgent_[p.ID] = std::move(*credential);
  return {};
}

void Store::removeTokenLocked(const std::string& id) {
  tokenByAgent_.erase(id);
  damagedTokens_.erase(id);
}

std::optional<std::string> Store::VerifyToken(std::string_view credential) const {
  const std::string_view t = base::TrimSpace(credential);
  if (!wellFormed(t)) return std::nullopt;
  std::lock_guard lk(mu_);
  std::optional<std::string> found;
  // Every credential is compared, so the time taken says nothing of which
  // one matched or how much of one did.
  for (const auto& [id, held] : tokenByAgent_) {
    if (base::ConstantTimeEqual(held, t) && !found) found = id;
  }
  return found;
}

Result<std::string> Store::Token(std::string_view id) {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  const std::string& key = cfg_.Agents[*i].ID;
  if (auto it = tokenByAgent_.find(key); it != tokenByAgent_.end()) return it->second;
  // Found damaged at the start: it stays off until it is rotated.
  if (damagedTokens_.count(key) > 0) return base::Fail(ErrAgentToken);
  auto path = tokenPath(*i);
  if (!path) return base::Fail(path.error());
  auto credential = readTokenFile(*path);
  if (!credential) return base::Fail(ErrAgentToken);
  tokenByAgent_[key] = *credential;
  return *credential;
}

Result<std::string> Store::TokenFile(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  return tokenPath(*i);
}

Result<std::string> Store::RotateToken(std::string_view id) {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  const std::string key = cfg_.Agents[*i].ID;
  auto path = tokenPath(*i);
  if (!path) return base::Fail(path.error());
  std::optional<std::string> old;
  if (auto it = tokenByAgent_.find(key); it != tokenByAgent_.end()) old = it->second;
  auto fresh = newToken();
  if (!fresh) return base::Fail(fresh.error());
  // A folder where the file belongs could never be written over: the
  // rotation the damage warning offers moves it aside (never deletes it).
  if (struct stat st{}; env_.Stat(*path, st, false) == 0 && S_ISDIR(st.st_mode)) {
    if (auto moved = moveAside(env_, *path, clock_); !moved) return base::Fail(moved.error());
    base::Logf("[agent] 智能体 {} 的凭据位置 {} 是文件夹，已移到一旁", key, *path);
  }
  if (auto w = writeTokenFile(*path, *fresh); !w) return base::Fail(w.error());
  tokenByAgent_[key] = *fresh;  // from here on the old credential is refused
  if (auto w = writeLocked(); !w) {
    if (old) {
      (void)writeTokenFile(*path, *old);
      tokenByAgent_[key] = *old;
    } else {
      tokenByAgent_.erase(key);
    }
    return base::Fail(w.error());
  }
  damagedTokens_.erase(key);
  base::Logf("[agent] 智能体 {} 的凭据文件 {} 已换成新凭据", key, *path);
  return *fresh;
}

}  // namespace qo::agent
