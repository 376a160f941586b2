// The agent's side of an opinion inside the review store: its thread, the
// note of its agent status, and the automatic "fixed" marks that submitting a
// proposal or a revision sets and that withdrawing it undoes. Every function
// here runs on the operation loop, from a job body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "review/store_internal.h"

namespace qo::review {

// The agent note of an automatic mark whose proposal came without a note.
inline constexpr std::string_view kAutoAgentNote = "已提交修改提案";
// A thread keeps its newest messages up to this many.
inline constexpr size_t kMaxThreadMessages = 50;
// Automatic agent notes are cut to this many characters.
inline constexpr size_t kMaxAgentNoteChars = 500;

// Whole copies of opinions by id, taken before a change so that a failed save
// can put them back (restoreOpinions). Empty when nothing was touched.
using OpinionCopies = std::map<std::string, model::Opinion>;

// Appends a message to the opinion's thread. Nothing happens for no opinion,
// a blank text, or a message equal in role and text to the last one. The
// thread keeps at most kMaxThreadMessages, dropping the oldest.
void appendThread(model::Opinion* op, std::string_view role, std::string_view text,
                  std::string_view author, std::string_view authorName, int64_t at);

// The trimmed note, or the fallback when the note is blank; a text longer
// than kMaxAgentNoteChars is cut to its first 499 characters and "…".
std::string agentNoteFor(std::string_view note, std::string_view fallback);

// The note that the automatic marks of the proposal carry: agentNoteFor of
// its summary (a "draft" revision) or of its note (any other proposal), with
// kAutoAgentNote as fallback. Empty for no proposal.
std::string autoAgentNoteForProposal(const model::Proposal* p);

// Copies of the opinions named by ids (trimmed); blank ids, repeated ids and
// ids that name no opinion are passed over.
OpinionCopies backupOpinions(const Entry& e, std::span<const std::string> ids);

// Marks every opinion that one of the blocks names "fixed", with
// agentNoteFor(note, kAutoAgentNote) as agent note; status, verdict and
// thread stay. Returns the opinions as they were before; empty when there is
// no entry, no block or no named opinion. Called right after new blocks were
// added, with the new blocks only.
OpinionCopies markLinkedOpinionsFixed(Entry* e, std::span<const model::ChangeBlock> blocks,
                                      std::string_view note);

// Undoes the automatic marks of a proposal that has already been removed from
// the entry. An opinion that one of its blocks names and that is still
// "fixed" with the proposal's automatic note goes back to "pending" with no
// note when no proposal left in the entry names it; when one does, the mark
// stays with the automatic note of the newest of them, so that the last
// withdrawal clears it whatever the proposals' notes. A mark the agent
// rewrote is kept. Returns the named opinions as they were before; empty when
// there is no entry or no proposal.
OpinionCopies clearAutoAgentFixed(Entry* e, const model::Proposal* p);

// Puts the copied opinions back into the entry, each whole under its id.
void restoreOpinions(Entry& e, const OpinionCopies& copies);

// The bodies of ReplyOpinion and SetAgentStatus, for job bodies that combine
// them and for tests.
Result<model::Opinion> replyOpinion(StoreCore& s, const std::string& docID, const std::string& id,
                                    const std::string& author, const std::string& authorName,
                                    const std::string& text);
Result<void> setAgentStatus(StoreCore& s, const std::string& docID,
                            const std::vector<AgentStatusItem>& items);

}  // namespace qo::review
