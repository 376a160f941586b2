// The typed view of one Go source file: a small syntax tree in the shape the
// checker wants (close to the language's own grammar), built from the
// tree-sitter parse. Nodes live in the file's arena; nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qo::codeindex::check {
struct Object;
}

namespace qo::codeindex::syntax {

using check::Object;

struct Node;
// A node's lists, made in the memory of the node's file.
using NodeList = std::pmr::vector<Node*>;

enum class K : uint8_t {
  Bad,
  // expressions
  Ident,
  BasicLit,
  CompositeLit,
  KeyValue,
  FuncLit,
  Paren,
  Selector,
  Index,
  Slice,
  TypeAssert,
  Call,
  Star,
  Unary,
  Binary,
  Ellipsis,
  // types
  ArrayType,
  SliceType,
  MapType,
  ChanType,
  FuncType,
  StructType,
  InterfaceType,
  FieldList,
  Field,
  Union,
  Tilde,
  // statements
  Block,
  ExprStmt,
  SendStmt,
  IncDec,
  Assign,
  DeclStmt,
  Labeled,
  Branch,
  Return,
  Go,
  Defer,
  If,
  For,
  Range,
  Switch,
  TypeSwitch,
  Select,
  CaseClause,
  CommClause,
  Empty,
  // declarations
  GenDecl,
  ImportSpec,
  ValueSpec,
  TypeSpec,
  FuncDecl,
};

// Sub-kinds for BasicLit, GenDecl and ChanType.
enum Lit : uint8_t { kInt, kFloat, kImag, kChar, kString };
enum DeclTok : uint8_t { kImport, kConst, kType, kVar };
enum ChanDir : uint8_t { kBoth, kSend, kRecv };

// One node. The meaning of a, b, c, d, list and list2 depends on the kind:
//   Ident: name.  BasicLit: sub = Lit, name = literal.
//   CompositeLit: a type (null when elided), list elements.  KeyValue: a key, b value.
//   FuncLit: a FuncType, b Block.  Paren/Star/Ellipsis/Tilde: a.
//   Selector: a operand, b Ident.  Index: a operand, list indices.
//   Slice: a operand, b low, c high, d max.  TypeAssert: a operand, b type (null: .(type)).
//   Call: a function, list arguments, flag = "..." after the last one.
//   Unary/Binary: op, a (, b).
//   ArrayType: a length (null for [...]), b element.  SliceType: a element.
//   MapType: a key, b value.  ChanType: sub = ChanDir, a value.
//   FuncType: a type parameters, b parameters, c results (FieldLists, may be null).
//   StructType/InterfaceType/FieldList: list of Field.  Union: list of terms.
//   Field: list names, a type (null for an interface method's own FuncType in b), b FuncType
//     of an interface method, name = tag.
//   Block: list.  ExprStmt/IncDec/Go/Defer: a.  SendStmt: a channel, b value.
//   Assign: op ("=", ":=", "+=", ...), list left, list2 right.  DeclStmt: a GenDecl.
//   Labeled: a label, b statement.  Branch: a label (may be null).  Return: list.
//   If: a init, b condition, c then, d else.  For: a init, b condition, c post, d body.
//   Range: op ("=" / ":=" / ""), a key, b value, c range expression, d body.
//   Switch: a init, b tag, list clauses.  TypeSwitch: a init, b bound name, c operand, list.
//   CaseClause: flag = default, list expressions or types, list2 body.
//   CommClause: a communication (null for default), list2 body.
//   GenDecl: sub = DeclTok, list specs.  ImportSpec: a name (may be null), name = path literal.
//   ValueSpec: list names, a type, list2 values, flag = const spec that repeats the previous.
//   TypeSpec: a name, b type parameters, c type, flag = alias.
//   FuncDecl: a receiver FieldList, b name, c FuncType, d body.
struct Node {
  Node() = default;
  explicit Node(std::pmr::memory_resource* m) : list(m), list2(m) {}
  K kind = K::Bad;
  uint8_t sub = 0;
  bool flag = false;
  uint32_t pos = 0;
  uint32_t end = 0;
  // Ident: its name; Unary, Binary, Assign, Range: the operator; BasicLit:
  // the literal; ImportSpec: the path literal; Field: the tag.
  std::string_view name;
  Node* a = nullptr;
  Node* b = nullptr;
  Node* c = nullptr;
  Node* d = nullptr;
  NodeList list;
  NodeList list2;
  // What the checker found for an identifier.
  Object* def = nullptr;
  Object* use = nullptr;
};

// A line directive ("//line name:line[:col]" at the start of a line, or
// "/*line name:line:col*/" anywhere): positions from `next` on are reported
// in another file.
struct LineDirective {
  uint32_t next = 0;
  std::string filename;        // cleaned, possibly relative to the file's folder
  bool keep_previous = false;  // "//line :line:col": the file name stays as it was
};

// The nodes of one file, in a few large pieces. They are most of what a
// build holds at its peak: a large file's pieces are mapped for them alone,
// go back to the system whole when the file goes (freed heap memory may stay
// resident, split among the threads' heaps) and are backed by huge pages,
// which the build faults in hundreds of times fewer. Nodes never move.
class NodeStore {
 public:
  // expected: how many nodes the first piece has room for; lists: where the
  // nodes' lists are made.
  NodeStore(size_t expected, std::pmr::memory_resource* lists)
      : expected_(expected), lists_(lists) {}
  ~NodeStore();
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // A new default node.
  Node& New();
  size_t size() const { return count_; }
  // Calls f on every node, in creation order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Piece& p : pieces_)
      for (size_t i = 0; i < p.used; ++i) f(static_cast<const Node&>(p.nodes[i]));
  }

