// The repository over the review folder: layout, Save, Load, version texts,
// listings and the migration of legacy one-file documents.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "reviewfile/disk.h"
#include "reviewfile/meta.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

using base::Json;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
// Every file of the review folder is read as itself: a link in a record's
// place would take the read outside the data folder.
constexpr disk::Links kRecord = disk::Links::kRefuse;

// Whether folder holds an index moved aside as damaged.
bool hasIndexBackup(base::Env& env, const std::string& folder) {
  auto entries = base::ListDir(folder, env);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(),
                     [](const auto& e) { return base::HasPrefix(e.name, "meta.json.corrupt-"); });
}

std::string joinWarnings(const std::vector<std::string>& parts) { return base::Join(parts, "；"); }

template <typename T>
std::string marshalList(const std::vector<T>& records) {
  return base::DumpJSON(records.empty() ? Json::array() : Json(records), -1);
}

// One kind of sealed record file and the texts of its warnings.
struct RecordKind {
  std::string path;
  std::string_view label;
  const char* unreadable;  // followed by the error text
  const char* malformed;   // followed by the backup's name
};

}  // namespace

Repo::Repo(std::string dir, std::string keysDir, base::Env& env, RepoOptions opts)
    : dir_(std::move(dir)),
      clock_(opts.clock != nullptr ? opts.clock : &base::SystemClock()),
      env_(env) {
  if (!keysDir.empty()) {
    auto prov = opts.provider ? std::move(opts.provider) : DefaultKeyProvider(env_);
    keys_ = std::make_unique<keyring>(std::move(keysDir), std::move(prov), env_, *clock_);
  }
}

std::shared_ptr<Repo> New(std::string dir, std::string keysDir, base::Env& env, RepoOptions opts) {
  return std::make_shared<Repo>(std::move(dir), std::move(keysDir), env, std::move(opts));
}

// ---------------------------------------------------------------- layout

std::string Repo::dirOf(const std::string& docID) const {
  return base::JoinPath({dir_, model::DocKey(docID)});
}
std::string Repo::metaPath(const std::string& docID) const {
  return base::JoinPath({dirOf(docID), "meta.json"});
}
std::string Repo::opsPath(const std::string& docID) const {
  return base::JoinPath({dirOf(docID), "ops.bin"});
}
std::string Repo::revsPath(const std::string& docID) const {
  return base::JoinPath({dirOf(docID), "revs.bin"});
}
std::string Repo::propPath(const std::string& docID) const {
  return base::JoinPath({dirOf(docID), "prop.bin"});
}
std::string Repo::verPath(const std::string& docID, int64_t no) const {
  return base::JoinPath({dirOf(docID), "v", fmt::format("{:04d}.bin", no)});
}
std::string Repo::legacyPath(const std::string& docID) const {
  return base::JoinPath({dir_, model::DocKey(docID) + ".json"});
}

// ---------------------------------------------------------------- key

Result<std::string> Repo::dataKey() {
  if (!keys_) return std::string();
  return keys_->get();
}

std::string Repo::keyslotName() {
  if (!keys_ || !keys_->get()) return "";
  return keys_->provider().Name();
}

Result<std::string> Repo::setAside(const std::string& path) {
  auto moved = backupCorrupt(env_, path, *clock_);
  if (!moved) {
    return Fail(Error::WithDetail(
        ErrCorruptRecord, fmt::format("{} 已损坏且无法留底: {}", path, moved.error().message())));
  }
  return base::BaseName(*moved);
}

// ---------------------------------------------------------------- save

std::set<int64_t> Repo::listedVersions(const std::string& docID) {
  std::set<int64_t> out;
  auto raw = disk::readIfExists(env_, metaPath(docID), kRecord);
  if (!raw || !raw->has_value() || (*raw)->empty()) return out;
  auto meta = base::ParseJSON<metaFile>(**raw);
  if (!meta) return out;
  for (const auto& m : meta->Versions) out.insert(m.v.No);
  return out;
}

