// The web engine's side of the windows that is not toolkit code: where its
// data lives, the order of attempts at making a web view, and the clean-up of
// the helper processes the engine starts. The GTK backend (window_gtk.cpp)
// uses it; it is kept apart so that it can be tested without a display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"

namespace qo::desktop {

// ---------------------------------------------------------------- data folders

// Where one web context keeps its data: the engine's website data (local
// storage included) and its cache.
struct webviewFolders {
  std::string data;
  std::string cache;
  bool empty() const { return data.empty(); }
};

// The profile of this program: a folder named like the executable under the
// user's data folder ($XDG_DATA_HOME, else ~/.local/share), with its cache
// under $XDG_CACHE_HOME (else ~/.cache). Empty when the executable's path or
// the home folder is not known (the engine's defaults are then used).
// exe: the executable's path; empty means this process's, read through env.
webviewFolders webviewProfileDir(std::string exe, base::Env& env);

// The engine's folders inside a profile (what wipeWebViewProfile removes).
webviewFolders engineFolders(const webviewFolders& profile);

// A window's fallback profile: the profile's folders joined with "win<id>".
webviewFolders fallbackProfile(const webviewFolders& profile, WindowID id);

// Deletes the engine's folders of the profile with everything in them,
// through env; failures are ignored.
void wipeWebViewProfile(const webviewFolders& profile, base::Env& env);

// ---------------------------------------------------------------- creation

// The attempts at creating one window's web view and what is logged between
// them: three with the profile 1 s apart, then for the main window the
// profile's engine data wiped and one more, then one with a profile of the
// window's own. The caller makes each attempt and waits the pause before it.
class webviewCreation {
 public:
  struct attempt {
    webviewFolders profile;
    std::chrono::milliseconds pause{0};  // to wait before this attempt
  };

  // wipe: removes a profile's engine data (wipeWebViewProfile in the program).
  webviewCreation(WindowID id, bool main, webviewFolders profile,
                  std::function<void(const webviewFolders&)> wipe);

  attempt first() const { return {profile_, {}}; }
  // After a failed attempt: the next one, or none once every way has failed
  // (the FATAL line is then logged).
  std::optional<attempt> failed();

 private:
  WindowID id_;
  bool main_;
  webviewFolders profile_;
  std::function<void(const webviewFolders&)> wipe_;
  int failures_ = 0;
  bool wiped_ = false;
  bool fellBack_ = false;
};

// ---------------------------------------------------------------- helper processes

// One process as /proc shows it.
struct procInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;    // the executable's file name
  bool ended = false;  // a zombie, waiting only to be reaped
};

// Every process under procRoot ("/proc"), read through env. The name is the
// file name of /proc/PID/exe, else of the command line's first word, since
// /proc/PID/comm is cut to 15 characters.
std::vector<procInfo> listProcesses(base::Env& env, const std::string& procRoot = "/proc");

// Whether a process of that name is one the web engine starts for us: its
// helpers, or the sandbox wrapper and bus proxy it runs them under.
bool isWebViewProcess(std::string_view name);

// The web engine's processes below root that still run: those whose parent
// is root or one of them, in no particular order.
std::vector<pid_t> webviewDescendants(const std::vector<procInfo>& procs, pid_t root);

// Ends a process at once (SIGKILL); a failure does nothing.
void forceKillProcess(pid_t pid);
// Ends each of them and logs how many; nothing for none.
void forceKillHelpers(const std::vector<pid_t>& pids);

// How many helpers the engine is launching and has not yet heard from. It
// learns a new helper's process id from a message that carries the
// sender's credentials, on a socket of this process that is open (and set to
// receive credentials) until the message has been read; when the helper dies
// before, the engine aborts the whole process. This process's descriptors
// are listed through env.
size_t pendingLaunches(base::Env& env);

// One look of the clean-up: none left is done; past the deadline the rest
// are killed (and logged) and it is done too. killed: how many were.
struct cleanupStep {
  bool done = false;
  size_t killed = 0;
};
cleanupStep cleanupLook(pid_t root, bool pastDeadline, base::Env& env,
                        const std::string& procRoot = "/proc");

inline constexpr std::chrono::milliseconds kCleanupLimit{2000};
inline constexpr std::chrono::milliseconds kCleanupPoll{150};
// How long a stop waits for helpers the engine is still launching (a
// launch takes up to 5 s on two cores shared with 30 busy processes each).
inline constexpr std::chrono::milliseconds kLaunchLimit{10000};

}  // namespace qo::desktop
