/*
 * Works on paths as text; only AbsPath asks the system for something, the working folder.
 * CleanPath is the common step: JoinPath, DirName, AbsPath, RelPath and ComparablePath put paths
 * through it, which drops doubled slashes and "." elements and resolves ".." where a name comes
 * before it. Nothing here checks that a path exists or follows links.
 */
#include "base/path.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace qo::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a later ".." may not cut into: the root slash, or the leading
  // ".." elements of a relative path. For "a/../../b" the first ".." empties out, the second is
  // written and sets dotdot to 2, and the result is "../b".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // With nothing to join the result is "", where CleanPath would give ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  // The slash stays in, so that "/a" gives "/" and not an empty text, which CleanPath would turn
  // into ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return CleanPath(dir);
}

std::string Ext(std::string_view p) {
  // Stops at the last slash, so "a.b/c" has no extension; a leading dot counts, so ".conf" is all
  // extension.
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(SysError("getwd", errno));
  return JoinPath({buf, p});
}

Result<std::string> RelPath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  auto cant = [&] {
    return Fail(Error::New(fmt::format("Rel: can't make {} relative to {}", targpath, basepath)));
  };
  if (baseSlashed != targSlashed) return cant();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Equal paths have returned above, so some element must differ; when one path runs out first,
    // its empty element fails to match the other's.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Going back down from ".." would need the name of the folder it left, which the text does not
  // hold.
  if (base.compare(b0, bi - b0, "..") == 0) return cant();
  if (b0 != bl) {
    size_t seps = 0;
    // One ".." for the first element left in base and one more for each slash after it. From
    // "/a/b/c" to "/a/d", "b/c" is left, which gives "../.." and then "/d".
    for (size_t k = b0; k < bl; ++k) seps += base[k] == '/';
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::string ComparablePath(std::string_view p) {
#ifdef _WIN32
  std::string s(p);
  for (char& c : s) if (c == '\\') c = '/';
  return ToLower(CleanPath(s));
#else
  return CleanPath(p);
#endif
}

}  // namespace qo::base
