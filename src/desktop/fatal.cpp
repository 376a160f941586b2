// The fatal start-up error: logged, shown, and the process ends with code 1.
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "desktop/desktop.h"

namespace qo::desktop {

std::string FatalCaption = "Desktop App";

namespace {

std::mutex dialogMu;

void stderrDialog(const std::string& caption, const std::string& text) {
  std::fputs(fmt::format("{}: {}\n", caption, text).c_str(), stderr);
  std::fflush(stderr);
}

FatalDialog& dialog() {
  static FatalDialog d = stderrDialog;
  return d;
}

}  // namespace

void SetFatalDialog(FatalDialog d) {
  std::lock_guard lock(dialogMu);
  dialog() = d ? std::move(d) : FatalDialog(stderrDialog);
}

void fatalError(const std::string& text) {
  base::Logf("{}", text);
  FatalDialog show;
  {
    std::lock_guard lock(dialogMu);
    show = dialog();
  }
  show(FatalCaption, text);
  base::Logger::Default().Close();
  std::exit(1);
}

}  // namespace qo::desktop
