// The index's own data and the build's helpers, shared by the package's files
// and its tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codeindex/codeindex.h"
#include "codeindex/syntax.h"

namespace qo::codeindex {

struct fileMeta {
  reviewtarget::File file;
  std::string rel;
  std::string package;
  int64_t size = 0;
  std::vector<int64_t> lineStarts;  // 0, then one past every LF
  // Where line directives move positions to another file: from each offset
  // on, whether a position there is reported elsewhere.
  std::vector<std::pair<int64_t, bool>> moved;
  int64_t lines() const { return static_cast<int64_t>(lineStarts.size()); }
  // Whether a position of this file is reported in this file.
  bool reportedHere(int64_t offset) const;
};

struct span {
  int64_t start = 0;
  int64_t end = 0;  // exclusive
  std::string id;
};

struct Index::Data {
  reviewtarget::Target target;
  std::map<std::string, fileMeta, std::less<>> files;
  std::unordered_map<std::string, std::string> byAbs;
  std::unordered_map<std::string, std::unordered_map<int64_t, std::string>> defs;
  std::unordered_map<std::string, std::unordered_map<int64_t, std::string>> uses;
  std::unordered_map<std::string, std::vector<span>> spans;
  std::unordered_map<std::string, Symbol> objects;
  std::unordered_map<std::string, std::vector<Location>> refs;
  std::map<std::string, std::map<std::string, std::string>> pkgSymbols;
  codeindex::Summary summary;

  // The object id at a byte offset of a file; empty when there is none.
  std::string objectIDAt(std::string_view rel, int64_t offset) const;
};

// The 1-based line and byte column of offset; a negative offset is (1, 1).
std::pair<int64_t, int64_t> lineCol(const fileMeta& f, int64_t offset);

// The line starts of a text: 0, then one past every LF.
std::vector<int64_t> lineStartsOf(std::string_view text);

// Builds the index of a resolved target. Never fails: whatever went wrong is
// in the summary's warnings.
std::shared_ptr<const Index> build(const reviewtarget::Target& target, const Options& opts,
                                   const base::Clock& clock);
// The same with selectors on values and types left to the name-based pass
// alone when `typed` is false (for measuring what the typing costs).
std::shared_ptr<const Index> buildWith(const reviewtarget::Target& target, const Options& opts,
                                       const base::Clock& clock, bool typed);

// "rel|size|mtime\n" for every member, joined: any added, removed, resized or
// touched file changes it.
std::string signature(const reviewtarget::Target& target);

// The module path of a "go.mod" file; empty when the path is empty or the
// file cannot be read.
std::string modulePath(const std::string& gomod);

// Import name to import path of a parsed file.
std::map<std::string, std::string> parseImports(const syntax::File& f);

// The key under which a file path is looked up among the indexed files.
std::string absKey(std::string_view path);

}  // namespace qo::codeindex
