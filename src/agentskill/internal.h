// The package's own helpers, shared by its files.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace qo::agentskill {

// Every choice of the list for "all", else the one given.
std::vector<std::string_view> chosen(std::string_view choice,
                                     std::span<const std::string_view> all);

// Writes a file that other programs read (0644), replacing what is there.
base::Result<void> writeShared(const std::string& path, std::string_view data, base::Env& env);

}  // namespace qo::agentskill
