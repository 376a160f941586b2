// Where the web engine keeps this program's data, and the order of attempts
// at making a web view, with its retries and fallbacks.
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "desktop/webview.h"

namespace qo::desktop {

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::string_view kEngineFolder = "webkit";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && base::IsAbs(v) ? std::string(v) : std::string();
}

// An XDG base folder: the variable when it holds an absolute path, else the
// given folder under the home folder; empty when neither is known.
std::string xdgFolder(const char* var, std::string_view underHome) {
  if (auto v = env(var); !v.empty()) return v;
  if (auto home = env("HOME"); !home.empty()) return base::JoinPath({home, underHome});
  return {};
}

std::string selfExe() {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

webviewFolders webviewProfileDir(std::string exe) {
  if (exe.empty()) exe = selfExe();
  const std::string name = exe.empty() ? std::string() : base::BaseName(exe);
  const std::string data = xdgFolder("XDG_DATA_HOME", ".local/share");
  const std::string cache = xdgFolder("XDG_CACHE_HOME", ".cache");
  if (name.empty() || name == "/" || data.empty() || cache.empty()) return {};
  return {base::JoinPath({data, name}), base::JoinPath({cache, name})};
}

webviewFolders engineFolders(const webviewFolders& profile) {
  if (profile.empty()) return {};
  return {base::JoinPath({profile.data, kEngineFolder}),
          base::JoinPath({profile.cache, kEngineFolder})};
}

webviewFolders fallbackProfile(const webviewFolders& profile, WindowID id) {
  const std::string win = fmt::format("win{}", id);
  return {base::JoinPath({profile.data, win}), base::JoinPath({profile.cache, win})};
}

void wipeWebViewProfile(const webviewFolders& profile) {
  const auto engine = engineFolders(profile);
  for (const std::string* dir : {&engine.data, &engine.cache}) {
    if (dir->empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }
}

webviewCreation::webviewCreation(WindowID id, bool main, webviewFolders profile,
                                 std::function<void(const webviewFolders&)> wipe)
    : id_(id), main_(main), profile_(std::move(profile)), wipe_(std::move(wipe)) {}

std::optional<webviewCreation::attempt> webviewCreation::failed() {
  ++failures_;
  if (failures_ <= kAttempts) {
    base::Logf(
        "[desktop] WebKit web view creation attempt {}/{} failed (window {}), retrying in 1s...",
        failures_, kAttempts, id_);
    if (failures_ < kAttempts) return attempt{profile_, kRetryPause};
  }
  if (!profile_.empty() && main_ && !wiped_) {
    wiped_ = true;
    base::Logf("[desktop] WebKit 网页视图创建连续失败，清除本应用网页数据目录后重试: {}",
               profile_.data);
    if (wipe_) wipe_(profile_);
    return attempt{profile_, kRetryPause};
  }
  if (!profile_.empty() && !fellBack_) {
    fellBack_ = true;
    auto own = fallbackProfile(profile_, id_);
    base::Logf("[desktop] WebKit 改用独立网页数据目录重试: {}", own.data);
    // After the third attempt the pause is still owed; after the wipe's not.
    return attempt{std::move(own), wiped_ ? std::chrono::milliseconds{0} : kRetryPause};
  }
  base::Logf("[desktop] FATAL: WebKit web view could not be created (window {})", id_);
  return std::nullopt;
}

}  // namespace qo::desktop
