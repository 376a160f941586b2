// The one mapping of the agent registry's errors to replies.
#include "agent/agent.h"
#include "base/log.h"
#include "controller/internal.h"

namespace qo::controller {

void failAgentErr(Response& w, const Error& err) {
  if (base::Is(err, agent::ErrAgentNotFound)) return fail(w, 404, err.message());
  if (base::Is(err, agent::ErrAgentInvalid)) return fail(w, 400, err.message());
  if (base::Is(err, agent::ErrAgentToken)) return fail(w, 500, "凭据文件不可用: " + err.message());
  base::Logf("[agent] {}", err.message());
  fail(w, 500, err.message());
}

}  // namespace qo::controller
