// Slash-separated paths in the manner of Go's path/filepath.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qo::base {

// Go's filepath.Clean on slash-separated paths.
std::string CleanPath(std::string_view p);
bool IsAbs(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
// The extension with its dot ("" when none), as Go's filepath.Ext.
std::string Ext(std::string_view p);
// The absolute, cleaned form of p against the working folder.
Result<std::string> AbsPath(std::string_view p);
// Go's filepath.Rel: target relative to base, both cleaned; an error when
// one is absolute and the other not, or when ".." cannot be expressed.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// The form under which two paths of this platform are the same file: exact on
// Linux; the Windows rules (case folding, back slashes) sit behind _WIN32.
std::string ComparablePath(std::string_view p);

}  // namespace qo::base
