// The index's own data and the build's helpers, shared by the package's files
// and its tests. The data is compact: every identifier occurrence is a few
// 32-bit numbers, objects and files are numbered, names are kept once, and
// the records that reach the page are made when they are asked for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codeindex/codeindex.h"
#include "codeindex/syntax.h"

namespace qo::codeindex {

// What kind of object a definition is; its text is `objectKind`.
enum class objKind : uint8_t { Type, Field, Var, Method, Func, Const, Symbol };
std::string_view kindText(objKind k);

// One identifier of a file: [start, end) and the object it defines or uses.
struct span {
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
  uint32_t object : 31 = 0;
  uint32_t def : 1 = 0;  // a defining identifier (else a use)
};

struct fileMeta {
  size_t member = 0;  // its record in the target's files
  std::string package;
  int64_t size = 0;
  std::vector<uint32_t> lineStarts;  // 0, then one past every LF
  std::vector<span> spans;           // sorted by start, then end
  int64_t lines() const { return static_cast<int64_t>(lineStarts.size()); }
};

// An object: where its declaring identifier is, and its name and kind.
struct objectRec {
  uint32_t file = 0;  // index into Data::files
  uint32_t offset = 0;
  uint32_t name = 0;  // index into Data::names
  objKind kind = objKind::Symbol;
};

// One use of an object: its file and offset, and whether it was found by
// the checker (with the object's name and kind) or by selector resolution
// (without them).
struct refRec {
  uint32_t file = 0;
  uint32_t offset : 31 = 0;
  uint32_t typed : 1 = 0;
};

struct Index::Data {
  reviewtarget::Target target;
  std::vector<fileMeta> files;                         // in the order indexed
  std::map<std::string, uint32_t, std::less<>> byRel;  // relative path to file
  std::unordered_map<std::string, uint32_t> byAbs;     // absKey of the path to file
  std::vector<objectRec> objects;                      // by object number
  std::vector<std::string> names;                      // object names, each once
  // The uses of object o are refs[refStart[o], refStart[o + 1]), sorted by
  // relative path, then offset (so line, then column).
  std::vector<uint32_t> refStart;
  std::vector<refRec> refs;
  codeindex::Summary summary;  // without its file list, which is made on demand

  const fileMeta* file(std::string_view rel) const;
  const std::string& relOf(uint32_t file) const { return target.Files[files[file].member].Rel; }
  // The object at a byte offset of a file, if any.
  std::optional<uint32_t> objectAt(std::string_view rel, int64_t offset) const;
  // The object's id: relative path, ":" and the offset of its declaration.
  std::string objectID(uint32_t object) const;
  Symbol symbol(uint32_t object) const;
  Location location(uint32_t object, const refRec& r) const;
};

// The 1-based line and byte column of offset; a negative offset is (1, 1).
std::pair<int64_t, int64_t> lineCol(const fileMeta& f, int64_t offset);

// The line starts of a text: 0, then one past every LF.
std::vector<uint32_t> lineStartsOf(std::string_view text);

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
