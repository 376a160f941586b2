// Runs a program of the build as a child process, with its standard output
// on a pipe that the test reads line by line.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qo::testing {

class Child {
 public:
  // env: variables to set (a value) or remove (nullopt); the rest of the
  // test's environment is kept. Standard error stays the test's.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {});
  ~Child();  // kills a child that still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of its standard output with its line feed; nullopt at the end.
  std::optional<std::string> ReadLine();
  // Waits for it to end: its exit code, or 128 + the signal that ended it.
  int Wait();
  // Sends sig and waits.
  int Stop(int sig);

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::optional<int> status_;
};

}  // namespace qo::testing
