// Statements: block scopes, short variable declarations, range and switch
// forms.
#include "codeindex/checker.h"

namespace qo::codeindex::check {

// Walks statements recursively and resolves the names in them, with scope_ as the shared cursor:
// Open pushes a child scope, Close returns to its parent, and the two must stay paired or later
// names resolve in the wrong block. Stmt dispatches on the node kind and hands expressions to
// Expr. ShortVarDecl, Range and TypeSwitch also create variable objects, entering them in scope_
// only after the expression that gives their type has been checked.
void Checker::StmtList(std::span<Node* const> list) {
  for (Node* s : list) Stmt(s);
}

void Checker::Stmt(Node* s) {
  if (!s) return;
  // The guard counts this level before the test, so with a limit of 2500 the 2501st nested step
  // returns here, leaving its subtree unresolved; the destructor restores the count on every exit.
  Guard g(this);
  if (g.Deep()) return;
  switch (s->kind) {
    case K::Block:
      Open();
      StmtList(s->list);
      Close();
      break;
    case K::ExprStmt:
    case K::IncDec:
    case K::Go:
    case K::Defer:
      Expr(s->a);
      break;
    case K::SendStmt:
      Expr(s->a);
      Expr(s->b);
      break;
    case K::Assign:
      if (s->name == ":=") {
        ShortVarDecl(s->list, s->list2);
        break;
      }
      for (Node* l : s->list)
        if (!(l->kind == K::Ident && l->name == "_")) Expr(l);
      for (Node* r : s->list2) Expr(r);
      break;
    case K::DeclStmt:
      DeclStmt(s->a);
      break;
    case K::Labeled:
      Stmt(s->b);
      break;
    case K::Return:
      for (Node* r : s->list) Expr(r);
      break;
    case K::If:
      // This scope holds what the init statement declares, so in `if v := f(); v > 0 {} else {}`
      // both branches see v. A block body opens a further scope, so a `v :=` inside it makes a new
      // object.
      Open();
      Stmt(s->a);
      Expr(s->b);
      Stmt(s->c);
      Stmt(s->d);
      Close();
      break;
    case K::For:
      Open();
      Stmt(s->a);
      Expr(s->b);
      Stmt(s->c);
      Stmt(s->d);
      Close();
      break;
    case K::Range:
      Range(s);
      break;
    case K::Switch:
      Open();
      Stmt(s->a);
      Expr(s->b);
      for (Node* cc : s->list) {
        // Case expressions are checked before the clause's scope opens, so they resolve in the
        // switch's scope.
        for (Node* e : cc->list) Expr(e);
        Open();
        StmtList(cc->list2);
        Close();
      }
      Close();
      break;
    case K::TypeSwitch:
      TypeSwitch(s);
      break;
    case K::Select:
      for (Node* cc : s->list) {
        // The communication is checked inside the clause's scope, which keeps the v of `case v :=
        // <-ch:` out of the other clauses.
        Open();
        Stmt(cc->a);
        StmtList(cc->list2);
        Close();
      }
      break;
    default:
      break;
  }
}

void Checker::ShortVarDecl(std::span<Node* const> lhs, std::span<Node* const> rhs) {
  // An entry stays null where no variable takes a type: a non-identifier, or a name already bound
  // here to something else.
  std::vector<Object*> vars(lhs.size(), nullptr);
  std::vector<Object*> fresh;
  for (size_t i = 0; i < lhs.size(); ++i) {
    Node* l = lhs[i];
    if (l->kind != K::Ident) {
      Expr(l);
      continue;
    }
    // A name already declared in this very scope is assigned, not declared.
    if (l->name != "_") {
      if (Object* alt = scope_->Lookup(l->name)) {
        l->use = alt;
        if (alt->kind == ObjKind::Var) vars[i] = alt;
        continue;
      }
    }
    // The null type marks the object as awaiting its type below. A blank name gets an object too,
    // but is never entered in the scope.
    Object* v = arena_->NewObject(ObjKind::Var, l->name, cur_file_, l->pos, nullptr);
    l->def = v;
    vars[i] = v;
    fresh.push_back(v);
  }
  // The new names are not in scope yet, so the right-hand x of `x := x + 1` finds the outer x.
  auto types = InitTypes(rhs, lhs.size());
  // A reused variable keeps the type it has. Indexing types relies on InitTypes returning at least
  // lhs.size() entries.
  for (size_t i = 0; i < lhs.size(); ++i)
    if (vars[i] && !vars[i]->type) vars[i]->type = types[i] ? types[i] : Invalid();
  for (Object* v : fresh)
    if (v->name != "_") scope_->names.emplace(v->name, v);
}

void Checker::Range(Node* s) {
  Open();
  // Checked before the loop variables exist, so `for x := range x` ranges over the outer x.
  Operand x = Expr(s->c);
  Type* kt = nullptr;
  Type* vt = nullptr;
  Universe& u = TheUniverse();
  if (x.mode != Mode::Invalid && x.mode != Mode::TypeExpr) {
    Type* t = ops_.CoreType(x.type);
    switch (t->k) {
      case TK::Basic:
        if (t->basic == BK::String || t->basic == BK::UntypedString) {
          kt = u.Basic(BK::Int);
          vt = u.Basic(BK::Int32);
        } else if (t->basic <= BK::Uintptr || t->basic == BK::UntypedInt ||
                   t->basic == BK::UntypedRune) {
          // Ranging over an integer counts with the integer's own type.
          kt = DefaultType(x.type);
        }
        break;
      case TK::Array:
      case TK::Slice:
        kt = u.Basic(BK::Int);
        vt = t->elem;
        break;
      case TK::Pointer: {
        Type* pu = ops_.Under(t->elem);
        if (pu->k == TK::Array) {
          kt = u.Basic(BK::Int);
          vt = pu->elem;
        }
        break;
      }
      case TK::Map:
        kt = t->key;
        vt = t->elem;
        break;
      // A channel yields one value, which takes the first position; a second variable would get
      // the invalid type.
      case TK::Chan:
        kt = t->elem;
        break;
      case TK::Signature: {
        // An iterator: func(yield func(K, V) bool).
        if (t->params && t->params->vars.size() == 1) {
          // For `func(yield func(int, string) bool)`, kt becomes int and vt string.
          Type* y = ops_.CoreType(t->params->vars[0]->type);
          if (y->k == TK::Signature && y->params) {
            if (y->params->vars.size() >= 1) kt = y->params->vars[0]->type;
            if (y->params->vars.size() >= 2) vt = y->params->vars[1]->type;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  if (s->name == ":=") {
    std::vector<Object*> fresh;
    Node* names[2] = {s->a, s->b};
    Type* types[2] = {kt, vt};
    for (int i = 0; i < 2; ++i) {
      Node* n = names[i];
      if (!n) continue;
      if (n->kind != K::Ident) {
        Expr(n);
        continue;
      }
      Object* v = arena_->NewObject(ObjKind::Var, n->name, cur_file_, n->pos,
                                    types[i] ? types[i] : Invalid());
      n->def = v;
      fresh.push_back(v);
    }
    for (Object* v : fresh)
      if (v->name != "_") scope_->names.emplace(v->name, v);
  } else {
    for (Node* n : {s->a, s->b})
      if (n && !(n->kind == K::Ident && n->name == "_")) Expr(n);
  }
  Stmt(s->d);
  Close();
}

void Checker::TypeSwitch(Node* s) {
  Open();
  Stmt(s->a);
  Operand x = Expr(s->c);
  Type* xt = x.mode == Mode::Invalid ? Invalid() : x.type;
  Node* bound = s->b;
  if (bound && bound->name == "_") bound = nullptr;
  // Each clause declares a variable of its own at the header's name: the
  // name is the one definition they share (the index keys objects by their
  // place), so a use in any clause leads to it and its references are the
  // uses in every clause.
  if (bound) bound->def = arena_->NewObject(ObjKind::Var, bound->name, cur_file_, bound->pos, xt);
  for (Node* cc : s->list) {
    Type* single = nullptr;
    // Counts nil as well: `case int` gives 1 and int, `case int, string` gives 2, and `default`
    // gives 0; the last two fall back to xt, as does a lone nil, which leaves single null.
    int count = 0;
    for (Node* te : cc->list) {
      ++count;
      if (te->kind == K::Ident && te->name == "nil") {
        // The lookup makes sure nil has not been redeclared; if it has, the name is checked as a
        // type.
        Object* o = scope_->LookupParent("nil");
        if (o && o->kind == ObjKind::Nil) continue;
      }
      Type* t = Typ(te);
      if (count == 1) single = t;
    }
    Open();
    if (bound) {
      // Each clause has its own variable, declared at the bound name: a
      // single type gives that type, anything else the switched value's.
      Type* vt = count == 1 && single ? single : xt;
      Object* v = arena_->NewObject(ObjKind::Var, bound->name, cur_file_, bound->pos, vt);
      scope_->names.emplace(v->name, v);
    }
    StmtList(cc->list2);
    Close();
  }
  Close();
}

// The checker keeps a reference to files, so the vector must outlive Run; the arena is handed to
// the caller and outlives the checker.
std::unique_ptr<Arena> CheckPackage(const std::vector<File*>& files, bool typed) {
  Checker c(files, typed);
  return c.Run();
}

}  // namespace qo::codeindex::check
