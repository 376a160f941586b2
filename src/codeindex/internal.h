// The index's own data and the build's helpers, shared by the package's files
// and its tests. The data is compact: every identifier occurrence is one
// packed row of fields just as wide as their list needs (and a use one more),
// objects and files are numbered, names are kept once in one buffer, and the
// records that reach the page are made when they are asked for.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// One use of an object: its file and offset, and whether it was found by
// the checker (with the object's name and kind) or by selector resolution
// (without them).
struct refRec {
  uint32_t file = 0;
  uint32_t offset : 31 = 0;
  uint32_t typed : 1 = 0;
};

// Rows of N unsigned fields, each field as wide as the largest value it
// holds needs, packed one after another in 64-bit words: most of a kept index
// is lists of small numbers, and a row takes the bits its list needs rather
// than the words of its record. Made once from every row; read by index.
template <size_t N>
class packedRows {
 public:
  using Row = std::array<uint64_t, N>;
  // Packs rowAt(0) ... rowAt(n - 1); false (and empty) when a row needs
  // more than 64 bits.
  template <class F>
  bool pack(size_t n, F&& rowAt) {
    Row widest{};
    for (size_t i = 0; i < n; ++i) {
      const Row r = rowAt(i);
      for (size_t k = 0; k < N; ++k) widest[k] |= r[k];
    }
    unsigned width = 0;
    for (size_t k = 0; k < N; ++k) {
      bits_[k] = static_cast<uint8_t>(std::bit_width(widest[k]));
      width += bits_[k];
    }
    words_.clear();
    rows_ = 0;
    if (width > 64) return false;
    width_ = static_cast<uint8_t>(width);
    words_.assign((n * width + 63) / 64, 0);
    words_.shrink_to_fit();
    rows_ = n;
    for (size_t i = 0; i < n; ++i) {
      const Row r = rowAt(i);
      uint64_t v = 0;
      for (size_t k = N; k-- > 0;) v = (bits_[k] == 64 ? 0 : v << bits_[k]) | r[k];
      put(i, v);
    }
    return true;
  }
  size_t size() const { return rows_; }
  Row operator[](size_t i) const {
    uint64_t v = get(i);
    Row r;
    for (size_t k = 0; k < N; ++k) {
      r[k] = bits_[k] == 64 ? v : v & ((uint64_t{1} << bits_[k]) - 1);
      v = bits_[k] == 64 ? 0 : v >> bits_[k];
    }
    return r;
  }

 private:
  void put(size_t i, uint64_t v) {
    if (width_ == 0) return;
    const size_t bit = i * width_;
    const size_t w = bit / 64;
    const unsigned shift = bit % 64;
    words_[w] |= v << shift;
    if (shift + width_ > 64) words_[w + 1] |= v >> (64 - shift);
  }
  uint64_t get(size_t i) const {
    if (width_ == 0) return 0;
    const size_t bit = i * width_;
    const size_t w = bit / 64;
    const unsigned shift = bit % 64;
    uint64_t v = words_[w] >> shift;
    if (shift + width_ > 64) v |= words_[w + 1] << (64 - shift);
    return width_ == 64 ? v : v & ((uint64_t{1} << width_) - 1);
  }
  std::vector<uint64_t> words_;
  size_t rows_ = 0;
  std::array<uint8_t, N> bits_{};
  uint8_t width_ = 0;
};

template <class List, class T>
class packedIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = T;
  packedIter() = default;
  packedIter(const List* l, size_t i) : l_(l), i_(i) {}
  T operator*() const { return (*l_)[i_]; }
  packedIter& operator++() {
    ++i_;
    return *this;
  }
  packedIter operator++(int) {
    packedIter old = *this;
    ++i_;
    return old;
  }
  bool operator==(const packedIter& o) const { return i_ == o.i_; }

 private:
  const List* l_ = nullptr;
  size_t i_ = 0;
};

// A list of records kept packed (Codec: the record's fields as a row and
// back), or as the records themselves when a row would not fit in 64 bits.
// Never changed once made; read by index and by value.
template <class T, class Codec>
class packedList {
 public:
  packedList() = default;
  packedList(const std::vector<T>& list) {  // NOLINT: a list converts to its packed form
    if (!rows_.pack(list.size(), [&](size_t i) { return Codec::row(list[i]); }))
      full_.assign(list.begin(), list.end());
  }
  size_t size() const { return full_.empty() ? rows_.size() : full_.size(); }
  // The room made for it: exactly its records.
  size_t capacity() const { return full_.empty() ? rows_.size() : full_.capacity(); }
  bool empty() const { return size() == 0; }
  T operator[](size_t i) const { return full_.empty() ? Codec::record(rows_[i]) : full_[i]; }
  T back() const { return (*this)[size() - 1]; }
  packedIter<packedList, T> begin() const { return {this, 0}; }
  packedIter<packedList, T> end() const { return {this, size()}; }

