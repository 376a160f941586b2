// The thin layer between the program and its operating system: starting other
// programs, and showing a file in the desktop's file manager. Each platform's
// implementation lives in a file of its own (reveal_linux.cpp); the rest of
// the program sees only these interfaces.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace qo::platform {

using base::Error;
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

// -- Linux: the freedesktop file manager, else the containing folder

// D-Bus name, object and method of the freedesktop file manager interface.
inline constexpr std::string_view kFileManagerName = "org.freedesktop.FileManager1";
inline constexpr std::string_view kFileManagerPath = "/org/freedesktop/FileManager1";
inline constexpr std::string_view kShowItemsMethod = "org.freedesktop.FileManager1.ShowItems";
// How long the D-Bus call may take (a file manager that D-Bus has to start
// first needs a moment); the runner's own limit is a little longer.
inline constexpr int kShowItemsTimeoutSeconds = 5;
inline constexpr std::chrono::milliseconds kShowItemsWait{8000};

// "file://" and the absolute path, every byte but the unreserved ones and "/"
// percent-encoded (so the URI holds no quote, blank or comma).
std::string FileURI(std::string_view absPath);
// gdbus call --session ... ShowItems "['<uri>']" "''".
std::vector<std::string> ShowItemsArgv(std::string_view absPath);
// xdg-open <the folder that holds the file>.
std::vector<std::string> OpenFolderArgv(std::string_view absPath);

// First asks the file manager over the session bus to show the file
// (waiting for the call's answer); when that cannot be started or fails,
// opens the containing folder with xdg-open without waiting. An error only
// when neither could be started.
class LinuxRevealer : public Revealer {
 public:
  explicit LinuxRevealer(CommandRunner& runner) : runner_(runner) {}
  Result<void> Reveal(const std::string& path) override;

 private:
  CommandRunner& runner_;
};

}  // namespace qo::platform
