/*
 * Settles the data folder from the override, the environment and the home folder, then creates it
 * and may fill it from a legacy one. Dir drives this: under once_ it runs resolve, which reads
 * root_ under mu_, does the file-system work with mu_ released, and publishes through finish.
 * Because SetRoot can come in during that work, gen_ tells finish whether its starting root still
 * holds.
 */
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
  // roamingDir can only supply its XDG value here, since its other branch needs the same missing
  // home.
  if (parent.empty()) parent = roamingDir();
  if (parent.empty()) return base::Fail(Error(ErrNoDataDir));
  return Location{.Dir = base::JoinPath({parent, ".quillorbit"}), .Default = true};
}

void Resolver::SetRoot(std::string root) {
  std::unique_lock lk(mu_);
  root_ = std::move(root);
  ++gen_;
  // Cleared under mu_, where finish also compares gen_ and sets the flag, so a superseded
  // resolution cannot mark the new root as resolved.
  resolved_.store(false, std::memory_order_release);
}

std::string Resolver::Dir() {
  // A SetRoot that lands while a resolution runs makes it start over.
  while (!resolved_.load(std::memory_order_acquire)) {
    std::lock_guard once(once_);
    // A caller that waited for once_ may find the work done; resolving again would take the
    // finished path in root_ for an override.
    if (!resolved_.load(std::memory_order_acquire)) resolve();
  }
  std::shared_lock lk(mu_);
  return root_;
}

std::optional<Error> Resolver::Err() const {
  std::shared_lock lk(mu_);
  return err_;
}

void Resolver::resolve() {
  std::string root;
  uint64_t gen;
  {
    std::shared_lock lk(mu_);
    root = root_;
    gen = gen_;
  }
  auto finish = [&](std::string r, std::optional<Error> e) {
    std::unique_lock lk(mu_);
    if (gen != gen_) return;  // superseded by a later SetRoot
    // root_ turns from the override into the result. An empty result counts as resolved too, so
    // later Dir calls do not retry until SetRoot.
    root_ = std::move(r);
    err_ = std::move(e);
    resolved_.store(true, std::memory_order_release);
  };

  auto where = Locate(root);
  if (!where) {
    finish("", where.error());
    return;
  }
  root = std::move(where->Dir);
  const bool migrate = where->Default;

  if (auto made = base::MkdirAll(root, 0700, env_); !made) {
    std::string text = fmt::format("创建工作目录失败 {}: {}", root, made.error().message());
    // The path is kept although the folder could not be made: Dir returns it and Err carries the
    // reason.
    finish(root, Error::Wrap(made.error(), std::move(text)));
    return;
  }
  // Runs before finish, so that callers waiting in Dir get the folder only after the copy has
  // ended.
  if (migrate) migrateLegacy(root, env_);
  finish(root, std::nullopt);
}

Resolver& Process() {
  static Resolver* r = new Resolver(base::DefaultEnv());  // lives past static destructors
  return *r;
}

}  // namespace qo::appdata
