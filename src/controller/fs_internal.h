// Helpers shared by the file, workspace and start-up handlers.
#pragma once

#include <string>

#include "workspace/workspace.h"

namespace qo::controller {

// The workspace store's state, or the empty state (both lists empty, never
// null) when there is no store.
workspace::State workspaceState();

}  // namespace qo::controller
