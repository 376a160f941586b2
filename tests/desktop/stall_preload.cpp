// Loaded into the quillorbit program (LD_PRELOAD) by the shutdown tests: the
// first top-level window the program destroys never finishes going, as when
// the web engine hangs in the teardown of a window's web view; or, with
// QO_STALL=exit, the windows go and the process's exit never finishes, as
// when a library's clean-up at exit hangs. The web engine's helper processes
// inherit the library and are left alone.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool inProgram() { return std::strcmp(program_invocation_short_name, "quillorbit") == 0; }

bool stallsExit() {
  const char* mode = std::getenv("QO_STALL");
  return mode != nullptr && std::strcmp(mode, "exit") == 0;
}

// The library's clean-up runs after the program's own, last in its exit.
__attribute__((destructor)) void stallExit() {
  if (inProgram() && stallsExit()) {
    for (;;) ::pause();
  }
}

// Whether the widget is one of the program's windows: a plain top-level
// GtkWindow holding a web view (the toolkit and the engine destroy
// top-level windows of their own, which are left alone).
bool programWindow(void* widget) {
  using nameFn = const char* (*)(void*);
  using childFn = void* (*)(void*);
  static const auto typeName =
      reinterpret_cast<nameFn>(dlsym(RTLD_DEFAULT, "g_type_name_from_instance"));
  static const auto child = reinterpret_cast<childFn>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
  if (typeName == nullptr || child == nullptr) return false;
  const char* type = typeName(widget);
  if (type == nullptr || std::strcmp(type, "GtkWindow") != 0) return false;
  void* inner = child(widget);
  const char* innerType = inner != nullptr ? typeName(inner) : nullptr;
  return innerType != nullptr && std::strcmp(innerType, "WebKitWebView") == 0;
}

}  // namespace

extern "C" {

struct _GtkWidget;

void gtk_widget_destroy(_GtkWidget* widget) {
  using destroyFn = void (*)(_GtkWidget*);
  static const auto real = reinterpret_cast<destroyFn>(dlsym(RTLD_NEXT, "gtk_widget_destroy"));
  if (inProgram() && !stallsExit() && programWindow(widget)) {
    for (;;) ::pause();
  }
  real(widget);
}

}  // extern "C"
