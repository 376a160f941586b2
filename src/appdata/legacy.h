// Inside the package: the platform folders and the legacy-folder copy.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/files.h"

namespace qo::appdata {

// $HOME, trimmed; empty when unset or blank.
std::string homeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else homeDir()/.config; empty
// when neither can be determined.
std::string roamingDir();

// Fills destination from the first legacy folder that holds data, unless the
// destination already holds data itself. Outcomes are only logged. Every
// file-system call goes through env; each file is copied by one atomic write.
void migrateLegacy(const std::string& destination, base::Env& env);

bool hasData(const std::string& folder, base::Env& env);
bool samePath(const std::string& a, const std::string& b);
base::Result<void> copyTree(const std::string& source, const std::string& destination,
                            base::Env& env);
base::Result<void> copyFile(const std::string& source, const std::string& target, base::Env& env);

}  // namespace qo::appdata
