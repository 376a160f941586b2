// The kernel's random source.
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/hash.h"

namespace qo::base {

Result<std::string> KernelRandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Blocks only until the pool is first initialised, which is long past
    // by the time a program runs.
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace qo::base
