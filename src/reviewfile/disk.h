// Small file-system steps of the repository, over its file system.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile::disk {

// The identity of a read refused because the path holds a FIFO, a folder, a
// device or a socket: nothing the repository writes, and nothing to wait on.
inline constexpr ErrorDef ErrNotRegular{"不是普通文件"};

// Whether a read goes through a link at the path itself.
enum class Links {
  kFollow,  // a file of the user's outside the data folder, which may be a link
  kRefuse,  // the data folder's own records: a link is not one of them
};

// The file's bytes; nothing when it does not exist; an error otherwise. The
// open never blocks (a FIFO without a writer answers at once) and anything
// but a regular file (with kRefuse, a link too) is refused with ErrNotRegular.
Result<std::optional<std::string>> readIfExists(base::Env& env, const std::string& path,
                                                Links links = Links::kFollow);
// Whether a status query of path succeeds.
bool exists(base::Env& env, const std::string& path);
// The type bits (S_IFMT) of what path names, a link not followed; 0 when
// nothing is there.
Result<mode_t> typeOf(base::Env& env, const std::string& path);
// Flushes a folder's entries (new names, renames, removals) to the disk.
Result<void> syncDir(base::Env& env, const std::string& folder);

}  // namespace qo::reviewfile::disk