std::mutex& Repo::lockOf(const std::string& docID) {
  std::lock_guard lk(locksMu_);
  auto& m = locks_[model::DocKey(docID)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

namespace {

// A file a save writes under its staged name first: name + kStaged.
constexpr std::string_view kStaged = ".new";

// A folder sync after the commit point: it cannot undo what the folder
// already shows, so a failure is only logged.
void syncCommitted(base::Env& env, const std::string& folder) {
  if (auto r = disk::syncDir(env, folder); !r) {
    base::Logf("[review] 同步目录失败 {}: {}", folder, r.error().message());
  }
}

// rename(2) over to, tried up to 5 times, 10 ms times the attempt apart.
int renameWithRetry(base::Env& env, const base::Clock& clock, const std::string& from,
                    const std::string& to) {
  int err = 0;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    err = env.Rename(from, to, true);
    if (err == 0) return 0;
    clock.SleepFor(std::chrono::milliseconds(10 * attempt));
  }
  return err;
}

// One entry under a staged name: its name relative to the document folder
// without the staged suffix, and its type (S_IFMT, a link not followed).
struct StagedEntry {
  std::string name;
  mode_t type;
};

// The staged entries in the document folder and its version folder.
Result<std::vector<StagedEntry>> stagedEntries(base::Env& env, const std::string& dir) {
  std::vector<StagedEntry> out;
  for (const char* sub : {"", "v"}) {
    const std::string folder = *sub ? base::JoinPath({dir, sub}) : dir;
    auto entries = base::ListDir(folder, env);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!base::HasSuffix(e.name, kStaged)) continue;
      auto type = disk::typeOf(env, base::JoinPath({folder, e.name}));
      if (!type) return Fail(type.error());
      if (*type == 0) continue;  // gone since the listing
      std::string name = e.name.substr(0, e.name.size() - kStaged.size());
      out.push_back({*sub ? std::string(sub) + "/" + name : name, *type});
    }
  }
  return out;
}

// Makes path and its missing parents (0700) and syncs the folder above each
// one made: a new folder's own entry reaches the disk before anything in it
// is committed.
Result<void> makeFolders(base::Env& env, const std::string& path) {
  std::vector<std::string> made;
  for (std::string p = path; !disk::exists(env, p);) {
    made.push_back(p);
    const std::string up = base::DirName(p);
    if (up == p || up == "." || up == "/") break;
    p = up;
  }
  if (auto r = base::MkdirAll(path, kDirMode, env); !r) return r;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (auto r = disk::syncDir(env, base::DirName(*it)); !r) return r;
  }
  return {};
}

// Whether something is at path (a link not followed): ErrLinkedFolder when
// that is a link.
Result<bool> presentNotLinked(base::Env& env, const std::string& path) {
  auto type = disk::typeOf(env, path);
  if (!type) return Fail(type.error());
  if (*type == S_IFLNK) {
    return Fail(Error(ErrLinkedFolder, fmt::format("{} {}", path, ErrLinkedFolder.message)));
  }
  return *type != 0;
}

}  // namespace

Result<void> Repo::realFolders(const std::string& docID) const {
  const std::string doc = dirOf(docID);
  for (const std::string& path : {dir_, doc, base::JoinPath({doc, "v"})}) {
    auto present = presentNotLinked(env_, path);
    if (!present) return Fail(present.error());
    if (!*present) return {};  // made by the first save, as a folder
  }
  return {};
}

Result<void> Repo::clearLeftover(const std::string& path, mode_t type) {
  if (type == S_IFDIR) {
    // A folder may hold what someone meant to keep: moved aside, never removed.
    auto moved = backupCorrupt(env_, path, *clock_);
    if (!moved) return Fail(moved.error());
    return {};
  }
  // A FIFO, socket, device or link holds no data of its own; removing a
  // link leaves whatever it points at alone.
  if (int e = env_.Unlink(path); e != 0 && e != ENOENT) {
    return Fail(base::SysError("unlink " + path, e));
  }
  base::Logf("[review] 已清除暂存名下的非普通文件: {}", path);
  return {};
}

