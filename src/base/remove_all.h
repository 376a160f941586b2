// The one recursive removal, through an Env: file operations delete a folder
// with it and the desktop wipes its web profile with it.
#pragma once

#include <expected>
#include <string>

#include "base/env.h"

namespace qo::base {

// The call that stopped a removal: its errno and what it was doing
// ("lstat <path>", "open <path>", "unlinkat <path>", "rmdir <path>", ...).
struct RemoveFault {
  int err = 0;
  std::string what;
};

// Removes path and everything under it; a missing path is no failure.
// Links are removed, never followed, so nothing outside path is touched.
std::expected<void, RemoveFault> RemoveAll(Env& env, const std::string& path);

}  // namespace qo::base
