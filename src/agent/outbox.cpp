// The outbox scanner's work on one outbox: which files it takes, how it reads
// them without blocking or following links, what it submits, and the names
// and records it leaves behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/internal.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/record_json.h"
#include "base/text.h"
#include "decode/decode.h"

namespace qo::agent {

namespace {

using namespace std::chrono_literals;

// A file younger than this is taken only once a second look finds it
// unchanged: its writer may not be done yet.
constexpr auto kSettled = 2s;
// The UTF-8 byte order mark. readSubmission strips it before hashing, so the same text with and
// without it counts as the same submission.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A revision as read from the outbox. It brings either blocks or a whole new text, which
// RevisionChangesFault enforces after decoding.
struct revisionFile {
  std::string DocID;
  // Names the document ahead of doc_id, which scanRevisionFile uses only when this is blank.
  std::string Path;
  std::string Summary;
  std::string BaseChecksum;
  // Optional rather than a plain string, so that an empty new text can be told from none.
  std::optional<std::string> Content;  // absent and null: no whole text
  std::vector<ChangeBlock> Changes;
  static constexpr auto Fields() {
    using R = revisionFile;
    return std::tuple{field("doc_id", &R::DocID),    field("path", &R::Path),
                      field("summary", &R::Summary), field("base_checksum", &R::BaseChecksum),
                      field("content", &R::Content), field("changes", &R::Changes)};
  }
};

// The record beside a refused file.
struct rejectionFile {
  // Unix seconds, whereas the number in the file's name is in nanoseconds.
  int64_t At = 0;
  std::string Code;
  std::string Message;
  std::string ProfileID;
  std::vector<review::ChangeRejection> Rejections;
  static constexpr auto Fields() {
    using R = rejectionFile;
    return std::tuple{field("at", &R::At), field("code", &R::Code), field("message", &R::Message),
                      field("profile_id", &R::ProfileID),
                      field("rejections", &R::Rejections, base::kNullWhenEmpty)};
  }
};
QO_JSON_WRITTEN_RECORD_DEFINE(rejectionFile)

// The path less a final ".json" in exactly that case; another case stays.
std::string archiveBase(const std::string& path) {
  // "a_proposal.json" gives "a_proposal", but "A_PROPOSAL.JSON" stays whole. Such names do arrive
  // here, since the name tests ignore case.
  return base::HasSuffix(path, ".json") ? path.substr(0, path.size() - 5) : path;
}

// Renames without replacing: a file already under the new name stays.
Result<std::string> renameTo(base::Env& env, const std::string& from, std::string to) {
  // The result is an errno value, 0 for success. On success the new path is handed back for the
  // report.
  if (int e = base::RenameNoReplace(env, from, to); e != 0) {
    return base::Fail(base::SysError("rename " + from + " " + to, e));
  }
  return to;
}

Result<std::string> archive(base::Env& env, const std::string& path,
                            const std::string& proposalID) {
  // With ID "p1", "a_proposal.json" becomes "a_proposal.p1.done.json". finishedAs searches for
  // exactly this ending and isArchivedName for ".done.", so the form can't be changed here alone.
  return renameTo(env, path, archiveBase(path) + "." + proposalID + ".done.json");
}

Result<std::string> archiveRejected(base::Env& env, const std::string& path, int64_t nanos) {
  return renameTo(env, path, archiveBase(path) + "." + std::to_string(nanos) + ".rejected.json");
}

// The checksum as the review store compares it: trimmed, lower case,
// without "sha256:".
std::string plainChecksum(std::string_view checksum) {
  // Lowered before the prefix is tested, so " SHA256:AB12 " also becomes "ab12".
  std::string s = base::ToLower(base::TrimSpace(checksum));
  if (s.starts_with("sha256:")) s.erase(0, 7);
  return s;
}

// Whether the first round of a stored proposal holds exactly these blocks,
// as the review store keeps them: opinion id and reason trimmed, the file
// cleaned (none at all for a single-file document).
bool sameBlocks(const model::Proposal& stored, const std::vector<review::ChangeInput>& in) {
  std::vector<const model::ChangeBlock*> first;
  for (const model::ChangeBlock& b : stored.Changes) {
    // Blocks added in later rounds are left out, since the submitted file can only match what was
    // first handed in.
    if (b.Round <= 1) first.push_back(&b);
  }
  // Blocks are then compared by position: the same blocks in another order are a different
  // submission.
  if (first.size() != in.size()) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    const model::ChangeBlock& b = *first[i];
    const review::ChangeInput& c = in[i];
    std::string file(base::TrimSpace(c.File));
    // Done before cleaning, so that "src\a.cpp" and "src/a.cpp" compare equal.
    std::replace(file.begin(), file.end(), '\\', '/');
    // Quote and replacement must match to the last space, as they are document text. EndLine can
    // be compared directly because ChangeInputs has already filled in a missing one. A stored
    // block without a file matches whatever file the input names.
    if (b.OpinionID != base::TrimSpace(c.OpinionID) || b.Line != c.Line || b.EndLine != c.EndLine ||
        b.Quote != c.Quote || b.Replace != c.Replace || b.Reason != base::TrimSpace(c.Reason) ||
        (!b.File.empty() && b.File != base::CleanPath(file))) {
      return false;
    }
  }
  return true;
}

// Whether the outbox holds a file already finished as the stored proposal.
bool finishedAs(base::Env& env, const std::string& outbox, const std::string& proposalID) {
  auto entries = base::ListDir(outbox, env);
  // An outbox that can't be listed counts as holding no finished file; finishStored then treats
  // the file at hand as the original.
  if (!entries) return false;
  const std::string ending = "." + proposalID + ".done.json";
  return std::any_of(entries->begin(), entries->end(),
                     [&](const base::DirEntry& e) { return e.name.ends_with(ending); });
}

int64_t mtimeNs(const struct stat& st) {
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string rejectionRecord(int64_t at, const std::string& code, const std::string& message,
                            const std::string& profileID,
                            const std::vector<review::ChangeRejection>& rejections) {
  const base::Json rec = rejectionFile{at, code, message, profileID, rejections};
  // Read again as a plain nlohmann::json, which sorts the keys.
  const auto sorted = nlohmann::json::parse(base::DumpJSON(rec, -1));
  // The replace handler puts a replacement character where a string isn't valid UTF-8; the strict
  // handler would throw, and the record would be lost.
  return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<review::ChangeInput> ChangeInputs(const std::vector<ChangeBlock>& in) {
  std::vector<review::ChangeInput> out;
  out.reserve(in.size());
  for (const ChangeBlock& c : in) {
    out.push_back(review::ChangeInput{.OpinionID = c.OpinionID,
                                      .File = c.File,
                                      .Line = c.Line,
                                      .EndLine = c.EndLine < 1 ? c.Line : c.EndLine,
                                      .Quote = c.Quote,
                                      .Replace = c.Replace,
                                      .Reason = c.Reason});
  }
  return out;
}

// None means no fault; otherwise the text is the message for the submitter. It views a string
// literal, so it outlives the call.
std::optional<std::string_view> ProposalChangesFault(const std::vector<ChangeBlock>& changes) {
  if (changes.empty()) return "提案至少要有 1 个变更块";
  return std::nullopt;
}

// Exactly one of the two must be given. hasContent is about presence, so an empty content still
// counts as a whole new text.
std::optional<std::string_view> RevisionChangesFault(const std::vector<ChangeBlock>& changes,
                                                     bool hasContent) {
  if (changes.empty() && !hasContent) {
    return "修订至少要有 1 个变更块，或提供 content（整篇新正文）";
  }
  if (!changes.empty() && hasContent) return "content 与 changes 只能二选一";
  return std::nullopt;
}

// The profile's model if it has one, else its name. Both submissions also pass the name
// separately.
std::string SubmitterAgent(const AgentProfile& p) {
  const std::string_view model = base::TrimSpace(p.Model);
  return model.empty() ? p.Name : std::string(model);
}

// Looks anywhere in the name and ignores case, so a new file called "a.done.b_proposal.json" is
// passed over as well.
bool isArchivedName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  return lower.find(".done.") != std::string::npos || lower.find(".rejected.") != std::string::npos;
}

// The records written beside refused files end in ".error.json" and fail the suffix test, so the
// scanner doesn't take its own output as input.
bool isProposalName(std::string_view name) {
  return base::HasSuffix(base::ToLower(name), "_proposal.json") && !isArchivedName(name);
}

bool isRevisionName(std::string_view name) {
  return base::HasSuffix(base::ToLower(name), "_revision.json") && !isArchivedName(name);
}

void Scanner::scanProfile(const AgentProfile& p, ScanReport& rep) {
  // Held for the whole pass over one outbox. looks_, odd_ and unmoved_ are used below under this
  // lock alone; seen_ has mu_ instead.
  std::lock_guard scan(scanMu_);
  auto outbox = store_->ChannelPath("outbox", p);
  if (!outbox) {
    rep.Errors.push_back(fmt::format("{} 通道目录不可用: {}", p.Name, outbox.error().message()));
    return;
  }
  auto entries = base::ListDir(*outbox, env_);
  if (!entries) {
    // A missing outbox is not reported: there is just nothing to take.
    if (!base::Is(entries.error(), base::ErrNotExist)) {
      rep.Errors.push_back(
          fmt::format("{} 读取 outbox 失败: {}", p.Name, entries.error().message()));
    }
    return;
  }
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    if (isRevisionName(e.name)) {
      scanRevisionFile(*outbox, e.name, rep, p);
    } else if (isProposalName(e.name)) {
      scanFile(*outbox, e.name, rep, p);
    }
  }
  // What was looked at in this outbox and is gone now is forgotten.
  const std::string prefix = *outbox + "/";
  // Built from the listing made before the files were handled. A file renamed during this pass
  // still counts as present, and its path is forgotten in the next one.
  std::set<std::string> present;
  for (const base::DirEntry& e : *entries) present.insert(prefix + e.name);
  // The slash at the end of the prefix keeps this to one outbox: "/a/out/" doesn't match
  // "/a/out2/x", whose looks must survive.
  std::erase_if(looks_, [&](const auto& kv) {
    return kv.first.starts_with(prefix) && !present.contains(kv.first);
  });
  // Once forgotten, another odd file under the same name is reported again.
  std::erase_if(odd_, [&](const std::string& path) {
    return path.starts_with(prefix) && !present.contains(path);
  });
  // A name that has become free must not mark a later file as already handled, or readSubmission
  // would skip a repeat there instead of archiving it.
  std::erase_if(unmoved_, [&](const std::string& path) {
    return path.starts_with(prefix) && !present.contains(path);
  });
}

// Returns the text and its key only for a file that still has to be judged. None means there is
// nothing more to do in this pass: the file is gone, waiting, failed to read, or was already
// refused or skipped here.
std::optional<Scanner::Submission> Scanner::readSubmission(const std::string& path,
                                                           const std::string& name, Kind kind,
                                                           ScanReport& rep, const AgentProfile& p) {
  // Neither renames the file nor marks its content as seen, so the next scan tries again.
  auto readFailed = [&](const std::string& why) {
    rep.Errors.push_back(fmt::format("读取 {} 失败: {}", name, why));
    return std::nullopt;
  };
  struct stat st {};
  if (int e = env_.Stat(path, st, false); e != 0) {
    if (e == ENOENT) return std::nullopt;  // taken away since the listing
    return readFailed(base::SysError("lstat " + path, e).message());
  }
  // A link, FIFO, socket or device is never opened: opening a FIFO would
  // block the scanner, and a link could lead anywhere.
  if (!S_ISREG(st.st_mode)) {
    // The insertion succeeds only the first time, which keeps the same message out of every later
    // report.
    if (odd_.insert(path).second)
      rep.Errors.push_back(fmt::format("{} 不是普通文件，已跳过", name));
    return std::nullopt;
  }
  // Device, inode, size and time together: a file rewritten or replaced between two scans differs
  // and has to wait again.
  const Look look{st.st_dev, st.st_ino, st.st_size, mtimeNs(st)};
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(look.mtimeNs)));
  auto prev = looks_.find(path);
  // A file modified at 10.0 s and seen at 11.0 s is only noted. At 11.5 s it is taken if nothing
  // about it changed, and from 12.0 s on by age alone. The second look also lets through a file
  // whose time lies in the future.
  const bool settled =
      clock_.Now() - modified >= kSettled || (prev != looks_.end() && prev->second == look);
  // Must follow the comparison: prev points at this same entry, so storing first would make the
  // file equal to itself and settle it at once. It is stored for unsettled files too, as that is
  // the first look.
  looks_[path] = look;
  if (!settled) return std::nullopt;

  const std::string prefix =
      kind == Kind::kProposal ? "提案文件不是合法 JSON: " : "修订文件不是合法 JSON: ";
  const std::string tooLarge =
      prefix + fmt::format("文件超过 {} MiB 上限，未读取", kMaxSubmissionBytes >> 20);
  // Judged by size alone, before opening. No content means no key, so this refusal leaves no mark
  // in seen_.
  if (st.st_size > kMaxSubmissionBytes) {
    ++rep.Scanned;
    reject(path, "invalid_json", tooLarge, rep, p);
    return std::nullopt;
  }

  int fd = -1;
  // The path may have changed since Stat. O_NOFOLLOW makes the open fail on a link put there
  // meanwhile, and O_NONBLOCK keeps a FIFO from holding up the scan.
  if (int e = env_.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd); e != 0) {
    return readFailed(base::SysError("open " + path, e).message());
  }
  struct stat opened {};
  const int statErr = env_.FStat(fd, opened);
  // Starts as the "replaced while being read" error and keeps it unless the open file proves to be
  // the very one Stat saw.
  Result<std::string> content = base::Fail(base::Error::New("文件在读取时被替换"));
  if (statErr != 0) {
    content = base::Fail(base::SysError("fstat " + path, statErr));
  } else if (S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
    // One byte more than allowed is asked for, so that a file that has outgrown the limit can be
    // told from one exactly at it.
    content = base::ReadAll(env_, fd, path, static_cast<size_t>(kMaxSubmissionBytes) + 1);
  }
  // Closed before the result is looked at, so that no return below leaks the descriptor.
  env_.Close(fd);
  if (!content) return readFailed(content.error().message());
  // Counts files actually read; the oversize branch above counts for itself, and failed reads
  // don't count.
  ++rep.Scanned;
  if (static_cast<int64_t>(content->size()) > kMaxSubmissionBytes) {  // it grew meanwhile
    reject(path, "invalid_json", tooLarge, rep, p);
    return std::nullopt;
  }

  std::string_view body = *content;
  if (body.starts_with(kBOM)) body.remove_prefix(kBOM.size());
  // The profile is part of the key, so the same text from two agents is judged once for each.
  std::string key = p.ID + "|" + base::Sha256Hex(body);
  // Three states: empty for content not seen yet, otherwise whether it was accepted or refused.
  std::optional<bool> acceptedBefore;
  {
    // Held just for the lookup and released before any file is renamed.
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) acceptedBefore = it->second;
  }
  if (acceptedBefore) {
    // This file was judged but couldn't be renamed. It is only counted, or each scan would report
    // it and try to archive it again.
    if (unmoved_.contains(path)) {
      ++rep.Skipped;
    } else {
      rejectRepeat(path, *acceptedBefore, rep, p);
    }
    return std::nullopt;
  }
  return Submission{std::string(body), std::move(key)};
}