 private:
  packedRows<Codec::kFields> rows_;
  std::vector<T> full_;  // only when the rows did not fit
};

struct spanCodec {
  static constexpr size_t kFields = 4;
  static std::array<uint64_t, 4> row(const span& s) {
    return {s.start, s.end - s.start, s.object, s.def};
  }
  static span record(const std::array<uint64_t, 4>& r) {
    span s;
    s.start = static_cast<uint32_t>(r[0]);
    s.end = static_cast<uint32_t>(r[0] + r[1]);
    s.object = static_cast<uint32_t>(r[2]);
    s.def = static_cast<uint32_t>(r[3]);
    return s;
  }
};

struct refCodec {
  static constexpr size_t kFields = 3;
  static std::array<uint64_t, 3> row(const refRec& r) { return {r.file, r.offset, r.typed}; }
  static refRec record(const std::array<uint64_t, 3>& r) {
    refRec out;
    out.file = static_cast<uint32_t>(r[0]);
    out.offset = static_cast<uint32_t>(r[1]);
    out.typed = static_cast<uint32_t>(r[2]);
    return out;
  }
};

struct lineCodec {
  static constexpr size_t kFields = 1;
  static std::array<uint64_t, 1> row(uint32_t start) { return {start}; }
  static uint32_t record(const std::array<uint64_t, 1>& r) { return static_cast<uint32_t>(r[0]); }
};

// A file's identifiers, sorted by start, then end.
using spanList = packedList<span, spanCodec>;
// The uses of every object.
using refList = packedList<refRec, refCodec>;
// A file's line starts.
using lineList = packedList<uint32_t, lineCodec>;

struct fileMeta {
  size_t member = 0;  // its record in the target's files
  std::string package;
  int64_t size = 0;
  lineList lineStarts;  // 0, then one past every LF
  spanList spans;       // sorted by start, then end
  int64_t lines() const { return static_cast<int64_t>(lineStarts.size()); }
};

// An object: where its declaring identifier is, and its name and kind.
struct objectRec {
  uint32_t file = 0;  // index into Data::files
  uint32_t offset = 0;
  uint32_t name = 0;  // its number among Data's names
  objKind kind = objKind::Symbol;
};

struct objectCodec {
  static constexpr size_t kFields = 4;
  static std::array<uint64_t, 4> row(const objectRec& o) {
    return {o.file, o.offset, o.name, static_cast<uint64_t>(o.kind)};
  }
  static objectRec record(const std::array<uint64_t, 4>& r) {
    return objectRec{static_cast<uint32_t>(r[0]), static_cast<uint32_t>(r[1]),
                     static_cast<uint32_t>(r[2]), static_cast<objKind>(r[3])};
  }
};

struct Index::Data {
  reviewtarget::Target target;
  std::vector<fileMeta> files;                         // in the order indexed
  std::map<std::string, uint32_t, std::less<>> byRel;  // relative path to file
  std::unordered_map<std::string, uint32_t> byAbs;     // absKey of the path to file
  packedList<objectRec, objectCodec> objects;          // by object number
  // Object names, each once: name n is nameChars[nameStarts[n], nameStarts[n + 1]).
  std::string nameChars;
  std::vector<uint32_t> nameStarts;
  // The uses of object o are refs[refStart[o], refStart[o + 1]), sorted by
  // relative path, then offset (so line, then column).
  std::vector<uint32_t> refStart;
  refList refs;
  codeindex::Summary summary;  // without its file list, which is made on demand

  const fileMeta* file(std::string_view rel) const;
  std::string_view name(uint32_t n) const {
    return std::string_view(nameChars).substr(nameStarts[n], nameStarts[n + 1] - nameStarts[n]);
  }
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

// Builds the index of a resolved target, its files read through env. Never
// fails: whatever went wrong is in the summary's warnings.
std::shared_ptr<const Index> build(const reviewtarget::Target& target, const Options& opts,
                                   const base::Clock& clock, base::Env& env);
// The same with selectors on values and types left to the name-based pass
// alone when `typed` is false (for measuring what the typing costs), and each
// file's parse held to `budget`.
std::shared_ptr<const Index> buildWith(const reviewtarget::Target& target, const Options& opts,
                                       const base::Clock& clock, base::Env& env, bool typed,
                                       const syntax::ParseBudget& budget = {});

// "rel|size|mtime\n" for every member, joined: any added, removed, resized or
// touched file changes it.
std::string signature(const reviewtarget::Target& target);

// The module path of a "go.mod" file; empty when the path is empty or the
// file cannot be read through env.
std::string modulePath(const std::string& gomod, base::Env& env);

// Import name to import path of a parsed file.
std::map<std::string, std::string> parseImports(const syntax::File& f);

// The key under which a file path is looked up among the indexed files.
std::string absKey(std::string_view path);

}  // namespace qo::codeindex
