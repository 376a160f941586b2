// The program's own data folder: where it is, made once per process, and the
// one-time copy of a data folder that an earlier installation left behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace qo::appdata {

using base::Error;
using base::ErrorDef;

// Neither the home folder nor the roaming folder is known.
inline constexpr ErrorDef ErrNoDataDir{"无法确定工作目录：主目录与配置目录都不可用"};

// Where the data folder is, by the one rule that both programs follow (the
// desktop program, which writes the discovery file there, and the console
// program, which reads it): override, else $QUILLORBIT_HOME, else the home
// folder (or, without one, the roaming folder) joined with ".quillorbit".
// Each value is trimmed, a blank one counts as none; the path is cleaned and
// a relative one stays relative. Nothing is created. Fails with ErrNoDataDir.
struct Location {
  std::string Dir;
  bool Default = false;  // the home or roaming folder's: the only one a legacy folder fills
};
base::Result<Location> Locate(std::string_view override);

// Decides the data folder once and remembers the outcome until SetRoot asks
// for a new decision. The program uses the process-wide one below; tests make
// their own.
//
// The folder is Locate's for the override of SetRoot; it is created, and
// only the default location is filled from a legacy folder. Every file-system
// call of the resolution goes through env, which must outlive the resolver.
class Resolver {
 public:
  explicit Resolver(base::Env& env) : env_(env) {}
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Keeps root exactly as given and makes the next Dir resolve again.
  void SetRoot(std::string root);
  // The data folder, resolved (and created, and migrated into) on first use;
  // empty when no folder could be determined. Concurrent first callers wait
  // for the one resolution.
  std::string Dir();
  // What the last resolution left; none before the first Dir.
  std::optional<Error> Err() const;

 private:
  void resolve();

  base::Env& env_;
  mutable std::shared_mutex mu_;  // guards root_, err_ and gen_
  std::string root_;
  std::optional<Error> err_;
  uint64_t gen_ = 0;  // counts SetRoot calls
  std::mutex once_;   // serialises the resolution itself
  std::atomic<bool> resolved_{false};
};

// The process-wide data folder.
Resolver& Process();
inline void SetRoot(std::string root) { Process().SetRoot(std::move(root)); }
inline std::string Dir() { return Process().Dir(); }
inline std::optional<Error> Err() { return Process().Err(); }

}  // namespace qo::appdata
