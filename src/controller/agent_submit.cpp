// The agent REST API's submissions: proposals on a batch (propose, read,
// withdraw), author-driven revisions of a document (submit, status) and the
// agent's report per opinion. The submitter stored with the work is always
// the calling profile, never what the request says; every document reached
// is one granted to the agent, handed to the review store in the cleaned
// form its grant was checked against.
#include "agent/agent.h"
#include "controller/agent_v1.h"
#include "notice/notice.h"
#include "review/review.h"

namespace qo::controller {

namespace {

struct v1ProposeReq {
  std::string BatchID;
  std::string ProposalID;
  std::string LeaseID;
  // Accepted and never used: the submitter is the calling profile.
  std::string Agent;
  std::string AgentName;
  std::string Note;
  std::string BaseChecksum;
  std::vector<agent::ChangeBlock> Changes;
  static auto Fields() {
    using R = v1ProposeReq;
    return std::tuple{BatchIDField<R>(),
                      ProposalIDField<R>(),
                      LeaseIDField<R>(),
                      field("agent", &R::Agent),
                      field("agent_name", &R::AgentName),
                      NoteField<R>(),
                      BaseChecksumField<R>(),
                      ChangesField<R>()};
  }
};

struct v1RevisionReq {
  std::string Path;
  std::string ProposalID;
  std::string Summary;
  std::string BaseChecksum;
  std::vector<agent::ChangeBlock> Changes;
  std::optional<std::string> Content;  // any string, "" included, is a whole new text
  static auto Fields() {
    using R = v1RevisionReq;
    return std::tuple{PathField<R>(),         ProposalIDField<R>(), field("summary", &R::Summary),
                      BaseChecksumField<R>(), ChangesField<R>(),    ContentField<R>()};
  }
};

struct v1WithdrawReq {
  std::string ProposalID;
  static auto Fields() { return std::tuple{ProposalIDField<v1WithdrawReq>()}; }
};

struct v1ResultItem {
  std::string OpinionID;
  std::string Status;
  std::string Note;
  static auto Fields() {
    using R = v1ResultItem;
    return std::tuple{field("opinion_id", &R::OpinionID), StatusField<R>(), NoteField<R>()};
  }
};

struct v1ResultReq {
  std::string Path;
  std::vector<v1ResultItem> Items;
  static auto Fields() {
    return std::tuple{PathField<v1ResultReq>(), field("items", &v1ResultReq::Items)};
  }
};

// An agent's notice for the reviewer, one of the notice kinds' own (unread).
// Its outcome never changes the reply, which the review store has already
// earned.
void agentNotice(const Services& svc, notice::Notice n) {
  if (!svc.notices) return;
  svc.notices->Add(std::move(n));
}

constexpr std::string_view kNotYours = "提案不存在";

}  // namespace

void cAgentV1::Propose(const Request& r, Response& w, const AgentCaller& a) const {
  v1ProposeReq req;
  if (!decodeV1(r, w, req)) return;
  const std::string batchID = trimmed(req.BatchID);
  if (batchID.empty()) return failV1(w, 400, "缺少 batch_id");
  if (auto fault = agent::ProposalChangesFault(req.Changes)) return failV1(w, 400, *fault);
  auto profile = agentProfile(svc, a);
  if (!profile) return failV1(w, 401, kNoProfileMessage);
  auto batch = findBatchV1(svc, w, batchID);
  if (!batch) return;
  // The grant comes first: a closed batch of a document the agent may not
  // see is none of its business.
  auto doc = grantedDoc(svc, w, a, batch->DocID, GrantRefusal::Plain);
  if (!doc) return;
  if (batch->ClosedAt != 0) return failV1Code(w, 409, kBatchClosed, "批次已关闭");
  if (const std::string leaseID = trimmed(req.LeaseID); !leaseID.empty()) {
    if (!leaseOnBatch(svc, w, a, leaseID, batch->ID)) return;
  }
  auto stored = svc.review->SubmitProposal(review::ProposalParams{
      .DocID = *doc,
      .BatchID = batch->ID,
      .ProposalID = req.ProposalID,
      .Agent = agent::SubmitterAgent(*profile),
      .AgentName = profile->Name,
      .AgentID = profile->ID,
      .Note = req.Note,
      .BaseChecksum = req.BaseChecksum,
      .Changes = agent::ChangeInputs(req.Changes),
  });
  if (!stored) return failV1ReviewErr(w, stored.error());
  svc.agents->Touch(a.ID, 1, 0, 0);
  agentNotice(svc,
              notice::ProposalReceived(profile->Name, static_cast<int64_t>(stored->Changes.size()),
                                       stored->DocID, stored->ID));
  okV1(w, ProposeReply{.Accepted = static_cast<int64_t>(req.Changes.size()),
                       .AgentID = stored->AgentID,
                       .BaseVersion = stored->BaseVersion,
                       .BatchID = stored->BatchID,
                       .ProposalID = stored->ID,
                       .Round = stored->Round});
}

void cAgentV1::Proposal(const Request& r, Response& w, const AgentCaller& a) const {
  touchOptionalLease(svc, r, a);
  if (const std::string id = trimmedQuery(r, "proposal_id"); !id.empty()) {
    auto p = svc.review->FindProposal(id);
    if (!p) return failV1ReviewErr(w, p.error());
    if (p->AgentID.empty() || p->AgentID != a.ID) return failV1(w, 404, kNotYours);
    return okV1(w, proposalPayload(*p));
  }
  const std::string batchID = trimmedQuery(r, "batch_id");
  if (batchID.empty()) return failV1(w, 400, "缺少 proposal_id 或 batch_id");
  auto batch = findBatchV1(svc, w, batchID);
  if (!batch) return;
  auto doc = grantedDoc(svc, w, a, batch->DocID, GrantRefusal::Plain);
  if (!doc) return;
  auto list = svc.review->ListProposals(*doc, batch->ID);
  if (!list) return failV1ReviewErr(w, list.error());
  ProposalsReply out;
  for (const auto& p : *list) {
    if (p.AgentID == a.ID) out.Proposals.push_back(proposalPayload(p));
  }
  okV1(w, out);
}

void cAgentV1::Withdraw(const Request& r, Response& w, const AgentCaller& a) const {
  v1WithdrawReq req;
  // The body is optional: one that does not decode leaves the query.
  if (const std::string body = readBody(r); !body.empty()) {
    if (auto got = decodeBody<v1WithdrawReq>(body)) req = std::move(*got);
  }
  std::string id = trimmed(req.ProposalID);
  if (id.empty()) id = trimmedQuery(r, "proposal_id");
  if (id.empty()) return failV1(w, 400, "缺少 proposal_id");
  auto p = svc.review->FindProposal(id);
  if (!p) return failV1ReviewErr(w, p.error());
  if (p->AgentID.empty() || p->AgentID != a.ID) return failV1(w, 404, kNotYours);
  if (auto done = svc.review->WithdrawProposal(p->DocID, p->ID); !done) {
    return failV1ReviewErr(w, done.error());
  }
  agentNotice(svc, notice::ProposalWithdrawn(p->DocID, p->ID));
  okV1(w, Table{{"proposal_id", p->ID}, {"withdrawn", true}});
}

void cAgentV1::Revision(const Request& r, Response& w, const AgentCaller& a) const {
  v1RevisionReq req;
  if (!decodeV1(r, w, req)) return;
  const std::string path = trimmed(req.Path);
  if (path.empty()) return failV1(w, 400, "缺少 path");
  if (base::IsBlank(req.Summary)) return failV1(w, 400, "缺少 summary");
  if (auto fault = agent::RevisionChangesFault(req.Changes, req.Content.has_value())) {
    return failV1(w, 400, *fault);
  }
  auto profile = agentProfile(svc, a);
  if (!profile) return failV1(w, 401, kNoProfileMessage);
  auto doc = grantedDoc(svc, w, a, path, GrantRefusal::MachineCode);
  if (!doc) return;
  auto stored = svc.review->SubmitRevision(review::RevisionSubmitParams{
      .DocID = *doc,
      .ProposalID = req.ProposalID,
      .Agent = agent::SubmitterAgent(*profile),
      .AgentName = profile->Name,
      .AgentID = profile->ID,
      .Summary = req.Summary,
      .BaseChecksum = req.BaseChecksum,
      .Changes = agent::ChangeInputs(req.Changes),
      .FullContent = std::move(req.Content),
  });
  if (!stored) return failV1ReviewErr(w, stored.error());
  svc.agents->Touch(a.ID, 1, 0, 0);
  agentNotice(svc, notice::RevisionReceived(profile->Name, stored->Summary,
                                            static_cast<int64_t>(stored->Changes.size()),
                                            stored->DocID, stored->ID));
  okV1(w, RevisionReply{.AgentID = stored->AgentID,
                        .BaseVersion = stored->BaseVersion,
                        .Kind = model::kProposalDraft,
                        .ProposalID = stored->ID,
                        .RevisionID = stored->ID,
                        .Round = stored->Round,
                        .Summary = stored->Summary});
}

void cAgentV1::RevisionStatus(const Request& r, Response& w, const AgentCaller& a) const {
  const std::string path = trimmedQuery(r, "path");
  std::string id = trimmedQuery(r, "revision_id");
  if (id.empty()) id = trimmedQuery(r, "proposal_id");
  if (path.empty() || id.empty()) return failV1(w, 400, "缺少 path 或 revision_id");
  if (!agentProfile(svc, a)) return failV1(w, 401, kNoProfileMessage);
  // Like every route that reads a document's content: the revision's blocks
  // quote the document.
  auto doc = grantedDoc(svc, w, a, path, GrantRefusal::MachineCode);
  if (!doc) return;
  auto p = svc.review->GetProposal(*doc, id);
  if (!p) return failV1ReviewErr(w, p.error());
  // A revision without an agent id (made by no agent) is anyone's to read.
  if (!p->AgentID.empty() && p->AgentID != a.ID) return failV1(w, 404, "修订不存在");
  okV1(w, Json(*p));
}

void cAgentV1::AgentResult(const Request& r, Response& w, const AgentCaller& a) const {
  v1ResultReq req;
  if (!decodeV1(r, w, req)) return;
  const std::string path = trimmed(req.Path);
  if (path.empty() || req.Items.empty()) return failV1(w, 400, "缺少 path 或 items");
  auto profile = agentProfile(svc, a);
  if (!profile) return failV1(w, 401, kNoProfileMessage);
  auto doc = grantedDoc(svc, w, a, path, GrantRefusal::MachineCode);
  if (!doc) return;
  // An unknown status answers 500 "invalid agent status: …", as agents
  // have always been told; the store changes nothing then.
  std::vector<review::AgentStatusItem> items;
  items.reserve(req.Items.size());
  for (const auto& item : req.Items) items.push_back({item.OpinionID, item.Status, item.Note});
  if (auto done = svc.review->SetAgentStatus(*doc, items); !done) {
    return failV1ReviewErr(w, done.error());
  }
  svc.agents->Touch(a.ID, 0, 0, 0);
  const auto clarify = std::count_if(req.Items.begin(), req.Items.end(), [](const auto& item) {
    return base::TrimSpace(item.Status) == model::kAgentClarify;
  });
  agentNotice(svc, notice::StatusReported(profile->Name, static_cast<int64_t>(req.Items.size()),
                                          static_cast<int64_t>(clarify), req.Path));
  okV1(w, Table{{"updated", req.Items.size()}});
}

}  // namespace qo::controller