Result<void> Repo::placeStaged(const std::string& from, const std::string& to) {
  // No save makes a folder under a file's name, and the rename can never
  // replace one.
  auto type = disk::typeOf(env_, to);
  if (!type) return Fail(type.error());
  if (*type == S_IFDIR) {
    if (auto moved = backupCorrupt(env_, to, *clock_); !moved) return Fail(moved.error());
  }
  if (int e = renameWithRetry(env_, *clock_, from, to); e != 0) {
    return Fail(base::SysError(fmt::format("rename {} {}", from, to), e));
  }
  return {};
}

Result<void> Repo::settleStaged(const std::string& docID) {
  const std::string dir = dirOf(docID);
  auto staged = stagedEntries(env_, dir);
  if (!staged) return Fail(staged.error());
  std::vector<std::string> files;
  for (const StagedEntry& s : *staged) {
    if (s.type == S_IFREG) {
      files.push_back(s.name);
      continue;
    }
    // Saves stage regular files only: this one is no part of the document,
    // and the next save could not stage its file over a folder.
    const std::string path = base::JoinPath({dir, s.name}) + std::string(kStaged);
    if (auto r = clearLeftover(path, s.type); !r) return r;
  }
  if (files.empty()) return {};
  auto raw = disk::readIfExists(env_, metaPath(docID), kRecord);
  if (!raw) {
    // An index that is not a regular file is moved aside by the load.
    if (base::Is(raw.error(), disk::ErrNotRegular)) return {};
    return Fail(raw.error());
  }
  if (!raw->has_value() || (*raw)->empty()) return {};
  auto meta = base::ParseJSON<metaFile>(**raw);
  if (!meta) return {};
  bool indexSynced = false;
  bool renamed = false;
  for (const std::string& name : files) {
    const std::string path = base::JoinPath({dir, name});
    const std::string from = path + std::string(kStaged);
    auto bytes = disk::readIfExists(env_, from, kRecord);
    if (!bytes) {
      if (!base::Is(bytes.error(), disk::ErrNotRegular)) return Fail(bytes.error());
      // Swapped for something else since the listing.
      auto type = disk::typeOf(env_, from);
      if (!type) return Fail(type.error());
      if (*type != 0) {
        if (auto r = clearLeftover(from, *type); !r) return r;
      }
      continue;
    }
    if (!bytes->has_value()) continue;
    auto it = meta->Files.find(name);
    if (it != meta->Files.end() && it->second == base::Sha256Hex(**bytes)) {
      // Committed by the index: the save was cut short after its commit. The
      // index is on the disk before the first file that it commits moves.
      if (!indexSynced) {
        if (auto r = disk::syncDir(env_, dir); !r) return r;
        indexSynced = true;
      }
      if (auto r = placeStaged(from, path); !r) return r;
      renamed = true;
      continue;
    }
    // Never committed: the save that wrote it did not reach its index.
    if (int e = env_.Unlink(from); e != 0 && e != ENOENT) {
      return Fail(base::SysError("unlink " + from, e));
    }
  }
  if (renamed) {
    for (const std::string& folder : {dir, base::JoinPath({dir, "v"})}) {
      if (auto r = disk::syncDir(env_, folder); !r) return r;
    }
  }
  return {};
}

Result<void> Repo::Save(const model::Doc& doc) {
  std::lock_guard lk(lockOf(doc.DocID));
  return saveLocked(doc);
}

