// Where the web engine keeps this program's data, and the order of attempts
// at making a web view, with its retries and fallbacks.
#include "base/files.h"
#include "base/log.h"
#include "base/path.h"
#include "base/remove_all.h"
#include "desktop/webview.h"
#include "platform/platform.h"

namespace qo::desktop {

namespace {

// Turns the executable's name into a pair of data and cache folders, and decides after each failed
// web view attempt which pair is tried next. The engine's own data sits one level down in each
// folder, so a wipe leaves the rest of the profile alone. The retry state only moves forward: each
// fallback is used at most once, so the attempts end.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{1000};
constexpr std::string_view kEngineFolder = "webkit";

}  // namespace

webviewFolders webviewProfileDir(std::string exe, base::Env& env) {
  if (exe.empty()) exe = base::ExecutablePath(env).value_or("");
  const std::string name = exe.empty() ? std::string() : base::BaseName(exe);
  const platform::XdgFolders xdg = platform::CurrentXdgFolders();
  const std::string& data = xdg.dataHome;
  const std::string& cache = xdg.cacheHome;
  // Both folders are set or neither is, which lets empty() look at data alone.
  if (name.empty() || name == "/" || data.empty() || cache.empty()) return {};
  return {base::JoinPath({data, name}), base::JoinPath({cache, name})};
}

webviewFolders engineFolders(const webviewFolders& profile) {
  // Empty in, empty out: wipeWebViewProfile skips only empty paths.
  if (profile.empty()) return {};
  return {base::JoinPath({profile.data, kEngineFolder}),
          base::JoinPath({profile.cache, kEngineFolder})};
}

// Expects a non-empty profile, which failed() checks first. The result lies beside the engine
// folder, so wiping the shared profile spares it.
webviewFolders fallbackProfile(const webviewFolders& profile, WindowID id) {
  const std::string win = fmt::format("win{}", id);
  return {base::JoinPath({profile.data, win}), base::JoinPath({profile.cache, win})};
}

void wipeWebViewProfile(const webviewFolders& profile, base::Env& env) {
  const auto engine = engineFolders(profile);
  for (const std::string* dir : {&engine.data, &engine.cache}) {
    if (!dir->empty()) (void)base::RemoveAll(env, *dir);
  }
}

webviewCreation::webviewCreation(WindowID id, bool main, webviewFolders profile,
                                 std::function<void(const webviewFolders&)> wipe)
    : id_(id), main_(main), profile_(std::move(profile)), wipe_(std::move(wipe)) {}

// With a profile, the main window gets five attempts (3 + wiped + own folder) and another window
// four; without one, the third failure is final.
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
    // Runs before the attempt is returned, so the retry starts after the deletion.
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
