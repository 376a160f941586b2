// The checker of one package: scopes, declarations and the typing of
// expressions, far enough to tell which object every identifier defines or
// uses. Imports are empty packages. Errors in the source are passed over; the
// check goes on past every one of them.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codeindex/syntax.h"
#include "codeindex/types.h"

namespace qo::codeindex::check {

using syntax::kChar;
using syntax::kConst;
using syntax::kFloat;
using syntax::kImag;
using syntax::kImport;
using syntax::kInt;
using syntax::kType;
using syntax::kVar;
using syntax::UnquoteString;

// Checks the files as one package. Afterwards each Ident node's def/use names
// the object it defines or denotes (objects are owned by the returned arena;
// Object::file indexes `files`).
// Without `typed`, selectors and literal keys are left unresolved (the
// benchmark's baseline of scopes alone).
std::unique_ptr<Arena> CheckPackage(const std::vector<File*>& files, bool typed = true);

struct DeclInfo {
  int file = 0;
  Scope* file_scope = nullptr;
  Node* spec = nullptr;      // ValueSpec, TypeSpec or FuncDecl
  std::vector<Object*> lhs;  // several variables set from one multi-value expression
  Node* type = nullptr;      // declared type (constants: possibly inherited)
  Node* init = nullptr;      // the initialiser of this object
  int iota = 0;
};

enum class Mode : uint8_t {
  Invalid,
  NoValue,
  Builtin,
  TypeExpr,
  Const,
  Var,
  MapIndex,
  Value,
  CommaOK,
  Pkg
};

struct Operand {
  Mode mode = Mode::Invalid;
  Type* type = nullptr;
  Builtin builtin = Builtin::None;
};

class Checker {
 public:
  Checker(const std::vector<File*>& files, bool typed);
  std::unique_ptr<Arena> Run();

 private:
  // Depth guard shared by every recursive step of the check.
  struct Guard {
    Checker* c;
    explicit Guard(Checker* ck) : c(ck) { ++c->depth_; }
    ~Guard() { --c->depth_; }
    bool Deep() const { return c->depth_ > kMaxDepth; }
  };
  static constexpr int kMaxDepth = 2500;

  // declarations
  void Collect();
  void CollectMethods();
  void Declare(Scope* s, Node* ident, Object* obj);
  void ObjDecl(Object* obj);
  void ConstDecl(Object* obj, DeclInfo* d);
  void VarDecl(Object* obj, DeclInfo* d);
  void TypeDecl(Object* obj, Node* spec, bool package_level);
  void FuncDecl(Object* obj, DeclInfo* d);
  void DeclStmt(Node* gd);
  std::vector<Object*> CollectTypeParams(Node* fl, Scope* sc);
  Type* FuncTypeSig(Node* ft, Scope* sc, Node* recv_name = nullptr, Object* recv = nullptr);
  Type* Tuple(Node* fl, std::vector<std::pair<Node*, Object*>>& pending, bool* variadic);
  Type* StructType(Node* e);
  Type* InterfaceType(Node* e);
  Type* AsConstraint(Type* t);

  // expressions
  Operand Expr(Node* e);
  Type* Typ(Node* e);
  Operand Ident(Node* e);
  Operand Selector(Node* e);
  Operand IndexExpr(Node* e);
  Operand SliceExpr(Node* e);
  Operand Call(Node* e);
  Operand CallBuiltin(Node* e, Builtin b);
  Operand CompositeLit(Node* e, Type* hint);
  Operand ValueWithHint(Node* e, Type* hint);
  Operand FuncLit(Node* e);
  std::vector<Type*> InitTypes(std::span<Node* const> rhs, size_t n);
  void Unify(Type* p, Type* a, const std::vector<Type*>& tparams,
             std::unordered_map<Type*, Type*>& m, int depth);
  Type* Pointer(Type* elem);
  Type* Slice(Type* elem);
  // An operand; a value of no known type is no operand at all.
  Operand Val(Type* t, Mode m = Mode::Value) {
    if (!t) t = Invalid();
    if (t->k == TK::Invalid && m != Mode::TypeExpr) return {};
    return Operand{m, t};
  }
  Type* Invalid() { return TheUniverse().Invalid(); }

  // statements
  void Stmt(Node* s);
  void StmtList(std::span<Node* const> list);
  void ShortVarDecl(std::span<Node* const> lhs, std::span<Node* const> rhs);
  void Range(Node* s);
  void TypeSwitch(Node* s);
  void Open() { scope_ = arena_->NewScope(scope_); }
  void Close() {
    if (scope_->parent) scope_ = scope_->parent;
  }

  std::unique_ptr<Arena> arena_;
  TypeOps ops_;
  const std::vector<File*>& files_;
  Scope* pkg_scope_ = nullptr;
  std::vector<Scope*> file_scopes_;
  Scope* scope_ = nullptr;
  int cur_file_ = 0;
  int iota_ = -1;
  int depth_ = 0;
  bool typed_ = true;
  std::deque<DeclInfo> decls_;
  std::vector<Object*> order_;    // package-level objects in source order
  std::vector<Object*> methods_;  // methods in source order
  std::unordered_map<Object*, std::vector<Object*>> methods_by_base_;
  struct Body {
    Node* block;
    Scope* scope;
    int file;
  };
  std::vector<Body> bodies_;
};

}  // namespace qo::codeindex::check