// A save stages every file it writes under its staged name, then writes the
// index naming them with their sums (the commit point), then moves them into
// place. Cut short before the index is replaced, the document stays as it
// was; after, the next load or save finishes the moves. So a document always
// loads whole: as this save left it or as the one before it did.
Result<void> Repo::saveLocked(const model::Doc& doc) {
  const std::string& id = doc.DocID;
  const std::string dir = dirOf(id);
  const std::string vdir = base::JoinPath({dir, "v"});
  if (auto r = realFolders(id); !r) return Fail(review::nothingReplaced(r.error()));
  if (auto r = makeFolders(env_, vdir); !r) return Fail(review::nothingReplaced(r.error()));
  auto key = dataKey();
  if (!key) return Fail(review::nothingReplaced(key.error()));
  // What an earlier save left half-way is settled first: its staged files
  // would otherwise be replaced by this save's before they were in place.
  if (auto r = settleStaged(id); !r) return Fail(review::nothingReplaced(r.error()));
  const int64_t updatedAt = clock_->UnixSeconds();

  std::map<std::string, std::string> files;  // name -> sum, staged by this save
  auto stage = [&](const std::string& name, std::string_view bytes) -> Result<void> {
    const std::string path = base::JoinPath({dir, name}) + std::string(kStaged);
    if (auto r = writeFileAtomic(env_, path, bytes, kFileMode, *clock_); !r) {
      return Fail(review::nothingReplaced(r.error()));
    }
    files[name] = base::Sha256Hex(bytes);
    return {};
  };

  // A version that the stored index lists has its text on disk for good. A
  // file of any other number is left over from a save that never reached
  // the index (the process died, or the save failed): the save that first
  // lists the version writes its text over it.
  const std::set<int64_t> listed = listedVersions(id);
  bool versionsStaged = false;
  for (const auto& v : doc.Versions) {
    std::string path = verPath(id, v.No);
    if (listed.contains(v.No) && disk::exists(env_, path)) continue;
    if (v.Content.empty() && !doc.TextsToWrite.contains(v.No)) {
      // The store hands over texts only until they are written; a file that
      // went missing since must not come back empty.
      if (!disk::exists(env_, path)) {
        base::Logf("[review] 版本正文文件缺失且没有可写入的正文，保持缺失: {}", path);
      }
      continue;
    }
    if (auto r = stage("v/" + base::BaseName(path), v.Content); !r) return r;
    versionsStaged = true;
  }

  struct Out {
    const char* name;
    std::string_view label;
    std::string payload;
  };
  const Out outs[] = {{"ops.bin", opsLabel, marshalList(doc.Opinions)},
                      {"revs.bin", opsLabel, marshalList(doc.Revisions)},
                      {"prop.bin", propLabel, marshalList(doc.Proposals)}};
  for (const auto& o : outs) {
    auto box = sealBox(*key, o.label, o.payload);
    if (!box) return Fail(review::nothingReplaced(box.error()));
    if (auto r = stage(o.name, *box); !r) return r;
  }
  // The staged files' names reach the disk before the index that names them.
  // Nothing is replaced yet, so a failure here fails the save with the
  // document as it was.
  if (versionsStaged) {
    if (auto r = disk::syncDir(env_, vdir); !r) return Fail(review::nothingReplaced(r.error()));
  }
  if (auto r = disk::syncDir(env_, dir); !r) return Fail(review::nothingReplaced(r.error()));

  metaFile meta;
  meta.Schema = kMetaSchema;
  meta.DocID = id;
  meta.NextVersion = doc.NextVersion;
  meta.UpdatedAt = updatedAt;
  meta.Keyslot = keyslotName();
  for (const auto& v : doc.Versions) meta.Versions.push_back(toVersionMeta(v));
  meta.Batches = doc.Batches;
  meta.Files = files;
  if (auto r =
          writeFileAtomic(env_, metaPath(id), base::DumpJSON(Json(meta), 2), kFileMode, *clock_);
      !r) {
    return Fail(review::nothingReplaced(r.error()));
  }
  syncCommitted(env_, dir);

  // Committed. Moving the files into place can no longer fail the save: what
  // is not moved now is moved by the next load or save.
  for (const auto& [name, sum] : files) {
    const std::string path = base::JoinPath({dir, name});
    if (auto r = placeStaged(path + std::string(kStaged), path); !r) {
      base::Logf("[review] 暂存文件未能就位（下次读取时补做）: {}", r.error().message());
    }
  }
  if (versionsStaged) syncCommitted(env_, vdir);
  syncCommitted(env_, dir);
  return {};
}

// ---------------------------------------------------------------- load

std::vector<int64_t> Repo::scanVersionFiles(const std::string& docID) const {
  std::vector<int64_t> out;
  auto entries = base::ListDir(base::JoinPath({dirOf(docID), "v"}), env_);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".bin")) continue;
    std::string_view digits = std::string_view(e.name).substr(0, e.name.size() - 4);
    if (digits.empty() || digits.size() > 18) continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t no = std::stoll(std::string(digits));
    if (no > 0) out.push_back(no);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<model::Doc> Repo::Load(const std::string& docID) {
  std::lock_guard lk(lockOf(docID));
  return loadLocked(docID);
}

