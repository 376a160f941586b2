// The thin layer between the program and its operating system: starting other
// programs, showing a file in the desktop's file manager, and keeping the
// program to one running instance per user. This header holds the interfaces
// and their factories only; each platform's implementations live in files of
// their own (process_linux.cpp, reveal_linux.cpp with reveal_linux.h,
// instance_linux.cpp), which the build chooses by platform.
#pragma once

#include <sys/types.h>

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

// A program started on pipes: its standard input, output and error are our
// descriptors (O_CLOEXEC, so no other child inherits them), and it runs in a
// process group of its own, so that ending it ends whatever it started.
// Writing to it after it ended fails with EPIPE instead of killing us:
// StartPiped ignores SIGPIPE in this process (children get the default).
class PipedChild {
 public:
  PipedChild(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  ~PipedChild();  // KillAndWait, then the pipes are closed
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  int in() const { return in_; }  // -1 once closed
  int out() const { return out_; }
  int err() const { return err_; }
  void CloseInput();
  // SIGKILL to its process group, then waits for it (once; later calls
  // return at once). Its exit status, or 128 + the signal that ended it.
  int KillAndWait();

 private:
  pid_t pid_;
  int in_, out_, err_;
  std::optional<int> status_;
};

// The pipes for a program could not be made (the error's text says why).
inline constexpr ErrorDef ErrPipe{"创建管道失败"};

// Starts argv[0] (a path, not looked up in PATH) with exactly the variables
// of env ("NAME=value"). The error is ErrPipe, or the system's reason why the
// program could not be started.
Result<std::unique_ptr<PipedChild>> StartPiped(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env);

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