void Scanner::scanFile(const std::string& outbox, const std::string& name, ScanReport& rep,
                       const AgentProfile& p) {
  const std::string path = base::JoinPath({outbox, name});
  auto sub = readSubmission(path, name, Kind::kProposal, rep, p);
  if (!sub) return;
  // Used for refusals that rest on the content itself. The key is marked as refused, so handing in
  // the same text again is answered as a duplicate.
  auto refused = [&](std::string code, std::string message) {
    reject(path, std::move(code), std::move(message), rep, p);
    markSeen(sub->key, false);
  };
  auto file = decode::decodeBody<proposalFile>(sub->content);
  if (!file) return refused("invalid_json", "提案文件不是合法 JSON: " + file.error().message());
  if (base::IsBlank(file->DocID) || base::IsBlank(file->BatchID)) {
    return refused("invalid_proposal", "提案缺少 doc_id 或 batch_id");
  }
  if (auto fault = ProposalChangesFault(file->Changes)) {
    return refused("invalid_proposal", std::string(*fault));
  }
  // Checked ahead of the store lookup and the submission, so nothing is looked up or stored for a
  // document the agent has no grant for.
  if (!store_->Granted(file->DocID, p.ID)) {
    return refused("doc_not_granted", "该文档未授权给此智能体");
  }
  // The review store gets the path the grant was checked against.
  const std::string doc = GrantPath(file->DocID);
  std::vector<review::ChangeInput> changes = ChangeInputs(file->Changes);
  // Asked before submitting: a proposal that is already stored gets its file finished instead of
  // being stored a second time.
  if (finishStored(outbox, path, Kind::kProposal,
                   storedBefore(doc, file->BatchID, p, file->Note, file->BaseChecksum, changes),
                   sub->key, doc, rep, p)) {
    return;
  }
  // The blocks are moved away only here, after storedBefore has compared them.
  auto stored = rv_->SubmitProposal(review::ProposalParams{
      .DocID = doc,
      .BatchID = file->BatchID,
      .ProposalID = "",
      .Agent = SubmitterAgent(p),
      .AgentName = p.Name,
      .AgentID = p.ID,
      .Note = file->Note,
      .BaseChecksum = file->BaseChecksum,
      .Changes = std::move(changes),
  });
  if (!stored) {
    // False means the store was closing. The content stays unmarked, so a later scan can submit
    // it.
    if (refuse(path, name, stored.error(), rep, p)) markSeen(sub->key, false);
    return;
  }
  // Marked before the rename is tried. If that fails, the next scan finds the key here and the
  // path in unmoved_, and doesn't submit again.
  markSeen(sub->key, true);
  accept(path, name, Kind::kProposal, *stored, doc, rep, p);
}

