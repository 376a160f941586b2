// Revision verdicts: the reviewer's decision on blocks of one author-driven
// revision. Landed blocks make one in-review version of the current formal
// number; the blocks still pending move to where their lines now lie.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "review/apply_internal.h"
#include "review/blocks.h"
#include "review/proposals_internal.h"
#include "review/review.h"
#include "review/revisions_internal.h"
#include "review/store_internal.h"
#include "review/target_text.h"
#include "review/versions_internal.h"

namespace qo::review {

namespace {

// One line-count change made by a landed block in a file: the byte offset
// (in the text before the decision) where its replacement starts, and the
// lines it added (negative when lines went away).
struct shift {
  // Offsets of one file's shifts all refer to the same old text, so they can be compared with each
  // other and with old line starts without adjusting for changes landed above them.
  int64_t at = 0;
  int64_t delta = 0;
};

// Counts breaks, not lines: "a\nb" gives 1 and "a" gives 0. Differences of two such counts are
// what move line numbers.
int64_t lineFeeds(std::string_view text) {
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Both conditions matter: an accepted status without a positive version number does not count as
// landed, so such a block can still be located and applied.
bool hasLanded(const model::ChangeBlock& b) {
  return b.Status == model::kBlockAccepted && b.AppliedVersion > 0;
}

// The file key of a block: its member for a folder target, else none.
std::string fileKeyOf(const reviewtarget::Target& target, const model::ChangeBlock& b) {
  // For any target that is not a folder, all blocks share the empty key, whatever their File says,
  // so they meet in one cached text and one list of shifts.
  return target.Kind == reviewtarget::kKindDir ? b.File : std::string();
}

struct chosenBlock {
  size_t index = 0;    // position in the revision's block list
  std::string reason;  // trimmed; non-blank rejects
};

// Index is the block's position in the revision's block list. applyRevision uses it to get back
// from an overlap rejection to the block it must mark.
ChangeRejection rejection(size_t index, const std::string& changeID, std::string code,
                          std::string field, std::string message) {
  return ChangeRejection{.Index = static_cast<int64_t>(index),
                         .ChangeID = changeID,
                         .Code = std::move(code),
                         .Field = std::move(field),
                         .Message = std::move(message)};
}

// Where an accepted block lies in its file now, or the rejection that says
// why it cannot land. An empty quote addresses only an empty file.
std::variant<applySpan, ChangeRejection> locate(const reviewtarget::Target& target,
                                                FileTextCache& texts, size_t index,
                                                const model::ChangeBlock& b) {
  // Each file is read once per decision and then served from the cache. The cached text must stay
  // as it was before the landing, since the offsets returned here are later applied to it and
  // rebasePending measures old line positions in it.
  const std::string key = fileKeyOf(target, b);
  auto it = texts.find(key);
  if (it == texts.end()) {
    auto read = blockFileText(target, key, texts.env());
    if (!read) return rejection(index, b.ID, "file_missing", "", "变更块的文件已不可读");
    it = texts.emplace(key, std::move(*read)).first;
  }
  const std::string& text = it->second;
  // The quote is searched only within the block's own lines, so the same words elsewhere in the
  // file do not match.
  auto range = texts.linesOf(text).range(b.Line, b.EndLine);
  if (!range) return rejection(index, b.ID, "invalid_range", "", "行号超出文件范围");
  int64_t from = 0;
  int64_t to = 0;
  // With no quote, from and to stay 0 and the replacement becomes the whole text of the empty
  // file. In a file with content there is nothing to anchor it, so the block is refused.
  if (b.Quote.empty()) {
    if (!text.empty())
      return rejection(index, b.ID, "quote_mismatch", "quote", std::string(ErrStale.message));
  } else {
    auto found = findQuote(text, range->start, range->end, b.Quote);
    if (!found)
      return rejection(index, b.ID, "quote_mismatch", "quote", std::string(ErrStale.message));
    from = found->start;
    to = found->end;
    // For a deletion the span's end comes from deletionEndWithBreak and may differ from the
    // quote's end. The line count taken in rebasePending covers this final span, not just the
    // quote.
    if (b.Replace.empty()) to = deletionEndWithBreak(text, from, to);
  }
  return applySpan{.index = static_cast<int64_t>(index),
                   .file = key,
                   .from = from,
                   .to = to,
                   .replace = b.Replace};
}

}  // namespace

// Works in two passes: first the net line change of each landed span is collected by file, then
// every pending block adds up the changes that start at or before its first line. Blocks with
// another status keep their line numbers, which is why landed blocks must be marked accepted
// before this runs.
void rebasePending(model::Proposal& rev, const reviewtarget::Target& target,
                   const FileTexts& before, const std::vector<applySpan>& kept,
                   const std::string& content, int64_t no) {
  std::map<std::string, std::vector<shift>> shifts;
  for (const applySpan& sp : kept) {
    auto it = before.find(sp.file);
    if (it == before.end()) continue;
    const std::string& text = it->second;
    // Guards the substr below: a negative or too large start would throw. Such a span adds no
    // shift.
    if (sp.from < 0 || sp.from > sp.to || sp.to > static_cast<int64_t>(text.size())) continue;
    // Replacing "a\nb" with "x" gives 0 - 1 = -1; replacing "x" with "a\nb\nc" gives 2 - 0 = 2.
    const int64_t delta =
        lineFeeds(sp.replace) - lineFeeds(std::string_view(text).substr(sp.from, sp.to - sp.from));
    if (delta != 0) shifts[sp.file].push_back(shift{.at = sp.from, .delta = delta});
  }

  bool anyPending = false;
  std::map<std::string, LineIndex> lines;  // by file key, made on first use
  for (model::ChangeBlock& b : rev.Changes) {
    if (b.Status != model::kBlockPending) continue;
    anyPending = true;
    const std::string key = fileKeyOf(target, b);
    auto text = before.find(key);
    auto moves = shifts.find(key);
    // No shifts for the file means its lines did not move. The block still counts as pending, so
    // the proposal's base is renewed below.
    if (text == before.end() || moves == shifts.end()) continue;
    auto index = lines.find(key);
    if (index == lines.end()) index = lines.emplace(key, LineIndex(text->second)).first;
    auto range = index->second.range(b.Line, b.EndLine);
    if (!range) continue;
    int64_t c = 0;
    for (const shift& sh : moves->second) {
      if (sh.at <= range->start) c += sh.delta;
    }
    if (c == 0) continue;
    b.Line = std::max<int64_t>(1, b.Line + c);
    b.EndLine = std::max(b.Line, b.EndLine + c);
  }
  // Still open blocks are now read against the new text.
  if (anyPending) {
    // Needed even when no line moved, because applyRevision compares this checksum with the
    // current text and answers ErrStale on a difference. A proposal with nothing pending keeps its
    // old base.
    rev.BaseChecksum = "sha256:" + sha256Hex(content);
    rev.BaseVersion = no;
  }
}

// Returns the proposals it changed as they were just before the change, keyed by ID, so that a
// failed commit can be undone with restoreProposals.
std::map<std::string, model::Proposal> rebaseProposals(Entry& e, std::string_view replaced,
                                                       const reviewtarget::Target& target,
                                                       const FileTexts& before,
                                                       const std::vector<applySpan>& kept,
                                                       const std::string& content, int64_t no) {
  std::map<std::string, model::Proposal> copies;
  const std::string base = normalizeChecksum(replaced);
  for (auto& [id, p] : e.props) {
    const bool pending = std::any_of(p.Changes.begin(), p.Changes.end(), [](const auto& b) {
      return b.Status == model::kBlockPending;
    });
    // A proposal on another text was stale before this landing and stays so.
    if (!pending || normalizeChecksum(p.BaseChecksum) != base) continue;
    copies.emplace(id, p);
    rebasePending(p, target, before, kept, content, no);
  }
  return copies;
}

// Assigns into the existing map entries, so references to proposals held by the caller stay valid.
void restoreProposals(Entry& e, const std::map<std::string, model::Proposal>& copies) {
  for (const auto& [id, p] : copies) e.props[id] = p;
}

// Decides the named blocks of one revision in stages: check the refs, locate the spans, drop
// overlaps, build the new text, move the remaining proposals, then commit. The entry is edited in
// place, so each failure after the first edit must put the old state back before returning. A
// block that cannot be placed is rejected and reported without stopping the others.
Result<ApplyResult> applyRevision(StoreCore& s, const std::string& docID, const std::string& author,
                                  const std::string& /*authorName*/, const std::string& note,
                                  const std::vector<ChangeRef>& refs) {
  if (base::IsBlank(docID)) return base::Fail(ErrDocID);
  const std::string decider(base::TrimSpace(author));
  const std::string trimmedNote(base::TrimSpace(note));
  if (decider.empty() || refs.empty()) return base::Fail(ErrInvalid);
  if (moreCharsThan(trimmedNote, kMaxApplyNoteChars)) return base::Fail(ErrInvalid);
  auto pid = singleProposalID(refs);
  if (!pid) return base::Fail(pid.error());

  auto got = s.entryOf(docID);
  if (!got) return base::Fail(got.error());
  Entry& e = **got;
  auto pit = e.props.find(*pid);
  if (pit == e.props.end()) return base::Fail(ErrNotFound);
  model::Proposal& rev = pit->second;
  if (!isAuthorRevision(rev)) return base::Fail(ErrNotDraft);

  // The first ref naming a block decides it, its reason included.
  std::vector<chosenBlock> chosen;
  std::set<std::string, std::less<>> seen;
  for (const ChangeRef& ref : refs) {
    const std::string cid(base::TrimSpace(ref.ChangeID));
    // Blank IDs are skipped. For "c1" with reason "typo" followed by "c1" without one, the block
    // is rejected.
    if (cid.empty() || !seen.insert(cid).second) continue;
    auto b = std::find_if(rev.Changes.begin(), rev.Changes.end(),
                          [&](const model::ChangeBlock& x) { return x.ID == cid; });
    if (b == rev.Changes.end()) return base::Fail(ErrInvalid);
    std::string reason(base::TrimSpace(ref.RejectReason));
    if (moreCharsThan(reason, kMaxReasonChars)) return base::Fail(ErrInvalid);
    chosen.push_back(chosenBlock{.index = static_cast<size_t>(b - rev.Changes.begin()),
                                 .reason = std::move(reason)});
  }
  if (chosen.empty()) return base::Fail(ErrInvalid);

  // Blocks are located only against the text the revision was based on.
  const bool toLand = std::any_of(chosen.begin(), chosen.end(), [&](const chosenBlock& c) {
    return !hasLanded(rev.Changes[c.index]) && c.reason.empty();
  });
  std::optional<reviewtarget::Target> target;
  std::string checksum;  // of the text the landing replaces
  if (toLand) {
    auto cur = readCurrentTarget(docID, s.env());
    if (!cur) return base::Fail(cur.error());
    if (normalizeChecksum(cur->checksum) != normalizeChecksum(rev.BaseChecksum)) {
      return base::Fail(ErrStale);
    }
    target = std::move(cur->target);
    checksum = std::move(cur->checksum);
  }

  // Everything below edits rev.Changes directly, so this full copy is what the failure exits
  // return to.
  const std::vector<model::ChangeBlock> blocksBefore = rev.Changes;
  auto restoreBlocks = [&] { rev.Changes = blocksBefore; };

  ApplyResult out{.ProposalID = rev.ID};
  std::vector<std::string> landedEarlier;
  std::vector<applySpan> spans;
  FileTextCache texts(s.env());  // the texts before this decision, by file key
  for (const chosenBlock& c : chosen) {
    model::ChangeBlock& b = rev.Changes[c.index];
    if (hasLanded(b)) {
      // A landed block cannot be rejected afterwards. The rejections already made in this loop are
      // undone, so the call fails as a whole.
      if (!c.reason.empty()) {
        restoreBlocks();
        return base::Fail(ErrProposalClosed);
      }
      landedEarlier.push_back(b.ID);
      continue;
    }
    if (!c.reason.empty()) {
      b.Status = model::kBlockRejected;
      b.RejectReason = c.reason;
      out.Rejected.push_back(rejection(c.index, b.ID, "rejected_by_user", "", c.reason));
      continue;
    }
    // The target is set here: a block that has not landed and carries no reason is exactly what
    // made toLand true.
    auto where = locate(*target, texts, c.index, b);
    if (auto* r = std::get_if<ChangeRejection>(&where)) {
      b.Status = model::kBlockRejected;
      b.RejectReason = r->Message;
      out.Rejected.push_back(std::move(*r));
      continue;
    }
    spans.push_back(std::move(std::get<applySpan>(where)));
  }

  auto [kept, overlaps] = dropOverlaps(std::move(spans));
  for (ChangeRejection& r : overlaps) {
    model::ChangeBlock& b = rev.Changes[static_cast<size_t>(r.Index)];
    b.Status = model::kBlockRejected;
    b.RejectReason = kOverlapMessage;
    out.Rejected.push_back(std::move(r));
  }

  // With nothing to land, only the rejections are saved; no version is made and the base of the
  // revision stays.
  if (kept.empty()) {
    if (auto r = s.persist(e); !r) {
      restoreBlocks();
      return base::Fail(r.error());
    }
    return out;
  }

  const FileTexts newTexts = applySpansToTexts(texts, kept);
  auto built = buildAppliedContent(*target, newTexts, s.env());
  if (!built) {
    restoreBlocks();
    return base::Fail(built.error());
  }

  // The number is fixed before the commit because the landed blocks and the rebased proposals both
  // record it.
  const int64_t no = highestVersionNo(e) + 1;
  std::vector<std::string> landedNow;
  for (const applySpan& sp : kept) {
    model::ChangeBlock& b = rev.Changes[static_cast<size_t>(sp.index)];
    b.Status = model::kBlockAccepted;
    b.AppliedVersion = no;
    landedNow.push_back(b.ID);
  }

  // The revision itself and every other submission on the same text.
  const auto rebased = rebaseProposals(e, checksum, *target, texts, kept, built->content, no);

  const int64_t formal = currentFormal(e);
  int64_t revisionNo = 0;
  std::vector<std::string> statesBefore;
  statesBefore.reserve(e.versions.size());
  // States are saved by position before any changes, and the highest revision under the current
  // formal number is found: with revisions 1 and 3 the new one is 4, with none it is 1.
  for (const model::Version& v : e.versions) {
    statesBefore.push_back(v.State);
    if (v.Formal == formal) revisionNo = std::max(revisionNo, v.Revision);
  }
  // Closes the draft and in-review versions of this formal number, so the new version takes their
  // place. Other states and other formal numbers are left alone.
  for (model::Version& v : e.versions) {
    if (v.Formal == formal && (v.State == model::kStateDraft || v.State == model::kStateInReview)) {
      v.State = model::kStateSuperseded;
    }
  }

  const model::Version tmpl{.Agent = rev.Agent,
                            .AgentID = rev.AgentID,
                            .AppliedChanges = landedNow,
                            .Formal = formal,
                            .Revision = revisionNo + 1,
                            .State = model::kStateInReview,
                            .AuthorKind = model::kAuthorAgent,
                            .BaseVersion = rev.BaseVersion,
                            .Summary = rev.Summary,
                            .AcceptedBy = decider};
  auto committed =
      commitVersion(s, docID, built->content, rev.Agent,
                    rev.AgentName.empty() ? rev.Agent : rev.AgentName, trimmedNote, tmpl);
  if (!committed) {
    for (size_t i = 0; i < statesBefore.size() && i < e.versions.size(); i++) {
      e.versions[i].State = statesBefore[i];
    }
    // The order matters: the revision's saved copy was taken after its blocks were marked
    // accepted, so restoring the blocks must come last or those marks would remain.
    restoreProposals(e, rebased);
    restoreBlocks();
    return base::Fail(committed.error());
  }

  out.Version = std::move(*committed);
  // Blocks landed by an earlier call are listed first, so repeating a ref reports it as applied
  // without landing it twice.
  out.Applied = std::move(landedEarlier);
  out.Applied.insert(out.Applied.end(), landedNow.begin(), landedNow.end());
  out.Content = std::move(built->content);
  out.Files = std::move(built->files);
  return out;
}

Result<ApplyResult> Store::ApplyRevision(const std::string& docID, const std::string& author,
                                         const std::string& authorName, const std::string& note,
                                         const std::vector<ChangeRef>& refs) {
  auto r = doJob<ApplyResult>(*core_, [&](StoreCore& s) {
    return applyRevision(s, docID, author, authorName, note, refs);
  });
  // Runs only after success, which includes a decision that rejected every block.
  if (r) proposalsDecided(*core_, refs);
  return r;
}

}  // namespace qo::review
