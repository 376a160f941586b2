// The data key: found in or made into the provider's slot file, once.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/text.h"
#include "reviewfile/disk.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

namespace {

constexpr std::string_view kSlotPrefix = "dek.slot.";

Error wrapWith(const Error& cause, std::string_view what) {
  return Error::Wrap(cause, fmt::format("{}: {}", what, cause.message()));
}

}  // namespace

keyring::keyring(std::string dir, std::shared_ptr<KeyProvider> prov, base::Env& env,
                 const base::Clock& clock)
    : dir_(std::move(dir)), prov_(std::move(prov)), env_(env), clock_(clock) {}

std::string keyring::slotPath() const {
  return base::JoinPath({dir_, std::string(kSlotPrefix) + prov_->Name()});
}

Result<std::string> keyring::get() {
  std::lock_guard lock(mu_);
  if (!dek_.empty()) return dek_;
  auto r = init();
  if (!r) return Fail(r.error());
  dek_ = std::move(*r);
  return dek_;
}

Result<std::string> keyring::init() {
  const std::string slot = slotPath();
  const std::string slotName = base::BaseName(slot);
  auto raw = disk::readIfExists(env_, slot);
  if (!raw) return Fail(wrapWith(raw.error(), "读取密钥槽失败"));
  if (raw->has_value()) {
    // Our own slot that holds nothing is damage. Making a new key over it
    // would leave every file sealed under the old key unreadable.
    if ((*raw)->empty()) {
      return Fail(Error::WithDetail(ErrCorruptRecord, fmt::format("密钥槽 {} 为空", slotName)));
    }
    auto dek = prov_->Unwrap(**raw);
    if (!dek) return Fail(Error::WithDetail(ErrKeySlotMismatch, dek.error().message()));
    if (dek->size() != kDataKeySize)
      return Fail(Error::WithDetail(ErrCorruptRecord, "密钥长度异常"));
    return std::move(*dek);
  }
  if (std::string found = foreignSlot(); !found.empty()) {
    return Fail(Error::WithDetail(
        ErrKeySlotMismatch,
        fmt::format("发现 {}，当前平台需要 {}", base::BaseName(found), slotName)));
  }
  auto dek = base::RandomBytes(kDataKeySize);
  if (!dek) return Fail(wrapWith(dek.error(), "生成数据密钥失败"));
  auto wrapped = prov_->Wrap(*dek);
  if (!wrapped) return Fail(wrapWith(wrapped.error(), "包裹数据密钥失败"));
  if (auto w = writeFileAtomic(env_, slot, *wrapped, 0600, clock_); !w) {
    return Fail(wrapWith(w.error(), "写入密钥槽失败"));
  }
  return std::move(*dek);
}

std::string keyring::foreignSlot() const {
  auto entries = base::ListDir(dir_, env_);
  if (!entries) return "";
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.is_dir || e.name.size() < kSlotPrefix.size() || !base::HasPrefix(e.name, kSlotPrefix)) {
      continue;
    }
    // A temporary file left by a slot write that never completed holds no
    // key anyone used; it must not block the folder as a foreign slot.
    if (e.name.find(".tmp-") != std::string::npos) continue;
    names.push_back(e.name);
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  return base::JoinPath({dir_, names.front()});
}

}  // namespace qo::reviewfile
