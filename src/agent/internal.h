// The registry's own helpers, shared by its files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "model/model.h"
#include "review/review.h"

namespace qo::agent {

// The full path of rel inside root, or none when rel is blank, absolute, or
// would leave root once cleaned ("..", "../x", "a/../../x"); a blank root
// holds nothing.
std::optional<std::string> containedPath(std::string_view root, std::string_view rel);

// Moves a file that cannot be used out of the way, to its name plus ".bad-"
// and the local time as 14 digits; an existing file of that name is never
// replaced.
base::Result<void> moveAside(base::Env& env, const std::string& path, const base::Clock& clock);

// t as local time in strftime's form.
std::string localStamp(std::chrono::system_clock::time_point t, const char* form);

// The state files' form: JSON indented by two spaces and one line break,
// written through path + ".tmp" created afresh with mode 0600.
base::Result<void> writeStateFile(base::Env& env, const std::string& path, const base::Json& j);

// ---------------------------------------------------------------- the outbox

// An outbox proposal file as read (its keys are the proposal schema's).
// "agent" and "agent_name" are read and not used: the submitter is always
// the profile of the outbox.
struct proposalFile {
  std::string DocID;
  std::string BatchID;
  std::string BaseChecksum;
  std::string Agent;
  std::string AgentName;
  std::string Note;
  std::vector<ChangeBlock> Changes;
  static constexpr auto Fields() {
    using R = proposalFile;
    return std::tuple{field("doc_id", &R::DocID),
                      field("batch_id", &R::BatchID),
                      field("base_checksum", &R::BaseChecksum),
                      field("agent", &R::Agent),
                      field("agent_name", &R::AgentName),
                      field("note", &R::Note),
                      field("changes", &R::Changes)};
  }
};

// The record written beside a refused outbox file: its keys sorted (also
// inside the rejections), two-space indentation, one line break; rejections
// null when there are none.
std::string rejectionRecord(int64_t at, const std::string& code, const std::string& message,
                            const std::string& profileID,
                            const std::vector<review::ChangeRejection>& rejections);

// ---------------------------------------------------------------- the work order

// The work order's Markdown for the ticket: its facts, the table of opinions,
// the rules and an example proposal; `now` is shown as local time.
std::string renderHandoff(const review::HandoffInfo& ticket, std::string_view outbox, int64_t limit,
                          const model::AgentProfile& profile,
                          std::chrono::system_clock::time_point now);
// "12" or "12–15" (an en dash).
std::string lineRange(int64_t line, int64_t endLine);
// text made safe for one Markdown table cell: backslashes doubled, pipes
// escaped, line breaks as <br>, at most 400 code points and "…"; "—" for "".
std::string cell(std::string_view text);

}  // namespace qo::agent
