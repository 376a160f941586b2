// The workspace state of the page: root folders, recent files and the last
// folder and file, kept in "workspace.json" of the data folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::workspace {

using base::field;

inline constexpr size_t kMaxRoots = 20;
inline constexpr size_t kMaxRecent = 30;

// One root folder or recent file.
struct Item {
  std::string Path;      // exactly as passed
  int64_t OpenedAt = 0;  // last added or touched, Unix milliseconds
  std::string Name;      // last element of Path
  static constexpr auto Fields() {
    using R = Item;
    return std::tuple{field("path", &R::Path), field("openedAt", &R::OpenedAt),
                      field("name", &R::Name)};
  }
};
QO_JSON_RECORD(Item);

// The record of "workspace.json". Both lists are always written as arrays.
struct State {
  std::vector<Item> Roots;   // most recently added first
  std::vector<Item> Recent;  // most recently opened or saved first
  std::string LastDir;
  std::string LastFile;
  int64_t UpdatedAt = 0;  // Unix milliseconds
  static constexpr auto Fields() {
    using R = State;
    return std::tuple{field("roots", &R::Roots), field("recent", &R::Recent),
                      field("lastDir", &R::LastDir), field("lastFile", &R::LastFile),
                      field("updatedAt", &R::UpdatedAt)};
  }
};
QO_JSON_RECORD(State);

// Paths are kept and compared exactly as passed: no trimming, no cleaning,
// letter case matters. The state lives in memory; the file holds the whole
// state and is never written under the lock that readers take. AddRoot,
// RemoveRoot and TouchDir write it before they return. TouchFile, which every
// read and save of a file calls, writes behind: its changes are written
// together within kWriteBehind of the first one, by a writer thread of the
// store, and at Close. A crash therefore loses at most the recent files of
// that last second. A failed write is not reported; the change stands in
// memory and the next write carries it.
class Store {
 public:
  static constexpr std::chrono::milliseconds kWriteBehind{1000};

  Store(std::string_view folder, const base::Clock& clock, base::Env& env);
  // Close().
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  State Get() const;
  State AddRoot(const std::string& path);
  State RemoveRoot(const std::string& path);
  State TouchFile(const std::string& path);
  State TouchDir(const std::string& path);

  // Writes a change that is still waiting, now.
  void Flush();
  // Stops the writer thread and writes what is waiting. Changes after it are
  // written at once. Idempotent.
  void Close();

 private:
  // Applies fn to the state under the lock, stamps it and marks it unwritten;
  // the copy of the new state.
  template <typename Fn>
  State change(Fn&& fn);
  void writer(std::stop_token stop);
  State load() const;
  int64_t now() const { return clock_.UnixMillis(); }

  const std::string path_;
  const base::Clock& clock_;
  base::Env& env_;

  mutable std::mutex mu_;  // guards everything below but writeMu_
  std::condition_variable_any changed_;
  State state_;
  // When the oldest change that is not written yet was made; none when the
  // file holds the state.
  std::optional<base::Clock::mono_point> unwrittenSince_;
  bool closed_ = false;

  // Held across each write, with the copy it writes taken under it, so that
  // an older copy never lands after a newer one.
  std::mutex writeMu_;
  std::jthread writer_;
};

// The store on folder's "workspace.json" of the file system env; never
// fails. A missing or damaged file gives the empty state, silently.
std::unique_ptr<Store> New(std::string_view folder, const base::Clock& clock, base::Env& env);

}  // namespace qo::workspace
