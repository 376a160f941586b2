// The thin layer between the program and its operating system: starting other
// programs, showing a file in the desktop's file manager, and keeping the
// program to one running instance per user. This header holds the interfaces
// and their factories only; each platform's implementations live in files of
// their own (process_linux.cpp, reveal_linux.cpp with reveal_linux.h,
// instance_linux.cpp), which the build chooses by platform.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace qo::platform {

using base::Error;
using base::ErrorDef;
using base::Result;

// ---------------------------------------------------------------- programs

// Starts other programs from an argument vector: argv[0] is looked up in
// PATH, nothing goes through a shell, and the child's standard streams are
// /dev/null. An error means the program could not be started at all (it is
// missing, not executable, or the system refused a process).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program and waits for it to end, at most timeout (then it is
  // killed and the wait reports an error). The result is the exit status; a
  // program ended by a signal counts as status 128 + the signal number.
  virtual Result<int> Run(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) = 0;
  // Starts the program without waiting for it; it is reaped when it ends.
  virtual Result<void> Start(const std::vector<std::string>& argv) = 0;
};

// The real one, over posix_spawnp.
CommandRunner& SystemRunner();

// ---------------------------------------------------------------- revealing a file

// Shows one file, selected, in the desktop's file manager.
class Revealer {
 public:
  virtual ~Revealer() = default;
  // path: a cleaned path of an existing file (relative ones are taken
  // against the working folder). An error when no file manager could be
  // asked to show it.
  virtual Result<void> Reveal(const std::string& path) = 0;
};

// The process-wide revealer that the API's reveal route uses: the platform's
// own unless one was set. Setting nullptr restores the platform's own. Tests
// set a fake so that no real file manager opens.
std::shared_ptr<Revealer> CurrentRevealer();
void SetRevealer(std::shared_ptr<Revealer> r);

// The platform's own revealer over the system's programs.
std::shared_ptr<Revealer> DefaultRevealer();

// ---------------------------------------------------------------- single instance

// Another instance holds the lock (and has been asked to come to the front).
inline constexpr ErrorDef ErrAlreadyRunning{"application is already running"};

// The lock of the one running instance, and the channel through which later
// launches ask it to come to the front. Releasing it (the destructor) removes
// the channel first, then gives up the lock.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Why there is no activation channel; none when there is one. Without it
  // the instance runs on, but later launches cannot bring it to the front.
  virtual std::optional<Error> ChannelError() const = 0;
  // Waits for a later launch's request to come to the front: true when one
  // arrived, false when stop was requested first (at once without a
  // channel), an error when the wait itself failed.
  virtual Result<bool> WaitActivation(std::stop_token stop) = 0;
};

// Where the lock and the channel live: $XDG_RUNTIME_DIR, else the user's own
// folder "/tmp/quillorbit-<uid>" (made with mode 0700; refused when it is a
// link, belongs to another user or is open to others).
Result<std::string> InstanceFolder();

// Takes the lock for name in folder. The channel is made only once the lock
// is held, replacing one that a crashed run left behind. When another
// instance holds the lock, it is asked to come to the front and
// ErrAlreadyRunning is returned.
Result<std::unique_ptr<SingleInstance>> AcquireInstance(std::string_view name,
                                                        const std::string& folder);

}  // namespace qo::platform
