// Typing of expressions and type expressions, and the uses they record.
#include "codeindex/checker.h"

namespace qo::codeindex::check {
namespace {

bool IsComparison(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

}  // namespace

// Allocates a new type on each call, so two *T made here differ in address. A null elem becomes
// Invalid.
Type* Checker::Pointer(Type* elem) {
  Type* p = arena_->NewType(TK::Pointer);
  p->elem = elem ? elem : Invalid();
  return p;
}

Type* Checker::Slice(Type* elem) {
  Type* s = arena_->NewType(TK::Slice);
  s->elem = elem ? elem : Invalid();
  return s;
}

// Type expressions go through the same walker as values. A node that turns out to be a value gives
// Invalid, though the uses inside it stay recorded. The result is never null.
Type* Checker::Typ(Node* e) {
  if (!e) return Invalid();
  Operand x = Expr(e);
  if (x.mode != Mode::TypeExpr || !x.type) return Invalid();
  return x.type;
}

Operand Checker::Ident(Node* e) {
  if (e->name == "_" || e->name.empty()) return {};
  Object* obj = scope_->LookupParent(e->name);
  if (!obj) return {};
  // Recorded before the object is resolved, so the use stands even if ObjDecl runs into a cycle.
  e->use = obj;
  switch (obj->kind) {
    case ObjKind::PkgName:
      return Operand{Mode::Pkg, Invalid()};
    case ObjKind::Const:
      ObjDecl(obj);
      return Val(obj->type, Mode::Const);
    case ObjKind::TypeName:
      ObjDecl(obj);
      return Val(obj->type, Mode::TypeExpr);
    case ObjKind::Var:
      ObjDecl(obj);
      return Val(obj->type, Mode::Var);
    case ObjKind::Func:
      ObjDecl(obj);
      return Val(obj->type);
    case ObjKind::Builtin:
      return Operand{Mode::Builtin, Invalid(), obj->builtin};
    case ObjKind::Nil:
      return Val(obj->type);
    default:
      return {};
  }
}

// Returns the mode and type of a node and records the uses below it. An unknown result is an empty
// Operand, which callers test for as Mode::Invalid. Binary expressions, calls and indexing visit
// their children before that test, so one unknown operand does not lose the uses in the others.
Operand Checker::Expr(Node* e) {
  if (!e) return {};
  Guard g(this);
  if (g.Deep()) return {};
  switch (e->kind) {
    case K::Ident:
      return Ident(e);
    case K::BasicLit: {
      BK k = e->sub == kInt     ? BK::UntypedInt
             : e->sub == kFloat ? BK::UntypedFloat
             : e->sub == kImag  ? BK::UntypedComplex
             : e->sub == kChar  ? BK::UntypedRune
                                : BK::UntypedString;
      return Val(TheUniverse().Basic(k), Mode::Const);
    }
    case K::CompositeLit:
      return CompositeLit(e, nullptr);
    case K::FuncLit:
      return FuncLit(e);
    case K::Paren:
      return Expr(e->a);
    case K::Selector:
      return Selector(e);
    case K::Index:
      return IndexExpr(e);
    case K::Slice:
      return SliceExpr(e);
    case K::TypeAssert: {
      Operand x = Expr(e->a);
      if (!e->b) return {};
      // Typed before x is tested, so the uses in the asserted type survive an unknown operand.
      // CommaOK lets InitTypes give a second name a bool.
      Type* t = Typ(e->b);
      if (x.mode == Mode::Invalid) return {};
      return Val(t, Mode::CommaOK);
    }
    case K::Call:
      return Call(e);
    case K::Star: {
      Operand x = Expr(e->a);
      // A star is a pointer type or a dereference, depending on what its operand turned out to be.
      if (x.mode == Mode::TypeExpr) return Val(Pointer(x.type), Mode::TypeExpr);
      if (x.mode == Mode::Invalid) return {};
      Type* u = ops_.CoreType(x.type);
      if (u->k != TK::Pointer) return {};
      return Val(u->elem, Mode::Var);
    }
    case K::Unary: {
      Operand x = Expr(e->a);
      if (x.mode == Mode::Invalid || x.mode == Mode::TypeExpr) return {};
      if (e->name == "&") return Val(Pointer(x.type));
      if (e->name == "<-") {
        Type* u = ops_.CoreType(x.type);
        if (u->k != TK::Chan) return {};
        return Val(u->elem, Mode::CommaOK);
      }
      if (e->name == "!") return Val(x.type, x.mode == Mode::Const ? Mode::Const : Mode::Value);
      return Val(x.type, x.mode == Mode::Const ? Mode::Const : Mode::Value);
    }
    case K::Binary: {
      Operand x = Expr(e->a);
      Operand y = Expr(e->b);
      if (x.mode == Mode::Invalid || y.mode == Mode::Invalid) return {};
      Mode m = x.mode == Mode::Const && y.mode == Mode::Const ? Mode::Const : Mode::Value;
      if (IsComparison(e->name)) return Val(TheUniverse().Basic(BK::UntypedBool), m);
      // A shift takes its type from the left side alone: a uint8 shifted by an int stays uint8.
      if (e->name == "<<" || e->name == ">>") return Val(x.type, m);
      // `1 + x` takes the type of a typed x. With two untyped operands the higher BK value wins,
      // so the type of `1 + 2.5` rests on the order of that enum.
      if (IsUntyped(x.type) && !IsUntyped(y.type)) return Val(y.type, m);
      if (IsUntyped(x.type) && IsUntyped(y.type) && x.type->basic < y.type->basic)
        return Val(y.type, m);
      return Val(x.type, m);
    }
    case K::KeyValue:
      Expr(e->a);
      Expr(e->b);
      return {};
    case K::Ellipsis:
      return Val(Slice(Typ(e->a)), Mode::TypeExpr);
    case K::ArrayType: {
      if (e->a) Expr(e->a);
      Type* t = arena_->NewType(TK::Array);
      t->elem = Typ(e->b);
      return Val(t, Mode::TypeExpr);
    }
    case K::SliceType:
      return Val(Slice(Typ(e->a)), Mode::TypeExpr);
    case K::MapType: {
      Type* t = arena_->NewType(TK::Map);
      t->key = Typ(e->a);
      t->elem = Typ(e->b);
      return Val(t, Mode::TypeExpr);
    }
    case K::ChanType: {
      Type* t = arena_->NewType(TK::Chan);
      t->dir = static_cast<ChanDir>(e->sub);
      t->elem = Typ(e->a);
      return Val(t, Mode::TypeExpr);
    }
    case K::FuncType:
      return Val(FuncTypeSig(e, arena_->NewScope(scope_)), Mode::TypeExpr);
    case K::StructType:
      return Val(StructType(e), Mode::TypeExpr);
    case K::InterfaceType:
      return Val(InterfaceType(e), Mode::TypeExpr);
    case K::Union:
    case K::Tilde: {
      // `~int | string` becomes an implicit interface with one list of two terms, int with tilde
      // and string without; InterfaceType copies that list out.
      Type* it = arena_->NewType(TK::Interface);
      it->implicit = true;
      auto& terms = it->term_lists.emplace_back();
      std::vector<Node*> list = e->kind == K::Union
                                    ? std::vector<Node*>(e->list.begin(), e->list.end())
                                    : std::vector<Node*>{e};
      for (Node* term : list) {
        bool tilde = term && term->kind == K::Tilde;
        terms.push_back(Term{tilde, Typ(tilde ? term->a : term)});
      }
      return Val(it, Mode::TypeExpr);
    }
    default:
      return {};
  }
}

// The body is checked here, not queued as FuncDecl does, because it must see the enclosing local
// names as they stand at this point. iota_ is -1 inside the body and restored for the rest of the
// surrounding expression.
Operand Checker::FuncLit(Node* e) {
  Scope* sc = arena_->NewScope(scope_);
  Type* sig = FuncTypeSig(e->a, sc);
  if (e->b) {
    Scope* saved = scope_;
    int saved_iota = iota_;
    scope_ = sc;
    iota_ = -1;
    StmtList(e->b->list);
    scope_ = saved;
    iota_ = saved_iota;
  }
  return Val(sig);
}

Operand Checker::Selector(Node* e) {
  Node* xn = e->a;
  Node* sel = e->b;
  if (xn && xn->kind == K::Ident) {
    // Looked up before Expr so that a package name is caught here. The innermost name wins, so a
    // local variable called url hides an import of that name.
    Object* o = scope_->LookupParent(xn->name);
    if (o && o->kind == ObjKind::PkgName) {
      xn->use = o;  // an imported package has no members here
      return {};
    }
  }
  Operand x = Expr(xn);
  // With typed_ off, just the left side is resolved and sel gets no use.
  if (x.mode == Mode::Invalid || x.mode == Mode::Pkg || x.mode == Mode::NoValue ||
      x.mode == Mode::Builtin || !sel || !typed_)
    return {};
  if (x.mode == Mode::TypeExpr) {
    // A method expression: T.m or (*T).m, a function taking the receiver first.
    TypeOps::Lookup l = ops_.FieldOrMethod(x.type, false, sel->name);
    if (!l.obj || l.obj->kind != ObjKind::Func) return {};
    sel->use = l.obj;
    ObjDecl(l.obj);
    Type* base = x.type->k == TK::Pointer ? x.type->elem : x.type;
    Type* msig = ops_.MethodSignature(l.obj, base);
    if (!msig || msig->k != TK::Signature) return {};
    Type* sig = arena_->NewType(TK::Signature);
    sig->params = arena_->NewType(TK::Tuple);
    // For a method m(int) on T, T.m becomes func(T, int). The new signature has its own parameter
    // tuple, so the method's is left unchanged.
    sig->params->vars.push_back(arena_->NewObject(ObjKind::Var, "", -1, 0, x.type));
    if (msig->params)
      for (Object* p : msig->params->vars) sig->params->vars.push_back(p);
    sig->results = msig->results;
    sig->variadic = msig->variadic;
    return Val(sig);
  }
  TypeOps::Lookup l = ops_.FieldOrMethod(x.type, x.mode == Mode::Var, sel->name);
  if (!l.obj) return {};
  sel->use = l.obj;
  if (l.obj->kind == ObjKind::Var) {
    bool addressable = x.mode == Mode::Var || l.indirect;
    return Val(l.obj->type, addressable ? Mode::Var : Mode::Value);
  }
  ObjDecl(l.obj);
  // The receiver's instance decides the signature of a generic type's method.
  Type* recv = x.type;
  if (recv && recv->k == TK::Pointer) recv = recv->elem;
  Type* sig = l.obj->type;
  if (recv && recv->k == TK::Named && recv->origin) {
    bool own = false;
    // The lookup may have found a method promoted from an embedded field, to which this instance's
    // type arguments do not apply; the signature is adapted to recv just for the origin's own
    // methods.
    for (Object* m : recv->origin->methods) own |= m == l.obj;
    if (own) sig = ops_.MethodSignature(l.obj, recv);
  } else if (!l.obj->recv_tparams.empty()) {
    // Promoted from an embedded instance: find that instance breadth-first.
    std::vector<Type*> work{x.type};
    // For `type S struct{ List[int] }`, s.Push starts at S, queues List[int], and finds Push in
    // that instance's origin at i = 1. The cap of 64 ends the walk where embedded pointers lead
    // back to the same type.
    for (size_t i = 0; i < work.size() && i < 64; ++i) {
      Type* t = work[i];
      if (t->k == TK::Pointer) t = t->elem;
      if (t->k == TK::Named && t->origin) {
        bool own = false;
        for (Object* m : t->origin->methods) own |= m == l.obj;
        if (own) {
          sig = ops_.MethodSignature(l.obj, t);
          break;
        }
      }
      Type* u = ops_.Under(t);
      if (u->k == TK::Struct)
        for (Object* f : u->vars)
          if (f->embedded && f->type) work.push_back(f->type);
    }
  }
  return Val(sig);
}

// Brackets mean three things, told apart by the operand: a type is instantiated, a generic
// function gets explicit type arguments, and other values are indexed.
Operand Checker::IndexExpr(Node* e) {
  Operand x = Expr(e->a);
  if (x.mode == Mode::TypeExpr) {
    std::vector<Type*> targs;
    for (Node* i : e->list) targs.push_back(Typ(i));
    Type* t = x.type;
    if (t && t->k == TK::Named && !t->origin && t->obj && !t->obj->recv_tparams.empty())
      return Val(ops_.Instantiate(t, targs), Mode::TypeExpr);
    return {};
  }
  if (x.mode != Mode::Invalid && x.type && x.type->k == TK::Signature && !x.type->tparams.empty()) {
    // Explicit instantiation of a generic function.
    std::unordered_map<Type*, Type*> m;
    for (size_t i = 0; i < e->list.size(); ++i) {
      Type* a = Typ(e->list[i]);
      if (i < x.type->tparams.size()) m[x.type->tparams[i]->type] = a;
    }
    Type* sig = arena_->NewType(TK::Signature);
    sig->params = ops_.Subst(x.type->params, m);
    sig->results = ops_.Subst(x.type->results, m);
    sig->variadic = x.type->variadic;
    // Parameters without an argument stay open: for `f[int]` on [A, B any], A maps to int and B
    // remains in tparams, so Call can still infer it.
    for (size_t i = e->list.size(); i < x.type->tparams.size(); ++i)
      sig->tparams.push_back(x.type->tparams[i]);
    return Val(sig);
  }
  for (Node* i : e->list) Expr(i);
  if (x.mode == Mode::Invalid) return {};
  Type* u = ops_.CoreType(x.type);
  switch (u->k) {
    case TK::Basic:
      if (u->basic == BK::String || u->basic == BK::UntypedString)
        return Val(TheUniverse().Basic(BK::Uint8));
      return {};
    case TK::Array:
      // An array element can be addressed only if the array can, while a slice element, or one
      // reached through a pointer to an array, is Var regardless. A map element is not; MapIndex
      // marks it for the `v, ok` form instead.
      return Val(u->elem, x.mode == Mode::Var ? Mode::Var : Mode::Value);
    case TK::Pointer: {
      Type* pu = ops_.Under(u->elem);
      if (pu->k != TK::Array) return {};
      return Val(pu->elem, Mode::Var);
    }
    case TK::Slice:
      return Val(u->elem, Mode::Var);
    case TK::Map:
      return Val(u->elem, Mode::MapIndex);
    default:
      return {};
  }
}

Operand Checker::SliceExpr(Node* e) {
  Operand x = Expr(e->a);
  Expr(e->b);
  Expr(e->c);
  Expr(e->d);
  if (x.mode == Mode::Invalid) return {};
  Type* u = ops_.CoreType(x.type);
  switch (u->k) {
    case TK::Basic:
      // Slicing an untyped string gives a plain string. Named string and slice types are kept
      // below, since x.type is returned and not its core type.
      if (u->basic == BK::UntypedString) return Val(TheUniverse().Basic(BK::String));
      return Val(x.type);
    case TK::Array:
      return Val(Slice(u->elem));
    case TK::Pointer: {
      Type* pu = ops_.Under(u->elem);
      if (pu->k != TK::Array) return {};
      return Val(Slice(pu->elem));
    }
    case TK::Slice:
      return Val(x.type);
    default:
      return {};
  }
}

// Walks a parameter type and an argument type side by side and binds type parameters in m. The
// first binding wins, and a mismatch in shape ends that branch without undoing earlier bindings.
// Past depth 32 the rest is ignored.
void Checker::Unify(Type* p, Type* a, const std::vector<Type*>& tparams,
                    std::unordered_map<Type*, Type*>& m, int depth) {
  if (!p || !a || depth > 32 || a->k == TK::Invalid) return;
  if (p->k == TK::TypeParam) {
    for (Type* tp : tparams) {
      if (tp == p) {
        if (!m.count(p)) m[p] = DefaultType(a);
        return;
      }
    }
    return;
  }
  // A named parameter type matches only an instance of the same generic type: List[E] against
  // List[int] binds E to int.
  if (p->k == TK::Named) {
    if (a->k == TK::Named && p->origin && p->origin == a->origin)
      for (size_t i = 0; i < p->targs.size() && i < a->targs.size(); ++i)
        Unify(p->targs[i], a->targs[i], tparams, m, depth + 1);
    return;
  }
  // p is not named here, so a named argument can match by structure: with `type IDs []int`,
  // passing IDs for []E binds E to int.
  if (a->k == TK::Named) a = ops_.Under(a);
  if (p->k != a->k) return;
  switch (p->k) {
    case TK::Pointer:
    case TK::Slice:
    case TK::Array:
    case TK::Chan:
      Unify(p->elem, a->elem, tparams, m, depth + 1);
      break;
    case TK::Map:
      Unify(p->key, a->key, tparams, m, depth + 1);
      Unify(p->elem, a->elem, tparams, m, depth + 1);
      break;
    case TK::Signature:
      Unify(p->params, a->params, tparams, m, depth + 1);
      Unify(p->results, a->results, tparams, m, depth + 1);
      break;
    case TK::Tuple:
      for (size_t i = 0; i < p->vars.size() && i < a->vars.size(); ++i)
        Unify(p->vars[i]->type, a->vars[i]->type, tparams, m, depth + 1);
      break;
    default:
      break;
  }
}

Operand Checker::Call(Node* e) {
  Operand f = Expr(e->a);
  if (f.mode == Mode::Builtin) return CallBuiltin(e, f.builtin);
  std::vector<Operand> args;
  for (Node* a : e->list) args.push_back(Expr(a));
  if (f.mode == Mode::Invalid) return {};
  if (f.mode == Mode::TypeExpr) {
    // A conversion; converting what has no type gives nothing.
    if (args.size() != 1 || args[0].mode == Mode::Invalid) return {};
    return Val(f.type);
  }
  Type* sig = ops_.CoreType(f.type);
  if (sig->k != TK::Signature) return {};
  Type* results = sig->results;
  if (!sig->tparams.empty()) {
    // Infer the type arguments from the arguments, then from the constraints'
    // core types (for S ~[]E and the like).
    std::vector<Type*> tps;
    for (Object* o : sig->tparams) tps.push_back(o->type);
    std::unordered_map<Type*, Type*> m;
    std::vector<Type*> argtypes;
    for (const Operand& a : args) {
      if (a.type && a.type->k == TK::Tuple && args.size() == 1) {
        for (Object* v : a.type->vars) argtypes.push_back(v->type);
      } else {
        argtypes.push_back(a.mode == Mode::Invalid ? nullptr : a.type);
      }
    }
    size_t np = sig->params ? sig->params->vars.size() : 0;
    for (size_t i = 0; i < argtypes.size() && np > 0; ++i) {
      Type* pt;
      // For `func f(a int, xs ...T)` np is 2, and arguments from index 1 on use the last
      // parameter, stored as []T. Without e->flag each is matched against T, with it against the
      // slice itself. The np > 0 test keeps np - 1 from wrapping.
      if (sig->variadic && i >= np - 1) {
        pt = sig->params->vars[np - 1]->type;
        if (!e->flag && pt && pt->k == TK::Slice) pt = pt->elem;
      } else if (i < np) {
        pt = sig->params->vars[i]->type;
      } else {
        break;
      }
      // An untyped constant has no inner structure to match, so it can bind only a bare type
      // parameter.
      if (argtypes[i] && IsUntyped(argtypes[i]) && pt && pt->k != TK::TypeParam) continue;
      Unify(pt, argtypes[i], tps, m, 0);
    }
    // With S ~[]E and S bound to []int, the core type []E is matched with []int and gives E = int.
    // A second round lets a binding made late in the first reach a parameter visited earlier.
    for (int round = 0; round < 2; ++round)
      for (Type* tp : tps) {
        auto it = m.find(tp);
        if (it == m.end()) continue;
        Type* core = ops_.CoreType(tp);
        if (core->k != TK::Invalid) Unify(core, ops_.Under(it->second), tps, m, 0);
      }
    results = ops_.Subst(sig->results, m);
  }
  // NoValue keeps a call without results apart from an unknown one. Several results travel as one
  // Tuple, which InitTypes and Call take apart.
  if (!results || results->vars.empty()) return Operand{Mode::NoValue, Invalid()};
  if (results->vars.size() == 1) return Val(results->vars[0]->type);
  return Val(results);
}

Operand Checker::CallBuiltin(Node* e, Builtin b) {
  std::vector<Operand> args;
  // Expr accepts types too, so the first argument of `make([]int, n)` needs no special path: make
  // and new just ask for TypeExpr mode.
  for (Node* a : e->list) args.push_back(Expr(a));
  Universe& u = TheUniverse();
  auto first = [&]() -> Operand { return args.empty() ? Operand{} : args[0]; };
  switch (b) {
    case Builtin::Len:
    case Builtin::Cap:
    case Builtin::Copy:
      return Val(u.Basic(BK::Int));
    case Builtin::Append: {
      Operand a = first();
      if (a.mode == Mode::Invalid) return {};
      return Val(a.type);
    }
    case Builtin::Make: {
      Operand a = first();
      if (a.mode != Mode::TypeExpr) return {};
      return Val(a.type);
    }
    case Builtin::New: {
      Operand a = first();
      if (a.mode != Mode::TypeExpr) return {};
      return Val(Pointer(a.type));
    }
    case Builtin::Complex:
      return Val(u.Basic(BK::Complex128));
    case Builtin::Real:
    case Builtin::Imag:
      return Val(u.Basic(BK::Float64));
    case Builtin::Min:
    case Builtin::Max: {
      // The first typed argument sets the result: min(1, x) with a typed x has the type of x.
      for (const Operand& a : args)
        if (a.mode != Mode::Invalid && !IsUntyped(a.type)) return Val(a.type);
      Operand a = first();
      if (a.mode == Mode::Invalid) return {};
      return Val(a.type, a.mode == Mode::Const ? Mode::Const : Mode::Value);
    }
    case Builtin::Recover:
      return Val(u.EmptyInterface());
    default:
      return Operand{Mode::NoValue, Invalid()};
  }
}

// Literals inside a literal may leave out their type, and hint supplies it: in `[]P{{1, 2}}` the
// inner literal is a P. An expression that names its own type ignores the hint.
Operand Checker::ValueWithHint(Node* e, Type* hint) {
  if (e && e->kind == K::CompositeLit && !e->a) return CompositeLit(e, hint);
  if (e && e->kind == K::Unary && e->name == "&" && e->a && e->a->kind == K::CompositeLit &&
      !e->a->a && hint && hint->k == TK::Pointer) {
    CompositeLit(e->a, hint->elem);
    return Val(hint);
  }
  return Expr(e);
}

Operand Checker::CompositeLit(Node* e, Type* hint) {
  // This guard is needed besides the one in Expr, because ValueWithHint comes straight here for
  // nested literals.
  Guard g(this);
  if (g.Deep()) return {};
  Type* t = nullptr;
  if (e->a) {
    if (e->a->kind == K::ArrayType && e->a->flag) {
      t = arena_->NewType(TK::Array);
      t->elem = Typ(e->a->b);
    } else {
      t = Typ(e->a);
    }
  } else {
    t = hint;
  }
  Type* base = t ? ops_.CoreType(t) : Invalid();
  // An elided &T in a list of pointers: the literal is a T.
  if (!e->a && base->k == TK::Pointer) base = ops_.CoreType(base->elem);
  switch (base->k) {
    case TK::Struct: {
      size_t pos = 0;
      for (Node* el : e->list) {
        if (el->kind == K::KeyValue) {
          // A field key is matched against the struct and not passed to Expr, which would resolve
          // it as an ordinary name in scope.
          Node* key = el->a;
          Type* ft = nullptr;
          if (key && key->kind == K::Ident && typed_) {
            for (Object* f : base->vars) {
              if (f->name == key->name) {
                key->use = f;
                ft = f->type;
                break;
              }
            }
          }
          ValueWithHint(el->b, ft);
        } else {
          // Unkeyed elements take the type of the field at the same position; surplus ones are
          // still checked, with no hint.
          Type* ft = pos < base->vars.size() ? base->vars[pos]->type : nullptr;
          ValueWithHint(el, ft);
        }
        ++pos;
      }
      break;
    }
    case TK::Array:
    case TK::Slice:
      for (Node* el : e->list) {
        if (el->kind == K::KeyValue) {
          Expr(el->a);
          ValueWithHint(el->b, base->elem);
        } else {
          ValueWithHint(el, base->elem);
        }
      }
      break;
    case TK::Map:
      for (Node* el : e->list) {
        if (el->kind == K::KeyValue) {
          ValueWithHint(el->a, base->key);
          ValueWithHint(el->b, base->elem);
        } else {
          ValueWithHint(el, base->elem);
        }
      }
      break;
    default:
      // Unknown type: the keys may be fields of a type we cannot see; only
      // the values are checked.
      for (Node* el : e->list) ValueWithHint(el->kind == K::KeyValue ? el->b : el, nullptr);
      return {};
  }
  // Returns t and not base, so a named type keeps its name, and {1} in `[]*P{{1}}` is a *P
  // although it was checked as a P.
  return Val(t ? t : Invalid());
}

// Returns exactly n entries, null where no type is known. One expression for several names must be
// a Tuple or a two-value form: `v, ok := m[k]` gives the element type and bool.
std::vector<Type*> Checker::InitTypes(std::span<Node* const> rhs, size_t n) {
  std::vector<Type*> out(n, nullptr);
  if (rhs.size() == 1 && n > 1) {
    Operand x = Expr(rhs[0]);
    if (x.mode == Mode::Invalid) return out;
    if (x.type && x.type->k == TK::Tuple) {
      for (size_t i = 0; i < n && i < x.type->vars.size(); ++i) out[i] = x.type->vars[i]->type;
    } else if ((x.mode == Mode::CommaOK || x.mode == Mode::MapIndex) && n == 2) {
      out[0] = DefaultType(x.type);
      out[1] = TheUniverse().Basic(BK::Bool);
    }
    return out;
  }
  // Values beyond n are still typed for their uses. Types, calls without results and multi-value
  // calls leave their entry null.
  for (size_t i = 0; i < rhs.size(); ++i) {
    Operand x = Expr(rhs[i]);
    if (i < n && x.mode != Mode::Invalid && x.mode != Mode::NoValue && x.mode != Mode::TypeExpr &&
        !(x.type && x.type->k == TK::Tuple))
      out[i] = DefaultType(x.type);
  }
  return out;
}

}  // namespace qo::codeindex::check
