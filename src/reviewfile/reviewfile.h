// The review-file repository: one folder per document under the review
// folder, holding a plain index ("meta.json"), three sealed record files and
// write-once version texts; plus the data key that seals the record files and
// the key providers that keep that key wrapped on disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "model/model.h"
#include "review/review.h"

namespace qo::reviewfile {

using base::Error;
using base::ErrorDef;
using base::Result;

// ---------------------------------------------------------------- error values

inline constexpr ErrorDef ErrKeyMissing{"密钥缺失：无法解密审批记录"};
inline constexpr ErrorDef ErrKeySlotMismatch{"密钥槽类型与当前平台不匹配，请改用导出/导入"};
inline constexpr ErrorDef ErrCorruptRecord{"审批记录损坏"};
// The review folder, a document's folder or its version folder is a link:
// the repository reads and writes only real folders inside the data folder.
// Its text names the link.
inline constexpr ErrorDef ErrLinkedFolder{"是链接，审批记录只使用数据目录内的真实文件夹"};

// ---------------------------------------------------------------- sealed container

// "QOB0PS01", a mode byte (0 plain, 1 AES-256-GCM), then the payload as is or
// a 12-byte nonce, the ciphertext and the 16-byte tag.
inline constexpr std::string_view kBoxMagic = "QOB0PS01";
inline constexpr unsigned char kModePlain = 0;
inline constexpr unsigned char kModeGCM = 1;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kDataKeySize = 32;

// Associated data of the two kinds of record file. They are not stored in the
// container, so they must never change: a container opens only with its own.
inline constexpr std::string_view opsLabel = "quillorbit.ops.v1";    // opinions and insertions
inline constexpr std::string_view propLabel = "quillorbit.prop.v1";  // proposals
static_assert(opsLabel.size() == 17 && propLabel.size() == 18);

// Seals payload; an empty key gives a plain (mode 0) container.
Result<std::string> sealBox(std::string_view key, std::string_view label, std::string_view payload);
// Opens a container. Data without the magic is returned unchanged (record
// files written before sealing existed); empty data gives an empty payload.
Result<std::string> openBox(std::string_view key, std::string_view label, std::string_view data);

// ---------------------------------------------------------------- key providers

// Keeps the data key wrapped for the current user.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // Names the slot file ("dek.slot." + Name) and the "keyslot" of each index.
  virtual std::string Name() const = 0;
  virtual Result<std::string> Wrap(std::string_view plain) = 0;
  // Fails for a wrapped form that this provider cannot open for this user.
  virtual Result<std::string> Unwrap(std::string_view wrapped) = 0;
};

// "userkey": wraps with AES-256-GCM under a per-user 32-byte key kept outside
// the data folder. The user key is made on first Wrap (folder 0700, file 0600)
// and never replaced; Unwrap never makes one.
class UserKeyProvider : public KeyProvider {
 public:
  explicit UserKeyProvider(std::string keyPath, base::Env& env)
      : path_(std::move(keyPath)), env_(env) {}
  std::string Name() const override { return "userkey"; }
  Result<std::string> Wrap(std::string_view plain) override;
  Result<std::string> Unwrap(std::string_view wrapped) override;

 private:
  Result<std::string> userKey(bool create);
  std::string path_;
  base::Env& env_;
  std::mutex mu_;
};

// $XDG_CONFIG_HOME/quillorbit/user.key (an absolute XDG_CONFIG_HOME only), else
// $HOME/.config/quillorbit/user.key; empty when neither is known.
std::string UserKeyPath();
// The provider of this platform: "userkey" at UserKeyPath(), on env.
std::shared_ptr<KeyProvider> DefaultKeyProvider(base::Env& env);

// ---------------------------------------------------------------- file helpers

// Parent folders (0700), path + ".tmp-<pid>-<counter>", write, fsync, close,
// and up to 5 attempts at the rename over path, waiting 10 ms times the
// attempt number on clock after each failed one. A reader sees the old or
// the new content only.
Result<void> writeFileAtomic(base::Env& env, const std::string& path, std::string_view data,
                             mode_t mode, const base::Clock& clock = base::SystemClock());
// Removes the temporary files of interrupted writes ("<name>.tmp-<pid>-<n>")
// in folder whose process no longer runs; those of running processes may
// still be written and stay. Failures are logged and passed over.
void removeStaleTemps(base::Env& env, const std::string& folder);
// Moves a damaged file aside as path + ".corrupt-YYYYMMDD-HHMMSS" (local time),
// with "-2", "-3", ... when that name is taken; returns the new path. Logs
// either way.
Result<std::string> backupCorrupt(base::Env& env, const std::string& path,
                                  const base::Clock& clock);

