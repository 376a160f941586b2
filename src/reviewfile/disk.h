// Small file-system steps of the repository.
#pragma once

#include <optional>
#include <string>

#include "reviewfile/reviewfile.h"

namespace qo::reviewfile::disk {

// The file's bytes; nothing when it does not exist; an error otherwise.
Result<std::optional<std::string>> readIfExists(const std::string& path);
// Whether a status query of path succeeds.
bool exists(const std::string& path);
// The hook's rename, or the real one: rename(2), or with replace unset a
// rename that refuses to replace an existing file (EEXIST).
int rename(const FileHooks& hooks, const std::string& from, const std::string& to, bool replace);

}  // namespace qo::reviewfile::disk
