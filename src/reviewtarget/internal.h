// Helpers shared by the files of package reviewtarget; not part of its API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reviewtarget/reviewtarget.h"

namespace qo::reviewtarget {

// A test on a file name or a relative path.
using AcceptName = bool (*)(std::string_view);

// The suffix from the last "." that comes after every "/" and "\"; empty
// when a separator or the start comes first.
std::string_view extOf(std::string_view path);
bool isMarkdown(std::string_view name);
bool isGoSource(std::string_view name);

// Trimmed, made absolute against the working folder and cleaned.
Result<std::string> normalize(std::string_view path);

// What a status query that follows links reports.
struct EntryStatus {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  int64_t mtime_ms = 0;
};
// The error carries base::ErrNotExist when nothing is there.
Result<EntryStatus> statPath(const std::string& path, base::Env& env);

// The nearest folder from folder upwards that holds a "go.mod" entry, else
// folder itself (absolute and cleaned).
std::string moduleRoot(const std::string& folder, base::Env& env);

// Folder names a scan does not enter (the root itself is always entered).
bool skipDir(std::string_view name);
Result<std::vector<File>> scanFiles(const std::string& root, AcceptName accept, base::Env& env);
Result<std::vector<File>> scanMarkdownFiles(const std::string& root, base::Env& env);
Result<std::vector<File>> scanGoFiles(const std::string& root, base::Env& env);

Result<void> validateRel(std::string_view rel, AcceptName accept);

}  // namespace qo::reviewtarget