// ---------------------------------------------------------------- data key

// The data key of one data folder, found or made at most once per keyring:
// the first get() that succeeds settles it for the keyring's life. A failure
// (the user key moved away, a full disk) is tried again by the next get(), so
// that saving resumes once its cause is gone.
class keyring {
 public:
  keyring(std::string dir, std::shared_ptr<KeyProvider> prov, base::Env& env,
          const base::Clock& clock = base::SystemClock());
  Result<std::string> get();
  // The first slot file of any provider in the keys folder, or "".
  std::string foreignSlot() const;
  const KeyProvider& provider() const { return *prov_; }
  std::string slotPath() const;

 private:
  Result<std::string> init();
  std::string dir_;
  std::mutex mu_;    // one attempt at a time; guards dek_
  std::string dek_;  // empty until an attempt succeeded
  std::shared_ptr<KeyProvider> prov_;
  base::Env& env_;
  const base::Clock& clock_;
};

// ---------------------------------------------------------------- repository

struct RepoOptions {
  std::shared_ptr<KeyProvider> provider;  // nullptr: DefaultKeyProvider(on env)
  const base::Clock* clock = nullptr;     // nullptr: the system clock
};

class Repo final : public review::Repo {
 public:
  // dir is the review folder; an empty keysDir gives a repository without a
  // keyring, which writes plain containers. Nothing is read or made here;
  // every file is read and written through env.
  Repo(std::string dir, std::string keysDir, base::Env& env, RepoOptions opts = {});

  std::string Dir() const override { return dir_; }
  Result<std::vector<model::Batch>> ListBatches() override;
  Result<std::vector<std::string>> ListDocIDs() override;
  Result<model::Doc> Load(const std::string& docID) override;
  Result<void> Save(const model::Doc& doc) override;
  Result<std::string> VersionContent(const std::string& docID, int64_t no) override;

  // The layout under the review folder.
  std::string dirOf(const std::string& docID) const;
  std::string metaPath(const std::string& docID) const;
  std::string opsPath(const std::string& docID) const;
  std::string revsPath(const std::string& docID) const;
  std::string propPath(const std::string& docID) const;
  std::string verPath(const std::string& docID, int64_t no) const;
  std::string legacyPath(const std::string& docID) const;

 private:
  struct metaDoc {
    std::string docID;
    std::vector<model::Batch> batches;
  };
  Result<std::string> dataKey();
  std::string keyslotName();
  Result<void> migrateLegacyFile(const std::string& docID);
  Result<std::vector<metaDoc>> listMetas();
  std::vector<int64_t> scanVersionFiles(const std::string& docID) const;
  // The version numbers of the stored index; none when it cannot be read.
  std::set<int64_t> listedVersions(const std::string& docID);
  // Moves a damaged file aside; a file that cannot be moved is an error, so
  // that no later save writes over it.
  Result<std::string> setAside(const std::string& path);
  Result<void> saveLocked(const model::Doc& doc);
  Result<model::Doc> loadLocked(const std::string& docID);
  // Refuses a review folder, document folder or version folder that is a
  // link (ErrLinkedFolder); what does not exist yet passes.
  Result<void> realFolders(const std::string& docID) const;
  // Brings the staged files of the document in line with its index: those
  // the index names with their sum replace their files (a save that was cut
  // short after its commit), the others are removed (one cut short before
  // it). Without a readable index nothing can be told and no regular file
  // is touched. Anything else under a staged name (a FIFO, a link, a folder)
  // was never written by a save and is cleared away in any case.
  Result<void> settleStaged(const std::string& docID);
  // Takes away what is under a staged name and is not a regular file: a
  // folder is moved aside, anything else removed.
  Result<void> clearLeftover(const std::string& path, mode_t type);
  // Renames a staged file over its name; a folder in the way is moved aside
  // first.
  Result<void> placeStaged(const std::string& from, const std::string& to);
  // The lock of one document: its saves and loads never overlap, so that a
  // load never settles the staged files of a save still running.
  std::mutex& lockOf(const std::string& docID);

  std::string dir_;
  std::unique_ptr<keyring> keys_;
  const base::Clock* clock_;
  base::Env& env_;
  std::mutex locksMu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;  // by DocKey
};

// The repository over dir (the review folder) and keysDir (the keys folder).
std::shared_ptr<Repo> New(std::string dir, std::string keysDir, base::Env& env,
                          RepoOptions opts = {});

}  // namespace qo::reviewfile
