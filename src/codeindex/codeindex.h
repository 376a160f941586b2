// Go-to-definition and find-references for Go review targets: an immutable
// index per target root, built from every Go file of the target, checked one
// package at a time with every import treated as an empty package, and cached
// until the target's files change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/record.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::codeindex {

using base::field;
using base::Json;
using base::kNullWhenEmpty;
using base::kOmitEmpty;
using base::Result;

// ---------------------------------------------------------------- records

// Fixed when the Indexer is made.
struct Options {
  int64_t MaxFiles = 0;  // the build stops before one more file once this many are indexed
  int64_t MaxBytes = 0;  // the build stops before a file that would bring the bytes above this
};

// The process-wide settings: 500 files, 32 MiB.
Options DefaultOptions();

// The keys of a Location, on a record that is one (a Symbol's follow its id).
template <typename R>
constexpr auto locationFields() {
  return std::tuple{field("file", &R::File),
                    field("rel", &R::Rel),
                    field("line", &R::Line),
                    field("column", &R::Column),
                    field("end_line", &R::EndLine),
                    field("end_column", &R::EndColumn),
                    field("name", &R::Name, kOmitEmpty),
                    field("kind", &R::Kind, kOmitEmpty),
                    field("package", &R::Package, kOmitEmpty)};
}

// A place in a file; columns are 1-based byte columns.
struct Location {
  std::string File;  // absolute path
  std::string Rel;
  int64_t Line = 0;
  int64_t Column = 0;
  int64_t EndLine = 0;
  int64_t EndColumn = 0;
  std::string Name;
  std::string Kind;
  std::string Package;
  static constexpr auto Fields() { return locationFields<Location>(); }
};

// An object's definition: its id and the place of its declaring identifier.
struct Symbol : Location {
  std::string ID;
  static constexpr auto Fields() {
    return std::tuple_cat(std::tuple{field("id", &Symbol::ID, kOmitEmpty)},
                          locationFields<Symbol>());
  }
};

struct ReferenceResult {
  Symbol Definition;
  std::vector<Location> References;  // null on the wire when empty
  static constexpr auto Fields() {
    using R = ReferenceResult;
    return std::tuple{field("definition", &R::Definition),
                      field("references", &R::References, kNullWhenEmpty)};
  }
};

struct FileInfo {
  std::string Path;
  std::string Rel;
  std::string Name;
  std::string Package;
  int64_t Lines = 0;
  int64_t Size = 0;
  static constexpr auto Fields() {
    using R = FileInfo;
    return std::tuple{field("path", &R::Path),   field("rel", &R::Rel),
                      field("name", &R::Name),   field("package", &R::Package, kOmitEmpty),
                      field("lines", &R::Lines), field("size", &R::Size)};
  }
};

struct Summary {
  std::string Root;
  std::string Name;
  std::string Kind;
  std::string GoMod;
  std::vector<FileInfo> Files;
  int64_t PackageCount = 0;
  int64_t SymbolCount = 0;
  int64_t ReferenceCount = 0;
  int64_t BuiltAt = 0;     // Unix seconds at the end of the build
  int64_t DurationMs = 0;  // whole milliseconds
  std::vector<std::string> Warnings;
  static constexpr auto Fields() {
    using R = Summary;
    return std::tuple{field("root", &R::Root),
                      field("name", &R::Name),
                      field("kind", &R::Kind),
                      field("go_mod", &R::GoMod, kOmitEmpty),
                      field("files", &R::Files, kNullWhenEmpty),
                      field("package_count", &R::PackageCount),
                      field("symbol_count", &R::SymbolCount),
                      field("reference_count", &R::ReferenceCount),
                      field("built_at", &R::BuiltAt),
                      field("duration_ms", &R::DurationMs),
                      field("warnings", &R::Warnings, kOmitEmpty)};
  }
};

QO_JSON_WRITTEN_RECORD(Location);
QO_JSON_WRITTEN_RECORD(Symbol);
QO_JSON_WRITTEN_RECORD(ReferenceResult);
QO_JSON_WRITTEN_RECORD(FileInfo);
QO_JSON_WRITTEN_RECORD(Summary);

// Build warnings, in the order the build meets them.
inline constexpr std::string_view kWarnTooManyFiles = "文件数超过索引上限，已截断";
inline constexpr std::string_view kWarnTooManyBytes = "代码总量超过索引上限，已截断";
inline constexpr std::string_view kWarnReadFailed = "读取失败: ";
inline constexpr std::string_view kWarnParseFailed = "解析失败: ";
inline constexpr std::string_view kWarnSyntaxError = "语法错误: ";

// ---------------------------------------------------------------- the index

// The index of one target. Never changed once built; read without a lock.
class Index {
 public:
  // The object at a byte offset of a file (relative path), if any.
  std::optional<Symbol> Definition(std::string_view rel, int64_t offset) const;
  std::optional<ReferenceResult> References(std::string_view rel, int64_t offset) const;
  codeindex::Summary Summary() const;
  reviewtarget::Target Target() const;

  // The built data; its shape is the build's business.
  struct Data;
  explicit Index(std::unique_ptr<Data> d);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  const Data& data() const { return *d_; }

 private:
  std::unique_ptr<Data> d_;
};

// ---------------------------------------------------------------- the indexer

// One per process: resolves targets and caches their index per root. Every
// file of a build is read through env, which must outlive the indexer.
class Indexer {
 public:
  Indexer(Options opts, base::Env& env, const base::Clock* clock = nullptr);
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // The index of the target at path, rebuilt when its files changed.
  Result<std::shared_ptr<const Index>> Get(std::string_view path);
  // Drops the cached index of the target at path (or of path itself when it
  // no longer resolves).
  void Invalidate(std::string_view path);
  Result<std::optional<Symbol>> Definition(std::string_view root, std::string_view file,
                                           int64_t offset);
  Result<std::optional<ReferenceResult>> References(std::string_view root, std::string_view file,
                                                    int64_t offset);

 private:
  struct cacheEntry {
    std::string signature;
    std::shared_ptr<const Index> index;
  };
  std::mutex mu_;
  Options opts_;
  base::Env& env_;
  const base::Clock* clock_;
  std::unordered_map<std::string, cacheEntry> cache_;
};

std::unique_ptr<Indexer> New(Options opts, base::Env& env, const base::Clock* clock = nullptr);

}  // namespace qo::codeindex
