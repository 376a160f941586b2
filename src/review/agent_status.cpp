// The agent's side of opinions: the reviewer's replies on a thread, the
// agent's status reports, and the automatic "fixed" marks of submissions.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "review/agent_status_internal.h"
#include "review/review.h"
#include "review/store_internal.h"

namespace qo::review {

namespace {

// Replies share the comment's limit.
constexpr size_t kMaxReplyChars = 2000;

bool isAgentStatus(std::string_view s) {
  return s == model::kAgentFixed || s == model::kAgentClarify || s == model::kAgentPending ||
         s == model::kAgentUnprocessable;
}

// The opinion ids that the blocks name, trimmed, blank ones left out.
std::vector<std::string> blockOpinionIDs(std::span<const model::ChangeBlock> blocks) {
  std::vector<std::string> ids;
  for (const auto& b : blocks) {
    auto id = base::TrimSpace(b.OpinionID);
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

// The newest proposal of the entry (by creation time, then id) that has a
// block on the opinion, or nullptr.
const model::Proposal* newestNaming(const Entry& e, std::string_view opinionID) {
  const model::Proposal* newest = nullptr;
  for (const auto& [pid, p] : e.props) {
    bool names = std::any_of(p.Changes.begin(), p.Changes.end(), [&](const model::ChangeBlock& b) {
      return base::TrimSpace(b.OpinionID) == opinionID;
    });
    if (names && (newest == nullptr || p.CreatedAt > newest->CreatedAt ||
                  (p.CreatedAt == newest->CreatedAt && p.ID > newest->ID))) {
      newest = &p;
    }
  }
  return newest;
}

}  // namespace

Result<model::Opinion> replyOpinion(StoreCore& s, const std::string& docID, const std::string& id,
                                    const std::string& author, const std::string& authorName,
                                    const std::string& text) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string opID(base::TrimSpace(id));
  const std::string body(base::TrimSpace(text));
  if (opID.empty() || body.empty() || base::RuneCount(body) > kMaxReplyChars) {
    return base::Fail(ErrInvalid);
  }
  auto e = s.entryOf(docID);
  if (!e) return base::Fail(e.error());
  Entry& entry = **e;
  auto it = entry.ops.find(opID);
  if (it == entry.ops.end()) return base::Fail(ErrNotFound);
  model::Opinion& op = it->second;
  // An agent's open question is answered whatever the opinion's own state:
  // the opinions of a batch are completed before an agent ever reads them.
  if (op.Status == model::kOpinionResolved && op.AgentStatus != model::kAgentClarify) {
    return base::Fail(ErrReplyClosed);
  }

  const model::Opinion before = op;
  appendThread(&op, model::kRoleHuman, body, author, authorName, s.now());
  op.AgentStatus = model::kAgentPending;
  if (auto r = s.persist(entry); !r) {
    entry.ops[opID] = before;
    return base::Fail(r.error());
  }
  return op;
}

Result<void> setAgentStatus(StoreCore& s, const std::string& docID,
                            const std::vector<AgentStatusItem>& items) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  auto e = s.entryOf(docID);
  if (!e) return base::Fail(e.error());
  Entry& entry = **e;

  // Check the whole report before anything changes, so a refused one leaves
  // every opinion as it was.
  std::vector<std::string> ids;
  for (const auto& item : items) {
    std::string id(base::TrimSpace(item.OpinionID));
    if (!entry.ops.contains(id)) continue;
    auto status = base::TrimSpace(item.Status);
    if (!isAgentStatus(status)) {
      return base::Fail(Error::New(fmt::format("invalid agent status: {}", status)));
    }
    if (status == model::kAgentClarify && base::IsBlank(item.Note)) {
      return base::Fail(ErrClarifyNote);
    }
    ids.push_back(std::move(id));
  }