void Scanner::scanRevisionFile(const std::string& outbox, const std::string& name, ScanReport& rep,
                               const AgentProfile& p) {
  const std::string path = base::JoinPath({outbox, name});
  auto sub = readSubmission(path, name, Kind::kRevision, rep, p);
  if (!sub) return;
  // Works as in scanFile: archive the file, then remember its content as refused.
  auto refused = [&](std::string code, std::string message) {
    reject(path, std::move(code), std::move(message), rep, p);
    markSeen(sub->key, false);
  };
  auto file = decode::decodeBody<revisionFile>(sub->content);
  if (!file) return refused("invalid_json", "修订文件不是合法 JSON: " + file.error().message());
  // A path that is only spaces falls back to doc_id; the file is refused only if both are blank.
  std::string doc(base::TrimSpace(file->Path));
  if (doc.empty()) doc = base::TrimSpace(file->DocID);
  if (doc.empty() || base::IsBlank(file->Summary)) {
    return refused("invalid_revision", "修订缺少 path 或 summary");
  }
  if (auto fault = RevisionChangesFault(file->Changes, file->Content.has_value())) {
    return refused("invalid_revision", std::string(*fault));
  }
  if (!store_->Granted(doc, p.ID)) return refused("doc_not_granted", "该文档未授权给此智能体");
  // From here on the lookup, the submission and the report all use the path form the grant was
  // checked against.
  doc = GrantPath(doc);
  // A whole new text is stored as the blocks of its difference from the text
  // of that time, which no later scan can tell again: only blocks are
  // looked up.
  if (!file->Content && finishStored(outbox, path, Kind::kRevision,
                                     storedBefore(doc, "", p, file->Summary, file->BaseChecksum,
                                                  ChangeInputs(file->Changes)),
                                     sub->key, doc, rep, p)) {
    return;
  }
  // The blocks are empty when a whole text is given, as RevisionChangesFault has ruled out both
  // together.
  auto stored = rv_->SubmitRevision(review::RevisionSubmitParams{
      .DocID = doc,
      .ProposalID = "",
      .Agent = SubmitterAgent(p),
      .AgentName = p.Name,
      .AgentID = p.ID,
      .Summary = file->Summary,
      .BaseChecksum = file->BaseChecksum,
      .Changes = ChangeInputs(file->Changes),
      .FullContent = file->Content,
  });
  if (!stored) {
    if (refuse(path, name, stored.error(), rep, p)) markSeen(sub->key, false);
    return;
  }
  markSeen(sub->key, true);
  accept(path, name, Kind::kRevision, *stored, doc, rep, p);
}

