// The file channel's management routes (hand-off, scan, status) and the
// wiring of the outbox scanner, whose results become notices.
#include <fmt/format.h>

#include "agent/agent.h"
#include "controller/internal.h"
#include "notice/notice.h"
#include "review/review.h"

namespace qo::controller {

namespace {

// The body of a hand-off request; Handoff answers 400 when one of the three fields is empty.
struct agentHandoffReq {
  std::string Path;
  std::string BatchID;
  std::string AgentID;
  static auto Fields() {
    using R = agentHandoffReq;
    return std::tuple{PathField<R>(), BatchIDField<R>(), AgentIDField<R>()};
  }
};

// The notice of one scanned file, in the notices of the services that made
// the scanner.
void scanNotice(const std::shared_ptr<notice::Store>& notices, const agent::ScanFileResult& r) {
  // Services without a notice store still scan; their results just raise no notice. A status other
  // than the two below is dropped as well.
  if (!notices) return;
  if (r.Status == "accepted") {
    notices->Add(notice::ScanAccepted(r.ProfileName, r.File, r.DocID, r.ProposalID));
  } else if (r.Status == "rejected") {
    notices->Add(notice::ScanRejected(r.ProfileName, r.Message, r.DocID));
  }
}

}  // namespace

void startScanner(Services& s) {
  auto scanner = std::make_shared<agent::Scanner>(s.agents, s.review, s.env(),
                                                  agent::ScannerOptions{.clock = &s.clock()});
  // Set before Start, so that no result can come up while there is no notifier. The callback holds
  // its own copy of the notices pointer and does not reach back into the services.
  scanner->SetNotifier(
      [notices = s.notices](const agent::ScanFileResult& r) { scanNotice(notices, r); });
  scanner->Start();
  // Stored only once started, since Scan and Status take a non-null pointer to mean a scanner that
  // can be used.
  s.scanner = std::move(scanner);
}

void cAgent::Handoff(const Request& r, Response& w) const {
  agentHandoffReq req;
  if (!decodeRequest(r, w, req)) return;
  if (req.Path.empty() || req.BatchID.empty() || req.AgentID.empty()) {
    return fail(w, 400, "缺少 path / batch_id / agent_id");
  }
  auto profile = svc.agents->Get(req.AgentID);
  if (!profile) return failAgentErr(w, profile.error());
  if (!profile->Enabled || profile->Kind != agent::kKindFile) {
    return fail(w, 400, "该智能体未启用或不是文件通道");
  }
  // Checked with the resolved profile's ID, and before the batch is looked up, so that an agent
  // without the grant learns nothing about the document's batches.
  if (!svc.agents->Granted(req.Path, profile->ID)) {
    return fail(w, 403, "该文档未授权给此智能体");
  }
  // The review store reads the path the grant was checked against.
  auto ticket = svc.review->HandoffInfo(agent::GrantPath(req.Path), req.BatchID);
  if (!ticket) return failReviewErr(w, ticket.error());
  const auto count = static_cast<int64_t>(ticket->Opinions.size());
  if (count == 0) {
    return fail(w, 409, "该批次没有可交给智能体的批注（可能已被否决或尚未完成）");
  }
  // A batch exactly at the limit passes: with a limit of 20, 20 opinions go out and 21 are refused
  // whole, never cut short.
  const int64_t limit = agent::MaxBlocks(*profile);
  if (count > limit) {
    return fail(w, 400,
                fmt::format("本批次有 {} 条批注，超过该智能体的单次上限 {} 条；请拆分批次后再交",
                            count, limit));
  }
  // Comes after all the checks, so a refused request never gets as far as writing.
  auto written = svc.agents->WriteHandoff(*ticket, *profile);
  if (!written) return fail(w, 500, "写送达单失败: " + written.error().message());
  ok(w, *written);
}

void cAgent::Scan(const Request&, Response& w) const {
  // The pointer can still be set once the services are closed, hence both tests.
  if (!svc.scanner || svc.closed.load()) return fail(w, 500, "扫描器未启动");
  ok(w, svc.scanner->ScanOnce());
}

void cAgent::Status(const Request&, Response& w) const {
  // Unlike Scan, a stopped scanner is a normal answer here, not a failure.
  if (!svc.scanner || svc.closed.load()) return ok(w, Table{{"running", false}});
  ok(w, Table{{"running", true}, {"last", svc.scanner->Last()}});
}

}  // namespace qo::controller
