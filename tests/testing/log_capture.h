// Collects the program's log lines while it lives (instead of writing them).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qo::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether some line holds text.
  bool Contains(std::string_view text) const;
  // How many lines hold text.
  size_t Count(std::string_view text) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qo::testing
