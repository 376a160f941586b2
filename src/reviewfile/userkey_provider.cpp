// The "userkey" provider: the data key wrapped with AES-256-GCM under a
// per-user key in the user's configuration folder.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash.h"
#include "base/path.h"
#include "reviewfile/disk.h"
#include "reviewfile/gcm.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

namespace {

// Associated data of every wrap, so a wrapped key is never mistaken for
// another kind of box under the same user key.
constexpr std::string_view kWrapLabel = "quillorbit.userkey.dek.v1";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

// The key's folder is not "quillorbit": that name under the configuration
// folder is a legacy data folder which the data-folder migration copies, and
// the key must never be copied next to the data it protects.
std::string UserKeyPath() {
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && base::IsAbs(xdg)) {
    return base::JoinPath({xdg, "quillorbit-key", "user.key"});
  }
  if (std::string home = env("HOME"); !home.empty()) {
    return base::JoinPath({home, ".config", "quillorbit-key", "user.key"});
  }
  return "";
}

std::shared_ptr<KeyProvider> DefaultKeyProvider(base::Env& env) {
  return std::make_shared<UserKeyProvider>(UserKeyPath(), env);
}

Result<std::string> UserKeyProvider::userKey(bool create) {
  std::lock_guard lock(mu_);
  if (path_.empty()) {
    return Fail(Error::New("找不到用户配置目录：XDG_CONFIG_HOME 与 HOME 均未设置"));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto raw = disk::readIfExists(env_, path_);
    if (!raw) return Fail(Error::Wrap(raw.error(), "读取用户密钥失败: " + raw.error().message()));
    if (raw->has_value()) {
      // A user key of the wrong size is never replaced: slots wrapped under
      // it would be lost.
      if ((*raw)->size() != kDataKeySize) {
        return Fail(Error::New(fmt::format("用户密钥长度异常: {}", path_)));
      }
      return std::move(**raw);
    }
    if (!create) return Fail(Error::New(fmt::format("用户密钥不存在: {}", path_)));
    auto key = base::RandomBytes(kDataKeySize);
    if (!key) return Fail(key.error());
    static std::atomic<uint64_t> counter{0};
    std::string tmp = fmt::format("{}.new-{}-{}", path_, ::getpid(), ++counter);
    if (auto w = writeFileAtomic(env_, tmp, *key, 0600); !w) {
      return Fail(Error::Wrap(w.error(), "写入用户密钥失败: " + w.error().message()));
    }
    // Another process may have made its key meanwhile; the first one stays.
    int err = base::RenameNoReplace(env_, tmp, path_);
    if (err == 0) return std::move(*key);
    env_.Unlink(tmp);
    if (err != EEXIST) {
      return Fail(base::SysError("写入用户密钥失败: rename " + path_, err));
    }
  }
  return Fail(Error::New(fmt::format("用户密钥无法读取: {}", path_)));
}

Result<std::string> UserKeyProvider::Wrap(std::string_view plain) {
  auto key = userKey(true);
  if (!key) return Fail(key.error());
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto box = gcm::seal(*key, *nonce, kWrapLabel, plain);
  if (!box) return Fail(box.error());
  return *nonce + *box;
}

Result<std::string> UserKeyProvider::Unwrap(std::string_view wrapped) {
  if (wrapped.empty()) return Fail(ErrCorruptRecord);
  auto key = userKey(false);
  if (!key) return Fail(key.error());
  if (wrapped.size() < kNonceSize + kTagSize) {
    return Fail(Error::New("用户密钥解密失败：包裹数据过短"));
  }
  auto plain =
      gcm::open(*key, wrapped.substr(0, kNonceSize), kWrapLabel, wrapped.substr(kNonceSize));
  if (!plain) return Fail(Error::New("用户密钥解密失败（可能是别的用户/机器包裹的密钥）"));
  return std::move(*plain);
}

}  // namespace qo::reviewfile
