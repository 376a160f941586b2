// The type model of one package under check: objects, scopes and types, with
// the language's field-and-method lookup. Everything is owned by a Universe or
// a package's arena and lives as long as the check. Every walk over types is
// bounded, so cyclic declarations cannot make it loop or recurse forever.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codeindex/syntax.h"

namespace qo::codeindex::check {

using syntax::ChanDir;
using syntax::File;
using syntax::K;
using syntax::Node;
using syntax::NodeList;

struct Type;
struct Scope;
struct DeclInfo;

enum class ObjKind : uint8_t { TypeName, Var, Func, Const, PkgName, Label, Builtin, Nil };

enum class Builtin : uint8_t {
  None,
  Append,
  Cap,
  Clear,
  Close,
  Complex,
  Copy,
  Delete,
  Imag,
  Len,
  Make,
  Max,
  Min,
  New,
  Panic,
  Print,
  Println,
  Real,
  Recover,
};

struct Object {
  ObjKind kind = ObjKind::Var;
  std::string_view name;
  int file = -1;  // index of the declaring file in the group; -1: no position
  uint32_t pos = 0;
  Type* type = nullptr;
  bool field = false;     // a struct field
  bool embedded = false;  // an embedded field
  bool method = false;    // a function with a receiver (also interface methods)
  bool ptr_recv = false;  // a method whose receiver is a pointer
  Builtin builtin = Builtin::None;
  // Lazily checked package-level declarations.
  DeclInfo* decl = nullptr;
  uint8_t color = 0;  // 0 not started, 1 in progress, 2 done
  // A method: its own receiver type parameters; a generic type name: its type
  // parameters (their types are TypeParam).
  std::vector<Object*> recv_tparams;
};

enum class TK : uint8_t {
  Invalid,
  Basic,
  Named,
  TypeParam,
  Pointer,
  Slice,
  Array,
  Map,
  Chan,
  Signature,
  Struct,
  Interface,
  Tuple,
};

enum class BK : uint8_t {
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
  UnsafePointer,
  UntypedBool,
  UntypedInt,
  UntypedRune,
  UntypedFloat,
  UntypedComplex,
  UntypedString,
  UntypedNil,
};

// One term of a constraint's type set: ~T or T.
struct Term {
  bool tilde = false;
  Type* type = nullptr;
};

// A fat type record; which fields mean something depends on `k`.
struct Type {
  TK k = TK::Invalid;
  BK basic = BK::Int;
  std::string_view basic_name;
  Type* elem = nullptr;  // Pointer, Slice, Array, Map (value), Chan
  Type* key = nullptr;   // Map
  syntax::ChanDir dir = syntax::kBoth;
  // Struct fields, Interface explicit methods, Tuple variables.
  std::vector<Object*> vars;
  // Signature.
  Type* params = nullptr;   // Tuple
  Type* results = nullptr;  // Tuple
  bool variadic = false;
  std::vector<Object*> tparams;  // generic function: its type parameters (TypeNames)
  // Interface: embedded types and type terms (one list per embedded element).
  std::vector<Type*> embeddeds;
  std::vector<std::vector<Term>> term_lists;
  bool all_computed = false;
  bool computing = false;
  std::vector<Object*> all_methods;  // own and embedded methods, computed once
  bool implicit = false;             // the interface around a bare constraint like ~int
  // Named.
  Object* obj = nullptr;         // Named, TypeParam: its type name
  Type* underlying = nullptr;    // Named: resolved underlying type (null while unknown)
  std::vector<Object*> methods;  // Named (origin): declared methods
  std::vector<Type*> targs;      // Named instance: its type arguments
  Type* origin = nullptr;        // Named instance: the generic type
  bool expanding = false;
  // TypeParam.
  Type* constraint = nullptr;
  int index = 0;
};

struct Scope {
  Scope* parent = nullptr;
  std::unordered_map<std::string_view, Object*> names;
  Object* Lookup(std::string_view name) const {
    auto it = names.find(name);
    return it == names.end() ? nullptr : it->second;
  }
  Object* LookupParent(std::string_view name) const {
    for (const Scope* s = this; s; s = s->parent)
      if (Object* o = s->Lookup(name)) return o;
    return nullptr;
  }
};

// Owner of every object, type and scope of one check.
class Arena {
 public:
  Object* NewObject(ObjKind k, std::string_view name, int file, uint32_t pos, Type* t) {
    Object& o = objects_.emplace_back();
    o.kind = k;
    o.name = name;
    o.file = file;
    o.pos = pos;
    o.type = t;
    return &o;
  }
  Type* NewType(TK k) {
    Type& t = types_.emplace_back();
    t.k = k;
    return &t;
  }
  Scope* NewScope(Scope* parent) {
    Scope& s = scopes_.emplace_back();
    s.parent = parent;
    return &s;
  }
  // A copy of s that lives as long as the arena.
  std::string_view Intern(std::string_view s) { return strings_.emplace_back(s); }

 private:
  std::deque<Object> objects_;
  std::deque<Type> types_;
  std::deque<Scope> scopes_;
  std::deque<std::string> strings_;
};

// The predeclared types, constants, functions and nil.
class Universe {
 public:
  Universe();
  Scope* scope() { return scope_; }
  Type* Invalid() { return invalid_; }
  Type* Basic(BK k) { return basics_[static_cast<int>(k)]; }
  Type* EmptyInterface() { return any_; }

 private:
  Arena arena_;
  Scope* scope_ = nullptr;
  Type* invalid_ = nullptr;
  std::vector<Type*> basics_;
  Type* any_ = nullptr;
};

Universe& TheUniverse();

// Helpers over types, each bounded in depth.
class TypeOps {
 public:
  explicit TypeOps(Arena& arena) : arena_(arena) {}

  // The underlying type; for a type parameter, the type parameter itself.
  Type* Under(Type* t);
  // The single underlying type of a type parameter's type set (or Under).
  Type* CoreType(Type* t);
  bool Identical(Type* a, Type* b, int depth = 0);
  // A type with every type parameter of the map replaced.
  Type* Subst(Type* t, const std::unordered_map<Type*, Type*>& m, int depth = 0);
  // The instance of a generic named type (one per distinct argument list).
  Type* Instantiate(Type* origin, const std::vector<Type*>& targs);
  // Every method of an interface, embedded ones included.
  const std::vector<Object*>& InterfaceMethods(Type* iface, int depth = 0);
  // The type parameters of a generic named type, as TypeParam types.
  std::vector<Type*> TypeParamsOf(Type* named);
  // Substitution of a method's signature for the receiver's instance.
  Type* MethodSignature(Object* method, Type* recv_named);

  struct Lookup {
    Object* obj = nullptr;
    bool indirect = false;
    bool ambiguous = false;
  };
  // The language's field-and-method selection on a value (or type) of type t.
  Lookup FieldOrMethod(Type* t, bool addressable, std::string_view name);
  std::string Key(Type* t, int depth = 0);

 private:
  Lookup Select(Type* t, bool addressable, std::string_view name);
  Arena& arena_;
  std::unordered_map<std::string, Type*> instances_;
};

bool IsUntyped(Type* t);
Type* DefaultType(Type* t);

}  // namespace qo::codeindex::check
