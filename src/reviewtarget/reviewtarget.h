// Review targets: one Markdown file, a folder of Markdown files reviewed as
// one text, or a Go source tree, resolved from a path with their members.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::reviewtarget {

using base::Error;
using base::ErrorDef;
using base::field;
using base::Json;
using base::kOmitEmpty;
using base::Result;

// ---------------------------------------------------------------- kinds and limits

// "file" (one Markdown file), "dir" (a folder of Markdown files) or "go".
using Kind = std::string;
inline constexpr const char* kKindFile = "file";
inline constexpr const char* kKindDir = "dir";
inline constexpr const char* kKindGo = "go";

// A scan that would take more members or more member bytes is refused whole.
inline constexpr size_t kMaxMembers = 500;
inline constexpr int64_t kMaxTotalBytes = 33554432;  // 32 MiB

// ---------------------------------------------------------------- records

// One member file of a folder or Go target.
struct File {
  std::string Path;  // absolute path as the walk found it under the root
  std::string Rel;   // relative to the root, "/"-separated, never starting with "/"
  std::string Name;
  int64_t Size = 0;   // bytes at scan time
  int64_t Mtime = 0;  // Unix milliseconds at scan time
  static constexpr auto Fields() {
    using R = File;
    return std::tuple{field("path", &R::Path), field("rel", &R::Rel), field("name", &R::Name),
                      field("size", &R::Size), field("mtime", &R::Mtime)};
  }
};

// A resolved target. A value: made fresh by every resolve call; resolve again
// for a current view.
struct Target {
  reviewtarget::Kind Kind;
  std::string ID;           // the absolute, cleaned path of the file, folder or Go root
  std::string Root;         // the same as ID
  std::string Name;         // the file's name, or the last element of Root
  std::string GoMod;        // kind "go": Root's own "go.mod" when there is one
  std::vector<File> Files;  // kinds "dir" and "go": members in byte order of Rel

  // The member whose Rel is rel after trimming and turning back slashes into
  // slashes; rel is not cleaned, so "./a.md" finds nothing.
  std::optional<File> FindRel(std::string_view rel) const;

  static constexpr auto Fields() {
    using R = Target;
    return std::tuple{field("kind", &R::Kind),
                      field("id", &R::ID),
                      field("root", &R::Root),
                      field("name", &R::Name),
                      field("go_mod", &R::GoMod, kOmitEmpty),
                      field("files", &R::Files, kOmitEmpty)};
  }
};

QO_JSON_RECORD(File);
QO_JSON_RECORD(Target);

// ---------------------------------------------------------------- error values

inline constexpr ErrorDef ErrTargetEmpty{"评审对象路径不能为空"};
inline constexpr ErrorDef ErrTargetMissing{"评审对象不存在"};
inline constexpr ErrorDef ErrTargetKind{"只支持 Markdown 文件或评审目录"};
inline constexpr ErrorDef ErrNoMarkdown{"目录下没有可评审的 Markdown 文件"};
inline constexpr ErrorDef ErrBadRel{"文件必须位于评审对象内且类型合法"};
inline constexpr ErrorDef ErrTargetTooLarge{"评审目录超出上限"};
inline constexpr ErrorDef ErrNoGoFiles{"目录下没有可评审的 Go 文件"};
// The texts of a review travel as JSON strings, which cannot carry such bytes
// unchanged: a review of them would silently rewrite the file.
inline constexpr ErrorDef ErrNotText{"评审对象不是有效的 UTF-8 文本"};
// A FIFO, device or socket under a document's name: reading it could wait
// for ever, so the review never reads it.
inline constexpr ErrorDef ErrNotRegular{"评审对象不是普通文件"};

// ---------------------------------------------------------------- operations

// Each operation that touches the disk does so through env (base/env.h).

// A folder is always kind "dir", a Markdown file kind "file", a ".go" file is
// resolved through ResolveGo; anything else is ErrTargetKind. The file of a
// "file" target is not read.
Result<Target> Resolve(std::string_view path, base::Env& env);
// A folder of Markdown files, kind "dir".
Result<Target> ResolveDir(std::string_view path, base::Env& env);
// Kind "go": a folder is its own root; a ".go" file is lifted to the nearest
// folder above it that holds "go.mod" (or its own folder when none does).
Result<Target> ResolveGo(std::string_view path, base::Env& env);
// The "/"-separated path of a Go source file relative to root; ErrBadRel for
// the root itself, a file outside root and a file that is not ".go".
Result<std::string> Rel(std::string_view root, std::string_view file);
// Whether rel may name a Markdown member (ErrBadRel when not).
Result<void> ValidateSetRel(std::string_view rel);
// Whether rel may name a Go member (ErrBadRel when not).
Result<void> ValidateGoRel(std::string_view rel);

// A file of a target read for review: its bytes, ErrNotRegular naming the
// file when it is not a regular file (opened without waiting, so a FIFO
// answers at once), or ErrNotText naming it when its bytes are not valid
// UTF-8. Other failures as the read gives them.
Result<std::string> ReadText(const std::string& path, base::Env& env);
// ReadText of every file of a "file" or "dir" target; the first failure.
Result<void> CheckText(const Target& t, base::Env& env);

}  // namespace qo::reviewtarget