  const OpinionCopies before = backupOpinions(entry, ids);
  const int64_t at = s.now();
  for (const auto& item : items) {
    auto it = entry.ops.find(std::string(base::TrimSpace(item.OpinionID)));
    if (it == entry.ops.end()) continue;
    model::Opinion& op = it->second;
    auto status = base::TrimSpace(item.Status);
    auto note = base::TrimSpace(item.Note);
    if (status == model::kAgentClarify) appendThread(&op, model::kRoleAgent, note, "", "", at);
    op.AgentStatus = std::string(status);
    op.AgentNote = std::string(note);
  }
  // A report whose save fails must not stay in memory: the agent is told it
  // failed and will send it again.
  if (auto r = s.persist(entry); !r) {
    restoreOpinions(entry, before);
    return base::Fail(r.error());
  }
  return {};
}

void appendThread(model::Opinion* op, std::string_view role, std::string_view text,
                  std::string_view author, std::string_view authorName, int64_t at) {
  if (op == nullptr || base::IsBlank(text)) return;
  auto& thread = op->Thread;
  if (!thread.empty() && thread.back().Role == role && thread.back().Text == text) return;
  if (thread.size() >= kMaxThreadMessages) {
    thread.erase(thread.begin(), thread.end() - (kMaxThreadMessages - 1));
  }
  thread.push_back(model::OpinionMessage{.Role = std::string(role),
                                         .Text = std::string(text),
                                         .Author = std::string(author),
                                         .AuthorName = std::string(authorName),
                                         .At = at});
}

std::string agentNoteFor(std::string_view note, std::string_view fallback) {
  std::string_view text = base::TrimSpace(note);
  if (text.empty()) text = fallback;
  if (base::RuneCount(text) <= kMaxAgentNoteChars) return std::string(text);
  return std::string(base::TruncateRunes(text, kMaxAgentNoteChars - 1)) + "…";
}

std::string autoAgentNoteForProposal(const model::Proposal* p) {
  if (p == nullptr) return "";
  if (p->Kind == model::kProposalDraft) return agentNoteFor(p->Summary, kAutoAgentNote);
  return agentNoteFor(p->Note, kAutoAgentNote);
}

OpinionCopies backupOpinions(const Entry& e, std::span<const std::string> ids) {
  OpinionCopies out;
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    if (id.empty() || out.contains(id)) continue;
    auto it = e.ops.find(id);
    if (it == e.ops.end()) continue;
    out.emplace(std::move(id), it->second);
  }
  return out;
}

OpinionCopies markLinkedOpinionsFixed(Entry* e, std::span<const model::ChangeBlock> blocks,
                                      std::string_view note) {
  if (e == nullptr || blocks.empty()) return {};
  OpinionCopies copies = backupOpinions(*e, blockOpinionIDs(blocks));
  const std::string agentNote = agentNoteFor(note, kAutoAgentNote);
  for (const auto& [id, old] : copies) {
    model::Opinion& op = e->ops.at(id);
    op.AgentStatus = model::kAgentFixed;
    op.AgentNote = agentNote;
  }
  return copies;
}

OpinionCopies clearAutoAgentFixed(Entry* e, const model::Proposal* p) {
  if (e == nullptr || p == nullptr) return {};
  const std::string autoNote = autoAgentNoteForProposal(p);
  OpinionCopies copies = backupOpinions(*e, blockOpinionIDs(p->Changes));
  for (const auto& [id, old] : copies) {
    model::Opinion& op = e->ops.at(id);
    if (op.AgentStatus != model::kAgentFixed) continue;
    if (base::TrimSpace(op.AgentNote) != autoNote) continue;  // the agent rewrote it
    if (const model::Proposal* other = newestNaming(*e, id)) {
      // The mark stays, now as the mark of a proposal that is still there,
      // so that withdrawing that one later takes it back too.
      op.AgentNote = autoAgentNoteForProposal(other);
      continue;
    }
    op.AgentStatus = model::kAgentPending;
    op.AgentNote.clear();
  }
  return copies;
}

void restoreOpinions(Entry& e, const OpinionCopies& copies) {
  for (const auto& [id, op] : copies) e.ops[id] = op;
}

Result<model::Opinion> Store::ReplyOpinion(const std::string& docID, const std::string& id,
                                           const std::string& author, const std::string& authorName,
                                           const std::string& text) {
  return doJob<model::Opinion>(
      *core_, [&](StoreCore& s) { return replyOpinion(s, docID, id, author, authorName, text); });
}

Result<void> Store::SetAgentStatus(const std::string& docID,
                                   const std::vector<AgentStatusItem>& items) {
  return call(*core_, [&](StoreCore& s) { return setAgentStatus(s, docID, items); });
}

}  // namespace qo::review