Result<model::Doc> Repo::loadLocked(const std::string& docID) {
  model::Doc doc;
  doc.DocID = docID;
  doc.NextVersion = 1;

  if (auto r = realFolders(docID); !r) return Fail(r.error());
  const std::string dir = dirOf(docID);
  const bool folder = disk::exists(env_, dir);
  if (folder) {
    removeStaleTemps(env_, dir);
    removeStaleTemps(env_, base::JoinPath({dir, "v"}));
  }
  // The legacy file is migrated until an index commits the migration: a
  // migration cut short leaves a folder without one. An index moved aside as
  // damaged is not a missing one.
  if (!folder || (!disk::exists(env_, metaPath(docID)) && !hasIndexBackup(env_, dir))) {
    if (auto r = migrateLegacyFile(docID); !r) return Fail(r.error());
  }
  if (auto r = settleStaged(docID); !r) return Fail(r.error());

  std::vector<std::string> warnings;
  metaFile meta;
  bool indexed = false;  // an index was read: it alone lists the versions
  const std::string mp = metaPath(docID);
  auto raw = disk::readIfExists(env_, mp, kRecord);
  // Not a regular file (a FIFO, a folder): as damaged as one that does not parse.
  const bool oddIndex = !raw && base::Is(raw.error(), disk::ErrNotRegular);
  if (!raw && !oddIndex) return Fail(raw.error());
  if (oddIndex || (raw->has_value() && !(*raw)->empty())) {
    auto parsed = oddIndex ? Result<metaFile>(Fail(raw.error())) : base::ParseJSON<metaFile>(**raw);
    if (parsed) {
      meta = std::move(*parsed);
      indexed = true;
    } else {
      auto name = setAside(mp);
      if (!name) return Fail(name.error());
      warnings.push_back("版本索引损坏，已留底 " + *name + "（版本列表按文件重建）");
    }
  }

  // Without a usable index the version files are all that is left of the
  // list. With one, a file it does not list is a leftover, never a version.
  if (!indexed) {
    for (int64_t no : scanVersionFiles(docID))
      meta.Versions.push_back(versionMeta{model::Version{.No = no}});
  }
  int64_t highest = 0;
  for (const auto& m : meta.Versions) {
    doc.Versions.push_back(fromVersionMeta(m, docID));
    highest = std::max(highest, m.v.No);
  }
  doc.NextVersion = std::max<int64_t>({highest + 1, meta.NextVersion, 1});
  doc.Batches = meta.Batches;

  // Each kind: read, open, parse; damage is moved aside and reported.
  auto loadKind = [&](const RecordKind& kind, auto& records) -> Result<void> {
    auto data = disk::readIfExists(env_, kind.path, kRecord);
    if (!data) {
      if (!base::Is(data.error(), disk::ErrNotRegular)) return Fail(data.error());
      auto name = setAside(kind.path);
      if (!name) return Fail(name.error());
      warnings.push_back(std::string(kind.unreadable) + data.error().message() + "），已留底 " +
                         *name);
      return {};
    }
    if (!data->has_value() || (*data)->empty()) return {};
    auto key = dataKey();
    if (!key) return Fail(key.error());
    auto payload = openBox(*key, kind.label, **data);
    if (!payload) {
      auto name = setAside(kind.path);
      if (!name) return Fail(name.error());
      warnings.push_back(std::string(kind.unreadable) + payload.error().message() + "），已留底 " +
                         *name);
      return {};
    }
    if (payload->empty()) return {};
    auto list = base::ParseJSON<std::remove_reference_t<decltype(records)>>(*payload);
    if (!list) {
      auto name = setAside(kind.path);
      if (!name) return Fail(name.error());
      warnings.push_back(std::string(kind.malformed) + *name);
      return {};
    }
    records = std::move(*list);
    return {};
  };
  if (auto r =
          loadKind({opsPath(docID), opsLabel, "审批意见读取失败（", "审批意见格式错误，已留底 "},
                   doc.Opinions);
      !r) {
    return Fail(r.error());
  }
  if (auto r =
          loadKind({revsPath(docID), opsLabel, "修订记录读取失败（", "修订记录格式错误，已留底 "},
                   doc.Revisions);
      !r) {
    return Fail(r.error());
  }
  if (auto r = loadKind({propPath(docID), propLabel, "提案读取失败（", "提案格式错误，已留底 "},
                        doc.Proposals);
      !r) {
    return Fail(r.error());
  }
  doc.Warning = joinWarnings(warnings);
  return doc;
}

