// The set of embedded files: lookup by clean relative path, folders implied
// by the file names.
#include <algorithm>

#include "embed/embed.h"

namespace qo::embed {

FileSet::FileSet(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) files_.emplace(std::string(f.name), f.data);
}

const std::string_view* FileSet::File(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

bool FileSet::IsDir(std::string_view name) const {
  if (name.empty()) return !files_.empty();
  std::string prefix(name);
  prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::vector<std::string> FileSet::Entries(std::string_view dir) const {
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    std::string_view name = it->first;
    if (!name.starts_with(prefix)) break;
    name.remove_prefix(prefix.size());
    const size_t slash = name.find('/');
    std::string entry(slash == std::string_view::npos ? name : name.substr(0, slash + 1));
    if (out.empty() || out.back() != entry) out.push_back(std::move(entry));
  }
  // A folder "a/" sorts after a file "a.txt" in the names but is listed by
  // its own name "a", as a directory listing sorts by name.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    std::string_view x = a, y = b;
    if (x.ends_with('/')) x.remove_suffix(1);
    if (y.ends_with('/')) y.remove_suffix(1);
    return x < y;
  });
  return out;
}

Result<FileSet> FileSet::Sub(std::string_view dir) const {
  std::string prefix(dir);
  prefix += '/';
  FileSet sub;
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    sub.files_.emplace(it->first.substr(prefix.size()), it->second);
  }
  if (sub.files_.empty()) return base::Fail(base::Error::WithDetail(ErrNoFolder, dir));
  return sub;
}

}  // namespace qo::embed