// Finds an earlier submission of the same content by the same agent. Kind, note or summary,
// checksum and first-round blocks must all agree; the first match in the store's order wins.
std::optional<model::Proposal> Scanner::storedBefore(
    const std::string& doc, const std::string& batch, const AgentProfile& p,
    std::string_view noteOrSummary, std::string_view checksum,
    const std::vector<review::ChangeInput>& changes) {
  auto stored = rv_->ListProposals(doc, batch);
  if (!stored) return std::nullopt;  // the submission answers for the store
  // An empty batch stands for a revision: scanRevisionFile passes "", while scanFile has refused a
  // blank batch by then.
  const bool revision = batch.empty();
  const std::string text(base::TrimSpace(noteOrSummary));
  const std::string sum = plainChecksum(checksum);
  for (model::Proposal& s : *stored) {
    const bool draft = s.Kind == model::kProposalDraft;
    if (s.AgentID != p.ID || draft != revision) continue;
    if ((revision ? s.Summary : s.Note) != text) continue;
    // Compared only if the submission names a checksum; without one, the other fields decide.
    if (!sum.empty() && sum != plainChecksum(s.BaseChecksum)) continue;
    if (sameBlocks(s, changes)) return std::move(s);
  }
  return std::nullopt;
}

// False means nothing was stored before and the caller must submit. True means the file has been
// dealt with completely, including its mark in seen_.
bool Scanner::finishStored(const std::string& outbox, const std::string& path, Kind kind,
                           const std::optional<model::Proposal>& stored, const std::string& key,
                           const std::string& docID, ScanReport& rep, const AgentProfile& p) {
  if (!stored) return false;
  markSeen(key, true);
  if (finishedAs(env_, outbox, stored->ID)) {
    // The file it came from was renamed already: this is a copy.
    rejectRepeat(path, true, rep, p);
  } else {
    // The file itself: stored, and the scanner stopped before renaming it.
    accept(path, base::BaseName(path), kind, *stored, docID, rep, p);
  }
  return true;
}

