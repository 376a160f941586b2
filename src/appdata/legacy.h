// Inside the package: the platform folders and the legacy-folder copy.
#pragma once

#include <string>

#include "base/error.h"

namespace qo::appdata {

// $HOME; empty when unset.
std::string homeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; empty
// when neither can be determined.
std::string roamingDir();

// Fills destination from the first legacy folder that holds data, unless the
// destination already holds data itself. Outcomes are only logged.
void migrateLegacy(const std::string& destination);

bool hasData(const std::string& folder);
bool samePath(const std::string& a, const std::string& b);
base::Result<void> copyTree(const std::string& source, const std::string& destination);
base::Result<void> copyFile(const std::string& source, const std::string& target);

}  // namespace qo::appdata