 private:
  struct Piece {
    Node* nodes = nullptr;
    size_t room = 0;  // nodes it has room for
    size_t used = 0;
    void* base = nullptr;  // what was mapped (or allocated, when mapping failed)
    size_t bytes = 0;      // its length; 0 when allocated
  };
  void grow();
  size_t expected_;
  std::pmr::memory_resource* lists_;
  size_t count_ = 0;
  std::vector<Piece> pieces_;
};

// The source of a file's pieces of list memory: a large one is mapped for
// itself and unmapped when given back, so it goes back to the system whole;
// a smaller one comes from the heap, which reuses the pages of earlier files
// (and, freed, a block of that size lets the heap give its free top back).
class MappedMemory : public std::pmr::memory_resource {
 private:
  static constexpr size_t kMapped = 1 << 20;
  void* do_allocate(size_t bytes, size_t align) override;
  void do_deallocate(void* p, size_t bytes, size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
};

// A parsed file. `src` owns the bytes every string_view points into, so a File
// stays where it was made (it is handed out behind a unique_ptr).
struct File {
  // expectedNodes: how many nodes the file's first piece of memory has room for.
  explicit File(size_t expectedNodes = 0)
      : lists(expectedNodes * sizeof(Node*) + 1024, &mapped),
        arena(expectedNodes, &lists),
        decls(&lists),
        idents(&lists) {}
  std::string src;
  // The lists of the nodes and of the file, in a few large pieces: a file's
  // many small lists, freed one by one at the end of its package's check,
  // would leave the free top of the heap that made them resident.
  MappedMemory mapped;
  std::pmr::monotonic_buffer_resource lists;
  NodeStore arena;
  Node* package_name = nullptr;  // null when the package clause is missing or broken
  NodeList decls;                // GenDecl and FuncDecl, in source order
  NodeList idents;               // every Ident node, in creation order
  std::vector<LineDirective> line_directives;
  bool has_error = false;
  bool parsed = false;  // false: the parser gave no tree at all
};

// The CPU time the calling thread has used so far.
std::chrono::nanoseconds ThreadCPUTime();

// What one parse may spend, in CPU time of the thread that parses: the
// parser's error recovery can take time quadratic in the input, and a file
// that needs more than this is refused. A busy or small machine stretches a
// parse's wall-clock time, never its CPU time, so no valid file is refused
// for the machine's speed.
struct ParseBudget {
  // Reads the parsing thread's CPU time.
  std::function<std::chrono::nanoseconds()> cpuTime = ThreadCPUTime;
  // The longest the parser runs before the CPU time is read again; zero: as
  // long as the budget has CPU time left.
  std::chrono::microseconds slice{0};
  // 3 s and 1 s per MiB of source.
  static std::chrono::nanoseconds For(size_t bytes) {
    return std::chrono::seconds(3) + std::chrono::microseconds(bytes);
  }
};

// Parses src. Syntax errors leave a partial tree and set has_error; nesting
// beyond a fixed depth is cut off (and counts as an error). A parse over its
// budget gives no tree at all.
std::unique_ptr<File> Parse(std::string src, const ParseBudget& budget = {});

// Go's strconv.Unquote for string literals; false when the literal is malformed.
bool UnquoteString(std::string_view lit, std::string* out);

}  // namespace qo::codeindex::syntax
