// The threads of this process, tests and servers alike.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace qo::testing {

inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

}  // namespace qo::testing
