// What an agent is handed beside its work: the JSON Schema of a change
// proposal, the same text for the file channel's inbox, the skill files and
// the console program's propose tool, so that every channel checks one shape.
#pragma once

#include <string>

namespace qo::agentskill {

// The draft-07 schema of one proposal carrying at most maxBlocks change
// blocks (below 1 means 20): two-space indented, keys in ascending byte
// order, one closing line break. Never fails.
std::string Schema(int maxBlocks);

}  // namespace qo::agentskill