void Scanner::accept(const std::string& path, const std::string& name, Kind kind,
                     const model::Proposal& stored, const std::string& docID, ScanReport& rep,
                     const AgentProfile& p) {
  // Stays the old path if the rename fails, so the report names the file where it really is.
  std::string now = path;
  if (auto moved = archive(env_, path, stored.ID)) {
    now = std::move(*moved);
  } else {
    // The submission is stored whatever happens to the name. The file is therefore still counted
    // and reported as accepted, and remembered so that later scans leave it alone.
    unmoved_.insert(path);
    const char* what = kind == Kind::kProposal ? "提案" : "修订";
    rep.Errors.push_back(
        fmt::format("{} 归档失败（{}已入库）: {}", name, what, moved.error().message()));
  }
  ++rep.Accepted;
  ScanFileResult res{.ProfileID = p.ID,
                     .ProfileName = p.Name,
                     .File = now,
                     .Status = "accepted",
                     .ProposalID = stored.ID,
                     .DocID = docID};
  if (kind == Kind::kRevision) res.Message = "作者驱动修订";
  rep.Files.push_back(res);
  emit(res);
  store_->Touch(p.ID, 1, 0, 0);
}

// Returns whether the file was judged. Callers mark the content as refused only on true.
bool Scanner::refuse(const std::string& path, const std::string& name, const base::Error& err,
                     ScanReport& rep, const AgentProfile& p) {
  // The program is shutting down: the file is not judged and stays as it is
  // for the next start.
  if (base::Is(err, review::ErrStoreClosed)) {
    rep.Errors.push_back(fmt::format("{} 未提交，留待下次扫描: {}", name, err.message()));
    return false;
  }
  if (const review::ValidationError* v = review::AsValidationError(err)) {
    if (!v->Rejections.empty()) {
      // The report's code and message come from the first rejection, while the record lists them
      // all. Index counts from 0, so Index 0 is shown as block 1.
      const review::ChangeRejection& first = v->Rejections.front();
      reject(path, first.Code, fmt::format("第 {} 块：{}", first.Index + 1, first.Message), rep, p,
             v->Rejections);
    } else {
      reject(path, "validation_failed", err.message(), rep, p);
    }
    return true;
  }
  // Any other store error is a verdict too: the file is archived, and the caller marks its content
  // as refused.
  reject(path, "submit_failed", err.message(), rep, p);
  return true;
}

