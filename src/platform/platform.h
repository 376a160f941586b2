// The thin layer between the program and its operating system: starting other
// programs, showing a file in the desktop's file manager, keeping the
// program to one running instance per user, registering it as a handler of
// Markdown files, and the save dialog's slot. This header holds the
// interfaces and their factories only; each platform's implementations live
// in files of their own (process_linux.cpp, reveal_linux.cpp with
// reveal_linux.h, instance_linux.cpp, xdg_linux.cpp, association_linux.cpp),
// which the build chooses by platform.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"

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

// The real one, over posix_spawnp, on the system clock.
CommandRunner& SystemRunner();
// One over posix_spawnp whose waits for a program (its deadline and the
// pauses between looks) run on clock.
std::unique_ptr<CommandRunner> NewRunner(const base::Clock& clock);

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
// folder "/tmp/quillorbit-<uid>" (made through env with mode 0700; refused
// when it is a link, belongs to another user or is open to others).
Result<std::string> InstanceFolder(base::Env& env);

// Takes the lock for name in folder, its lock file and its channel's file
// through env, which must outlive the instance. The channel is made only once
// the lock is held, replacing one that a crashed run left behind. When another
// instance holds the lock, ErrAlreadyRunning is returned, after that
// instance was asked to come to the front when bringToFront is set (a
// launch that tries again while it waits asks only once).
Result<std::unique_ptr<SingleInstance>> AcquireInstance(std::string_view name,
                                                        const std::string& folder, base::Env& env,
                                                        bool bringToFront = true);

// ---------------------------------------------------------------- desktop folders

// The user's folders as the freedesktop base-directory rules give them, read
// from the environment at each call: a variable that is unset, empty or not
// an absolute path takes its default under $HOME; "" when there is no
// (absolute) $HOME.
struct XdgFolders {
  std::string home;                     // $HOME; "" when unset
  std::string dataHome;                 // $XDG_DATA_HOME, else ~/.local/share
  std::string configHome;               // $XDG_CONFIG_HOME, else ~/.config
  std::string cacheHome;                // $XDG_CACHE_HOME, else ~/.cache
  std::vector<std::string> dataDirs;    // $XDG_DATA_DIRS, else /usr/local/share, /usr/share
  std::vector<std::string> configDirs;  // $XDG_CONFIG_DIRS, else /etc/xdg
  // $XDG_CURRENT_DESKTOP's names in lower case, in order.
  std::vector<std::string> desktops;
};
XdgFolders CurrentXdgFolders();

// The user's Documents folder as "user-dirs.dirs" in the config folder names
// it (XDG_DOCUMENTS_DIR), when that is an existing folder other than the home
// folder itself (which is how a folder that is switched off is written); ""
// otherwise. The file is read and the folder looked at through env.
std::string DocumentsFolder(base::Env& env);

// ---------------------------------------------------------------- the .md association

// The name under which the desktop knows the program: its entry
// "applications/quillorbit.desktop" in the user's data folder.
inline constexpr std::string_view kDesktopID = "quillorbit.desktop";
// The Markdown types the entry handles.
inline constexpr std::array<std::string_view, 2> kMarkdownTypes = {"text/markdown",
                                                                   "text/x-markdown"};

// The entry for exe, an absolute path: it opens one file per launch
// ("%f", the file as the first argument). An error when the path cannot be
// written into an entry (a control character).
Result<std::string> DesktopEntry(const std::string& exe, std::string_view name);

// Writes the program's entry for exe (when it differs from what is there)
// and lists it among the added associations of each Markdown type in the
// user's "mimeapps.list"; it becomes a type's default there only when that
// list names none. Every other line of the list is kept. An error names the
// file that could not be written. The entry and the list are read and
// written through env, as are the lookups below.
Result<void> EnsureMarkdownAssociation(const std::string& exe, std::string_view name,
                                       base::Env& env);
// EnsureMarkdownAssociation, then makes the entry the default of each
// Markdown type in the user's "mimeapps.list", replacing what it named.
Result<void> MakeMarkdownDefault(const std::string& exe, std::string_view name, base::Env& env);
// Whether the default the desktop finds for text/markdown, through every
// "mimeapps.list" in the order the desktop reads them (its own lists
// first), is the program's entry; desktop ids compare without regard to
// letter case, and a listed entry that is not installed is passed over (a
// list that cannot be read is passed over as well).
bool MarkdownDefaultIsOurs(base::Env& env);

// ---------------------------------------------------------------- save dialog

// What the save dialog is to ask.
struct SaveFileRequest {
  std::string title;
  std::string folder;  // the folder it starts in
  std::string name;    // the file name it proposes there
  // Label and pattern of each file filter, the first one selected.
  std::vector<std::pair<std::string, std::string>> filters;
  // Added, with its dot, to a chosen name without an extension.
  std::string defaultExtension;
};

// The desktop's save dialog. Pick shows one and waits until the user closes
// it, or until stop is requested (the dialog is then closed): the chosen
// absolute path, "" when the user cancelled, an error when no dialog could
// be shown. Several picks may run at once, each with its own dialog.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  virtual Result<std::string> Pick(const SaveFileRequest& req, std::stop_token stop) = 0;
};

}  // namespace qo::platform
