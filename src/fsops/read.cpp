// Listing, describing and reading.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/text.h"
#include "fsops/internal.h"

namespace qo::fsops {

using base::Error;
using base::Fail;
using namespace internal;

namespace {

// Name and path are moved into the entry last, because extOf and isTextFile still read them. A
// non-folder without a listed text extension may have its first bytes read here, so listing a
// folder can open files.
Entry entryOf(Env& env, std::string name, std::string path, const struct stat& st) {
  Entry e;
  e.IsDir = S_ISDIR(st.st_mode);
  e.Size = static_cast<int64_t>(st.st_size);
  e.Mtime = mtimeMillis(st);
  if (!e.IsDir) {
    e.Ext = extOf(name);
    e.Text = isTextFile(env, path, st);
  }
  e.Name = std::move(name);
  e.Path = std::move(path);
  return e;
}

}  // namespace

namespace internal {

// The mode bits come first because root can open a file that has no write bit set. The trial open
// then finds what the bits don't show, such as a read-only mount. Without O_CREAT or O_TRUNC it
// changes nothing, and O_NONBLOCK keeps it from waiting on a pipe.
bool writable(Env& env, const std::string& path, const struct stat& st) {
  if ((st.st_mode & 0222) == 0) return false;
  int fd = -1;
  if (env.Open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, 0, fd) != 0) return false;
  Fd probe(env, fd);
  return true;
}

}  // namespace internal

Result<std::vector<Entry>> ListDir(std::string_view path, Env& env) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  const std::string& dir = *p;
  struct stat st;
  if (int e = env.Stat(dir, st, true); e != 0) return Fail(statError(dir, e));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New(fmt::format("不是目录: {}", dir)));

  int rawFd = -1;
  if (int e = env.Open(dir, O_RDONLY | O_DIRECTORY, 0, rawFd); e != 0) {
    if (isPermission(e)) return Fail(ErrDenied);
    return Fail(base::SysError("open " + dir, e));
  }
  Fd fd(env, rawFd);
  std::vector<std::string> names;
  if (int e = env.ReadDir(fd.get(), names); e != 0) {
    return Fail(base::SysError("readdirent " + dir, e));
  }
  // Must come before the cap below: the folder's own order is arbitrary, and sorting makes the
  // names kept the first in byte order.
  std::sort(names.begin(), names.end());

  // Details follow symbolic links, as Stat does; a link that leads nowhere
  // has no details and is left out like any entry that cannot be described.
  struct Kept {
    std::string lower;
    Entry entry;
  };
  std::vector<Kept> kept;
  for (auto& name : names) {
    // Counts entries kept, not names seen, so a dangling link takes up no place.
    if (kept.size() >= kMaxListEntries) break;
    struct stat est;
    // Looked up relative to the open folder, so the details belong to the folder whose names were
    // read even if its path is renamed meanwhile.
    if (env.StatAt(fd.get(), name, est, true) != 0) continue;
    std::string full = base::JoinPath({dir, name});
    std::string lower = base::ToLower(name);
    kept.push_back({std::move(lower), entryOf(env, std::move(name), std::move(full), est)});
  }
  // Stability settles names that differ only in case: they keep the byte order from the first
  // sort, "README" before "readme".
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.entry.IsDir != b.entry.IsDir) return a.entry.IsDir;
    return a.lower < b.lower;
  });
  std::vector<Entry> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.entry));
  return out;
}

Result<Entry> Stat(std::string_view path, Env& env) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (int e = env.Stat(*p, st, true); e != 0) return Fail(statError(*p, e));
  return entryOf(env, base::BaseName(*p), *p, st);
}

Result<FileDoc> ReadFile(std::string_view path, Env& env) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (int e = env.Stat(*p, st, true); e != 0) return Fail(statError(*p, e));
  if (S_ISDIR(st.st_mode)) return Fail(Error::New(fmt::format("不能直接编辑目录: {}", *p)));
  // Also turns away pipes and devices, as only regular files pass as text.
  if (!isTextFile(env, *p, st)) return Fail(ErrNotText);
  if (st.st_size > kMaxEditBytes) return Fail(ErrFileTooLarge);

  Opened f(env);
  openForReading(env, *p, f);
  // Reached when the path was replaced by something other than a regular file after the check
  // above.
  if (f.special) return Fail(ErrNotText);
  if (!f.fd.ok()) {
    if (isPermission(f.err)) return Fail(ErrDenied);
    return Fail(base::SysError("open " + *p, f.err));
  }
  auto data = readBounded(env, f.fd.get(), kMaxEditBytes, *p, f.st.st_size);
  if (!data) return Fail(data.error());
  // The file may have grown since its status was taken.
  if (static_cast<int64_t>(data->size()) > kMaxEditBytes) return Fail(ErrFileTooLarge);
  // The difference in length is the size of the mark, 3 bytes in UTF-8, or 0 without one; erasing
  // in place avoids a second copy.
  if (const size_t bom = data->size() - stripBOM(*data).size(); bom > 0) data->erase(0, bom);
  // The whole text is checked because the test above saw at most the first 4096 bytes, or just the
  // extension.
  if (!base::ValidUTF8(*data)) return Fail(ErrNotText);

  FileDoc doc;
  doc.Path = *p;
  doc.Name = base::BaseName(*p);
  doc.Ext = extOf(*p);
  doc.Content = std::move(*data);  // the text is read once and never copied
  // Size and time come from the status taken before the read. If the file changes in between, the
  // editor holds the older time and its next save is refused with ErrFileChanged, rather than
  // overwriting the change.
  doc.Size = static_cast<int64_t>(st.st_size);
  doc.Mtime = mtimeMillis(st);
  doc.LineEnding = DetectLineEnding(doc.Content);
  doc.ReadOnly = !writable(env, *p, st);
  doc.Truncated = false;
  return doc;
}

Result<std::string> ReadRaw(std::string_view path, Env& env) {
  auto p = normalize(path);
  if (!p) return Fail(p.error());
  struct stat st;
  if (int e = env.Stat(*p, st, true); e != 0) return Fail(statError(*p, e));
  if (S_ISDIR(st.st_mode)) return Fail(ErrPathNotFound);
  // Pipes, sockets and devices have no bytes of their own to hand out.
  if (!S_ISREG(st.st_mode)) return Fail(ErrDenied);
  // Refuses by the reported size before anything is read; the check after the read covers a file
  // that grew, where readBounded stops at 20971521 bytes, one past the limit.
  if (st.st_size > kMaxRawBytes) return Fail(ErrFileTooLarge);

  Opened f(env);
  openForReading(env, *p, f);
  if (f.special) return Fail(ErrDenied);
  if (!f.fd.ok()) return Fail(base::SysError("open " + *p, f.err));
  auto data = readBounded(env, f.fd.get(), kMaxRawBytes, *p, f.st.st_size);
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > kMaxRawBytes) return Fail(ErrFileTooLarge);
  return data;
}

}  // namespace qo::fsops
