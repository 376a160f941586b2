// The workspace state of the page: root folders, recent files and the last
// folder and file, kept in "workspace.json" of the data folder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "base/json.h"

namespace qo::workspace {

inline constexpr size_t kMaxRoots = 20;
inline constexpr size_t kMaxRecent = 30;

// One root folder or recent file.
struct Item {
  std::string Path;      // exactly as passed
  int64_t OpenedAt = 0;  // last added or touched, Unix milliseconds
  std::string Name;      // last element of Path
};
void to_json(base::Json& j, const Item& it);
void from_json(const base::Json& j, Item& it);

// The record of "workspace.json". Both lists are always written as arrays.
struct State {
  std::vector<Item> Roots;   // most recently added first
  std::vector<Item> Recent;  // most recently opened or saved first
  std::string LastDir;
  std::string LastFile;
  int64_t UpdatedAt = 0;  // Unix milliseconds
};
void to_json(base::Json& j, const State& s);
void from_json(const base::Json& j, State& s);

// Paths are kept and compared exactly as passed: no trimming, no cleaning,
// letter case matters. Every change rewrites the whole file; a failed write
// is not reported and the change stands in memory.
class Store {
 public:
  Store(std::string_view folder, const base::Clock& clock, base::Env& env = base::DefaultEnv());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  State Get() const;
  State AddRoot(const std::string& path);
  State RemoveRoot(const std::string& path);
  State TouchFile(const std::string& path);
  State TouchDir(const std::string& path);

 private:
  State persist();  // the lock is held
  State load() const;
  State snapshotLocked() const;
  int64_t now() const { return clock_.UnixMillis(); }

  mutable std::mutex mu_;
  const std::string path_;
  const base::Clock& clock_;
  base::Env& env_;
  State state_;
};

// The store on folder's "workspace.json" of the file system env; never
// fails. A missing or damaged file gives the empty state, silently.
std::unique_ptr<Store> New(std::string_view folder, const base::Clock& clock = base::SystemClock(),
                           base::Env& env = base::DefaultEnv());
// The store on the process's data folder.
std::unique_ptr<Store> Default(const base::Clock& clock = base::SystemClock(),
                               base::Env& env = base::DefaultEnv());

}  // namespace qo::workspace
