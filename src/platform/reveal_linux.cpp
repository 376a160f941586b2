// Showing a file on Linux: the freedesktop file manager's D-Bus method
// ShowItems through gdbus, else the folder that holds the file through
// xdg-open. Both are started from argument vectors; the path travels as a
// percent-encoded file URI, so it needs no quoting of its own.
#include "platform/reveal_linux.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/url.h"

namespace qo::platform {

std::string FileURI(std::string_view absPath) {
  return "file://" + base::Escape(absPath, base::Encoding::kFilePath);
}

std::vector<std::string> ShowItemsArgv(std::string_view absPath) {
  return {
      "gdbus",
      "call",
      "--session",
      "--timeout",
      std::to_string(kShowItemsTimeoutSeconds),
      "--dest",
      std::string(kFileManagerName),
      "--object-path",
      std::string(kFileManagerPath),
      "--method",
      std::string(kShowItemsMethod),
      // GVariant text of the two arguments: the list of URIs (as) and the
      // start-up id (s), empty.
      "['" + FileURI(absPath) + "']",
      "''",
  };
}

std::vector<std::string> OpenFolderArgv(std::string_view absPath) {
  return {"xdg-open", base::DirName(absPath)};
}

Result<void> LinuxRevealer::Reveal(const std::string& path) {
  auto abs = base::AbsPath(path);
  if (!abs) return base::Fail(abs.error());

  std::string showFault;
  auto shown = runner_.Run(ShowItemsArgv(*abs), kShowItemsWait);
  if (shown && *shown == 0) return {};
  showFault = shown ? fmt::format("gdbus 调用 ShowItems 失败（退出码 {}）", *shown)
                    : shown.error().message();

  auto opened = runner_.Start(OpenFolderArgv(*abs));
  if (opened) return {};
  return base::Fail(Error::New(fmt::format("{}；{}", showFault, opened.error().message())));
}

std::shared_ptr<Revealer> DefaultRevealer() {
  static const auto own = std::make_shared<LinuxRevealer>(SystemRunner());
  return own;
}

}  // namespace qo::platform
