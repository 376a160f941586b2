// The process-wide revealer and the platform's default.
#include <mutex>

#include "platform/platform.h"

namespace qo::platform {

namespace {

std::mutex mu;
std::shared_ptr<Revealer> current;  // none: the platform's own

#if !defined(__linux__)
class Unsupported : public Revealer {
 public:
  Result<void> Reveal(const std::string&) override {
    return base::Fail(Error::New("本平台不支持在文件管理器中定位文件"));
  }
};
#endif

}  // namespace

std::shared_ptr<Revealer> DefaultRevealer() {
#if defined(__linux__)
  static const auto own = std::make_shared<LinuxRevealer>(SystemRunner());
#else
  static const auto own = std::make_shared<Unsupported>();
#endif
  return own;
}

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
