// The program's logger and Logf.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace qo::base {

class Clock;
class Env;

// One logger per program. Every line gets the local date and time prefix
// "2006/01/02 15:04:05 " unless timestamps are off (the console program).
class Logger {
 public:
  static Logger& Default();
  // Sends lines to the file at path (appending, mode 0644), opened and
  // written through env, which must outlive the logger's use of it; on
  // failure the output stays where it was.
  Result<void> SetFile(const std::string& path, Env& env);
  void SetStderr();
  void SetTimestamps(bool on);
  void SetClock(const Clock* clock);
  // Captures lines instead of writing them; for tests. nullptr stops it.
  void SetSink(std::function<void(const std::string&)> sink);
  void Print(std::string_view msg);
  void Close();

 private:
  Logger() = default;
  void closeFileLocked();
  std::mutex mu_;
  int fd_ = 2;
  Env* env_ = nullptr;  // the log file's, while fd_ is one
  bool timestamps_ = true;
  const Clock* clock_ = nullptr;
  std::function<void(const std::string&)> sink_;
};

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Default().Print(fmt::format(f, std::forward<Args>(args)...));
}

// The time prefix as the logger writes it, for a given time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace qo::base
