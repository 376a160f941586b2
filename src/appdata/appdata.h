// The program's own data folder: where it is, made once at the start, and the
// one-time copy of a data folder that an earlier installation left behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace qo::appdata {

using base::Error;
using base::ErrorDef;

// Neither the home folder nor the roaming folder is known.
inline constexpr ErrorDef ErrNoDataDir{"无法确定工作目录：主目录与配置目录都不可用"};

// Where the data folder is, by the one rule that both programs follow (the
// desktop program, which writes the discovery file there, and the console
// program, which reads it): override, else $QUILLORBIT_HOME, else the home
// folder (or, without one, the roaming folder) joined with ".quillorbit".
// Each value is trimmed, a blank one counts as none; the path is cleaned and
// a relative one stays relative. Nothing is created. Fails with ErrNoDataDir.
struct Location {
  std::string Dir;
  bool Default = false;  // the home or roaming folder's: the only one a legacy folder fills
};
base::Result<Location> Locate(std::string_view override);

// The data folder, as the program's start decides it, once, and hands it
// down: Locate's for override, created, and only the default location filled
// from a legacy folder. Every file-system call goes through env.
struct Resolved {
  std::string Dir;           // empty when no folder could be determined
  std::optional<Error> Err;  // ErrNoDataDir, or why Dir could not be created
};
Resolved Resolve(std::string_view override, base::Env& env);

}  // namespace qo::appdata
