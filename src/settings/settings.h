// The program's settings, kept in "settings.json" of the data folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::settings {

using base::Error;
using base::ErrorDef;
using base::Result;

inline constexpr ErrorDef ErrEmptyDir{"设置目录不能为空"};

// The record of "settings.json". Unknown keys are dropped on the next write.
struct Settings {
  int64_t MaxMemoryMB = 0;  // memory limit of the review cache in MB; 0 when never set
  static constexpr auto Fields() {
    return std::tuple{base::field("max_memory_mb", &Settings::MaxMemoryMB)};
  }
};
QO_JSON_RECORD(Settings);

// The settings of one data folder: held in memory, the whole file rewritten
// on every change.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int64_t Get() const;
  // Holds value exactly as given (callers clamp it first) and writes the
  // file. The value stays held when the write fails; the error is returned.
  Result<int64_t> Set(int64_t value);
  // The settings file, fixed when the store was loaded.
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> Load(std::string_view dataDir, base::Env& env);
  Store(std::string path, base::Env& env) : path_(std::move(path)), env_(env) {}
  Result<void> write();  // the lock is held

  mutable std::mutex mu_;
  const std::string path_;
  base::Env& env_;
  Settings cur_;
};

// Opens the store on dataDir's "settings.json". A missing file gives the
// defaults; an unreadable or damaged one gives the defaults and a log line.
// Fails only for an empty dataDir. Never writes the file. env is the file
// system the store reads and writes.
Result<std::unique_ptr<Store>> Load(std::string_view dataDir, base::Env& env);

}  // namespace qo::settings
