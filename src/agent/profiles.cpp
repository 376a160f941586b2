// Profiles: listing, creating, changing and deleting agents, their channel
// folders and their statistics.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/text.h"

namespace qo::agent {

namespace {

// Trims before counting, so spaces around a name neither use up the limit nor get stored. The
// limit counts runes, not bytes: a name of exactly kMaxNameRunes Chinese characters passes, though
// it takes several times as many bytes.
Result<std::string> checkedName(std::string_view name) {
  const std::string_view t = base::TrimSpace(name);
  if (t.empty() || base::RuneCount(t) > kMaxNameRunes) return base::Fail(ErrAgentInvalid);
  return std::string(t);
}

bool knownKind(std::string_view kind) {
  return kind == kKindMCP || kind == kKindFile || kind == kKindREST || kind == kKindManual;
}

}  // namespace

std::vector<AgentProfile> Store::List() const {
  std::lock_guard lk(mu_);
  std::vector<AgentProfile> out = cfg_.Agents;
  // Sorts the copy, so the registry keeps its own order, which Delete relies on when profiles
  // share a token file. Being stable, the sort leaves profiles with equal CreatedAt in registry
  // order.
  std::stable_sort(out.begin(), out.end(), [](const AgentProfile& a, const AgentProfile& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  return out;
}

Result<AgentProfile> Store::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  return cfg_.Agents[*i];
}

// Reads cfg_ without locking, so the caller holds mu_. A failed random source ends it at once,
// while an unusable id only costs one of the eight draws.
Result<std::string> Store::newID() const {
  for (int draw = 0; draw < 8; ++draw) {
    // Four bytes give eight hex digits, so an id is "agt_" plus eight characters.
    auto bytes = random_(4);
    if (!bytes) return base::Fail(bytes.error());
    std::string id = "agt_" + base::HexEncode(*bytes);
    // The id also names the new credential file, which must be nobody's yet.
    auto file = containedPath(root_, "agents/" + id + ".token");
    if (!index(id) && file && !tokenFileOwner(*file, cfg_.Agents.size())) return id;
  }
  return base::Fail(ErrAgentID);
}

Result<void> Store::ensureChannel(const AgentProfile& p) const {
  if (p.Kind != kKindFile) return {};
  for (std::string_view which : {"inbox", "outbox"}) {
    // ChannelPath refuses a link before MkdirAll could create anything through it.
    auto dir = ChannelPath(which, p);
    if (!dir) return base::Fail(dir.error());
    if (auto made = base::MkdirAll(*dir, 0700, env_); !made) return made;
  }
  return {};
}

Result<AgentProfile> Store::Create(std::string_view name, std::string_view kind) {
  auto n = checkedName(name);
  if (!n) return base::Fail(n.error());
  std::string k(base::TrimSpace(kind));
  if (k.empty()) k = kKindFile;
  if (!knownKind(k)) return base::Fail(ErrAgentInvalid);

  std::lock_guard lk(mu_);
  // No credential is minted for a profile that could not be kept.
  if (auto ok = writableLocked(); !ok) return base::Fail(ok.error());
  auto id = newID();
  if (!id) return base::Fail(id.error());
  AgentProfile p;
  p.ID = *id;
  p.Name = std::move(*n);
  p.Kind = k;
  p.Enabled = true;
  p.Capability = {.MaxBlocks = kDefaultMaxBlocks,
                  .MultiRound = true,
                  .ReadScope = std::string(kDefaultReadScope),
                  .MaxDocBytes = kDefaultMaxDocBytes};
  p.CreatedAt = now();
  // Stored relative to root_, because containedPath refuses absolute paths when ChannelPath
  // resolves them.
  if (k == kKindFile) p.Channel = {"agents/" + p.ID + "/inbox", "agents/" + p.ID + "/outbox"};
  if (auto made = ensureChannel(p); !made) return base::Fail(made.error());
  // Runs before p is copied into cfg_.Agents, so what it sets in p is part of the saved record.
  if (auto issued = issueTokenLocked(p); !issued) return base::Fail(issued.error());

  const AgentConfig before = cfg_;
  cfg_.Agents.push_back(p);
  if (auto w = writeLocked(); !w) {
    // Memory must match the file that was not replaced. The credential issued above is then
    // withdrawn too, or it would outlive a profile that was never saved.
    cfg_ = before;
    removeTokenLocked(p.ID);
    if (auto file = containedPath(root_, p.TokenFile)) env_.Unlink(*file);
    return base::Fail(w.error());
  }
  return p;
}

// Runs change with mu_ held and saves the result, putting the old profile back if the write fails.
// change may edit only the profile it is given: adding or removing profiles would invalidate both
// the reference p and the index used for the rollback.
Result<void> Store::mutate(std::string_view id, const std::function<void(AgentProfile&)>& change) {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  AgentProfile& p = cfg_.Agents[*i];
  const AgentProfile before = p;
  change(p);
  if (auto w = writeLocked(); !w) {
    cfg_.Agents[*i] = before;
    return w;
  }
  return {};
}

Result<void> Store::Rename(std::string_view id, std::string_view name) {
  auto n = checkedName(name);
  if (!n) return base::Fail(n.error());
  return mutate(id, [&](AgentProfile& p) { p.Name = *n; });
}

Result<void> Store::SetEnabled(std::string_view id, bool enabled) {
  return mutate(id, [&](AgentProfile& p) { p.Enabled = enabled; });
}

Result<void> Store::Delete(std::string_view id) {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return base::Fail(ErrAgentNotFound);
  // Taken from the profile, not from id: index() trims its argument, so id may carry spaces that
  // would match no grant. It is a copy because the erase below destroys the profile.
  const std::string agentID = cfg_.Agents[*i].ID;
  // Resolved before the profile goes: a file shared with an earlier profile
  // is that profile's, and stays.
  auto file = tokenPath(*i);
  const AgentConfig before = cfg_;
  cfg_.Agents.erase(cfg_.Agents.begin() + static_cast<ptrdiff_t>(*i));
  // Grants leave in the same write as their agent, so a saved registry does not keep grants for
  // the agent just removed.
  std::erase_if(cfg_.Grants, [&](const Grant& g) { return g.AgentID == agentID; });
  if (auto w = writeLocked(); !w) {
    cfg_ = before;
    return w;
  }
  // The credential and the leases go only once the removal is on disk; after a failed write the
  // restored agent still has both.
  removeTokenLocked(agentID);
  if (file) env_.Unlink(*file);
  removeLeasesForAgentLocked(agentID);
  return {};
}

Result<std::string> Store::ChannelPath(std::string_view which, const AgentProfile& profile) const {
  // Anything other than "outbox", in any letter case, selects the inbox. The method takes no lock,
  // since Create reaches it through ensureChannel with mu_ already held.
  const bool outbox = base::ToLower(which) == "outbox";
  auto dir = containedPath(root_, outbox ? profile.Channel.Outbox : profile.Channel.Inbox);
  if (!dir) return base::Fail(ErrAgentInvalid);
  // Only real folders inside the data folder: a link on the way (the
  // agent's folder, its inbox or outbox) would have the hand-off write and
  // the scanner read, submit and rename files anywhere. What does not exist
  // yet is made as a folder.
  auto rel = base::RelPath(root_, *dir);
  if (!rel) return base::Fail(ErrAgentInvalid);
  std::string at = root_;
  // Checks one component at a time: for "agents/a1/inbox" it looks at "agents", then "agents/a1",
  // then "agents/a1/inbox", each under root_. The root itself is not examined.
  for (std::string_view rest = *rel; !rest.empty();) {
    const size_t slash = rest.find('/');
    at = base::JoinPath({at, std::string(rest.substr(0, slash))});
    // The last component has no slash, and npos + 1 wraps to 0, so substr would return the same
    // rest again and the loop would not end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    struct stat st {};
    if (env_.Stat(at, st, false) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      return base::Fail(Error::Wrap(
          Error(ErrAgentInvalid),
          fmt::format("{} 是链接，文件通道只使用数据目录内的真实文件夹", at)));
    }
  }
  return *dir;
}

void Store::Touch(std::string_view id, int64_t proposals, int64_t acceptedBlocks,
                  int64_t rejectedBlocks) {
  std::lock_guard lk(mu_);
  auto i = index(id);
  if (!i) return;
  auto& s = cfg_.Agents[*i].Stats;
  // The arguments are increments: 1, 3 and 0 added to totals of 4, 10 and 2 give 5, 13 and 2.
  s.Proposals += proposals;
  s.AcceptedBlocks += acceptedBlocks;
  s.RejectedBlocks += rejectedBlocks;
  s.LastSeenAt = now();
  (void)writeLocked();  // the counts stand in memory until the next write
}

}  // namespace qo::agent
