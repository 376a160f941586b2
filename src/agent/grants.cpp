// Grants: which documents an agent may reach. There is no other way to a
// document (default deny), and paths compare exactly in their cleaned form.
#include "agent/agent.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agent {

// Keeps the agent-to-document grants in cfg_.Grants, read and changed under mu_. SetGrant rebuilds
// the list and has it written out, while Granted and Grants answer from memory. Wherever paths are
// compared, both sides pass through GrantPath, so a stored path in another spelling still matches;
// a blank path becomes "", which SetGrant refuses and Granted answers with false.
std::string GrantPath(std::string_view docPath) {
  const std::string_view t = base::TrimSpace(docPath);
  if (t.empty()) return "";
  return base::CleanPath(t);
}

Result<void> Store::SetGrant(std::string_view docPath, std::string_view agentID, bool allow) {
  const std::string path = GrantPath(docPath);
  if (path.empty()) return base::Fail(ErrAgentInvalid);
  std::lock_guard lk(mu_);
  auto i = index(agentID);
  if (!i) return base::Fail(ErrAgentNotFound);
  // The registered ID is stored and compared, not the spelling the caller passed.
  const std::string& id = cfg_.Agents[*i].ID;
  // Copied before the loop moves entries out of cfg_.Grants; a failed write restores this copy, so
  // memory doesn't keep an unsaved change.
  const AgentConfig before = cfg_;
  std::vector<Grant> grants;
  bool matched = false;
  for (auto& g : cfg_.Grants) {
    if (g.AgentID == id && GrantPath(g.DocID) == path) {
      matched = true;
      if (allow) grants.push_back({path, id, true});
    } else {
      grants.push_back(std::move(g));
    }
  }
  // Only a pair not met in the loop is appended, so repeating a grant adds no second entry.
  if (allow && !matched) grants.push_back({path, id, true});
  cfg_.Grants = std::move(grants);
  if (auto w = writeLocked(); !w) {
    cfg_ = before;
    return w;
  }
  return {};
}

bool Store::Granted(std::string_view docPath, std::string_view agentID) const {
  const std::string path = GrantPath(docPath);
  if (path.empty()) return false;
  const std::string_view id = base::TrimSpace(agentID);
  std::lock_guard lk(mu_);
  for (const auto& g : cfg_.Grants) {
    if (g.Allow && g.AgentID == id && GrantPath(g.DocID) == path) return true;
  }
  return false;
}

std::vector<std::string> Store::Grants(std::string_view agentID) const {
  const std::string_view id = base::TrimSpace(agentID);
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& g : cfg_.Grants) {
    if (g.Allow && g.AgentID == id) out.push_back(g.DocID);
  }
  return out;
}

}  // namespace qo::agent
