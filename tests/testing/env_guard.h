// Keeps an environment variable as it was before the test, optionally
// setting or removing it for the scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qo::testing {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  EnvGuard(const char* name, const std::string& value) : EnvGuard(name) {
    ::setenv(name, value.c_str(), 1);
  }
  // nullopt (or a null value) removes the variable for the scope.
  EnvGuard(const char* name, std::nullopt_t) : EnvGuard(name) { ::unsetenv(name); }
  EnvGuard(const char* name, const char* value) : EnvGuard(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qo::testing
