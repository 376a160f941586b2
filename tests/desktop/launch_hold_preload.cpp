// Loaded into the quillorbit program (LD_PRELOAD) by the shutdown tests: a
// web process the engine launches while "$QO_HOLD_DIR/hold" exists is
// started through the program $QO_HOLD_PROGRAM, which keeps it from starting
// until the test lets it (launch_hold.cpp). The marker is used up by the
// launch it holds, so later launches start as usual.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool namesWebProcess(const char* arg) {
  const char* slash = std::strrchr(arg, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : arg, "WebKitWebProcess") == 0;
}

// Whether this launch is to be held: the marker is there, and is taken.
bool holdThisOne(const char* const* argv) {
  const char* dir = std::getenv("QO_HOLD_DIR");
  if (dir == nullptr || std::getenv("QO_HOLD_PROGRAM") == nullptr) return false;
  bool web = false;
  for (const char* const* a = argv; *a != nullptr; ++a) web = web || namesWebProcess(*a);
  if (!web) return false;
  const std::string marker = std::string(dir) + "/hold";
  return std::rename(marker.c_str(), (marker + ".used").c_str()) == 0;
}

}  // namespace

extern "C" {

struct _GSubprocessLauncher;
struct _GSubprocess;
struct _GError;

// Every child process of the web engine starts here (also the one under
// the sandbox wrapper, which comes first on its command line).
_GSubprocess* g_subprocess_launcher_spawnv(_GSubprocessLauncher* self, const char* const* argv,
                                           _GError** error) {
  using spawnFn = _GSubprocess* (*)(_GSubprocessLauncher*, const char* const*, _GError**);
  static const auto real =
      reinterpret_cast<spawnFn>(dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
  if (!holdThisOne(argv)) return real(self, argv, error);
  std::vector<const char*> held{std::getenv("QO_HOLD_PROGRAM")};
  for (const char* const* a = argv; *a != nullptr; ++a) held.push_back(*a);
  held.push_back(nullptr);
  return real(self, held.data(), error);
}

}  // extern "C"
