// The registry's own helpers, shared by its files.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "base/json.h"

namespace qo::agent {

// The full path of rel inside root, or none when rel is blank, absolute, or
// would leave root once cleaned ("..", "../x", "a/../../x"); a blank root
// holds nothing.
std::optional<std::string> containedPath(std::string_view root, std::string_view rel);

// Moves a file that cannot be used out of the way, to its name plus ".bad-"
// and the local time as 14 digits; an existing file of that name is never
// replaced.
base::Result<void> moveAside(base::Env& env, const std::string& path, const base::Clock& clock);

// The state files' form: JSON indented by two spaces and one line break,
// written through path + ".tmp" created afresh with mode 0600.
base::Result<void> writeStateFile(base::Env& env, const std::string& path, const base::Json& j);

}  // namespace qo::agent
