// Whole-file helpers over the file-system seam (base/env.h): read, write
// atomically, make folders, list them; and the content type of an extension.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qo::base {

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// The file-system seam (base/env.h); every helper below goes through one.
class Env;
Env& DefaultEnv();

Result<std::string> ReadFile(const std::string& path, Env& env);
// The content type named for a lower-case extension with its dot (".png");
// empty when the extension has none.
std::string_view ContentTypeByExt(std::string_view ext);
// Like ReadFile, but refuses anything that is not a regular file (after
// links), without blocking on a FIFO or a device while it checks.
Result<std::string> ReadRegularFile(const std::string& path, Env& env);
// Writes path+".tmp-<pid>-<n>", fsyncs, renames over path; mode applies to the
// new file (WriteFileAtomic of base/env.h with its defaults).
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Env& env);
// Writes path+".tmp" and renames it over path (the small stores' form).
Result<void> WriteFileViaTmp(const std::string& path, std::string_view data, mode_t mode, Env& env);
// WriteFileViaTmp for files that hold secrets: a stale path+".tmp" is removed
// and the file is created afresh (O_EXCL) with mode, which only the umask may
// narrow; no chmod follows, so no moment exists in which the secret is
// readable more widely, and nothing planted under the temporary name is
// ever written through.
Result<void> WriteFileFresh(const std::string& path, std::string_view data, mode_t mode, Env& env);
// Creates every missing folder of path with mode.
Result<void> MkdirAll(const std::string& path, mode_t mode, Env& env);
// Entries sorted by name in byte order, without "." and "..".
Result<std::vector<DirEntry>> ListDir(const std::string& path, Env& env);
bool PathExists(const std::string& path, Env& env);
// The running program's own path, as the kernel keeps it (/proc/self/exe).
Result<std::string> ExecutablePath(Env& env);
bool IsDir(const std::string& path, Env& env);

// Asks for huge pages behind the whole 2 MiB pages of a buffer of
// megabytes about to be written through (a body, a file, a decoded text):
// a page fault per 2 MiB instead of one per 4 KiB. Smaller buffers, and
// systems that give none, are left as they are.
void PreferHugePages(void* p, size_t n);

}  // namespace qo::base