// Adds to the rejected count and leaves the rest to archiveRefused, which rejectRepeat shares but
// counts as skipped.
void Scanner::reject(const std::string& path, std::string code, std::string message,
                     ScanReport& rep, const AgentProfile& p,
                     std::vector<review::ChangeRejection> rejections) {
  ++rep.Rejected;
  archiveRefused(path, std::move(code), std::move(message), rep, p, std::move(rejections));
}

void Scanner::rejectRepeat(const std::string& path, bool acceptedBefore, ScanReport& rep,
                           const AgentProfile& p) {
  // Left in place, the copy would be taken as new by the next scanner.
  ++rep.Skipped;
  archiveRefused(path, "duplicate",
                 acceptedBefore
                     ? "内容与已接受的提交相同，不再重复提交"
                     : "内容与已被拒绝的提交相同，不再重复提交（原因见先前的 .error.json）",
                 rep, p, {});
}

void Scanner::archiveRefused(const std::string& path, std::string code, std::string message,
                             ScanReport& rep, const AgentProfile& p,
                             std::vector<review::ChangeRejection> rejections) {
  // Taken once, so the file and its record share a number: with 7, "a_proposal.json" gives
  // "a_proposal.7.rejected.json" and "a_proposal.7.error.json".
  const int64_t nanos = clock_.UnixNanos();
  std::string now = path;
  // The name used if the rename fails: the record then stands beside the unmoved file, as
  // "a_proposal.json.error.json".
  std::string record = path + ".error.json";
  if (auto moved = archiveRejected(env_, path, nanos)) {
    now = std::move(*moved);
    record = archiveBase(path) + "." + std::to_string(nanos) + ".error.json";
  } else {
    // Keeps later scans from archiving the same content again for as long as the file stays under
    // this name.
    unmoved_.insert(path);
    rep.Errors.push_back(fmt::format("归档被拒提案失败: {}", moved.error().message()));
  }
  // Code, message and rejections are copied, not moved, because the record written at the end
  // needs them too.
  ScanFileResult res{.ProfileID = p.ID,
                     .ProfileName = p.Name,
                     .File = now,
                     .Status = "rejected",
                     .Code = code,
                     .Message = message,
                     .Rejections = rejections};
  rep.Files.push_back(res);
  emit(res);
  // A failure to write the record loses only the record: the renamed file
  // and the report still tell the reviewer.
  (void)base::WriteFileAtomic(
      env_, record, rejectionRecord(clock_.UnixSeconds(), code, message, p.ID, rejections),
      base::AtomicWrite{.mode = 0600, .exclusive = true});
}

}  // namespace qo::agent
