// The running program's own path, as the kernel keeps it.
#include "agentskill/internal.h"
#include "base/env.h"

namespace qo::agentskill {

std::string ownPath() {
  std::string target;
  if (base::DefaultEnv().ReadLink("/proc/self/exe", target) != 0) return "";
  return target;
}

}  // namespace qo::agentskill
