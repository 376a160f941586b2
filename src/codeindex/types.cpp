// The predeclared universe and the bounded operations over types.
#include "codeindex/types.h"

#include <fmt/format.h>

namespace qo::codeindex::check {
namespace {

// No well-formed program nests types this deep; beyond it a walk gives up.
constexpr int kMaxTypeDepth = 100;

}  // namespace

// Order matters here: Basic() reads basics_, so the basic types must be in place before byte,
// rune, the result of Error and the untyped constants ask for them. File -1 with position 0 marks
// an object that no source file declares.
Universe::Universe() {
  scope_ = arena_.NewScope(nullptr);
  invalid_ = arena_.NewType(TK::Invalid);
  struct B {
    BK k;
    const char* name;
  };
  // Basic() uses the numeric value of a BK as an index into basics_, so the rows must follow the
  // order of the enum with no gaps: Bool is 0 and comes first, Int is 1 and comes second. A
  // swapped or missing row would make Basic() hand back the wrong type.
  static const B kBasics[] = {
      {BK::Bool, "bool"},
      {BK::Int, "int"},
      {BK::Int8, "int8"},
      {BK::Int16, "int16"},
      {BK::Int32, "int32"},
      {BK::Int64, "int64"},
      {BK::Uint, "uint"},
      {BK::Uint8, "uint8"},
      {BK::Uint16, "uint16"},
      {BK::Uint32, "uint32"},
      {BK::Uint64, "uint64"},
      {BK::Uintptr, "uintptr"},
      {BK::Float32, "float32"},
      {BK::Float64, "float64"},
      {BK::Complex64, "complex64"},
      {BK::Complex128, "complex128"},
      {BK::String, "string"},
      {BK::UnsafePointer, "unsafe.Pointer"},
      {BK::UntypedBool, "untyped bool"},
      {BK::UntypedInt, "untyped int"},
      {BK::UntypedRune, "untyped rune"},
      {BK::UntypedFloat, "untyped float"},
      {BK::UntypedComplex, "untyped complex"},
      {BK::UntypedString, "untyped string"},
      {BK::UntypedNil, "untyped nil"},
  };
  for (const auto& b : kBasics) {
    Type* t = arena_.NewType(TK::Basic);
    t->basic = b.k;
    t->basic_name = b.name;
    basics_.push_back(t);
    // The kinds before UnsafePointer, bool to string, get a name in the scope. unsafe.Pointer and
    // the untyped kinds have no plain identifier in Go, so they are kept in basics_ but not in the
    // name table.
    if (b.k < BK::UnsafePointer)
      scope_->names[b.name] = arena_.NewObject(ObjKind::TypeName, b.name, -1, 0, t);
  }
  // An alias gets its own name object but shares the Type record of uint8, so byte and uint8 are
  // identical by pointer and give the same Key. rune and int32 work the same way.
  scope_->names["byte"] = arena_.NewObject(ObjKind::TypeName, "byte", -1, 0, Basic(BK::Uint8));
  scope_->names["rune"] = arena_.NewObject(ObjKind::TypeName, "rune", -1, 0, Basic(BK::Int32));
  any_ = arena_.NewType(TK::Interface);
  // With all_computed set, InterfaceMethods returns at once and does not write to this record,
  // which every user of the universe shares.
  any_->all_computed = true;
  scope_->names["any"] = arena_.NewObject(ObjKind::TypeName, "any", -1, 0, any_);
  // comparable: an interface with no methods is close enough for lookups.
  Type* comparable = arena_.NewType(TK::Interface);
  comparable->all_computed = true;
  // The name object and the Named type point at each other, so the object is made with a null type
  // that is filled in once the Named record exists.
  Object* cmp_obj = arena_.NewObject(ObjKind::TypeName, "comparable", -1, 0, nullptr);
  Type* cmp_named = arena_.NewType(TK::Named);
  cmp_named->obj = cmp_obj;
  cmp_named->underlying = comparable;
  cmp_obj->type = cmp_named;
  scope_->names["comparable"] = cmp_obj;
  // error: interface{ Error() string }
  Object* err_obj = arena_.NewObject(ObjKind::TypeName, "error", -1, 0, nullptr);
  Type* err_named = arena_.NewType(TK::Named);
  err_named->obj = err_obj;
  err_obj->type = err_named;
  Type* err_iface = arena_.NewType(TK::Interface);
  Type* sig = arena_.NewType(TK::Signature);
  sig->params = arena_.NewType(TK::Tuple);
  sig->results = arena_.NewType(TK::Tuple);
  // The result is an unnamed variable of type string. Params stays an empty tuple and not null, so
  // Identical can compare it with the empty tuple of another signature.
  sig->results->vars.push_back(arena_.NewObject(ObjKind::Var, "", -1, 0, Basic(BK::String)));
  Object* m = arena_.NewObject(ObjKind::Func, "Error", -1, 0, sig);
  m->method = true;
  // The method goes into both lists: vars holds the explicitly declared methods, all_methods the
  // complete set that lookups read. Since all_computed is set by hand, nothing would copy it from
  // one to the other later.
  err_iface->vars.push_back(m);
  err_iface->all_methods.push_back(m);
  err_iface->all_computed = true;
  err_named->underlying = err_iface;
  scope_->names["error"] = err_obj;

  scope_->names["true"] = arena_.NewObject(ObjKind::Const, "true", -1, 0, Basic(BK::UntypedBool));
  scope_->names["false"] = arena_.NewObject(ObjKind::Const, "false", -1, 0, Basic(BK::UntypedBool));
  scope_->names["iota"] = arena_.NewObject(ObjKind::Const, "iota", -1, 0, Basic(BK::UntypedInt));
  scope_->names["nil"] = arena_.NewObject(ObjKind::Nil, "nil", -1, 0, Basic(BK::UntypedNil));
  struct F {
    Builtin b;
    const char* name;
  };
  static const F kFuncs[] = {
      {Builtin::Append, "append"},   {Builtin::Cap, "cap"},         {Builtin::Clear, "clear"},
      {Builtin::Close, "close"},     {Builtin::Complex, "complex"}, {Builtin::Copy, "copy"},
      {Builtin::Delete, "delete"},   {Builtin::Imag, "imag"},       {Builtin::Len, "len"},
      {Builtin::Make, "make"},       {Builtin::Max, "max"},         {Builtin::Min, "min"},
      {Builtin::New, "new"},         {Builtin::Panic, "panic"},     {Builtin::Print, "print"},
      {Builtin::Println, "println"}, {Builtin::Real, "real"},       {Builtin::Recover, "recover"},
  };
  for (const auto& f : kFuncs) {
    // A builtin has no signature that a Type could express, so its type is Invalid and the builtin
    // field tells which function it is.
    Object* o = arena_.NewObject(ObjKind::Builtin, f.name, -1, 0, invalid_);
    o->builtin = f.b;
    scope_->names[f.name] = o;
  }
}

// Built on first use, which the language makes safe across threads for a function-local static.
// The object is never deleted, so its types stay valid even while other statics are destroyed at
// exit.
Universe& TheUniverse() {
  static Universe* u = new Universe();
  return *u;
}

// Relies on the untyped kinds being the last ones in BK; a typed kind added after UntypedBool
// would be taken for untyped. Null gives false.
bool IsUntyped(Type* t) { return t && t->k == TK::Basic && t->basic >= BK::UntypedBool; }

Type* DefaultType(Type* t) {
  if (!IsUntyped(t)) return t;
  Universe& u = TheUniverse();
  switch (t->basic) {
    case BK::UntypedBool:
      return u.Basic(BK::Bool);
    case BK::UntypedInt:
      return u.Basic(BK::Int);
    case BK::UntypedRune:
      return u.Basic(BK::Int32);
    case BK::UntypedFloat:
      return u.Basic(BK::Float64);
    case BK::UntypedComplex:
      return u.Basic(BK::Complex128);
    case BK::UntypedString:
      return u.Basic(BK::String);
    // Untyped nil has no default type and stays as it is.
    default:
      return t;
  }
}

// Instantiate gives an instance the name object of its generic type, so an instance and its origin
// yield the same list here. A type that is not Named, or whose name object has no type yet, yields
// an empty list.
std::vector<Type*> TypeOps::TypeParamsOf(Type* named) {
  std::vector<Type*> out;
  if (!named || named->k != TK::Named || !named->obj || !named->obj->type) return out;
  // A generic type's name object keeps its type parameters in recv_tparams.
  for (Object* tp : named->obj->recv_tparams) out.push_back(tp->type);
  return out;
}

// Never returns null: what is unknown or unfinished comes back as the Invalid type, so callers
// read the kind of the result without a check. An instance is expanded on its first call here and
// the result is kept in underlying.
Type* TypeOps::Under(Type* t) {
  if (!t) return TheUniverse().Invalid();
  if (t->k != TK::Named) return t;
  if (t->origin && !t->underlying && !t->expanding) {
    Type* ou = t->origin->underlying;
    // Nothing is stored in this case, so a later call tries again once the generic type has its
    // underlying type.
    if (!ou) return TheUniverse().Invalid();  // the generic type is still being declared
    auto tps = TypeParamsOf(t->origin);
    std::unordered_map<Type*, Type*> m;
    // Pairs parameters with arguments by position and stops at the shorter list; a parameter left
    // without an argument stays in the result as it is.
    for (size_t i = 0; i < tps.size() && i < t->targs.size(); ++i) m[tps[i]] = t->targs[i];
    // While the flag is up, a nested call for the same instance skips the expansion and gets
    // Invalid instead of recursing. Ordinary recursion does not reach that: for List[int] with a
    // field *List[T], Subst asks Instantiate for List[int] and gets this same record back,
    // unexpanded.
    t->expanding = true;
    Type* u = Subst(ou, m);
    t->expanding = false;
    // The substituted type can itself be Named; following it here keeps a Named type out of the
    // cached result.
    t->underlying = u && u->k == TK::Named ? Under(u) : u;
  }
  return t->underlying ? t->underlying : TheUniverse().Invalid();
}

// A type parameter has a core type when the terms found in its constraint share one underlying
// type: ~[]byte | B, with B defined as []byte, gives []byte, while int | string gives Invalid. A
// constraint without terms, such as any, also gives Invalid.
Type* TypeOps::CoreType(Type* t) {
  if (!t) return TheUniverse().Invalid();
  if (t->k != TK::TypeParam) return Under(t);
  Type* c = t->constraint ? Under(t->constraint) : nullptr;
  if (!c || c->k != TK::Interface) return TheUniverse().Invalid();
  // Walk the constraint and the interfaces it embeds, collecting its terms.
  Type* core = nullptr;
  std::vector<Type*> work{c};
  std::unordered_set<Type*> seen;
  // The seen set ends cycles among embedded interfaces, and the limit of 64 distinct interfaces
  // bounds the work on very large constraints.
  while (!work.empty() && seen.size() < 64) {
    Type* i = work.back();
    work.pop_back();
    if (!seen.insert(i).second) continue;
    for (const auto& terms : i->term_lists) {
      // u is the type shared by the terms of one union, core the one shared by the unions met so
      // far. Both levels must agree, or there is no single core type.
      Type* u = nullptr;
      for (const auto& term : terms) {
        Type* tu = Under(term.type);
        if (tu->k == TK::Interface) {
          work.push_back(tu);
          continue;
        }
        if (!u) {
          u = tu;
        } else if (!Identical(u, tu)) {
          return TheUniverse().Invalid();
        }
      }
      if (u) {
        if (core && !Identical(core, u)) return TheUniverse().Invalid();
        core = u;
      }
    }
    for (Type* e : i->embeddeds) {
      Type* eu = Under(e);
      if (eu->k == TK::Interface) work.push_back(eu);
    }
  }
  return core ? core : TheUniverse().Invalid();
}

// Structural identity of two types. Two nulls count as identical, one null does not. Beyond the
// depth limit the answer is false, which ends the comparison of cyclic types that never differ.
bool TypeOps::Identical(Type* a, Type* b, int depth) {
  if (a == b) return true;
  if (!a || !b || a->k != b->k || depth > kMaxTypeDepth) return false;
  switch (a->k) {
    case TK::Basic:
      return a->basic == b->basic;
    case TK::Named:
      // Distinct Named records are identical only as instances of one generic type with identical
      // arguments. Instantiate alone does not guarantee one record for these, because Key tells
      // struct and interface arguments apart by address: two equal struct literals as arguments
      // make two instances, which this loop matches up.
      if (a->origin && a->origin == b->origin && a->targs.size() == b->targs.size()) {
        for (size_t i = 0; i < a->targs.size(); ++i)
          if (!Identical(a->targs[i], b->targs[i], depth + 1)) return false;
        return true;
      }
      return false;
    case TK::Pointer:
    case TK::Slice:
      return Identical(a->elem, b->elem, depth + 1);
    case TK::Array:
      return Identical(a->elem, b->elem, depth + 1);
    case TK::Chan:
      return a->dir == b->dir && Identical(a->elem, b->elem, depth + 1);
    case TK::Map:
      return Identical(a->key, b->key, depth + 1) && Identical(a->elem, b->elem, depth + 1);
    case TK::Tuple:
      if (a->vars.size() != b->vars.size()) return false;
      // Only the types count, so parameter and result names do not affect whether two signatures
      // are identical.
      for (size_t i = 0; i < a->vars.size(); ++i)
        if (!Identical(a->vars[i]->type, b->vars[i]->type, depth + 1)) return false;
      return true;
    case TK::Signature:
      return a->variadic == b->variadic && Identical(a->params, b->params, depth + 1) &&
             Identical(a->results, b->results, depth + 1);
    case TK::Struct:
      if (a->vars.size() != b->vars.size()) return false;
      for (size_t i = 0; i < a->vars.size(); ++i)
        if (a->vars[i]->name != b->vars[i]->name || a->vars[i]->embedded != b->vars[i]->embedded ||
            !Identical(a->vars[i]->type, b->vars[i]->type, depth + 1))
          return false;
      return true;
    case TK::Interface: {
      const auto& am = InterfaceMethods(a);
      const auto& bm = InterfaceMethods(b);
      // An interface that carries type terms is identical only to its own record, caught by the
      // pointer test at the top. For the rest, equal counts plus a match for each method of a make
      // the comparison independent of method order.
      if (am.size() != bm.size() || !a->term_lists.empty() || !b->term_lists.empty()) return false;
      for (size_t i = 0; i < am.size(); ++i) {
        bool found = false;
        for (Object* m : bm)
          if (m->name == am[i]->name && Identical(m->type, am[i]->type, depth + 1)) found = true;
        if (!found) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// The text under which Instantiate files an argument. It needs to separate types, not to be
// readable: a map from string to *int gives "map[string]*int", and a send-only channel of int
// gives "chan1 int", as kSend is 1.
std::string TypeOps::Key(Type* t, int depth) {
  if (!t) return "?";
  if (depth > kMaxTypeDepth) return "...";
  switch (t->k) {
    case TK::Basic:
      return std::string(t->basic_name);
    case TK::Named:
    case TK::TypeParam: {
      // The address separates types that share a name, such as two local types in different
      // functions. An instance uses the address of its origin and adds its arguments, so its key
      // does not depend on which record stands for it.
      std::string s = fmt::format("{}@{}", t->obj ? std::string(t->obj->name) : "",
                                  static_cast<const void*>(t->origin ? t->origin : t));
      if (!t->targs.empty()) {
        s += "[";
        for (Type* a : t->targs) s += Key(a, depth + 1) + ",";
        s += "]";
      }
      return s;
    }
    case TK::Pointer:
      return "*" + Key(t->elem, depth + 1);
    case TK::Slice:
      return "[]" + Key(t->elem, depth + 1);
    case TK::Array:
      return "[#]" + Key(t->elem, depth + 1);
    case TK::Chan:
      return fmt::format("chan{} ", static_cast<int>(t->dir)) + Key(t->elem, depth + 1);
    case TK::Map:
      return "map[" + Key(t->key, depth + 1) + "]" + Key(t->elem, depth + 1);
    case TK::Tuple: {
      std::string s = "(";
      for (Object* v : t->vars) s += Key(v->type, depth + 1) + ",";
      return s + ")";
    }
    case TK::Signature:
      return "func" + Key(t->params, depth + 1) + Key(t->results, depth + 1);
    default:
      // Struct and interface literals as type arguments: identity by record.
      return fmt::format("{}#{}", static_cast<int>(t->k), static_cast<const void*>(t));
  }
}

// Only records the origin and the arguments; Under works out the underlying type when it is first
// needed. This laziness lets a recursive generic type mention its own instance without endless
// expansion. The number of arguments is not checked against the number of parameters.
Type* TypeOps::Instantiate(Type* origin, const std::vector<Type*>& targs) {
  if (!origin || origin->k != TK::Named) return TheUniverse().Invalid();
  std::string key = fmt::format("{}[", static_cast<const void*>(origin));
  // With int and string as arguments the key is the address of the origin followed by
  // "[int;string;".
  for (Type* a : targs) key += Key(a) + ";";
  auto it = instances_.find(key);
  if (it != instances_.end()) return it->second;
  Type* inst = arena_.NewType(TK::Named);
  inst->obj = origin->obj;
  inst->origin = origin;
  inst->targs = targs;
  instances_[key] = inst;
  return inst;
}

// Returns the very same pointer when nothing in t is replaced. Callers and the recursive steps
// below rely on this: they compare pointers to see whether anything changed, and build a new
// record only then. The input type is never edited, since other types may share it.
Type* TypeOps::Subst(Type* t, const std::unordered_map<Type*, Type*>& m, int depth) {
  if (!t || m.empty()) return t;
  if (depth > kMaxTypeDepth) return TheUniverse().Invalid();
  switch (t->k) {
    case TK::TypeParam: {
      auto it = m.find(t);
      return it == m.end() ? t : it->second;
    }
    case TK::Named: {
      // A Named type without an origin is no instance and has no arguments to replace. For an
      // instance only the arguments are visited, not the underlying type, so a type that refers to
      // itself does not send this walk round in circles.
      if (!t->origin) return t;
      std::vector<Type*> args;
      bool changed = false;
      for (Type* a : t->targs) {
        Type* s = Subst(a, m, depth + 1);
        changed |= s != a;
        args.push_back(s);
      }
      return changed ? Instantiate(t->origin, args) : t;
    }
    case TK::Pointer:
    case TK::Slice:
    case TK::Array:
    case TK::Chan: {
      Type* e = Subst(t->elem, m, depth + 1);
      if (e == t->elem) return t;
      Type* n = arena_.NewType(t->k);
      n->elem = e;
      // The direction matters for channels; the other three kinds just carry over the default.
      n->dir = t->dir;
      return n;
    }
    case TK::Map: {
      Type* k = Subst(t->key, m, depth + 1);
      Type* e = Subst(t->elem, m, depth + 1);
      if (k == t->key && e == t->elem) return t;
      Type* n = arena_.NewType(TK::Map);
      n->key = k;
      n->elem = e;
      return n;
    }
    case TK::Tuple:
    case TK::Struct: {
      std::vector<Object*> vars;
      bool changed = false;
      for (Object* v : t->vars) {
        Type* s = Subst(v->type, m, depth + 1);
        if (s == v->type) {
          vars.push_back(v);
          continue;
        }
        // One changed member is enough to need a new record, yet unchanged members keep their
        // Object and are shared between the generic type and the instance.
        changed = true;
        // The same name and place: the instance's field is the generic one.
        Object* nv = arena_.NewObject(v->kind, v->name, v->file, v->pos, s);
        nv->field = v->field;
        nv->embedded = v->embedded;
        vars.push_back(nv);
      }
      if (!changed) return t;
      Type* n = arena_.NewType(t->k);
      n->vars = std::move(vars);
      return n;
    }
    case TK::Signature: {
      Type* p = Subst(t->params, m, depth + 1);
      Type* r = Subst(t->results, m, depth + 1);
      if (p == t->params && r == t->results) return t;
      Type* n = arena_.NewType(TK::Signature);
      n->params = p;
      n->results = r;
      n->variadic = t->variadic;
      return n;
    }
    case TK::Interface: {
      // Works on the full method set, embedded methods included, so the new interface has them all
      // in its own list and can be marked as computed below.
      const auto& all = InterfaceMethods(t, depth + 1);
      std::vector<Object*> methods;
      bool changed = false;
      for (Object* f : all) {
        Type* s = Subst(f->type, m, depth + 1);
        if (s == f->type) {
          methods.push_back(f);
          continue;
        }
        changed = true;
        Object* nf = arena_.NewObject(ObjKind::Func, f->name, f->file, f->pos, s);
        nf->method = true;
        methods.push_back(nf);
      }
      std::vector<std::vector<Term>> terms;
      for (const auto& tl : t->term_lists) {
        auto& out = terms.emplace_back();
        for (const auto& term : tl) {
          Type* s = Subst(term.type, m, depth + 1);
          changed |= s != term.type;
          out.push_back(Term{term.tilde, s});
        }
      }
      if (!changed) return t;
      Type* n = arena_.NewType(TK::Interface);
      n->vars = methods;
      n->all_methods = methods;
      n->all_computed = true;
      n->term_lists = std::move(terms);
      return n;
    }
    default:
      return t;
  }
}

// The returned reference points into the Type record. Records live in a deque that only grows at
// its end, so the reference stays valid while more types are created. iface must not be null.
const std::vector<Object*>& TypeOps::InterfaceMethods(Type* iface, int depth) {
  // The computing test stops interfaces that embed each other: the inner call gets the list as it
  // stands, still empty, instead of recursing.
  if (iface->all_computed || iface->computing || depth > kMaxTypeDepth) return iface->all_methods;
  iface->computing = true;
  std::vector<Object*> all = iface->vars;
  std::unordered_set<std::string_view> names;
  for (Object* m : all) names.insert(m->name);
  // Own methods come first, and a name already present is not added again. An interface embedding
  // ReadWriter and ReadCloser gets Read, Write and Close, three methods, although Read arrives
  // twice.
  for (Type* e : iface->embeddeds) {
    Type* u = Under(e);
    if (u->k != TK::Interface) continue;
    for (Object* m : InterfaceMethods(u, depth + 1))
      if (names.insert(m->name).second) all.push_back(m);
  }
  // Stored only when complete; until then the set is built in a local vector, since nested calls
  // may look at all_methods.
  iface->all_methods = std::move(all);
  iface->computing = false;
  iface->all_computed = true;
  return iface->all_methods;
}

// A method declares its own names for the receiver's type parameters, so those are mapped and not
// the ones of the type: for func (l *List[E]) Push(x E) and the receiver List[int], E becomes int
// and the result is func(int). With a receiver that is no instance, the declared signature is
// returned as it is.
Type* TypeOps::MethodSignature(Object* method, Type* recv_named) {
  if (!method || !method->type) return TheUniverse().Invalid();
  if (!recv_named || recv_named->k != TK::Named || !recv_named->origin ||
      method->recv_tparams.empty())
    return method->type;
  std::unordered_map<Type*, Type*> m;
  for (size_t i = 0; i < method->recv_tparams.size() && i < recv_named->targs.size(); ++i)
    m[method->recv_tparams[i]->type] = recv_named->targs[i];
  return Subst(method->type, m);
}

TypeOps::Lookup TypeOps::FieldOrMethod(Type* t, bool addressable, std::string_view name) {
  Lookup out;
  if (!t || name == "_") return out;
  // A defined pointer type: only the fields of what it points to (looked up
  // once, so that `type P *P` ends).
  if (t->k == TK::Named) {
    Type* u = Under(t);
    if (u->k == TK::Pointer) {
      // Methods of the pointed-to type do not belong to a defined pointer type, so a result other
      // than a Var is dropped. For `type P *P`, Select finds P with a pointer underneath, which
      // has no members, and ends.
      Lookup l = Select(u->elem, false, name);
      if (l.obj && l.obj->kind == ObjKind::Var) {
        l.indirect = true;
        return l;
      }
      return out;
    }
  }
  return Select(t, addressable, name);
}

// Searches breadth first, one embedding depth per round, so the shallowest match wins. An empty
// result means not found or not callable; only a clash at one depth sets ambiguous.
TypeOps::Lookup TypeOps::Select(Type* t, bool addressable, std::string_view name) {
  Lookup out;
  bool indirect = false;
  if (t->k == TK::Pointer) {
    Type* base = t->elem;
    Type* bu = Under(base);
    // A pointer to an interface or to a type parameter has no fields or methods of its own; it is
    // not followed automatically.
    if (bu->k == TK::Interface || bu->k == TK::TypeParam) return out;
    t = base;
    indirect = true;
  }
  // indirect tells whether a pointer was followed on the way to this type, multiples whether the
  // type was reached by more than one path at this depth.
  struct Entry {
    Type* type;
    bool indirect;
    bool multiples;
  };
  std::vector<Entry> current{{t, indirect, false}};
  std::unordered_set<Type*> seen;
  for (int depth = 0; !current.empty() && depth < kMaxTypeDepth; ++depth) {
    std::vector<Entry> next;
    Object* found = nullptr;
    int count = 0;
    bool found_indirect = false;
    for (const Entry& e : current) {
      Type* typ = e.type;
      if (typ->k == TK::Named) {
        // A type met at a shallower depth hides its deeper copies, so those can be skipped. This
        // also ends the search through a struct that embeds a pointer to itself.
        if (!seen.insert(typ).second) continue;
        // Declared methods are kept on the generic type only; MethodSignature adapts their
        // signatures to the instance afterwards.
        Type* orig = typ->origin ? typ->origin : typ;
        bool hit = false;
        for (Object* m : orig->methods) {
          if (m->name == name) {
            found = m;
            // A type reached by several paths is searched once but counts as two matches, which is
            // enough to make the name ambiguous.
            count += e.multiples ? 2 : 1;
            found_indirect = e.indirect;
            hit = true;
            break;
          }
        }
        if (hit) continue;
      }
      Type* u = typ->k == TK::TypeParam ? typ : Under(typ);
      if (u->k == TK::Struct) {
        for (Object* f : u->vars) {
          if (f->name == name) {
            found = f;
            count += e.multiples ? 2 : 1;
            found_indirect = e.indirect;
            continue;
          }
          // Embedded types are queued for the next depth, with one pointer level removed. The
          // queue is used only if this depth has no match at all.
          if (f->embedded) {
            Type* ft = f->type;
            bool ind = e.indirect;
            if (ft && ft->k == TK::Pointer) {
              ft = ft->elem;
              ind = true;
            }
            if (ft) next.push_back(Entry{ft, ind, e.multiples});
          }
        }
      } else if (u->k == TK::Interface) {
        for (Object* m : InterfaceMethods(u)) {
          if (m->name == name) {
            found = m;
            count += e.multiples ? 2 : 1;
            found_indirect = e.indirect;
          }
        }
      } else if (u->k == TK::TypeParam) {
        // A type parameter offers the methods of its constraint.
        Type* c = u->constraint ? Under(u->constraint) : nullptr;
        if (c && c->k == TK::Interface) {
          for (Object* m : InterfaceMethods(c)) {
            if (m->name == name) {
              found = m;
              count += e.multiples ? 2 : 1;
              found_indirect = e.indirect;
            }
          }
        }
      }
    }
    // With struct{ A; B } where both A and B have a field X, X counts 2 at depth 1 and is
    // ambiguous. An X declared in the outer struct would have been returned at depth 0, before A
    // and B were looked at.
    if (count > 1) {
      out.ambiguous = true;
      return out;
    }
    if (count == 1) {
      // Following a pointer already gives an address, so the test applies only when none was
      // followed. The search stops here even so: the method still hides deeper ones of the same
      // name.
      if (found->kind == ObjKind::Func && found->ptr_recv && !found_indirect && !addressable)
        return out;  // a pointer method needs an addressable receiver
      out.obj = found;
      out.indirect = found_indirect;
      return out;
    }
    // Types met more than once at one depth make every name they carry ambiguous.
    std::vector<Entry> merged;
    // Without this merge the seen set would drop the second copy and hide the clash. If B and C
    // both embed A and D embeds B and C, A stands twice in next; it becomes one entry with
    // multiples set, so a field of A counts 2 when selected on D.
    for (const Entry& e : next) {
      bool dup = false;
      for (Entry& m : merged)
        if (m.type == e.type) {
          m.multiples = true;
          dup = true;
        }
      if (!dup) merged.push_back(e);
    }
    current = std::move(merged);
  }
  return out;
}

}  // namespace qo::codeindex::check
