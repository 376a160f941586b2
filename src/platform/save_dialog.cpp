// The process-wide save dialog.
#include <mutex>

#include "platform/platform.h"

namespace qo::platform {

namespace {

std::mutex mu;
// Null until set, and handed out as null: no default steps in.
std::shared_ptr<SaveDialog> current;

}  // namespace

std::shared_ptr<SaveDialog> CurrentSaveDialog() {
  std::lock_guard lock(mu);
  // The caller's copy keeps the dialog alive after a replacement.
  return current;
}

void SetSaveDialog(std::shared_ptr<SaveDialog> d) {
  std::lock_guard lock(mu);
  current = std::move(d);
}

}  // namespace qo::platform
