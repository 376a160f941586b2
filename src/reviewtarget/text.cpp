// Reading a target's files for review: only UTF-8 text goes on the review road.
#include "reviewtarget/reviewtarget.h"

namespace qo::reviewtarget {

Result<std::string> ReadText(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  if (!base::ValidUTF8(*bytes)) return base::Fail(Error::WithDetail(ErrNotText, path));
  return bytes;
}

Result<void> CheckText(const Target& t) {
  if (t.Kind == kKindFile) {
    if (auto r = ReadText(t.ID); !r) return base::Fail(r.error());
    return {};
  }
  for (const File& f : t.Files) {
    if (auto r = ReadText(f.Path); !r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace qo::reviewtarget
