/*
 * Writes each log line to one place: the sink if one is set, else a file opened through an Env,
 * else descriptor 2. Print builds the whole line and picks the place, while the setters change it;
 * both hold mu_, so no line meets a half-switched target. env_ is non-null exactly while fd_ is a
 * log file, and closeFileLocked resets the two together.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"

namespace qo::base {

Logger& Logger::Default() {
  static Logger* l = new Logger();  // lives to the end, even past static destructors
  return *l;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

Result<void> Logger::SetFile(const std::string& path, Env& env) {
  int fd = -1;
  // The new file is opened before the old one closes, so a failure here leaves fd_ and env_ as
  // they were.
  if (int e = env.Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644, fd); e != 0) {
    return Fail(SysError("open " + path, e));
  }
  std::lock_guard lk(mu_);
  closeFileLocked();
  fd_ = fd;
  env_ = &env;
  return {};
}

void Logger::closeFileLocked() {
  // The caller holds mu_. Descriptor 2 is not the logger's own, so it is left open, and lines
  // printed after Close go there.
  if (env_ != nullptr) env_->Close(fd_);
  env_ = nullptr;
  fd_ = 2;
}

void Logger::SetStderr() {
  std::lock_guard lk(mu_);
  closeFileLocked();
}

void Logger::SetTimestamps(bool on) {
  std::lock_guard lk(mu_);
  timestamps_ = on;
}

void Logger::SetClock(const Clock* clock) {
  std::lock_guard lk(mu_);
  clock_ = clock;
}

void Logger::SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void Logger::Print(std::string_view msg) {
  std::lock_guard lk(mu_);
  std::string line;
  if (timestamps_) line = FormatLogTime((clock_ ? *clock_ : SystemClock()).Now());
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (sink_) {
    // Runs with mu_ held, so a sink that itself logs would lock the same mutex twice.
    sink_(line);
    return;
  }
  if (env_ != nullptr) {
    env_->Write(fd_, line);  // a line that cannot be written is lost, never retried
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Logger::Close() {
  std::lock_guard lk(mu_);
  closeFileLocked();
}

}  // namespace qo::base
