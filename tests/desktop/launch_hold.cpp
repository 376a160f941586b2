// Stands in, for the shutdown tests, for a web process of the engine that
// has not yet told the engine it runs: it is named like one (the build names
// it WebKitWebProcess), says it is held by writing its process id to
// "$QO_HOLD_DIR/held", waits until "$QO_HOLD_DIR/go" exists and then becomes
// the command it was given, which keeps the descriptors the engine gave it.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("QO_HOLD_DIR");
  if (dir == nullptr || argc < 2) return 2;
  const std::string held = std::string(dir) + "/held";
  const std::string go = std::string(dir) + "/go";
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir, IN_CREATE | IN_MOVED_TO) < 0) return 2;
  // Written whole under another name first: the test reads it once it exists.
  const std::string tmp = held + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
    std::rename(tmp.c_str(), held.c_str());
  }
  char events[4096];
  while (::access(go.c_str(), F_OK) != 0) {
    if (::read(watch, events, sizeof events) < 0) return 2;
  }
  ::close(watch);
  ::execv(argv[1], argv + 1);
  return 127;
}
