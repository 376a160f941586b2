// The fatal start-up error: logged, shown, and the process ends with code 1.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "desktop/desktop.h"

namespace qo::desktop {

void fatalError(const std::string& caption, const FatalDialog& dialog, const std::string& text) {
  base::Logf("{}", text);
  if (dialog) {
    dialog(caption, text);
  } else {
    std::fputs(fmt::format("{}: {}\n", caption, text).c_str(), stderr);
    std::fflush(stderr);
  }
  base::Logger::Default().Close();
  std::exit(1);
}

}  // namespace qo::desktop
