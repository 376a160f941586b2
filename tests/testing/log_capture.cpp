/*
 * Diverts the default logger into a vector for as long as the object lives. The sink captures
 * this, so the destructor must take it out again; the mutex lets threads log while the test reads.
 */
#include "testing/log_capture.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qo::testing {

LogCapture::LogCapture() {
  base::Logger::Default().SetSink([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() { base::Logger::Default().SetSink(nullptr); }

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  // A line counts once however often it holds text.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace qo::testing