Result<std::string> Repo::VersionContent(const std::string& docID, int64_t no) {
  auto doc = Load(docID);
  if (!doc) return Fail(doc.error());
  auto it = std::find_if(doc->Versions.begin(), doc->Versions.end(),
                         [no](const model::Version& v) { return v.No == no; });
  if (it == doc->Versions.end()) return Fail(model::ErrNotFound);
  auto text = disk::readIfExists(env_, verPath(docID, no), kRecord);
  if (!text) return Fail(text.error());
  if (!text->has_value()) return Fail(model::ErrNotFound);
  return std::move(**text);
}

// ---------------------------------------------------------------- legacy

Result<void> Repo::migrateLegacyFile(const std::string& docID) {
  const std::string path = legacyPath(docID);
  auto raw = disk::readIfExists(env_, path, kRecord);
  const bool odd = !raw && base::Is(raw.error(), disk::ErrNotRegular);
  if (!raw && !odd) return Fail(raw.error());
  if (!odd && (!raw->has_value() || (*raw)->empty())) return {};
  auto doc = odd ? Result<model::Doc>(Fail(raw.error())) : base::ParseJSON<model::Doc>(**raw);
  if (!doc) {
    // The document loads empty; the damaged record is kept beside it.
    if (auto name = setAside(path); !name) return Fail(name.error());
    return {};
  }
  doc->DocID = docID;
  if (doc->NextVersion <= 0) doc->NextVersion = static_cast<int64_t>(doc->Versions.size()) + 1;
  if (auto r = saveLocked(*doc); !r) {
    return Fail(Error::Wrap(r.error(), "迁移旧审批记录失败: " + r.error().message()));
  }
  if (int err = env_.Rename(path, path + ".migrated", true); err != 0) {
    base::Logf("[review] 旧记录改名失败（不影响读取）: {}",
               base::SysError("rename " + path, err).message());
  }
  base::Logf("[review] 已迁移旧格式审批记录 -> {}", dirOf(docID));
  return {};
}

// ---------------------------------------------------------------- listings

Result<std::vector<Repo::metaDoc>> Repo::listMetas() {
  std::vector<metaDoc> out;
  auto present = presentNotLinked(env_, dir_);
  if (!present) return Fail(present.error());
  if (!*present) return out;
  auto entries = base::ListDir(dir_, env_);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;  // a link to a folder elsewhere too: never read
    auto raw = disk::readIfExists(env_, base::JoinPath({dir_, e.name, "meta.json"}), kRecord);
    if (!raw || !raw->has_value() || (*raw)->empty()) continue;
    auto meta = base::ParseJSON<metaFile>(**raw);
    if (!meta) continue;
    std::string id(base::TrimSpace(meta->DocID));
    if (id.empty()) continue;
    out.push_back(metaDoc{std::move(id), std::move(meta->Batches)});
  }
  return out;
}

Result<std::vector<std::string>> Repo::ListDocIDs() {
  auto metas = listMetas();
  if (!metas) return Fail(metas.error());
  std::vector<std::string> ids;
  for (auto& m : *metas) ids.push_back(std::move(m.docID));
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<model::Batch>> Repo::ListBatches() {
  auto metas = listMetas();
  if (!metas) return Fail(metas.error());
  std::vector<model::Batch> out;
  for (auto& m : *metas) {
    for (auto& b : m.batches) {
      if (base::IsBlank(b.DocID)) b.DocID = m.docID;
      out.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace qo::reviewfile
