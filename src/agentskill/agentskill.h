// What agent tools are handed to work with the program: the JSON Schema of a
// change proposal, the same text wherever it is written, so that every
// channel accepts the same change blocks.
#pragma once

#include <cstdint>
#include <string>

namespace qo::agentskill {

// The proposal's JSON Schema (draft-07) for at most maxBlocks change blocks
// (below 1: 20), indented by two spaces with every object's keys in ascending
// order and one closing line break. Never fails.
std::string Schema(int64_t maxBlocks);

}  // namespace qo::agentskill
