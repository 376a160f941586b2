// The long polls' wake-ups: a waiting agent learns of a verdict, a new round
// or a withdrawal the moment the store has made it, without looking again
// and again.
#include "base/text.h"
#include "review/review.h"
#include "review/store_internal.h"

namespace qo::review {

void ProposalSignals::Add(const std::string& id, std::stop_source* wake) {
  std::lock_guard lock(mu_);
  if (closed_) wake->request_stop();
  waiting_.emplace(id, wake);
}

void ProposalSignals::Remove(const std::string& id, std::stop_source* wake) {
  std::lock_guard lock(mu_);
  auto [from, to] = waiting_.equal_range(id);
  for (auto it = from; it != to; ++it) {
    if (it->second == wake) {
      waiting_.erase(it);
      return;
    }
  }
}

void ProposalSignals::Changed(std::string_view id) {
  std::lock_guard lock(mu_);
  auto [from, to] = waiting_.equal_range(std::string(id));
  for (auto it = from; it != to; ++it) it->second->request_stop();
}

void ProposalSignals::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [id, wake] : waiting_) wake->request_stop();
}

void proposalsDecided(StoreCore& core, const std::vector<ChangeRef>& refs) {
  for (const auto& ref : refs) core.signals().Changed(base::TrimSpace(ref.ProposalID));
}

ProposalWatch::ProposalWatch(Store& store, std::string proposalID)
    : core_(coreOf(store)), id_(base::TrimSpace(proposalID)) {
  core_.signals().Add(id_, &wake_);
}

ProposalWatch::~ProposalWatch() { core_.signals().Remove(id_, &wake_); }

}  // namespace qo::review
