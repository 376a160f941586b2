// Small file-system steps of the repository, over its file system.
#pragma once

#include <optional>
#include <string>

#include "base/env.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile::disk {

// The file's bytes; nothing when it does not exist; an error otherwise.
Result<std::optional<std::string>> readIfExists(base::Env& env, const std::string& path);
// Whether a status query of path succeeds.
bool exists(base::Env& env, const std::string& path);

}  // namespace qo::reviewfile::disk
