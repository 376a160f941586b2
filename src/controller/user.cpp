// The local reviewer, named from the environment.
#include <cstdlib>

#include "controller/internal.h"

namespace qo::controller {

namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : std::string(base::TrimSpace(v));
}

}  // namespace

LocalUser localUser() {
  std::string name = envTrimmed("USERNAME");
  if (name.empty()) name = envTrimmed("USER");
  if (name.empty()) name = "本机用户";
  return LocalUser{.ID = "u_" + base::ToLower(name), .Name = name};
}

}  // namespace qo::controller
