// A home of the test's own for the desktop's folders: HOME and every XDG
// folder the desktop's tools read point into a temporary folder ("cfg",
// "share", "etc", "usr"), and no desktop session is named.
#pragma once

#include <optional>

#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace qo::testing {

struct XdgHome {
  TempDir dir;
  EnvGuard home{"HOME", dir.root()};
  EnvGuard configHome{"XDG_CONFIG_HOME", dir / "cfg"};
  EnvGuard dataHome{"XDG_DATA_HOME", dir / "share"};
  EnvGuard configDirs{"XDG_CONFIG_DIRS", dir / "etc"};
  EnvGuard dataDirs{"XDG_DATA_DIRS", dir / "usr"};
  EnvGuard desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  EnvGuard session{"DESKTOP_SESSION", std::nullopt};
};

}  // namespace qo::testing
