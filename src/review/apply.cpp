// Applying proposals: the reviewer's verdicts on the blocks of one or several
// proposals, the landing of the accepted blocks in the current text, and the
// one released version that a landing request commits. The reviewed document
// is never written here: the new text goes back to the caller.
#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "review/agent_status_internal.h"
#include "review/apply_internal.h"
#include "review/proposals_internal.h"
#include "review/revisions_internal.h"
#include "review/target_text.h"
#include "review/versions_internal.h"

namespace qo::review {

// ---------------------------------------------------------------- shared landing steps

Result<std::vector<std::string>> proposalIDsFromRefs(const std::vector<ChangeRef>& refs) {
  if (refs.empty()) return base::Fail(ErrInvalid);
  std::vector<std::string> ids;
  for (const ChangeRef& r : refs) {
    std::string id(base::TrimSpace(r.ProposalID));
    if (id.empty()) return base::Fail(ErrInvalid);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

Result<std::string> singleProposalID(const std::vector<ChangeRef>& refs) {
  if (refs.empty()) return std::string();
  const std::string first(base::TrimSpace(refs.front().ProposalID));
  for (const ChangeRef& r : refs) {
    const std::string_view id = base::TrimSpace(r.ProposalID);
    if (id.empty() || id != first) return base::Fail(ErrInvalid);
  }
  return first;
}

std::pair<std::vector<applySpan>, std::vector<applySpan>> splitOverlaps(
    std::vector<applySpan> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const applySpan& a, const applySpan& b) {
    if (a.file != b.file) return a.file < b.file;
    if (a.from != b.from) return a.from < b.from;
    return a.to < b.to;
  });
  std::vector<applySpan> kept;
  std::vector<applySpan> dropped;
  for (applySpan& sp : spans) {
    // Always against the last kept span: one that only overlaps a dropped
    // span still lands.
    if (kept.empty() || kept.back().file != sp.file || sp.from >= kept.back().to) {
      kept.push_back(std::move(sp));
    } else {
      dropped.push_back(std::move(sp));
    }
  }
  return {std::move(kept), std::move(dropped)};
}

std::pair<std::vector<applySpan>, std::vector<ChangeRejection>> dropOverlaps(
    std::vector<applySpan> spans) {
  auto [kept, dropped] = splitOverlaps(std::move(spans));
  std::vector<ChangeRejection> rejections;
  for (const applySpan& sp : dropped) {
    rejections.push_back(ChangeRejection{
        .Index = sp.index, .Code = "overlap", .Field = "line", .Message = kOverlapMessage});
  }
  return {std::move(kept), std::move(rejections)};
}

FileTexts applySpansToTexts(const FileTexts& texts, const std::vector<applySpan>& kept) {
  std::map<std::string, std::vector<const applySpan*>> byFile;
  for (const applySpan& sp : kept) byFile[sp.file].push_back(&sp);
  FileTexts out;
  for (auto& [file, spans] : byFile) {
    auto it = texts.find(file);
    std::string text = it == texts.end() ? std::string() : it->second;
    // From the end, so the offsets of the spans still to come stay valid.
    std::sort(spans.begin(), spans.end(),
              [](const applySpan* a, const applySpan* b) { return a->from > b->from; });
    for (const applySpan* sp : spans) {
      text.replace(static_cast<size_t>(sp->from), static_cast<size_t>(sp->to - sp->from),
                   sp->replace);
    }
    out.emplace(file, std::move(text));
  }
  return out;
}

Result<AppliedContent> buildAppliedContent(const reviewtarget::Target& target,
                                           const FileTexts& newTexts, base::Env& env) {
  AppliedContent out;
  if (target.Kind != reviewtarget::kKindDir) {
    auto it = newTexts.find("");
    out.content = it == newTexts.end() ? std::string() : it->second;
    out.files.push_back(AppliedFile{.File = "", .Content = out.content});
    return out;
  }
  // New texts by member path, for the joining read.
  std::map<std::string, const std::string*> byPath;
  for (const reviewtarget::File& f : target.Files) {
    if (auto it = newTexts.find(f.Rel); it != newTexts.end()) byPath[f.Path] = &it->second;
  }
  auto joined = concatTargetTextWith(target, "<!-- file: ", " -->",
                                     [&](const std::string& path) -> Result<std::string> {
                                       if (auto it = byPath.find(path); it != byPath.end())
                                         return *it->second;
                                       return readWholeFile(path, env);
                                     });
  if (!joined) return base::Fail(joined.error());
  out.content = std::move(*joined);
  // The map's byte order of file keys is the order the caller saves in.
  for (const auto& [file, text] : newTexts) {
    out.files.push_back(AppliedFile{.File = file, .Content = text});
  }
  return out;
}

namespace {

bool landed(const model::ChangeBlock& b) {
  return b.Status == model::kBlockAccepted && b.AppliedVersion > 0;
}

// One chosen block: its position in its proposal and the trimmed reason.
struct selection {
  std::string pid;
  size_t idx = 0;
  std::string reject;
};

ChangeRejection rejection(const std::string& pid, const selection& sel, const model::ChangeBlock& b,
                          std::string code, std::string field, std::string message) {
  return ChangeRejection{.ProposalID = pid,
                         .Index = static_cast<int64_t>(sel.idx),
                         .ChangeID = b.ID,
                         .Code = std::move(code),
                         .Field = std::move(field),
                         .Message = std::move(message)};
}

// One ref as a chosen block of its proposal pid, the first ref of a block
// deciding.
Result<void> chooseBlock(const ChangeRef& r, const std::string& pid, const model::Proposal& p,
                         std::vector<selection>& out) {
  const std::string_view cid = base::TrimSpace(r.ChangeID);
  if (cid.empty()) return {};
  auto b = std::find_if(p.Changes.begin(), p.Changes.end(),
                        [&](const model::ChangeBlock& x) { return x.ID == cid; });
  if (b == p.Changes.end()) return base::Fail(ErrInvalid);
  const auto idx = static_cast<size_t>(b - p.Changes.begin());
  const bool seen = std::any_of(out.begin(), out.end(),
                                [&](const selection& s) { return s.pid == pid && s.idx == idx; });
  if (seen) return {};
  const std::string_view reason = base::TrimSpace(r.RejectReason);
  if (moreCharsThan(reason, kMaxReasonChars)) return base::Fail(ErrInvalid);
  out.push_back(selection{.pid = pid, .idx = idx, .reject = std::string(reason)});
  return {};
}

// A version of the document with its text: the pending copy or the stored one.
Result<std::pair<model::Version, std::string>> versionWithText(StoreCore& s, const Entry& e,
                                                               int64_t no) {
  auto v = std::find_if(e.versions.begin(), e.versions.end(),
                        [&](const model::Version& x) { return x.No == no; });
  if (v == e.versions.end()) return base::Fail(ErrNotFound);
  if (auto it = e.pending.find(no); it != e.pending.end()) {
    return std::pair{*v, it->second};
  }
  auto text = s.repo().VersionContent(e.docID, no);
  if (!text) return base::Fail(text.error());
  return std::pair{*v, std::move(*text)};
}

// Locates a block in its file: the span, or the rejection that replaces it.
struct located {
  std::optional<applySpan> span;
  std::string code;
  std::string field;
  std::string message;
};

located locate(const reviewtarget::Target& target, FileTextCache& cache,
               const model::ChangeBlock& b) {
  const std::string key = target.Kind == reviewtarget::kKindDir ? b.File : std::string();
  Result<const std::string*> text = cachedBlockFileText(target, cache, key);
  if (!text) return located{.code = "file_missing", .message = "变更块的文件已不可读"};
  std::optional<ByteRange> range = cache.linesOf(**text).range(b.Line, b.EndLine);
  if (!range) return located{.code = "invalid_range", .message = "行号超出文件范围"};
  std::optional<ByteRange> quote = findQuote(**text, range->start, range->end, b.Quote);
  if (!quote) {
    return located{
        .code = "quote_mismatch", .field = "quote", .message = std::string(ErrStale.message)};
  }
  int64_t to = quote->end;
  if (b.Replace.empty()) to = deletionEndWithBreak(**text, quote->start, to);
  return located{.span =
                     applySpan{.file = key, .from = quote->start, .to = to, .replace = b.Replace}};
}

// Resolves the opinion with an accept verdict, keeping its first copy.
void resolveOpinion(Entry& e, const std::string& id, OpinionCopies& copies) {
  auto it = e.ops.find(id);
  if (it == e.ops.end()) return;
  copies.emplace(id, it->second);
  it->second.Status = model::kOpinionResolved;
  it->second.Verdict = model::kVerdictAccept;
  it->second.RejectReason.clear();
}

void markRejected(model::ChangeBlock& b, const std::string& reason) {
  b.Status = model::kBlockRejected;
  b.RejectReason = reason;
}

// ---------------------------------------------------------------- the landing

// What tells a request over several proposals from one over a single
// proposal; the landing itself is the same.
struct landingRules {
  // The answer names the proposals as "proposal_ids" (else the one as
  // "proposal_id"), and every rejection names its proposal, an overlap also
  // its block.
  bool namesProposals = false;
  // An opinion lands once per request, whichever proposal answers it.
  bool onePerOpinion = false;
  // A repeat of an earlier landing names the blocks of one version; else the
  // latest of their versions answers it.
  bool repeatOfOneVersion = false;
};

constexpr landingRules kOneProposal{};
constexpr landingRules kSeveralProposals{
    .namesProposals = true, .onePerOpinion = true, .repeatOfOneVersion = true};

// pids: the distinct trimmed proposal ids of refs, in order of first appearance.
Result<ApplyResult> landProposals(StoreCore& s, const std::string& docID, const std::string& author,
                                  const std::string& authorName, const std::string& note,
                                  const std::vector<ChangeRef>& refs,
                                  const std::vector<std::string>& pids, const landingRules& rules) {
  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;

  std::map<std::string, model::Proposal*> props;
  for (const std::string& id : pids) {
    auto it = e.props.find(id);
    if (it == e.props.end()) return base::Fail(ErrNotFound);
    props.emplace(id, &it->second);
  }
  for (const std::string& id : pids) {
    if (props[id]->BaseVersion != props[pids.front()]->BaseVersion) {
      return base::Fail(ErrMixedBase);
    }
  }
  auto answer = [&] {
    return rules.namesProposals ? ApplyResult{.ProposalIDs = pids}
                                : ApplyResult{.ProposalID = pids.front()};
  };

  // Chosen blocks in ref order across proposals: the refs are read once and
  // each is filed under its own proposal.
  std::vector<selection> chosen;
  for (const ChangeRef& r : refs) {
    const std::string id(base::TrimSpace(r.ProposalID));
    if (auto ok = chooseBlock(r, id, *props[id], chosen); !ok) return base::Fail(ok.error());
  }
  if (chosen.empty()) return base::Fail(ErrInvalid);
  auto blockOf = [&](const selection& c) -> model::ChangeBlock& {
    return props[c.pid]->Changes[c.idx];
  };

  // A request over landed blocks only repeats an earlier landing.
  if (std::all_of(chosen.begin(), chosen.end(),
                  [&](const selection& c) { return landed(blockOf(c)); })) {
    const int64_t first = blockOf(chosen.front()).AppliedVersion;
    int64_t no = 0;
    for (const selection& c : chosen) {
      const int64_t at = blockOf(c).AppliedVersion;
      if (rules.repeatOfOneVersion && at != first) return base::Fail(ErrProposalClosed);
      no = std::max(no, at);
    }
    auto v = versionWithText(s, e, no);
    if (!v) return base::Fail(v.error());
    ApplyResult out = answer();
    out.Version = v->first;
    out.Content = std::move(v->second);
    for (const selection& c : chosen) out.Applied.push_back(blockOf(c).ID);
    return out;
  }

  // Only the proposals that land something must match the text.
  std::vector<std::string> landing;
  for (const selection& c : chosen) {
    if (!landed(blockOf(c)) && c.reject.empty() &&
        std::find(landing.begin(), landing.end(), c.pid) == landing.end()) {
      landing.push_back(c.pid);
    }
  }
  std::optional<currentTarget> current;
  if (!landing.empty()) {
    auto cur = readCurrentTarget(docID, s.env());
    if (!cur) return base::Fail(cur.error());
    for (const std::string& id : landing) {
      if (normalizeChecksum(props[id]->BaseChecksum) != normalizeChecksum(cur->checksum)) {
        return base::Fail(ErrStale);
      }
    }
    current = std::move(*cur);
  }
  const int64_t newNo = highestVersionNo(e) + 1;

  // A landed block cannot be rejected any more; refused before any change.
  for (const selection& c : chosen) {
    if (landed(blockOf(c)) && !c.reject.empty()) return base::Fail(ErrProposalClosed);
  }

  // Only the blocks change here; the opinions are put back on their own.
  std::map<std::string, std::vector<model::ChangeBlock>> before;
  for (const auto& [id, p] : props) before.emplace(id, p->Changes);
  auto restoreBlocks = [&] {
    for (auto& [id, blocks] : before) props[id]->Changes = blocks;
  };

  // The change id that each opinion lands with in this request. Blocks
  // without an opinion never collide with each other.
  std::map<std::string, std::string> byOpinion;
  std::vector<std::string> applied;  // landed earlier, in selection order
  std::vector<ChangeRejection> rejected;
  std::vector<applySpan> spans;
  FileTextCache texts(s.env());
  const std::string none;
  for (const selection& c : chosen) {
    model::ChangeBlock& b = blockOf(c);
    const std::string& named = rules.namesProposals ? c.pid : none;
    if (landed(b)) {
      applied.push_back(b.ID);
      if (!b.OpinionID.empty()) byOpinion.emplace(b.OpinionID, b.ID);
      continue;
    }
    if (!c.reject.empty()) {
      markRejected(b, c.reject);
      rejected.push_back(rejection(named, c, b, "rejected_by_user", "", c.reject));
      continue;
    }
    if (auto it = byOpinion.find(b.OpinionID);
        rules.onePerOpinion && !b.OpinionID.empty() && it != byOpinion.end()) {
      const std::string msg = "同一批注只能落地一次（已选 " + it->second + "）";
      markRejected(b, msg);
      rejected.push_back(rejection(named, c, b, "duplicate_opinion", "opinion_id", msg));
      continue;
    }
    located l = locate(current->target, texts, b);
    if (!l.span) {
      markRejected(b, l.message);
      rejected.push_back(rejection(named, c, b, l.code, l.field, l.message));
      continue;
    }
    if (!b.OpinionID.empty()) byOpinion.emplace(b.OpinionID, b.ID);
    l.span->pid = c.pid;
    l.span->index = static_cast<int64_t>(c.idx);
    spans.push_back(std::move(*l.span));
  }

  auto [kept, dropped] = splitOverlaps(std::move(spans));
  for (const applySpan& sp : dropped) {
    model::ChangeBlock& b = props[sp.pid]->Changes[static_cast<size_t>(sp.index)];
    markRejected(b, kOverlapMessage);
    ChangeRejection r{
        .Index = sp.index, .Code = "overlap", .Field = "line", .Message = kOverlapMessage};
    if (rules.namesProposals) {
      r.ProposalID = sp.pid;
      r.ChangeID = b.ID;
    }
    rejected.push_back(std::move(r));
  }

  if (kept.empty()) {
    if (auto r = s.persist(e); !r) {
      restoreBlocks();
      return base::Fail(r.error());
    }
    ApplyResult out = answer();
    out.Rejected = std::move(rejected);
    return out;
  }

  OpinionCopies touched;
  for (const applySpan& sp : kept) {
    resolveOpinion(e, props[sp.pid]->Changes[static_cast<size_t>(sp.index)].OpinionID, touched);
  }
  auto undo = [&] {
    restoreBlocks();
    restoreOpinions(e, touched);
  };
  auto built = buildAppliedContent(current->target, applySpansToTexts(texts, kept), s.env());
  if (!built) {
    undo();
    return base::Fail(built.error());
  }

  std::vector<std::string> landedNow;
  std::vector<std::string> sources;  // proposals whose blocks land now
  for (const applySpan& sp : kept) {
    model::ChangeBlock& b = props[sp.pid]->Changes[static_cast<size_t>(sp.index)];
    b.Status = model::kBlockAccepted;
    b.AppliedVersion = newNo;
    landedNow.push_back(b.ID);
    if (std::find(sources.begin(), sources.end(), sp.pid) == sources.end()) {
      sources.push_back(sp.pid);
    }
  }
  model::Version tmpl{.AppliedChanges = landedNow};
  if (sources.size() == 1) {
    tmpl.Agent = props[sources.front()]->Agent;
    tmpl.AgentID = props[sources.front()]->AgentID;
  } else {
    tmpl.Agent = "多源（" + std::to_string(sources.size()) + "）";
  }
  // The blocks still pending, of these proposals and of every other one on
  // the same text, are read against the new text from now on.
  const auto rebased =
      rebaseProposals(e, current->checksum, current->target, texts, kept, built->content, newNo);
  auto v = commitVersion(s, docID, built->content, author, authorName, note, tmpl);
  if (!v) {
    restoreProposals(e, rebased);
    undo();
    return base::Fail(v.error());
  }
  applied.insert(applied.end(), landedNow.begin(), landedNow.end());
  ApplyResult out = answer();
  out.Version = std::move(*v);
  out.Applied = std::move(applied);
  out.Rejected = std::move(rejected);
  out.Content = std::move(built->content);
  out.Files = std::move(built->files);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the operation

Result<ApplyResult> applyProposal(StoreCore& s, const std::string& docID, const std::string& author,
                                  const std::string& authorName, const std::string& note,
                                  const std::vector<ChangeRef>& refs) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string who(base::TrimSpace(author));
  const std::string why(base::TrimSpace(note));
  if (who.empty() || refs.empty()) return base::Fail(ErrInvalid);
  if (moreCharsThan(why, kMaxApplyNoteChars)) return base::Fail(ErrInvalid);
  auto ids = proposalIDsFromRefs(refs);
  if (!ids) return base::Fail(ids.error());
  return landProposals(s, docID, who, authorName, why, refs, *ids,
                       ids->size() > 1 ? kSeveralProposals : kOneProposal);
}

Result<ApplyResult> Store::ApplyProposal(const std::string& docID, const std::string& author,
                                         const std::string& authorName, const std::string& note,
                                         const std::vector<ChangeRef>& refs) {
  auto r = doJob<ApplyResult>(*core_, [&](StoreCore& s) {
    return applyProposal(s, docID, author, authorName, note, refs);
  });
  if (r) proposalsDecided(*core_, refs);
  return r;
}

}  // namespace qo::review
