// The Linux revealer: the freedesktop file manager over D-Bus, else the
// folder that holds the file. Inside the package (and its tests) only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qo::platform {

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
