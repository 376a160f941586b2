// The process-wide revealer (the platform's own one is in reveal_<platform>.cpp).
#include <mutex>

#include "platform/platform.h"

namespace qo::platform {

namespace {

std::mutex mu;
std::shared_ptr<Revealer> current;  // none: the platform's own

}  // namespace

std::shared_ptr<Revealer> CurrentRevealer() {
  {
    std::lock_guard lock(mu);
    if (current) return current;
  }
  return DefaultRevealer();
}

void SetRevealer(std::shared_ptr<Revealer> r) {
  std::lock_guard lock(mu);
  current = std::move(r);
}

}  // namespace qo::platform
