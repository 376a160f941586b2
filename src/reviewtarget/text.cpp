// Reading a target's files for review: only UTF-8 text goes on the review road.
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/env.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::reviewtarget {

Result<std::string> ReadText(const std::string& path, base::Env& env) {
  int fd = -1;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; what was opened
  // is then checked, so a file swapped for a FIFO after a look is refused too.
  if (int e = env.Open(path, O_RDONLY | O_NONBLOCK, 0, fd); e != 0) {
    return base::Fail(base::SysError("open " + path, e));
  }
  struct stat st;
  Result<std::string> bytes;
  if (int e = env.FStat(fd, st); e != 0) {
    bytes = base::Fail(base::SysError("stat " + path, e));
  } else if (!S_ISREG(st.st_mode)) {
    bytes = base::Fail(Error::WithDetail(ErrNotRegular, path));
  } else {
    bytes = base::ReadAll(env, fd, path, static_cast<size_t>(-1), static_cast<size_t>(st.st_size));
  }
  env.Close(fd);
  if (!bytes) return base::Fail(bytes.error());
  if (!base::ValidUTF8(*bytes)) return base::Fail(Error::WithDetail(ErrNotText, path));
  return bytes;
}

Result<void> CheckText(const Target& t, base::Env& env) {
  if (t.Kind == kKindFile) {
    if (auto r = ReadText(t.ID, env); !r) return base::Fail(r.error());
    return {};
  }
  for (const File& f : t.Files) {
    if (auto r = ReadText(f.Path, env); !r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace qo::reviewtarget
