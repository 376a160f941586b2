// The package's own helpers, shared by its files.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"

namespace qo::agentskill {

// A double-quoted string with escapes, for naming a value in a message.
std::string goQuote(std::string_view s);

// Writes a file that other programs read (0644), replacing what is there.
base::Result<void> writeShared(const std::string& path, std::string_view data);

// The path of the running program; "" when the system does not say.
std::string ownPath();

}  // namespace qo::agentskill
