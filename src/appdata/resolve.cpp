#include <fmt/format.h>

#include <cstdlib>

#include "appdata/appdata.h"
#include "appdata/legacy.h"
#include "base/files.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::appdata {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}
}  // namespace

std::string homeDir() { return std::string(base::TrimSpace(env("HOME"))); }

std::string roamingDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && base::IsAbs(xdg)) return xdg;
  std::string home = homeDir();
  if (home.empty()) return "";
  return base::JoinPath({home, ".config"});
}

base::Result<Location> Locate(std::string_view override) {
  if (std::string_view opt = base::TrimSpace(override); !opt.empty()) {
    return Location{.Dir = base::CleanPath(opt)};
  }
  const std::string envRoot = env("QUILLORBIT_HOME");
  if (std::string_view v = base::TrimSpace(envRoot); !v.empty()) {
    return Location{.Dir = base::CleanPath(v)};
  }
  std::string parent = homeDir();
  if (parent.empty()) parent = roamingDir();
  if (parent.empty()) return base::Fail(Error(ErrNoDataDir));
  return Location{.Dir = base::JoinPath({parent, ".quillorbit"}), .Default = true};
}

Resolved Resolve(std::string_view override, base::Env& env) {
  auto where = Locate(override);
  if (!where) return Resolved{.Err = where.error()};
  std::string root = std::move(where->Dir);
  if (auto made = base::MkdirAll(root, 0700, env); !made) {
    std::string text = fmt::format("创建工作目录失败 {}: {}", root, made.error().message());
    return Resolved{.Dir = std::move(root), .Err = Error::Wrap(made.error(), std::move(text))};
  }
  if (where->Default) migrateLegacy(root, env);
  return Resolved{.Dir = std::move(root)};
}

}  // namespace qo::appdata
