// A temporary folder per test, and small file readers for the tests of the
// review-file repository.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/base.h"

namespace qo::reviewfile::testing {

// Owns one uniquely named directory and deletes it with all its contents when the object goes out
// of scope.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qo-reviewfile-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  // A copy would delete the same directory while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Keeps only the permission bits; 0 also means that stat failed.
inline mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Gives an empty string for an unreadable file as well as for an empty one.
inline std::string readAll(const std::string& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string();
}

// Returns void because the ASSERT macros need it; a failure leaves only this helper, and the
// caller runs on.
inline void writeRaw(const std::string& p, std::string_view data) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(p), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(p, data, 0600));
}

inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = base::ListDir(dir)) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor must detach it before the members
    // go.
    base::Logger::Default().SetSink([this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { base::Logger::Default().SetSink(nullptr); }
  bool contains(std::string_view text) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const contains can lock it against a line being logged on another thread.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qo::reviewfile::testing
