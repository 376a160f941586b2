/*
 * Makes one scratch folder per process on the first request, and empties a given folder depth
 * first, so that subfolders have lost their contents by the time they are removed themselves.
 */
#include "fuzz.h"

#include <ftw.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace qo::fuzz {

namespace {

int removeOne(const char* path, const struct stat*, int, struct FTW* f) {
  // Level 0 is the folder the walk started at, which must stay.
  if (f->level > 0) ::remove(path);
  return 0;
}

int removeAll(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qo-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp", __FILE__, __LINE__);
    std::atexit([] { ::nftw(dir.c_str(), removeAll, 16, FTW_DEPTH | FTW_PHYS); });
    return tmpl;
  }();
  return dir;
}

void ClearDir(const std::string& dir) { ::nftw(dir.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace qo::fuzz
