#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "reviewtarget/internal.h"

namespace qo::reviewtarget {

namespace {

std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:..." names a drive (or a drive's working folder) where a review target
// runs, never a member below a root, so it is refused on every platform.
bool hasDrivePrefix(std::string_view p) {
  return p.size() >= 2 && isAsciiLetter(p[0]) && p[1] == ':';
}

}  // namespace

Result<void> validateRel(std::string_view rel, AcceptName accept) {
  std::string s = slashed(rel);
  std::string_view p = base::TrimSpace(s);
  if (p.empty() || p[0] == '/' || base::IsAbs(p) || hasDrivePrefix(p)) {
    return base::Fail(ErrBadRel);
  }
  for (const auto& elem : base::Split(p, "/")) {
    if (elem == "..") return base::Fail(ErrBadRel);
  }
  std::string clean = base::CleanPath(p);
  if (clean == "." || clean == ".." || clean.starts_with("../") ||
      clean.find("/../") != std::string::npos) {
    return base::Fail(ErrBadRel);
  }
  if (!accept(clean)) return base::Fail(ErrBadRel);
  return {};
}

Result<void> ValidateSetRel(std::string_view rel) { return validateRel(rel, isMarkdown); }

Result<void> ValidateGoRel(std::string_view rel) { return validateRel(rel, isGoSource); }

Result<std::string> Rel(std::string_view root, std::string_view file) {
  auto r = normalize(root);
  if (!r) return base::Fail(r.error());
  auto f = normalize(file);
  if (!f) return base::Fail(f.error());
  auto rel = base::RelPath(*r, *f);
  if (!rel) return base::Fail(ErrBadRel);
  std::string out = slashed(*rel);
  if (auto v = ValidateGoRel(out); !v) return base::Fail(v.error());
  return out;
}

std::optional<File> Target::FindRel(std::string_view rel) const {
  std::string s = slashed(rel);
  std::string want(base::TrimSpace(s));
  // Members' Rel are clean, so an uncleaned form can never name one; past that
  // check the platform's own path identity decides.
  if (base::CleanPath(want) != want) return std::nullopt;
  const std::string key = base::ComparablePath(want);
  for (const auto& f : Files) {
    if (base::ComparablePath(f.Rel) == key) return f;
  }
  return std::nullopt;
}

}  // namespace qo::reviewtarget
