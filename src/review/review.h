// The review store and the review workflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base.h"
#include "model/model.h"

namespace qo::review {

using base::Error;
using base::ErrorDef;
using base::Result;

// ---------------------------------------------------------------- error values

// The shared values, the very same objects as those of package model.
inline constexpr const ErrorDef& ErrDocID = model::ErrDocID;
inline constexpr const ErrorDef& ErrNotFound = model::ErrNotFound;
inline constexpr const ErrorDef& ErrInvalid = model::ErrInvalid;
inline constexpr const ErrorDef& ErrStoreClosed = model::ErrStoreClosed;
inline constexpr const ErrorDef& ErrUnresolved = model::ErrUnresolved;
inline constexpr const ErrorDef& ErrBatchUnresolved = model::ErrBatchUnresolved;
inline constexpr const ErrorDef& ErrNoBatch = model::ErrNoBatch;
inline constexpr const ErrorDef& ErrNoResultFile = model::ErrNoResultFile;
inline constexpr const ErrorDef& ErrProposalClosed = model::ErrProposalClosed;
inline constexpr const ErrorDef& ErrBlockOpinion = model::ErrBlockOpinion;
inline constexpr const ErrorDef& ErrBlockReason = model::ErrBlockReason;
inline constexpr const ErrorDef& ErrStale = model::ErrStale;
inline constexpr const ErrorDef& ErrMixedBase = model::ErrMixedBase;

inline constexpr ErrorDef ErrExportPath{"保存路径不能为空或不是绝对路径"};
inline constexpr ErrorDef ErrRevisionsPending{"还有待裁决的修订，全部处理完成后才能放行"};
inline constexpr ErrorDef ErrNothingToRelease{"没有待放行的修订"};
inline constexpr ErrorDef ErrNotDraft{"不是作者驱动修订"};
inline constexpr ErrorDef ErrNoDiff{"新正文与当前正文没有差异"};
inline constexpr ErrorDef ErrWholeImportDir{
    "整篇导入只支持单文件评审对象，目录目标请按成员提交补丁块"};
inline constexpr ErrorDef ErrWholeImportTooLarge{"整篇导入拆出的变更过大，请改用补丁块分批提交"};
inline constexpr ErrorDef ErrClarifyNote{"澄清（clarify）必须附上具体问题"};
inline constexpr ErrorDef ErrReplyClosed{"意见已处理完成，不能再回复"};
inline constexpr ErrorDef ErrOpinionFixed{"智能体已处理，这条批注不能删除"};

// ---------------------------------------------------------------- storage

// What the store requires of its document storage. Save may be called from
// the operation loop and the save worker at once, also for one document, so
// each file it writes must always be found wholly old or wholly new.
class Repo {
 public:
  virtual ~Repo() = default;
  // The storage's base folder; the default records folder lies below it.
  virtual std::string Dir() const = 0;
  // Every batch of every stored document.
  virtual Result<std::vector<model::Batch>> ListBatches() = 0;
  // The ids of all stored documents.
  virtual Result<std::vector<std::string>> ListDocIDs() = 0;
  // The stored document; a new empty Doc (next_version 1) when nothing is stored.
  virtual Result<model::Doc> Load(const std::string& docID) = 0;
  // Writes the whole document and each version text that carries content.
  virtual Result<void> Save(const model::Doc& doc) = 0;
  // The stored text of a version; ErrNotFound when there is none.
  virtual Result<std::string> VersionContent(const std::string& docID, int64_t no) = 0;
};

}  // namespace qo::review
