// Shared helpers of the code index tests: temporary trees, fixture copies and
// offsets found by marked needles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace qo::codeindex::testing {

using qo::testing::TempDir;

// The folder of a fixture module in the source tree.
std::string FixturePath(const std::string& name);

// Copies a fixture module into dir; returns the copy's root.
std::string CopyFixture(const std::string& name, const TempDir& dir);

std::string Slurp(const std::string& path);

// The byte offset marked by "|" in needle, at its nth occurrence in text
// ("o.|Depth" is the offset of Depth in "o.Depth"); -1 when it is not there.
int64_t At(std::string_view text, std::string_view needle, int nth = 1);

}  // namespace qo::codeindex::testing
