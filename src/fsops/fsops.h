// The editor's file operations: listing folders, describing a path, opening
// and saving text files in place, raw reads, and creating, renaming and
// deleting files and folders. Every operation is a plain function over the
// disk as it is now; nothing here keeps state beyond a fixed extension table.
// Each takes the file system to work on (base/env.h), the real one unless a
// test hands in another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json_fwd.h"
#include "base/record.h"

namespace qo::fsops {

using base::Env;
using base::ErrorDef;
using base::field;
using base::Json;
using base::Result;

// ---------------------------------------------------------------- records

// One listed or described path.
struct Entry {
  std::string Name;  // last element (in a listing, the name as stored)
  std::string Path;  // absolute, cleaned
  bool IsDir = false;
  int64_t Size = 0;   // bytes, as the file system reports them
  int64_t Mtime = 0;  // Unix milliseconds
  std::string Ext;    // lower-cased with its dot; empty for folders
  bool Text = false;  // a listed text extension or text-like first bytes; false for folders
  static constexpr auto Fields() {
    using R = Entry;
    return std::tuple{field("name", &R::Name), field("path", &R::Path),   field("isDir", &R::IsDir),
                      field("size", &R::Size), field("mtime", &R::Mtime), field("ext", &R::Ext),
                      field("text", &R::Text)};
  }
};

// A text file opened for editing.
struct FileDoc {
  std::string Path;
  std::string Name;
  std::string Ext;
  std::string Content;  // UTF-8 without a leading byte-order mark
  int64_t Size = 0;     // bytes on disk, a byte-order mark included
  int64_t Mtime = 0;    // sent back as the expected time of the next save
  std::string LineEnding;
  bool ReadOnly = false;
  bool Truncated = false;  // always false: a file too large is refused, never cut
  static constexpr auto Fields() {
    using R = FileDoc;
    return std::tuple{field("path", &R::Path),
                      field("name", &R::Name),
                      field("ext", &R::Ext),
                      field("content", &R::Content),
                      field("size", &R::Size),
                      field("mtime", &R::Mtime),
                      field("lineEnding", &R::LineEnding),
                      field("readOnly", &R::ReadOnly),
                      field("truncated", &R::Truncated)};
  }
};

// The outcome of a save.
struct SaveResult {
  std::string Path;
  int64_t Size = 0;
  int64_t Mtime = 0;
  int64_t Written = 0;  // bytes written after line-ending conversion
  static constexpr auto Fields() {
    using R = SaveResult;
    return std::tuple{field("path", &R::Path), field("size", &R::Size), field("mtime", &R::Mtime),
                      field("written", &R::Written)};
  }
};

// The starting points of the file browser.
struct HomeRoots {
  std::string Home;  // empty when it cannot be determined
  std::vector<std::string> Roots;
  static constexpr auto Fields() {
    using R = HomeRoots;
    return std::tuple{field("home", &R::Home), field("roots", &R::Roots)};
  }
};

// Each record's JSON form, from its field list: Write streams it into a sink
// (the reply writer), to_json builds the tree from it.
QO_JSON_RECORD(Entry);
QO_JSON_RECORD(FileDoc);
QO_JSON_RECORD(SaveResult);
QO_JSON_WRITTEN_RECORD(HomeRoots);

// ---------------------------------------------------------------- errors

inline constexpr ErrorDef ErrPathNotFound{"路径不存在"};
inline constexpr ErrorDef ErrNotText{"不是可编辑的文本文件（二进制或非 UTF-8 编码）"};
inline constexpr ErrorDef ErrFileTooLarge{"文件过大，超出编辑器处理上限"};
inline constexpr ErrorDef ErrFileChanged{"文件在打开后已被外部修改"};
inline constexpr ErrorDef ErrDenied{"该操作被安全策略拒绝"};

// ---------------------------------------------------------------- limits

inline constexpr int64_t kMaxEditBytes = 8 << 20;  // ReadFile
inline constexpr int64_t kMaxRawBytes = 20 << 20;  // ReadRaw
inline constexpr size_t kMaxListEntries = 2000;
inline constexpr size_t kSniffBytes = 4096;

inline constexpr std::string_view kCRLF = "crlf";
inline constexpr std::string_view kLF = "lf";

// ---------------------------------------------------------------- operations

// The entries of one folder: at most 2000 (the first by byte order of their
// names), folders first, then by lower-cased name.
Result<std::vector<Entry>> ListDir(std::string_view path, Env& env);
Result<Entry> Stat(std::string_view path, Env& env);
// The whole text of a file of at most 8 MiB.
Result<FileDoc> ReadFile(std::string_view path, Env& env);
// The bytes of any regular file of at most 20 MiB.
Result<std::string> ReadRaw(std::string_view path, Env& env);
// "crlf" when every line feed follows a carriage return (and there is one), else "lf".
std::string DetectLineEnding(std::string_view content);
// Normalises line breaks to LF, then to CR LF when ending is exactly "crlf".
std::string ApplyLineEnding(std::string_view content, std::string_view ending);
// Saves text in place through a temporary file. expectedMtime > 0 refuses the
// save with ErrFileChanged when the file's time differs; an empty ending keeps
// the file's present one.
Result<SaveResult> WriteFile(std::string_view path, std::string_view content, int64_t expectedMtime,
                             std::string_view ending, bool overwrite, Env& env);
Result<Entry> Create(std::string_view path, bool isDir, Env& env);
// Never replaces an existing path, not even one that appears meanwhile.
Result<Entry> Rename(std::string_view path, std::string_view newPath, Env& env);
// Folders need recursive = true. Refused with ErrDenied: "/", every mount
// point, and every folder that is or holds the home folder of HOME, the
// account's home of the password database (whatever HOME says) or one of
// keep (the program's own data and key folders, which the caller knows).
// A link to any of them may go; its target stays.
Result<void> Delete(std::string_view path, bool recursive, Env& env,
                    const std::vector<std::string>& keep = {});
// On Linux the roots are "/" and the home folder.
HomeRoots Home(Env& env);

}  // namespace qo::fsops
