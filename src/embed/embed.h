// Files compiled into a program: the set that the build step of
// cmake/embed.cmake generates (the page, the skill-file texts), looked up by
// their slash-separated paths. Nothing here knows about HTTP, so a program
// without a server can embed files too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qo::embed {

using base::ErrorDef;
using base::Result;

// One file compiled into the program, named by its slash-separated path.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// Sub found no file below the folder asked for.
inline constexpr ErrorDef ErrNoFolder{"内嵌页面目录不存在"};

// A read-only set of files, as the build step embeds them. The views must
// outlive the set (the embedded bytes live as long as the program).
class FileSet {
 public:
  FileSet() = default;
  explicit FileSet(const std::vector<EmbeddedFile>& files);

  // The file at a clean relative path ("index.html", "help/a.html").
  const std::string_view* File(std::string_view name) const;
  // Whether name ("" for the top) is a folder that holds at least one file.
  bool IsDir(std::string_view name) const;
  // The names of a folder's direct entries in byte order, folders with "/".
  std::vector<std::string> Entries(std::string_view dir) const;
  // The files below dir as a set of their own; ErrNoFolder when nothing is there.
  Result<FileSet> Sub(std::string_view dir) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace qo::embed
