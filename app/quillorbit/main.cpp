// Entry of the desktop program. Commands that open no window are answered
// before anything else is read.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/base.h"

namespace {

constexpr std::string_view kVersion = "0.18.1";
constexpr std::string_view kBuild = "release";

int printVersion() {
  std::fputs(fmt::format("quillorbit {} ({})\n", kVersion, kBuild).c_str(), stdout);
  std::fputs("QUILLORBIT_RELEASE_BUILD\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "version") return printVersion();
  std::fputs("quillorbit: the desktop program is not built yet; only \"version\" is answered\n",
             stderr);
  return 1;
}
