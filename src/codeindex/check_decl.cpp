// Package-level and local declarations: objects, their lazily checked types,
// function signatures, struct and interface types.
#include <string>

#include "codeindex/checker.h"

namespace qo::codeindex::check {
namespace {

// Stops after 1000 levels; deeper nesting comes back as a Paren node, which callers treat like a
// kind they do not know. Null in gives null out.
Node* Unparen(Node* e) {
  for (int i = 0; e && e->kind == K::Paren && i < 1000; ++i) e = e->a;
  return e;
}

// The identifier that names an embedded field: T, *T, p.T, T[A], *p.T[A].
Node* EmbeddedIdent(Node* t) {
  // The steps follow the nesting from the outside in: for *p.T[A] the star goes first, the index
  // step leaves p.T, and the selector step leaves T. A form that does not end in an identifier
  // gives null, and StructType then adds no field for it.
  t = Unparen(t);
  if (t && t->kind == K::Star) t = Unparen(t->a);
  if (t && t->kind == K::Index) t = t->a;
  if (t && t->kind == K::Selector) t = t->b;
  return t && t->kind == K::Ident ? t : nullptr;
}

}  // namespace

// ops_ is built on *arena_, and members are initialised in the order the class declares them, not
// the order of this list, so arena_ has to be declared before ops_.
Checker::Checker(const std::vector<File*>& files, bool typed)
    : arena_(std::make_unique<Arena>()), ops_(*arena_), files_(files), typed_(typed) {}

// The passes depend on their order: package names exist before methods look for their base types,
// and methods are grouped before types are resolved, because TypeDecl copies them. Bodies come
// last, once FuncDecl has queued them. The arena moves to the caller, so a Checker can run just
// once.
std::unique_ptr<Arena> Checker::Run() {
  pkg_scope_ = arena_->NewScope(TheUniverse().scope());
  Collect();
  CollectMethods();
  for (Object* o : order_) ObjDecl(o);
  for (Object* m : methods_) ObjDecl(m);
  for (size_t i = 0; i < bodies_.size(); ++i) {
    Body b = bodies_[i];
    scope_ = b.scope;
    cur_file_ = b.file;
    iota_ = -1;
    if (b.block) StmtList(b.block->list);
  }
  return std::move(arena_);
}

// A blank or empty name skips the scope but its identifier still gets a def, so `var _ = f()` has
// an object that no lookup finds.
void Checker::Declare(Scope* s, Node* ident, Object* obj) {
  if (obj->name != "_" && !obj->name.empty()) {
    // The first declaration of a name wins; a redeclaration defines nothing.
    if (!s->names.emplace(obj->name, obj).second) return;
  }
  if (ident) ident->def = obj;
}

// Package-level objects get a null type and a DeclInfo for later checking. No expression is typed
// yet, so a declaration may refer to one that comes later or in another file.
void Checker::Collect() {
  for (size_t fi = 0; fi < files_.size(); ++fi) {
    File* f = files_[fi];
    int file = static_cast<int>(fi);
    Scope* fs = arena_->NewScope(pkg_scope_);
    file_scopes_.push_back(fs);
    auto info = [&](Node* spec) -> DeclInfo* {
      // This address is stored in obj->decl while later calls append more entries, so decls_ must
      // be a container that does not move its elements when it grows.
      DeclInfo& d = decls_.emplace_back();
      d.file = file;
      d.file_scope = fs;
      d.spec = spec;
      return &d;
    };
    for (Node* decl : f->decls) {
      if (decl->kind == K::FuncDecl) {
        Node* name = decl->b;
        Object* obj = arena_->NewObject(ObjKind::Func, name->name, file, name->pos, nullptr);
        obj->decl = info(decl);
        // Methods stay out of the package scope, so two types may each have a String method. They
        // are reached through methods_by_base_ instead.
        if (decl->a) {
          obj->method = true;
          name->def = obj;
          methods_.push_back(obj);
        } else if (name->name == "init") {
          name->def = obj;  // init functions are never in scope
          order_.push_back(obj);
        } else {
          Declare(pkg_scope_, name, obj);
          order_.push_back(obj);
        }
        continue;
      }
      if (decl->kind != K::GenDecl) continue;
      // These two carry the implicit repetition of constants. In `const (A = iota; B; C)`, a spec
      // with flag set reuses the last value list, so B and C share A's init node and differ by
      // iota, 1 and 2.
      Node* last_type = nullptr;
      NodeList* last_values = nullptr;
      int iota = 0;
      for (Node* spec : decl->list) {
        switch (decl->sub) {
          case kImport: {
            if (spec->kind != K::ImportSpec) break;
            std::string path;
            if (!UnquoteString(spec->name, &path) || path.empty()) break;
            std::string_view name;
            if (spec->a) {
              name = spec->a->name;
            } else {
              // Without an explicit name the last path element is used: in net/http the slash is
              // at 3, which gives http. A path of slashes alone ends up empty and is dropped
              // below.
              std::string_view p = path;
              while (!p.empty() && p.back() == '/') p.remove_suffix(1);
              size_t slash = p.rfind('/');
              name = slash == std::string_view::npos ? p : p.substr(slash + 1);
              name = arena_->Intern(name);  // the decoded path dies with this loop
            }
            if (name.empty() || name == "_" || name == ".") break;
            Object* pn = arena_->NewObject(ObjKind::PkgName, name, file, spec->pos, nullptr);
            fs->names.emplace(name, pn);
            break;
          }
          case kConst: {
            if (spec->kind != K::ValueSpec) break;
            if (!spec->flag) {
              last_type = spec->a;
              last_values = &spec->list2;
            }
            for (size_t i = 0; i < spec->list.size(); ++i) {
              Node* name = spec->list[i];
              Object* obj = arena_->NewObject(ObjKind::Const, name->name, file, name->pos, nullptr);
              DeclInfo* d = info(spec);
              d->iota = iota;
              d->type = last_type;
              d->init = last_values && i < last_values->size() ? (*last_values)[i] : nullptr;
              obj->decl = d;
              Declare(pkg_scope_, name, obj);
              // Queued even when Declare turned it down as a duplicate, so the names used in its
              // initializer are still resolved.
              order_.push_back(obj);
            }
            ++iota;
            break;
          }
          case kVar: {
            if (spec->kind != K::ValueSpec) break;
            // `var a, b = f()` has one value for several names. They share a single DeclInfo, so
            // f() is typed once for both; `var a, b = 1, 2` gets one DeclInfo per name.
            bool shared = spec->list2.size() == 1 && spec->list.size() > 1;
            DeclInfo* common = shared ? info(spec) : nullptr;
            for (size_t i = 0; i < spec->list.size(); ++i) {
              Node* name = spec->list[i];
              Object* obj = arena_->NewObject(ObjKind::Var, name->name, file, name->pos, nullptr);
              DeclInfo* d = common ? common : info(spec);
              d->type = spec->a;
              if (common) {
                d->init = spec->list2[0];
                d->lhs.push_back(obj);
              } else {
                d->init = i < spec->list2.size() ? spec->list2[i] : nullptr;
              }
              obj->decl = d;
              Declare(pkg_scope_, name, obj);
              order_.push_back(obj);
            }
            break;
          }
          case kType: {
            if (spec->kind != K::TypeSpec || !spec->a) break;
            Object* obj =
                arena_->NewObject(ObjKind::TypeName, spec->a->name, file, spec->a->pos, nullptr);
            obj->decl = info(spec);
            Declare(pkg_scope_, spec->a, obj);
            order_.push_back(obj);
            break;
          }
        }
      }
    }
  }
}

// Finds the base type by name alone, reducing T, *T, T[A] and *T[A] to T. A method without a match
// stays in methods_, so its signature and body are still checked.
void Checker::CollectMethods() {
  for (Object* m : methods_) {
    Node* recv = m->decl->spec->a;
    if (!recv || recv->list.empty()) continue;
    Node* t = Unparen(recv->list[0]->a);
    if (t && t->kind == K::Star) t = Unparen(t->a);
    if (t && t->kind == K::Index) t = t->a;
    if (!t || t->kind != K::Ident) continue;
    Object* base = pkg_scope_->Lookup(t->name);
    if (!base || base->kind != ObjKind::TypeName || !base->decl) continue;
    if (base->decl->spec->flag) continue;  // methods on aliases are not followed
    if (m->name != "_") methods_by_base_[base].push_back(m);
  }
}

// Resolves an object on first use; color 1 means in progress and 2 done. The declaration's own
// scope and file are swapped in and the caller's restored, because a use in one file may trigger a
// declaration in another. Objects without a decl, such as parameters and locals, return at once.
void Checker::ObjDecl(Object* obj) {
  if (!obj || !obj->decl || obj->color == 2) return;
  // For a constant or variable this Invalid is provisional: the outer call that is still running
  // writes the type again when it finishes.
  if (obj->color == 1) {
    // A cycle: a type name already has its named type; anything else is
    // left without a type.
    if (!obj->type) obj->type = Invalid();
    return;
  }
  Guard g(this);
  // color is left as it was, so a later call from a shallower point tries again.
  if (g.Deep()) {
    if (!obj->type) obj->type = Invalid();
    return;
  }
  obj->color = 1;
  Scope* saved_scope = scope_;
  int saved_file = cur_file_;
  int saved_iota = iota_;
  DeclInfo* d = obj->decl;
  scope_ = d->file_scope;
  cur_file_ = d->file;
  iota_ = -1;
  switch (obj->kind) {
    case ObjKind::Const:
      ConstDecl(obj, d);
      break;
    case ObjKind::Var:
      VarDecl(obj, d);
      break;
    case ObjKind::TypeName:
      TypeDecl(obj, d->spec, true);
      break;
    case ObjKind::Func:
      FuncDecl(obj, d);
      break;
    default:
      break;
  }
  if (!obj->type) obj->type = Invalid();
  obj->color = 2;
  scope_ = saved_scope;
  cur_file_ = saved_file;
  iota_ = saved_iota;
}

// The initializer is typed even when a type is declared, so its uses get recorded. DefaultType is
// not applied: `const N = 1` stays an untyped int and takes the other operand's type in an
// addition.
void Checker::ConstDecl(Object* obj, DeclInfo* d) {
  iota_ = d->iota;
  Type* t = d->type ? Typ(d->type) : nullptr;
  Operand x;
  if (d->init) x = Expr(d->init);
  obj->type = t ? t : (x.mode == Mode::Invalid ? Invalid() : x.type);
}

void Checker::VarDecl(Object* obj, DeclInfo* d) {
  Type* t = d->type ? Typ(d->type) : nullptr;
  // Settles the whole group at once. Marking the siblings with color 2 stops ObjDecl from typing
  // the shared call again when it reaches them.
  if (!d->lhs.empty()) {
    std::vector<Node*> rhs{d->init};
    auto types = InitTypes(rhs, d->lhs.size());
    for (size_t i = 0; i < d->lhs.size(); ++i) {
      d->lhs[i]->type = t ? t : types[i];
      d->lhs[i]->color = 2;
    }
    (void)obj;
    return;
  }
  Type* it = nullptr;
  if (d->init) {
    std::vector<Node*> rhs{d->init};
    it = InitTypes(rhs, 1)[0];
  }
  obj->type = t ? t : (it ? it : Invalid());
}

// `[S []int]` is short for `[S interface{ []int }]`, so a type that is not an interface is wrapped
// in an implicit one with a single term.
Type* Checker::AsConstraint(Type* t) {
  if (!t) return Invalid();
  if (ops_.Under(t)->k == TK::Interface) return t;
  Type* i = arena_->NewType(TK::Interface);
  i->implicit = true;
  i->term_lists.push_back({Term{false, t}});
  return i;
}

// Works in two passes, since a constraint may name a later parameter: in `[S ~[]E, E any]` both
// names must be in sc before ~[]E is typed. Indices run on across groups, so S is 0 and E is 1.
std::vector<Object*> Checker::CollectTypeParams(Node* fl, Scope* sc) {
  std::vector<Object*> out;
  if (!fl) return out;
  std::vector<std::pair<Node*, std::vector<Object*>>> groups;
  int index = 0;
  for (Node* f : fl->list) {
    auto& g = groups.emplace_back(f, std::vector<Object*>{});
    for (Node* name : f->list) {
      Type* tp = arena_->NewType(TK::TypeParam);
      Object* o = arena_->NewObject(ObjKind::TypeName, name->name, cur_file_, name->pos, tp);
      tp->obj = o;
      tp->index = index++;
      Declare(sc, name, o);
      g.second.push_back(o);
      out.push_back(o);
    }
  }
  Scope* saved = scope_;
  scope_ = sc;
  for (auto& [f, objs] : groups) {
    Type* c = AsConstraint(f->a ? Typ(f->a) : nullptr);
    for (Object* o : objs) o->type->constraint = c;
  }
  scope_ = saved;
  return out;
}

void Checker::TypeDecl(Object* obj, Node* spec, bool package_level) {
  if (spec->flag) {
    // Set first so that an alias that refers to itself finds Invalid. An alias creates no Named
    // type: obj ends up with the very type on the right.
    obj->type = Invalid();
    Scope* sc = scope_;
    if (spec->b) {
      sc = arena_->NewScope(scope_);
      CollectTypeParams(spec->b, sc);
    }
    Scope* saved = scope_;
    scope_ = sc;
    obj->type = spec->c ? Typ(spec->c) : Invalid();
    scope_ = saved;
    return;
  }
  Type* named = arena_->NewType(TK::Named);
  named->obj = obj;
  // Must be in place before the right-hand side is typed: in `type List struct{ next *List }` the
  // inner List takes this Named, whose underlying is filled in at the end.
  obj->type = named;
  Scope* saved = scope_;
  if (spec->b) {
    Scope* sc = arena_->NewScope(scope_);
    obj->recv_tparams = CollectTypeParams(spec->b, sc);
    scope_ = sc;
  }
  Type* rhs = spec->c ? Typ(spec->c) : Invalid();
  scope_ = saved;
  Type* u = Invalid();
  if (rhs && rhs != named) {
    if (rhs->k == TK::Named) {
      // `type B A`: B takes A's underlying type, not its methods. A named
      // type still being declared means the declarations form a cycle.
      bool pending = !rhs->origin && !rhs->underlying;
      if (!pending) u = ops_.Under(rhs);
    } else if (rhs->k == TK::TypeParam) {
      u = Invalid();
    } else {
      u = rhs;
    }
  }
  named->underlying = u ? u : Invalid();
  // methods_by_base_ is keyed by package-level objects, so a local type has nothing to look up.
  // The methods may still lack a type; Selector calls ObjDecl on one before using it.
  if (package_level) {
    auto it = methods_by_base_.find(obj);
    if (it != methods_by_base_.end()) named->methods = it->second;
  }
}

Type* Checker::Tuple(Node* fl, std::vector<std::pair<Node*, Object*>>& pending, bool* variadic) {
  Type* tup = arena_->NewType(TK::Tuple);
  if (!fl) return tup;
  for (Node* f : fl->list) {
    Node* te = f->a;
    Type* t;
    if (te && te->kind == K::Ellipsis) {
      // `...T` is stored as []T; Call takes the element type back out when it infers type
      // arguments.
      t = Slice(Typ(te->a));
      if (variadic) *variadic = true;
    } else {
      t = Typ(te);
    }
    if (f->list.empty()) {
      tup->vars.push_back(arena_->NewObject(ObjKind::Var, "", -1, 0, t));
      continue;
    }
    for (Node* name : f->list) {
      Object* v = arena_->NewObject(ObjKind::Var, name->name, cur_file_, name->pos, t);
      pending.emplace_back(name, v);
      tup->vars.push_back(v);
    }
  }
  return tup;
}

Type* Checker::FuncTypeSig(Node* ft, Scope* sc, Node* recv_name, Object* recv) {
  Type* sig = arena_->NewType(TK::Signature);
  if (!ft || ft->kind != K::FuncType) {
    sig->params = arena_->NewType(TK::Tuple);
    sig->results = arena_->NewType(TK::Tuple);
    if (recv) Declare(sc, recv_name, recv);
    return sig;
  }
  Scope* saved = scope_;
  scope_ = sc;
  if (ft->a) sig->tparams = CollectTypeParams(ft->a, sc);
  // Receiver, parameters and results come into scope after the whole
  // signature: `func f(url string, v url.Values)` still sees the import.
  std::vector<std::pair<Node*, Object*>> pending;
  // The receiver goes first: Declare keeps the first of two equal names, so in `func (x T) f(x
  // int)` the receiver is the one in scope.
  if (recv) pending.emplace_back(recv_name, recv);
  bool variadic = false;
  sig->params = Tuple(ft->b, pending, &variadic);
  sig->variadic = variadic;
  sig->results = Tuple(ft->c, pending, nullptr);
  for (auto& [name, obj] : pending) Declare(sc, name, obj);
  scope_ = saved;
  return sig;
}

// Resolves the signature now and leaves the body for Run, so two functions that call each other in
// their bodies do not form a cycle.
void Checker::FuncDecl(Object* obj, DeclInfo* d) {
  Node* fd = d->spec;
  Scope* sc = arena_->NewScope(scope_);
  Object* recv_var = nullptr;
  Node* recv_name = nullptr;
  if (obj->method && fd->a && !fd->a->list.empty()) {
    Node* rf = fd->a->list[0];
    Node* t = Unparen(rf->a);
    bool ptr = false;
    if (t && t->kind == K::Star) {
      ptr = true;
      t = Unparen(t->a);
    }
    Type* rt = nullptr;
    if (t && t->kind == K::Index && t->a && t->a->kind == K::Ident) {
      // A generic receiver: its type parameters are declared afresh here.
      Node* base_ident = t->a;
      // The bracketed names are declarations, not types to look up, so this receiver cannot go
      // through Typ and the use of the base type is recorded by hand.
      Object* base = scope_->LookupParent(base_ident->name);
      if (base) base_ident->use = base;
      if (base && base->kind == ObjKind::TypeName) {
        ObjDecl(base);
        Type* origin = base->type;
        std::vector<Type*> targs;
        std::unordered_map<Type*, Type*> remap;
        for (size_t i = 0; i < t->list.size(); ++i) {
          Node* pn = t->list[i];
          if (pn->kind != K::Ident) continue;
          Type* tp = arena_->NewType(TK::TypeParam);
          Object* o = arena_->NewObject(ObjKind::TypeName, pn->name, cur_file_, pn->pos, tp);
          tp->obj = o;
          tp->index = static_cast<int>(i);
          Declare(sc, pn, o);
          pn->use = o;  // the receiver's type expression also uses it
          obj->recv_tparams.push_back(o);
          targs.push_back(tp);
          // For `type Map[K comparable, V any]` and `func (m Map[A, B])`, K maps to A and V to B.
          if (i < base->recv_tparams.size()) remap[base->recv_tparams[i]->type] = tp;
        }
        // Needs its own loop, because a constraint may mention a later parameter and so requires
        // the complete remap.
        for (size_t i = 0; i < obj->recv_tparams.size() && i < base->recv_tparams.size(); ++i) {
          Type* c = base->recv_tparams[i]->type->constraint;
          obj->recv_tparams[i]->type->constraint = c ? ops_.Subst(c, remap) : nullptr;
        }
        rt = origin && origin->k == TK::Named ? ops_.Instantiate(origin, targs) : Invalid();
      } else {
        rt = Invalid();
      }
      if (ptr) rt = Pointer(rt);
    } else {
      Scope* saved = scope_;
      scope_ = sc;
      // Typ sees the whole receiver, star included, so rt needs no wrapping in Pointer here.
      rt = Typ(rf->a);
      scope_ = saved;
    }
    obj->ptr_recv = ptr;
    if (!rf->list.empty()) {
      recv_name = rf->list[0];
      recv_var = arena_->NewObject(ObjKind::Var, recv_name->name, cur_file_, recv_name->pos, rt);
    }
  }
  obj->type = FuncTypeSig(fd->c, sc, recv_name, recv_var);
  if (fd->d) bodies_.push_back(Body{fd->d, sc, cur_file_});
}

Type* Checker::StructType(Node* e) {
  Type* st = arena_->NewType(TK::Struct);
  for (Node* f : e->list) {
    Type* t = Typ(f->a);
    if (f->list.empty()) {
      Node* id = EmbeddedIdent(f->a);
      if (!id) continue;
      // The field is placed where its type starts (at the "*" of *T).
      Object* v = arena_->NewObject(ObjKind::Var, id->name, cur_file_, f->a->pos, t);
      v->field = true;
      v->embedded = true;
      id->def = v;  // the identifier also keeps its use of the type
      st->vars.push_back(v);
      continue;
    }
    for (Node* name : f->list) {
      Object* v = arena_->NewObject(ObjKind::Var, name->name, cur_file_, name->pos, t);
      v->field = true;
      name->def = v;
      st->vars.push_back(v);
    }
  }
  return st;
}

// Methods go to vars, embedded interfaces to embeddeds, and type terms to term_lists. Each union
// keeps its own list: `~int | string` on one line and `~string` on the next give two lists, of two
// terms and one.
Type* Checker::InterfaceType(Node* e) {
  Type* it = arena_->NewType(TK::Interface);
  for (Node* f : e->list) {
    if (f->b) {
      if (f->list.empty()) continue;
      Node* name = f->list[0];
      Scope* sc = arena_->NewScope(scope_);
      Object* m = arena_->NewObject(ObjKind::Func, name->name, cur_file_, name->pos, nullptr);
      m->method = true;
      name->def = m;
      m->type = FuncTypeSig(f->b, sc);
      it->vars.push_back(m);
      continue;
    }
    Node* te = Unparen(f->a);
    if (!te) continue;
    if (te->kind == K::Union || te->kind == K::Tilde) {
      Type* c = Typ(te);  // an implicit interface holding the terms
      for (const auto& tl : c->term_lists) it->term_lists.push_back(tl);
      continue;
    }
    Type* t = Typ(te);
    Type* u = ops_.Under(t);
    if (u->k == TK::Interface || u->k == TK::Invalid) {
      it->embeddeds.push_back(t);
    } else {
      it->term_lists.push_back({Term{false, t}});
    }
  }
  return it;
}

// Local declarations are checked on the spot and get no DeclInfo. Constants and variables are
// declared after their own spec is typed, so in `var x = x` the right-hand x is an outer one; a
// type name is declared first so that it can refer to itself.
void Checker::DeclStmt(Node* gd) {
  if (!gd || gd->kind != K::GenDecl) return;
  Node* last_type = nullptr;
  NodeList* last_values = nullptr;
  int iota = 0;
  for (Node* spec : gd->list) {
    switch (gd->sub) {
      case kConst: {
        if (spec->kind != K::ValueSpec) break;
        if (!spec->flag) {
          last_type = spec->a;
          last_values = &spec->list2;
        }
        int saved_iota = iota_;
        iota_ = iota;
        Type* t = last_type ? Typ(last_type) : nullptr;
        std::vector<Object*> objs;
        for (size_t i = 0; i < spec->list.size(); ++i) {
          Node* init = last_values && i < last_values->size() ? (*last_values)[i] : nullptr;
          Operand x;
          if (init) x = Expr(init);
          Node* name = spec->list[i];
          Object* obj = arena_->NewObject(ObjKind::Const, name->name, cur_file_, name->pos,
                                          t ? t : (x.mode == Mode::Invalid ? Invalid() : x.type));
          name->def = obj;
          objs.push_back(obj);
        }
        iota_ = saved_iota;
        for (size_t i = 0; i < objs.size(); ++i) Declare(scope_, spec->list[i], objs[i]);
        ++iota;
        break;
      }
      case kVar: {
        if (spec->kind != K::ValueSpec) break;
        Type* t = spec->a ? Typ(spec->a) : nullptr;
        std::vector<Type*> types(spec->list.size(), nullptr);
        // InitTypes returns one entry per name, so types[i] is in range even when there are too
        // few or too many values.
        if (!spec->list2.empty()) types = InitTypes(spec->list2, spec->list.size());
        std::vector<Object*> objs;
        for (size_t i = 0; i < spec->list.size(); ++i) {
          Node* name = spec->list[i];
          Type* vt = t ? t : (types[i] ? types[i] : Invalid());
          Object* obj = arena_->NewObject(ObjKind::Var, name->name, cur_file_, name->pos, vt);
          name->def = obj;
          objs.push_back(obj);
        }
        for (size_t i = 0; i < objs.size(); ++i) Declare(scope_, spec->list[i], objs[i]);
        break;
      }
      case kType: {
        if (spec->kind != K::TypeSpec || !spec->a) break;
        Object* obj =
            arena_->NewObject(ObjKind::TypeName, spec->a->name, cur_file_, spec->a->pos, nullptr);
        Declare(scope_, spec->a, obj);
        obj->color = 1;
        TypeDecl(obj, spec, false);
        obj->color = 2;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace qo::codeindex::check
