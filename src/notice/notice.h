// The notices of the page's message list: what agents send in (unread) and
// a record of the user's own decisions (stored read), kept in "notices.json".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::notice {

using base::Error;
using base::field;
using base::kOmitEmpty;

inline constexpr size_t kMaxNotices = 200;
inline constexpr size_t kMaxDetailRunes = 500;

struct Notice {
  std::string ID;  // "ntc_<unix nanos>_<8 hex>" unless the adder gave one
  int64_t At = 0;  // Unix seconds
  std::string Kind;
  std::string Title;
  std::string Detail;  // one line, at most 500 characters
  std::string DocID;
  std::string RefID;  // a proposal id or a version id
  bool Read = false;
  static constexpr auto Fields() {
    using R = Notice;
    return std::tuple{field("id", &R::ID),
                      field("at", &R::At),
                      field("kind", &R::Kind),
                      field("title", &R::Title),
                      field("detail", &R::Detail, kOmitEmpty),
                      field("doc_id", &R::DocID, kOmitEmpty),
                      field("ref_id", &R::RefID, kOmitEmpty),
                      field("read", &R::Read)};
  }
};
QO_JSON_RECORD(Notice);

struct Opened;

// At most 200 notices, newest first, in memory behind one lock; the whole
// list is written after every change. A store with a blank path keeps its
// notices in memory only. Failed writes are silent.
class Store {
 public:
  Store(std::string path, const base::Clock& clock, base::Env& env);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Trims the texts, cuts the detail to 500 characters, fills in the kind
  // "info", the time and the id where they are empty, and puts the notice
  // first. Returns it as stored.
  Notice Add(Notice n);
  // Copies of the newest limit notices (200 when limit is not 1..200) and the
  // number of unread notices in the whole store.
  std::pair<std::vector<Notice>, int> List(int limit) const;
  void MarkAllRead();
  // Marks the notices with these ids (trimmed) read; unknown ids are ignored.
  void MarkRead(const std::vector<std::string>& ids);

 private:
  friend Opened New(std::string path, const base::Clock& clock, base::Env& env);
  void saveLocked() const;
  std::string newID() const;

  mutable std::mutex mu_;
  const std::string path_;
  const base::Clock& clock_;
  base::Env& env_;
  std::vector<Notice> list_;
};

// A store and, when it started empty because of its file, why.
struct Opened {
  std::unique_ptr<Store> store;  // always usable
  std::optional<Error> err;
};

// Opens the store on path. A missing file or a blank path gives an empty
// store and no error; an unreadable file gives the read error, a damaged one
// "消息文件损坏（已按空列表运行）: ..." with the parse error as its cause.
// env is the file system the store reads and writes.
Opened New(std::string path, const base::Clock& clock, base::Env& env);

// ---------------------------------------------------------------- kinds

inline constexpr std::string_view kKindInfo = "info";
inline constexpr std::string_view kKindProposal = "proposal";
inline constexpr std::string_view kKindRevision = "revision";
inline constexpr std::string_view kKindResult = "result";
inline constexpr std::string_view kKindClarify = "clarify";
inline constexpr std::string_view kKindWithdraw = "withdraw";
inline constexpr std::string_view kKindScan = "scan";
inline constexpr std::string_view kKindScanRejected = "scan_rejected";
inline constexpr std::string_view kKindAccepted = "accepted";
inline constexpr std::string_view kKindRejected = "rejected";
inline constexpr std::string_view kKindRelease = "release";

inline constexpr std::string_view kTitleProposal = "收到智能体提案";
inline constexpr std::string_view kTitleRevision = "收到智能体修订";
inline constexpr std::string_view kTitleResult = "智能体回传处理结果";
inline constexpr std::string_view kTitleClarify = "智能体待澄清";
inline constexpr std::string_view kTitleWithdraw = "智能体撤回提案";
inline constexpr std::string_view kTitleScan = "文件通道收到提交";
inline constexpr std::string_view kTitleScanRejected = "文件通道提交被拒";
inline constexpr std::string_view kTitleProposalAccepted = "已接受提案";
inline constexpr std::string_view kTitleRevisionAccepted = "已接受修订";
inline constexpr std::string_view kTitleRevisionRejected = "已否决修订";
inline constexpr std::string_view kTitleRelease = "已放行正式版";

// The notices that callers add, complete but for id and time. agent is the
// name of the agent's profile. Notices of agents arrive unread; those that
// record the user's own decisions are stored read.

// An agent submitted a proposal through the agent REST API.
Notice ProposalReceived(std::string_view agent, int64_t blocks, std::string docID,
                        std::string proposalID);
// An agent submitted an author revision; a blank summary is left out.
Notice RevisionReceived(std::string_view agent, std::string_view summary, int64_t blocks,
                        std::string docID, std::string proposalID);
// An agent reported opinion statuses: "clarify" when clarify > 0, else "result".
Notice StatusReported(std::string_view agent, int64_t items, int64_t clarify, std::string docPath);
// An agent withdrew its proposal.
Notice ProposalWithdrawn(std::string docID, std::string proposalID);
// The outbox scanner accepted a file.
Notice ScanAccepted(std::string_view agent, std::string_view file, std::string docID,
                    std::string proposalID);
// The outbox scanner refused a file.
Notice ScanRejected(std::string_view agent, std::string_view message, std::string docID);
// The user applied a proposal and a version was committed.
Notice ProposalAccepted(int64_t formal, int64_t revision, int64_t blocks, std::string docPath,
                        std::string proposalID);
// The user accepted changes of an author revision and a version was committed.
Notice RevisionAccepted(int64_t formal, int64_t revision, int64_t blocks, std::string docPath,
                        std::string proposalID);
// The user rejected an author revision.
Notice RevisionRejected(std::string_view reason, std::string docPath, std::string proposalID);
// The user released a formal version.
Notice VersionReleased(int64_t formal, std::string docPath, std::string versionID);

}  // namespace qo::notice
