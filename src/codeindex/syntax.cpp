// Builds the typed view from the tree-sitter parse of one file.
#include "codeindex/syntax.h"

#include <sys/mman.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/path.h"

// Turns the source text of one Go file into a File: its declarations as a tree of Node, a list of
// identifiers, the package name and the line directives. Parse first scans the text for line
// directives and for nesting too deep for the parser, then runs tree-sitter in timed slices and
// hands the root of the resulting tree to Converter. Converter descends recursively, copying each
// node's children out before going deeper, and takes its nodes from the File's arena, so they
// outlive the tree-sitter tree. A refused or timed-out file has no declarations.
extern "C" const TSLanguage* tree_sitter_go(void);

namespace qo::codeindex::syntax {
namespace {

// Deeper syntax than this is cut off: every later pass walks the tree, and
// hostile input must not exhaust the stack.
constexpr int kMaxDepth = 800;

// The tree-sitter node types the converter looks at.
enum class S : uint8_t {
  // Also stands for node types the table below lacks and for nodes the parser made up for missing
  // text, so the switches on kind pass over both.
  Other,
  Error,
  Comment,
  SourceFile,
  PackageClause,
  ImportDeclaration,
  ImportSpec,
  ImportSpecList,
  Dot,
  Blank,
  ConstDeclaration,
  ConstSpec,
  VarDeclaration,
  VarSpec,
  VarSpecList,
  FunctionDeclaration,
  MethodDeclaration,
  TypeParameterList,
  TypeParameterDeclaration,
  ParameterList,
  ParameterDeclaration,
  VariadicParameterDeclaration,
  TypeAlias,
  TypeDeclaration,
  TypeSpec,
  ExpressionList,
  ParenthesizedType,
  GenericType,
  TypeArguments,
  PointerType,
  ArrayType,
  ImplicitLengthArrayType,
  SliceType,
  StructType,
  NegatedType,
  FieldDeclarationList,
  FieldDeclaration,
  InterfaceType,
  MethodElem,
  TypeElem,
  TypeConstraint,
  MapType,
  ChannelType,
  FunctionType,
  Block,
  EmptyStatement,
  ExpressionStatement,
  SendStatement,
  ReceiveStatement,
  IncStatement,
  DecStatement,
  AssignmentStatement,
  ShortVarDeclaration,
  LabeledStatement,
  FallthroughStatement,
  BreakStatement,
  ContinueStatement,
  GotoStatement,
  ReturnStatement,
  GoStatement,
  DeferStatement,
  IfStatement,
  ForStatement,
  ForClause,
  RangeClause,
  ExpressionSwitchStatement,
  ExpressionCase,
  DefaultCase,
  TypeSwitchStatement,
  TypeCase,
  SelectStatement,
  CommunicationCase,
  ParenthesizedExpression,
  CallExpression,
  VariadicArgument,
  ArgumentList,
  SelectorExpression,
  IndexExpression,
  SliceExpression,
  TypeAssertionExpression,
  TypeConversionExpression,
  TypeInstantiationExpression,
  CompositeLiteral,
  LiteralValue,
  LiteralElement,
  KeyedElement,
  FuncLiteral,
  UnaryExpression,
  BinaryExpression,
  QualifiedType,
  Identifier,
  IntLiteral,
  FloatLiteral,
  ImaginaryLiteral,
  RuneLiteral,
  StringLiteral,
  Predeclared,  // nil, true, false, iota: identifiers of the universe
  // Kept apart from Identifier so that a label is not taken for a name: Expr would make it a Bad
  // node, not an entry in idents.
  LabelName,
};

// Maps the grammar's node names to S, with four identifier names sharing one kind and both string
// literal forms another. The table is built on first use and never freed, so it stays usable while
// other statics are destroyed at exit. Its keys are views of string literals, which last as long
// as the program.
const std::unordered_map<std::string_view, S>& Kinds() {
  static const auto* m = new std::unordered_map<std::string_view, S>{
      {"ERROR", S::Error},
      {"comment", S::Comment},
      {"source_file", S::SourceFile},
      {"package_clause", S::PackageClause},
      {"import_declaration", S::ImportDeclaration},
      {"import_spec", S::ImportSpec},
      {"import_spec_list", S::ImportSpecList},
      {"dot", S::Dot},
      {"blank_identifier", S::Blank},
      {"const_declaration", S::ConstDeclaration},
      {"const_spec", S::ConstSpec},
      {"var_declaration", S::VarDeclaration},
      {"var_spec", S::VarSpec},
      {"var_spec_list", S::VarSpecList},
      {"function_declaration", S::FunctionDeclaration},
      {"method_declaration", S::MethodDeclaration},
      {"type_parameter_list", S::TypeParameterList},
      {"type_parameter_declaration", S::TypeParameterDeclaration},
      {"parameter_list", S::ParameterList},
      {"parameter_declaration", S::ParameterDeclaration},
      {"variadic_parameter_declaration", S::VariadicParameterDeclaration},
      {"type_alias", S::TypeAlias},
      {"type_declaration", S::TypeDeclaration},
      {"type_spec", S::TypeSpec},
      {"expression_list", S::ExpressionList},
      {"parenthesized_type", S::ParenthesizedType},
      {"generic_type", S::GenericType},
      {"type_arguments", S::TypeArguments},
      {"pointer_type", S::PointerType},
      {"array_type", S::ArrayType},
      {"implicit_length_array_type", S::ImplicitLengthArrayType},
      {"slice_type", S::SliceType},
      {"struct_type", S::StructType},
      {"negated_type", S::NegatedType},
      {"field_declaration_list", S::FieldDeclarationList},
      {"field_declaration", S::FieldDeclaration},
      {"interface_type", S::InterfaceType},
      {"method_elem", S::MethodElem},
      {"type_elem", S::TypeElem},
      {"type_constraint", S::TypeConstraint},
      {"map_type", S::MapType},
      {"channel_type", S::ChannelType},
      {"function_type", S::FunctionType},
      {"block", S::Block},
      {"empty_statement", S::EmptyStatement},
      {"expression_statement", S::ExpressionStatement},
      {"send_statement", S::SendStatement},
      {"receive_statement", S::ReceiveStatement},
      {"inc_statement", S::IncStatement},
      {"dec_statement", S::DecStatement},
      {"assignment_statement", S::AssignmentStatement},
      {"short_var_declaration", S::ShortVarDeclaration},
      {"labeled_statement", S::LabeledStatement},
      {"fallthrough_statement", S::FallthroughStatement},
      {"break_statement", S::BreakStatement},
      {"continue_statement", S::ContinueStatement},
      {"goto_statement", S::GotoStatement},
      {"return_statement", S::ReturnStatement},
      {"go_statement", S::GoStatement},
      {"defer_statement", S::DeferStatement},
      {"if_statement", S::IfStatement},
      {"for_statement", S::ForStatement},
      {"for_clause", S::ForClause},
      {"range_clause", S::RangeClause},
      {"expression_switch_statement", S::ExpressionSwitchStatement},
      {"expression_case", S::ExpressionCase},
      {"default_case", S::DefaultCase},
      {"type_switch_statement", S::TypeSwitchStatement},
      {"type_case", S::TypeCase},
      {"select_statement", S::SelectStatement},
      {"communication_case", S::CommunicationCase},
      {"parenthesized_expression", S::ParenthesizedExpression},
      {"call_expression", S::CallExpression},
      {"variadic_argument", S::VariadicArgument},
      {"argument_list", S::ArgumentList},
      {"selector_expression", S::SelectorExpression},
      {"index_expression", S::IndexExpression},
      {"slice_expression", S::SliceExpression},
      {"type_assertion_expression", S::TypeAssertionExpression},
      {"type_conversion_expression", S::TypeConversionExpression},
      {"type_instantiation_expression", S::TypeInstantiationExpression},
      {"composite_literal", S::CompositeLiteral},
      {"literal_value", S::LiteralValue},
      {"literal_element", S::LiteralElement},
      {"keyed_element", S::KeyedElement},
      {"func_literal", S::FuncLiteral},
      {"unary_expression", S::UnaryExpression},
      {"binary_expression", S::BinaryExpression},
      {"qualified_type", S::QualifiedType},
      {"identifier", S::Identifier},
      {"type_identifier", S::Identifier},
      {"field_identifier", S::Identifier},
      {"package_identifier", S::Identifier},
      {"label_name", S::LabelName},
      {"int_literal", S::IntLiteral},
      {"float_literal", S::FloatLiteral},
      {"imaginary_literal", S::ImaginaryLiteral},
      {"rune_literal", S::RuneLiteral},
      {"interpreted_string_literal", S::StringLiteral},
      {"raw_string_literal", S::StringLiteral},
      {"nil", S::Predeclared},
      {"true", S::Predeclared},
      {"false", S::Predeclared},
      {"iota", S::Predeclared},
  };
  return *m;
}

// One child of a tree-sitter node with its field name (empty when none).
struct Kid {
  TSNode node;
  // Points at a name in the grammar's own tables, so it stays valid after the cursor has moved on.
  std::string_view field;
  S kind;
  bool named;
};

// Walks one tree-sitter tree and fills one File. The methods call each other for the children and
// hand back arena nodes, or null where a part is absent. They share the depth count, the cursor
// and the File's lists without a lock, so an instance belongs to one thread.
class Converter {
 public:
  explicit Converter(File& f) : f_(f) {}
  ~Converter() {
    // The cursor is created by the first Kids call, so a Converter that read no node has nothing
    // to release.
    if (cursor_ready_) ts_tree_cursor_delete(&cursor_);
  }
  // A copy would delete the same cursor a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  void SourceFile(TSNode root);

 private:
  S KindOf(TSNode n) const {
    // During error recovery tree-sitter can insert a token that is not in the text. Such a node
    // has the expected type but no width, so it is sorted out before its type is looked up.
    if (ts_node_is_missing(n)) return S::Other;
    const auto& m = Kinds();
    auto it = m.find(ts_node_type(n));
    return it == m.end() ? S::Other : it->second;
  }

  // Returns the children in source order, tokens such as brackets and operators included, but
  // without comments and missing nodes. Callers recurse while going through the result, and each
  // deeper call resets the one shared cursor, so the children have to be copied out in full first.
  std::vector<Kid> Kids(TSNode n) {
    std::vector<Kid> out;
    out.reserve(ts_node_child_count(n));
    if (!cursor_ready_) {
      cursor_ = ts_tree_cursor_new(n);
      cursor_ready_ = true;
    } else {
      ts_tree_cursor_reset(&cursor_, n);
    }
    TSTreeCursor& c = cursor_;
    if (ts_tree_cursor_goto_first_child(&c)) {
      do {
        TSNode k = ts_tree_cursor_current_node(&c);
        const char* field = ts_tree_cursor_current_field_name(&c);
        S kind = KindOf(k);
        // In a do-while loop continue still evaluates the condition, so the cursor moves on past a
        // skipped child.
        if (kind == S::Comment) continue;
        if (ts_node_is_missing(k)) continue;
        out.push_back(Kid{k, field ? std::string_view(field) : std::string_view(), kind,
                          ts_node_is_named(k)});
      } while (ts_tree_cursor_goto_next_sibling(&c));
    }
    return out;
  }

  // The view points into f_.src, so it is good only while the File keeps that text unchanged. A
  // range that does not fit the source gives an empty view.
  std::string_view Text(TSNode n) const {
    uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    if (e > f_.src.size() || s > e) return {};
    return std::string_view(f_.src).substr(s, e - s);
  }

  // The node starts with the byte range of the syntax it came from; callers that reshape the
  // syntax adjust kind or end afterwards.
  Node* New(K kind, TSNode n) {
    Node& x = f_.arena.New();
    x.kind = kind;
    x.pos = ts_node_start_byte(n);
    x.end = ts_node_end_byte(n);
    return &x;
  }

  Node* Ident(TSNode n) {
    Node* x = New(K::Ident, n);
    x->name = Text(n);
    // Identifiers enter the flat list in the order they are converted. Labels and import names
    // must stay out of it and are therefore made with New and K::Ident directly.
    f_.idents.push_back(x);
    return x;
  }

  // Depth guard shared by every recursive step.
  struct Guard {
    Converter* c;
    // Counting in the constructor and uncounting in the destructor restores depth_ on every early
    // return.
    explicit Guard(Converter* cv) : c(cv) { ++c->depth_; }
    ~Guard() { --c->depth_; }
    bool Deep() const {
      if (c->depth_ > kMaxDepth) {
        // Marks the file as broken, so that a tree cut at this depth does not pass for a complete
        // one.
        c->f_.has_error = true;
        return true;
      }
      return false;
    }
  };

  // Gives the first child with that field name, or null. The pointer leads into ks and dies with
  // that vector. A field that repeats, such as the types of a type case, needs a loop instead.
  static const Kid* Field(const std::vector<Kid>& ks, std::string_view name) {
    for (const auto& k : ks)
      if (k.field == name) return &k;
    return nullptr;
  }

  Node* Expr(TSNode n);
  // Passes null through, so an absent field simply becomes a null child of the node being built.
  Node* Expr(const Kid* k) { return k ? Expr(k->node) : nullptr; }
  Node* TypeElem(TSNode n);
  Node* Params(TSNode n);
  Node* Results(const Kid* k);
  Node* FuncType(TSNode n, const Kid* tparams);
  Node* Fields(TSNode n, bool iface);
  Node* Stmt(TSNode n);
  void StmtList(const std::vector<Kid>& ks, size_t from, NodeList& out,
                bool only_unfielded = false);
  Node* BlockOf(const Kid* k);
  Node* SimpleStmt(const Kid* k) { return k ? Stmt(k->node) : nullptr; }
  Node* Decl(TSNode n);
  Node* Func(TSNode n, bool method);
  void ExprList(TSNode n, NodeList& out);

  File& f_;
  int depth_ = 0;
  // One cursor, reset for every node: the walk allocates nothing per node.
  TSTreeCursor cursor_{};
  bool cursor_ready_ = false;
};

// Accepts an expression_list or a lone expression, and appends to whatever out already holds.
void Converter::ExprList(TSNode n, NodeList& out) {
  if (KindOf(n) != S::ExpressionList) {
    if (Node* e = Expr(n)) out.push_back(e);
    return;
  }
  for (const auto& k : Kids(n))
    if (k.named)
      if (Node* e = Expr(k.node)) out.push_back(e);
}

// A constraint such as ~int | string becomes a Union of its terms, while a single term is returned
// as itself without a wrapper. With no usable term the Union is empty, so the result is never
// null.
Node* Converter::TypeElem(TSNode n) {
  Guard g(this);
  if (g.Deep()) return New(K::Bad, n);
  NodeList terms(&f_.lists);
  for (const auto& k : Kids(n))
    if (k.named)
      if (Node* t = Expr(k.node)) terms.push_back(t);
  if (terms.size() == 1) return terms[0];
  Node* u = New(K::Union, n);
  u->list = std::move(terms);
  return u;
}

// Converts types as well as expressions, since both share forms such as names, selectors and
// parentheses. The kind of the result decides what a, b, c, d and list mean. Syntax without a case
// of its own becomes a Bad node that still carries its byte range.
Node* Converter::Expr(TSNode n) {
  Guard g(this);
  if (g.Deep()) return New(K::Bad, n);
  S kind = KindOf(n);
  switch (kind) {
    case S::Identifier:
    // nil, true, false and iota are recorded like other names, because Go lets a program redeclare
    // them.
    case S::Predeclared:
      return Ident(n);
    case S::IntLiteral:
    case S::FloatLiteral:
    case S::ImaginaryLiteral:
    case S::RuneLiteral:
    case S::StringLiteral: {
      Node* x = New(K::BasicLit, n);
      x->sub = kind == S::IntLiteral         ? kInt
               : kind == S::FloatLiteral     ? kFloat
               : kind == S::ImaginaryLiteral ? kImag
               : kind == S::RuneLiteral      ? kChar
                                             : kString;
      x->name = Text(n);
      return x;
    }
    default:
      break;
  }
  // Names and literals have returned by now, so the child list is built only for syntax that can
  // have parts.
  auto ks = Kids(n);
  // Steps over tokens such as an opening parenthesis or a star to the first real part, and gives
  // null when broken code has none.
  auto firstNamed = [&]() -> const Kid* {
    for (const auto& k : ks)
      if (k.named) return &k;
    return nullptr;
  };
  switch (kind) {
    case S::ParenthesizedExpression:
    case S::ParenthesizedType: {
      Node* x = New(K::Paren, n);
      x->a = Expr(firstNamed());
      return x;
    }
    case S::SelectorExpression: {
      Node* x = New(K::Selector, n);
      x->a = Expr(Field(ks, "operand"));
      if (const Kid* f = Field(ks, "field")) x->b = Ident(f->node);
      // Losing either side turns the node into Bad, so whoever meets a Selector can rely on both a
      // and b. An identifier already made for the remaining side stays in idents.
      if (!x->a || !x->b) x->kind = K::Bad;
      return x;
    }
    case S::QualifiedType: {
      // A type pkg.T gets the shape of the expression pkg.Name, with the package name recorded as
      // an identifier on the left.
      Node* x = New(K::Selector, n);
      if (const Kid* p = Field(ks, "package")) x->a = Ident(p->node);
      if (const Kid* m = Field(ks, "name")) x->b = Ident(m->node);
      if (!x->a || !x->b) x->kind = K::Bad;
      return x;
    }
    case S::IndexExpression: {
      // Index expressions, generic types and instantiations share this kind: a is what stands
      // before the brackets and list is what stands inside them.
      Node* x = New(K::Index, n);
      x->a = Expr(Field(ks, "operand"));
      if (Node* i = Expr(Field(ks, "index"))) x->list.push_back(i);
      return x;
    }
    case S::GenericType: {
      Node* x = New(K::Index, n);
      x->a = Expr(Field(ks, "type"));
      // The arguments go through TypeElem, which never returns null, so they are listed without a
      // test.
      if (const Kid* ta = Field(ks, "type_arguments"))
        for (const auto& k : Kids(ta->node))
          if (k.named) x->list.push_back(TypeElem(k.node));
      return x;
    }
    case S::TypeInstantiationExpression: {
      Node* x = New(K::Index, n);
      x->a = Expr(Field(ks, "type"));
      // The type carries a field name of its own, so the named children without one are the type
      // arguments.
      for (const auto& k : ks)
        if (k.named && k.field.empty())
          if (Node* t = Expr(k.node)) x->list.push_back(t);
      return x;
    }
    case S::SliceExpression: {
      Node* x = New(K::Slice, n);
      // In s[1:n] only a, b and c are set; d is the third bound of s[1:n:m]. A bound that was left
      // out is null.
      x->a = Expr(Field(ks, "operand"));
      x->b = Expr(Field(ks, "start"));
      x->c = Expr(Field(ks, "end"));
      x->d = Expr(Field(ks, "capacity"));
      return x;
    }
    case S::CallExpression: {
      Node* x = New(K::Call, n);
      x->a = Expr(Field(ks, "function"));
      if (const Kid* ta = Field(ks, "type_arguments")) {
        // Explicit type arguments are moved into an Index node around the callee. In Map[int](xs)
        // at offset 0 the call spans [0, 12), while the new node starts at the same place and ends
        // at 8, after the closing bracket.
        Node* inst = New(K::Index, n);
        inst->a = x->a;
        inst->end = ts_node_end_byte(ta->node);
        for (const auto& k : Kids(ta->node))
          if (k.named) inst->list.push_back(TypeElem(k.node));
        x->a = inst;
      }
      if (const Kid* args = Field(ks, "arguments")) {
        for (const auto& k : Kids(args->node)) {
          if (!k.named) continue;
          if (k.kind == S::VariadicArgument) {
            // f(xs...) lists plain xs and records the dots as flag on the call, so the arguments
            // need no special kind.
            x->flag = true;
            for (const auto& v : Kids(k.node))
              if (v.named) {
                if (Node* e = Expr(v.node)) x->list.push_back(e);
                break;
              }
          } else if (Node* e = Expr(k.node)) {
            x->list.push_back(e);
          }
        }
      }
      return x;
    }
    case S::TypeAssertionExpression: {
      Node* x = New(K::TypeAssert, n);
      x->a = Expr(Field(ks, "operand"));
      x->b = Expr(Field(ks, "type"));
      return x;
    }
    case S::TypeConversionExpression: {
      // A conversion such as []byte(s) takes the shape of a call with one argument; that it
      // converts can be told only from a being a type.
      Node* x = New(K::Call, n);
      x->a = Expr(Field(ks, "type"));
      if (Node* e = Expr(Field(ks, "operand"))) x->list.push_back(e);
      return x;
    }
    case S::UnaryExpression: {
      const Kid* op = Field(ks, "operator");
      std::string_view o = op ? Text(op->node) : std::string_view();
      // A dereference gets the same kind as a pointer type, because the text *T reads as either
      // one depending on what T is.
      Node* x = New(o == "*" ? K::Star : K::Unary, n);
      x->name = o;
      x->a = Expr(Field(ks, "operand"));
      return x;
    }
    case S::BinaryExpression: {
      Node* x = New(K::Binary, n);
      const Kid* op = Field(ks, "operator");
      x->name = op ? Text(op->node) : std::string_view();
      x->a = Expr(Field(ks, "left"));
      x->b = Expr(Field(ks, "right"));
      return x;
    }
    case S::CompositeLiteral:
    case S::LiteralValue: {
      Node* x = New(K::CompositeLit, n);
      // An inner literal with its type left out, such as {1, 2} in [][]int{{1, 2}}, is its own
      // body and keeps a null. A literal with a type holds its elements one level down, in the
      // body field.
      TSNode body = n;
      if (kind == S::CompositeLiteral) {
        x->a = Expr(Field(ks, "type"));
        const Kid* b = Field(ks, "body");
        if (!b) return x;
        body = b->node;
      }
      for (const auto& k : Kids(body)) {
        if (!k.named) continue;
        if (Node* e = Expr(k.node)) x->list.push_back(e);
      }
      return x;
    }
    // The wrapper gets no node of its own. With nothing named inside, this is the one case where a
    // syntax node converts to null, which is why callers test a result before listing it.
    case S::LiteralElement:
      return Expr(firstNamed());
    case S::KeyedElement: {
      Node* x = New(K::KeyValue, n);
      x->a = Expr(Field(ks, "key"));
      x->b = Expr(Field(ks, "value"));
      return x;
    }
    case S::FuncLiteral: {
      Node* x = New(K::FuncLit, n);
      // The literal node itself carries the parameters and result, so it is passed as if it were a
      // function type, and the signature's range covers the body too.
      x->a = FuncType(n, nullptr);
      x->b = BlockOf(Field(ks, "body"));
      return x;
    }
    case S::PointerType: {
      Node* x = New(K::Star, n);
      x->a = Expr(firstNamed());
      return x;
    }
    case S::ArrayType: {
      Node* x = New(K::ArrayType, n);
      x->a = Expr(Field(ks, "length"));
      x->b = Expr(Field(ks, "element"));
      return x;
    }
    case S::ImplicitLengthArrayType: {
      Node* x = New(K::ArrayType, n);
      // Marks the length written as three dots, which tells [...]T from an array whose length
      // could not be converted: both have a null a.
      x->flag = true;
      x->b = Expr(Field(ks, "element"));
      return x;
    }
    case S::SliceType: {
      Node* x = New(K::SliceType, n);
      x->a = Expr(Field(ks, "element"));
      return x;
    }
    case S::MapType: {
      Node* x = New(K::MapType, n);
      x->a = Expr(Field(ks, "key"));
      x->b = Expr(Field(ks, "value"));
      return x;
    }
    case S::ChannelType: {
      Node* x = New(K::ChanType, n);
      // "chan<- T" sends only, "<-chan T" receives only.
      std::vector<std::string_view> toks;
      for (const auto& k : ks)
        if (!k.named) toks.push_back(Text(k.node));
      // A plain "chan T" has one token and leaves sub as it was. "chan<- T" gives chan, then the
      // arrow, hence kSend; "<-chan T" gives the arrow first, hence kRecv.
      if (toks.size() >= 2) x->sub = toks[0] == "<-" ? kRecv : kSend;
      x->a = Expr(Field(ks, "value"));
      return x;
    }
    case S::FunctionType:
      return FuncType(n, nullptr);
    case S::StructType:
      // The node made from the list starts at the opening brace, not at the struct keyword. Only a
      // struct without a list, in broken code, gets the range of the whole type.
      for (const auto& k : ks)
        if (k.kind == S::FieldDeclarationList) return Fields(k.node, false);
      return New(K::StructType, n);
    case S::InterfaceType:
      // An interface has its elements as direct children, with no list node between, so the type
      // node itself is passed.
      return Fields(n, true);
    case S::NegatedType: {
      Node* x = New(K::Tilde, n);
      x->a = Expr(firstNamed());
      return x;
    }
    case S::TypeElem:
    case S::TypeConstraint:
      return TypeElem(n);
    default:
      return New(K::Bad, n);
  }
}

// Serves parameters, receivers, named results and type parameters alike. Each declaration becomes
// one Field with its names in list and its type in a: "a, b int" is one Field with two names, and
// an unnamed parameter has an empty list. Nesting is counted by Expr, through which the types
// pass.
Node* Converter::Params(TSNode n) {
  Node* fl = New(K::FieldList, n);
  for (const auto& k : Kids(n)) {
    if (k.kind != S::ParameterDeclaration && k.kind != S::VariadicParameterDeclaration &&
        k.kind != S::TypeParameterDeclaration)
      continue;
    Node* f = New(K::Field, k.node);
    auto pk = Kids(k.node);
    for (const auto& p : pk)
      if (p.field == "name" && p.kind == S::Identifier) f->list.push_back(Ident(p.node));
    Node* t = Expr(Field(pk, "type"));
    if (k.kind == S::VariadicParameterDeclaration) {
      // For "xs ...int" the type becomes an Ellipsis around int, so the function's own view of the
      // parameter can differ from its element type.
      Node* e = New(K::Ellipsis, k.node);
      e->a = t;
      t = e;
    }
    f->a = t;
    fl->list.push_back(f);
  }
  return fl;
}

// A parenthesised result list is read like parameters. A single bare type is wrapped in a
// one-field list without names, so users of c see one shape, or null for no result.
Node* Converter::Results(const Kid* k) {
  if (!k) return nullptr;
  if (k->kind == S::ParameterList) return Params(k->node);
  Node* fl = New(K::FieldList, k->node);
  Node* f = New(K::Field, k->node);
  f->a = Expr(k->node);
  fl->list.push_back(f);
  return fl;
}

// Reads the parts straight from n, which may be a function type, a literal, a declaration or an
// interface method. Type parameters go to a, parameters to b and results to c, each null when
// absent. Only Func passes type parameters, as the other forms are given none.
Node* Converter::FuncType(TSNode n, const Kid* tparams) {
  Guard g(this);
  if (g.Deep()) return New(K::Bad, n);
  auto ks = Kids(n);
  Node* x = New(K::FuncType, n);
  if (tparams) x->a = Params(tparams->node);
  if (const Kid* p = Field(ks, "parameters")) x->b = Params(p->node);
  x->c = Results(Field(ks, "result"));
  return x;
}

// Struct fields and embedded types keep their type in a, and interface methods their signature in
// b. An empty list of names is what marks a field or element as embedded.
Node* Converter::Fields(TSNode n, bool iface) {
  Guard g(this);
  if (g.Deep()) return New(K::Bad, n);
  Node* x = New(iface ? K::InterfaceType : K::StructType, n);
  for (const auto& k : Kids(n)) {
    if (k.kind == S::FieldDeclaration) {
      Node* f = New(K::Field, k.node);
      auto fk = Kids(k.node);
      bool star = false;
      for (const auto& p : fk) {
        if (p.field == "name") f->list.push_back(Ident(p.node));
        if (!p.named && Text(p.node) == "*") star = true;
        if (p.field == "tag") f->name = Text(p.node);
      }
      if (const Kid* t = Field(fk, "type")) {
        Node* ty = Expr(t->node);
        // In an embedded *T the star is a token beside the type and not part of it, so the pointer
        // is rebuilt here. A named field such as p *T has the pointer inside its type already and
        // must not be wrapped again.
        if (star && f->list.empty()) {
          Node* s = New(K::Star, k.node);
          s->a = ty;
          ty = s;
        }
        f->a = ty;
      }
      x->list.push_back(f);
    } else if (k.kind == S::MethodElem) {
      Node* f = New(K::Field, k.node);
      auto mk = Kids(k.node);
      // The signature lies on the same syntax node as the method's name, so FuncType below is
      // given the whole element.
      if (const Kid* nm = Field(mk, "name")) f->list.push_back(Ident(nm->node));
      f->b = FuncType(k.node, nullptr);
      x->list.push_back(f);
    } else if (k.kind == S::TypeElem) {
      Node* f = New(K::Field, k.node);
      f->a = TypeElem(k.node);
      x->list.push_back(f);
    }
  }
  return x;
}

Node* Converter::BlockOf(const Kid* k) {
  if (!k) return nullptr;
  return Stmt(k->node);
}

// Appends the statements found from index from on. With only_unfielded set, children that carry a
// field name are passed over: in a case clause those are the values, types or communication that
// the caller converts itself, and they would otherwise show up in the body again.
void Converter::StmtList(const std::vector<Kid>& ks, size_t from, NodeList& out,
                         bool only_unfielded) {
  for (size_t i = from; i < ks.size(); ++i) {
    const Kid& k = ks[i];
    if (!k.named) continue;
    if (only_unfielded && !k.field.empty()) continue;
    if (k.kind == S::Error) {
      // Keep what the parser recognised inside a broken stretch.
      Guard g(this);
      if (g.Deep()) continue;
      // The recovered statements join the surrounding list directly, with no block around them, so
      // names declared there stay in the enclosing scope.
      StmtList(Kids(k.node), 0, out);
      continue;
    }
    if (Node* s = Stmt(k.node)) out.push_back(s);
  }
}

// Null comes only from the default case, when the syntax is neither a statement nor a usable
// expression; StmtList then drops it.
Node* Converter::Stmt(TSNode n) {
  Guard g(this);
  if (g.Deep()) return New(K::Bad, n);
  S kind = KindOf(n);
  auto ks = Kids(n);
  switch (kind) {
    case S::Block: {
      Node* x = New(K::Block, n);
      StmtList(ks, 0, x->list);
      return x;
    }
    case S::EmptyStatement:
      return New(K::Empty, n);
    case S::ExpressionStatement: {
      Node* x = New(K::ExprStmt, n);
      for (const auto& k : ks)
        if (k.named) {
          x->a = Expr(k.node);
          break;
        }
      return x;
    }
    case S::SendStatement: {
      Node* x = New(K::SendStmt, n);
      x->a = Expr(Field(ks, "channel"));
      x->b = Expr(Field(ks, "value"));
      return x;
    }
    case S::ReceiveStatement: {
      const Kid* left = Field(ks, "left");
      Node* rhs = Expr(Field(ks, "right"));
      // A bare receive in a select, such as "case <-ch", has no left side and is an ordinary
      // expression statement. With a left side it becomes an Assign, so it is read like any other
      // assignment.
      if (!left) {
        Node* x = New(K::ExprStmt, n);
        x->a = rhs;
        return x;
      }
      Node* x = New(K::Assign, n);
      // Plain assignment is assumed until the token := turns up, which makes the left side declare
      // new names.
      x->name = "=";
      for (const auto& k : ks)
        if (!k.named && Text(k.node) == ":=") x->name = ":=";
      ExprList(left->node, x->list);
      if (rhs) x->list2.push_back(rhs);
      return x;
    }
    case S::IncStatement:
    case S::DecStatement: {
      // Only the operand is kept; whether it is raised or lowered is not recorded.
      Node* x = New(K::IncDec, n);
      for (const auto& k : ks)
        if (k.named) {
          x->a = Expr(k.node);
          break;
        }
      return x;
    }
    case S::AssignmentStatement:
    case S::ShortVarDeclaration: {
      Node* x = New(K::Assign, n);
      // A short declaration is told from an assignment by name alone; for the latter, name holds
      // the operator as written, such as +=.
      if (kind == S::ShortVarDeclaration) {
        x->name = ":=";
      } else {
        const Kid* op = Field(ks, "operator");
        x->name = op ? Text(op->node) : std::string_view("=");
      }
      if (const Kid* l = Field(ks, "left")) ExprList(l->node, x->list);
      if (const Kid* r = Field(ks, "right")) ExprList(r->node, x->list2);
      return x;
    }
    case S::LabeledStatement: {
      Node* x = New(K::Labeled, n);
      for (const auto& k : ks) {
        if (k.field == "label") {
          // Made without Ident, so the label does not appear among the file's identifiers.
          x->a = New(K::Ident, k.node);
          x->a->name = Text(k.node);
        } else if (k.named && !x->b) {
          x->b = Stmt(k.node);
        }
      }
      return x;
    }
    case S::FallthroughStatement:
    case S::BreakStatement:
    case S::ContinueStatement:
    case S::GotoStatement: {
      // Labels live in a name space of their own and are never recorded.
      return New(K::Branch, n);
    }
    case S::ReturnStatement: {
      Node* x = New(K::Return, n);
      // Several results arrive wrapped in one expression_list, which ExprList flattens; a bare
      // return leaves list empty.
      for (const auto& k : ks)
        if (k.named) ExprList(k.node, x->list);
      return x;
    }
    case S::GoStatement:
    case S::DeferStatement: {
      Node* x = New(kind == S::GoStatement ? K::Go : K::Defer, n);
      for (const auto& k : ks)
        if (k.named) {
          x->a = Expr(k.node);
          break;
        }
      return x;
    }
    case S::IfStatement: {
      Node* x = New(K::If, n);
      x->a = SimpleStmt(Field(ks, "initializer"));
      x->b = Expr(Field(ks, "condition"));
      x->c = BlockOf(Field(ks, "consequence"));
      // BlockOf converts whatever statement stands there, so for "else if" d is another If and not
      // a Block.
      x->d = BlockOf(Field(ks, "alternative"));
      return x;
    }
    case S::ForStatement: {
      // The body is converted ahead of the loop header, so its identifiers come first in idents.
      // That list is therefore not in source order and has to be sorted by pos where order
      // matters.
      Node* body = BlockOf(Field(ks, "body"));
      for (const auto& k : ks) {
        if (k.kind == S::RangeClause) {
          Node* x = New(K::Range, n);
          auto rk = Kids(k.node);
          // "for k, v := range m" puts k in a, v in b and m in c. With "for range ch" a and b are
          // null and name is left unset.
          NodeList lhs;
          if (const Kid* l = Field(rk, "left")) ExprList(l->node, lhs);
          if (!lhs.empty()) x->a = lhs[0];
          if (lhs.size() > 1) x->b = lhs[1];
          for (const auto& t : rk)
            if (!t.named && (Text(t.node) == ":=" || Text(t.node) == "=")) x->name = Text(t.node);
          x->c = Expr(Field(rk, "right"));
          x->d = body;
          return x;
        }
        if (k.kind == S::ForClause) {
          Node* x = New(K::For, n);
          auto fk = Kids(k.node);
          x->a = SimpleStmt(Field(fk, "initializer"));
          x->b = Expr(Field(fk, "condition"));
          x->c = SimpleStmt(Field(fk, "update"));
          x->d = body;
          return x;
        }
      }
      Node* x = New(K::For, n);
      // No clause was found, so this is "for cond" or an endless loop. The body has a field name,
      // so an unnamed field here can only be the condition; b stays null without one.
      for (const auto& k : ks)
        if (k.named && k.field.empty()) {
          x->b = Expr(k.node);
          break;
        }
      x->d = body;
      return x;
    }
    case S::ExpressionSwitchStatement:
    case S::TypeSwitchStatement: {
      bool ts = kind == S::TypeSwitchStatement;
      Node* x = New(ts ? K::TypeSwitch : K::Switch, n);
      x->a = SimpleStmt(Field(ks, "initializer"));
      // The two switches use their slots differently: a type switch has the declared name in b and
      // the examined value in c, while an expression switch has its value in b.
      if (ts) {
        if (const Kid* al = Field(ks, "alias")) {
          NodeList names;
          ExprList(al->node, names);
          if (!names.empty() && names[0]->kind == K::Ident) x->b = names[0];
        }
        x->c = Expr(Field(ks, "value"));
      } else {
        x->b = Expr(Field(ks, "value"));
      }
      for (const auto& k : ks) {
        if (k.kind != S::ExpressionCase && k.kind != S::TypeCase && k.kind != S::DefaultCase)
          continue;
        Node* cc = New(K::CaseClause, k.node);
        auto ck = Kids(k.node);
        if (k.kind == S::DefaultCase) {
          // The flag sets default apart from a case whose values were lost to a syntax error, as
          // both have an empty list.
          cc->flag = true;
        } else if (k.kind == S::ExpressionCase) {
          if (const Kid* v = Field(ck, "value")) ExprList(v->node, cc->list);
        } else {
          // Every type of "case int, string" is a child with the same field name, so all are
          // walked where Field would stop at the first.
          for (const auto& t : ck)
            if (t.field == "type")
              if (Node* e = Expr(t.node)) cc->list.push_back(e);
        }
        // The values and types taken above carry field names, so this leaves just the statements
        // of the clause for list2.
        StmtList(ck, 0, cc->list2, true);
        x->list.push_back(cc);
      }
      return x;
    }
    case S::SelectStatement: {
      Node* x = New(K::Select, n);
      for (const auto& k : ks) {
        if (k.kind != S::CommunicationCase && k.kind != S::DefaultCase) continue;
        Node* cc = New(K::CommClause, k.node);
        auto ck = Kids(k.node);
        // The send or receive of the clause goes to a; in the default clause a stays null.
        if (const Kid* cm = Field(ck, "communication")) cc->a = Stmt(cm->node);
        StmtList(ck, 0, cc->list2, true);
        x->list.push_back(cc);
      }
      return x;
    }
    case S::ConstDeclaration:
    case S::VarDeclaration:
    case S::TypeDeclaration: {
      Node* x = New(K::DeclStmt, n);
      // A local declaration is wrapped in a statement, but the inner node has the same form as one
      // at the top level.
      x->a = Decl(n);
      return x;
    }
    case S::Error: {
      // A broken stretch met as a statement of its own becomes a Block, so what could be
      // recognised in it is kept.
      Node* x = New(K::Block, n);
      StmtList(ks, 0, x->list);
      return x;
    }
    default: {
      // An expression where a statement was expected (inside broken code).
      Node* e = Expr(n);
      if (!e || e->kind == K::Bad) return nullptr;
      Node* x = New(K::ExprStmt, n);
      x->a = e;
      return x;
    }
  }
}

// Converts an import, const, var or type declaration, grouped or not, to one GenDecl. sub says
// which of the four it is, and list has one entry for each spec, with the parentheses of a group
// leaving no trace.
Node* Converter::Decl(TSNode n) {
  Guard g(this);
  if (g.Deep()) return New(K::Bad, n);
  S kind = KindOf(n);
  Node* x = New(K::GenDecl, n);
  // The lambda takes itself as an argument because it has to recurse into the list nodes that hold
  // grouped imports and variables. All specs land in the one list of x, whatever their level.
  auto specs = [&](auto&& self, TSNode at) -> void {
    for (const auto& k : Kids(at)) {
      switch (k.kind) {
        case S::ImportSpec: {
          Node* s = New(K::ImportSpec, k.node);
          auto sk = Kids(k.node);
          if (const Kid* nm = Field(sk, "name")) {
            // An import name is kept as text outside idents; a stays null when the import has
            // none. The path is stored as written, with its quotes.
            s->a = New(K::Ident, nm->node);
            s->a->name = Text(nm->node);
          }
          if (const Kid* p = Field(sk, "path")) s->name = Text(p->node);
          x->list.push_back(s);
          break;
        }
        case S::ImportSpecList:
        case S::VarSpecList:
          self(self, k.node);
          break;
        case S::ConstSpec:
        case S::VarSpec: {
          Node* s = New(K::ValueSpec, k.node);
          auto sk = Kids(k.node);
          bool has_eq = false;
          for (const auto& p : sk) {
            if (p.field == "name" && p.kind == S::Identifier) s->list.push_back(Ident(p.node));
            if (!p.named && Text(p.node) == "=") has_eq = true;
          }
          s->a = Expr(Field(sk, "type"));
          if (const Kid* v = Field(sk, "value")) ExprList(v->node, s->list2);
          // Marks a constant with neither type nor value, such as B in "const (A = iota; B)". Go
          // repeats the previous expression for it, so whoever evaluates it has to look back at
          // the spec before.
          s->flag = k.kind == S::ConstSpec && !has_eq && !s->a;
          x->list.push_back(s);
          break;
        }
        case S::TypeSpec:
        case S::TypeAlias: {
          Node* s = New(K::TypeSpec, k.node);
          auto sk = Kids(k.node);
          if (const Kid* nm = Field(sk, "name")) s->a = Ident(nm->node);
          if (const Kid* tp = Field(sk, "type_parameters")) s->b = Params(tp->node);
          s->c = Expr(Field(sk, "type"));
          s->flag = k.kind == S::TypeAlias;
          // A type without a name cannot be declared, so the spec is left out and those in list
          // have a set.
          if (s->a) x->list.push_back(s);
          break;
        }
        default:
          break;
      }
    }
  };
  x->sub = kind == S::ImportDeclaration  ? kImport
           : kind == S::ConstDeclaration ? kConst
           : kind == S::TypeDeclaration  ? kType
                                         : kVar;
  specs(specs, n);
  return x;
}

// The receiver goes to a, the name to b, the signature to c and the body to d. a is null for a
// plain function, and d for one declared without a body.
Node* Converter::Func(TSNode n, bool method) {
  Node* x = New(K::FuncDecl, n);
  auto ks = Kids(n);
  if (method) {
    if (const Kid* r = Field(ks, "receiver")) x->a = Params(r->node);
  }
  const Kid* nm = Field(ks, "name");
  // Broken code can lack the name; the caller tests for null and leaves the declaration out.
  if (!nm) return nullptr;
  x->b = Ident(nm->node);
  x->c = FuncType(n, Field(ks, "type_parameters"));
  x->d = BlockOf(Field(ks, "body"));
  return x;
}

void Converter::SourceFile(TSNode root) {
  auto ks = Kids(root);
  // Without a sound package clause first the file is not Go at all; like the
  // language's own parser we keep nothing of it.
  size_t i = 0;
  // Returning here leaves package_name null, which Parse takes as the sign to reject the file.
  if (ks.empty() || ks[0].kind != S::PackageClause || ts_node_has_error(ks[0].node)) return;
  for (const auto& k : Kids(ks[0].node))
    if (k.named && k.kind == S::Identifier) f_.package_name = Ident(k.node);
  if (!f_.package_name || f_.package_name->name.empty()) {
    f_.package_name = nullptr;
    return;
  }
  i = 1;
  // Goes through the top level and, for an error node, through its children, so declarations after
  // a syntax error are still found. Like specs in Decl it takes itself as an argument. Anything
  // but a declaration or an error is passed over.
  auto top = [&](auto&& self, const std::vector<Kid>& list, size_t from) -> void {
    for (size_t j = from; j < list.size(); ++j) {
      const Kid& k = list[j];
      switch (k.kind) {
        case S::ImportDeclaration:
        case S::ConstDeclaration:
        case S::VarDeclaration:
        case S::TypeDeclaration:
          f_.decls.push_back(Decl(k.node));
          break;
        case S::FunctionDeclaration:
        case S::MethodDeclaration:
          if (Node* fn = Func(k.node, k.kind == S::MethodDeclaration)) f_.decls.push_back(fn);
          break;
        case S::Error: {
          Guard g(this);
          if (!g.Deep()) self(self, Kids(k.node), 0);
          break;
        }
        default:
          break;
      }
    }
  };
  top(top, ks, i);
}

// Bytes from 0x80 on belong to multi-byte UTF-8 characters and count as part of a name, since Go
// allows letters beyond ASCII. Digits count as well, so numbers are read as words.
bool IsIdentByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Lists Go's 25 keywords. Prescan needs them because a keyword prolongs a run, whereas a name ends
// it.
bool IsKeyword(std::string_view w) {
  static const std::string_view kWords[] = {
      "break",  "case",        "chan", "const",   "continue", "default", "defer",
      "else",   "fallthrough", "for",  "func",    "go",       "goto",    "if",
      "import", "interface",   "map",  "package", "range",    "return",  "select",
      "struct", "switch",      "type", "var"};
  for (auto k : kWords)
    if (k == w) return true;
  return false;
}

// The parser runtime corrupts its memory once error recovery holds about
// 65536 pending tokens, and slows down badly well before. Such input is deep
// bracket nesting or a long run of operators and keywords with no name or
// literal between them; no real source comes near the limit, so a file that
// does is refused before it reaches the parser.
constexpr int kMaxPending = 4096;

// The language's reading of a line directive's text; false when it is none.
bool ParseLineDirective(std::string_view text, LineDirective* d) {
  if (text.size() >= 4 && text[1] == '*') text.remove_suffix(2);
  text.remove_prefix(7);
  // Reads the number after the last colon, and sets at to where its digits start. It fails without
  // a colon or when what follows is not purely digits, as with the colon of a drive letter.
  auto trailing = [](std::string_view t, size_t* at, uint64_t* n) -> bool {
    size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return false;
    *at = colon + 1;
    std::string_view digits = t.substr(colon + 1);
    // Eighteen digits stay below 10^18 and so cannot overflow the 64-bit sum.
    if (digits.empty() || digits.size() > 18) return false;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *n = v;
    return true;
  };
  constexpr uint64_t kMaxLineCol = (1u << 30) - 1;
  size_t i = 0;
  uint64_t n = 0;
  if (!trailing(text, &i, &n)) return false;
  uint64_t line = n;
  size_t i2 = 0;
  uint64_t n2 = 0;
  // In "a.go:10:5" the first call read 5 and this one reads 10, so 10 is the line, 5 the column
  // and a.go the name. In "a.go:10" this call fails and the number already read is the line.
  bool has_col = trailing(text.substr(0, i - 1), &i2, &n2);
  if (has_col) {
    if (n == 0 || n > kMaxLineCol) return false;
    line = n2;
    i = i2;
  }
  if (line == 0 || line > kMaxLineCol) return false;
  std::string_view name = text.substr(0, i - 1);
  // An empty name with a column, as in ":10:5", keeps the file name in force before; an empty name
  // without one, as in ":10", sets an empty name.
  d->keep_previous = name.empty() && has_col;
  d->filename = name.empty() ? std::string() : base::CleanPath(name);
  return true;
}

// Scans the source once for what the parser must not see (see kMaxPending)
// and for line directives; true when the file is too deep to parse.
bool Prescan(std::string_view s, std::vector<LineDirective>* directives) {
  // depth counts the brackets open at this point. run counts the operators, brackets and keywords
  // since the last name or literal; white space and comments leave it unchanged.
  int depth = 0, run = 0;
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      size_t e = s.find('\n', i);
      size_t end = e == std::string_view::npos ? n : e;
      std::string_view text = s.substr(i, end - i);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      LineDirective d;
      // The // form is a directive only when it starts in the first column of a line; the block
      // form below is accepted anywhere.
      if ((i == 0 || s[i - 1] == '\n') && text.starts_with("//line ") &&
          ParseLineDirective(text, &d)) {
        // next is the offset from which the directive holds: the start of the following line, or
        // the end of the text when there is none. For a block directive it is the byte after the
        // comment.
        d.next = static_cast<uint32_t>(e == std::string_view::npos ? n : e + 1);
        directives->push_back(std::move(d));
      }
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      size_t end = e == std::string_view::npos ? n : e + 2;
      std::string_view text = s.substr(i, end - i);
      LineDirective d;
      // An unclosed comment runs to the end of the text and is not read as a directive.
      if (e != std::string_view::npos && text.starts_with("/*line ") &&
          ParseLineDirective(text, &d)) {
        d.next = static_cast<uint32_t>(end);
        directives->push_back(std::move(d));
      }
      i = end;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      size_t j = i + 1;
      // Outside raw strings a backslash skips the byte after it, so an escaped quote does not end
      // the literal. A line break does end it, so that a stray quote cannot hide the brackets on
      // later lines from the count.
      while (j < n && s[j] != static_cast<char>(c)) {
        if (c != '`' && s[j] == '\\') ++j;
        if (c != '`' && j < n && s[j] == '\n') break;
        ++j;
      }
      i = j < n ? j + 1 : n;
      run = 0;
      continue;
    }
    if (IsIdentByte(c)) {
      size_t j = i;
      while (j < n && IsIdentByte(static_cast<unsigned char>(s[j]))) ++j;
      if (IsKeyword(s.substr(i, j - i))) {
        // A whole keyword adds one to the run, while operators and brackets add one for each byte.
        if (++run > kMaxPending) return true;
      } else {
        run = 0;
      }
      i = j;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      // A bracket counts toward both limits. The depth limit is needed on its own because the
      // names in f(f(f( reset run each time.
      if (++depth > kMaxPending) return true;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      // A closing bracket with nothing open is ignored, so stray ones cannot push depth below 0
      // and make room for deeper nesting later.
      --depth;
    }
    if (++run > kMaxPending) return true;
    ++i;
  }
  return false;
}

}  // namespace

// Blocks of kMapped bytes and more get a mapping of their own, whose pages go back to the system
// as soon as they are freed. The alignment argument is unused: operator new and mmap both align
// enough for ordinary types. A failed mapping throws, as operator new does.
void* MappedMemory::do_allocate(size_t bytes, size_t) {
  if (bytes < kMapped) return ::operator new(bytes);
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  return m;
}

void MappedMemory::do_deallocate(void* p, size_t bytes, size_t) {
  // The size alone decides how the block is released, so bytes must be the number given at
  // allocation.
  if (bytes < kMapped)
    ::operator delete(p);
  else
    ::munmap(p, bytes);
}

// Nodes are built in place, so their destructors are run by hand before the piece is released, and
// only for the slots in use. A nonzero bytes marks a mapped piece; others came from the heap.
NodeStore::~NodeStore() {
  for (Piece& p : pieces_) {
    for (size_t i = 0; i < p.used; ++i) p.nodes[i].~Node();
    if (p.bytes)
      ::munmap(p.base, p.bytes);
    else
      ::operator delete(p.base);
  }
}

// Pieces are added but never moved or resized, so the address of a node stays good for as long as
// the store lives. The tree and idents depend on that, as they hold plain pointers.
Node& NodeStore::New() {
  if (pieces_.empty() || pieces_.back().used == pieces_.back().room) grow();
  Piece& p = pieces_.back();
  Node* n = new (&p.nodes[p.used]) Node(lists_);
  ++p.used;
  ++count_;
  return *n;
}

void NodeStore::grow() {
  constexpr size_t kHuge = 2 << 20;
  constexpr size_t kPage = 4096;
  // The first piece as expected, each later one as large as all before it.
  const size_t room = std::max<size_t>({expected_, count_, 256});
  // The size is rounded up to whole pages, and the number of slots is worked out from it again
  // below, so the rounding is used for nodes as well.
  size_t bytes = (room * sizeof(Node) + kPage - 1) / kPage * kPage;
  Piece p;
  // kHuge is 2 MiB, so only pieces of 4 MiB and more take this way.
  if (bytes >= 2 * kHuge) {
    // Huge pages need pieces aligned to their size: one more is mapped and
    // the ends are cut off.
    bytes = (bytes + kHuge - 1) / kHuge * kHuge;
    void* m = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) {
      auto at = reinterpret_cast<uintptr_t>(m);
      // If the mapping starts at 5 MiB, the piece starts at 6 MiB: 1 MiB is cut off in front, and
      // the remaining 1 MiB of the extra 2 MiB behind. A mapping that is already aligned loses all
      // 2 MiB at the end.
      const uintptr_t aligned = (at + kHuge - 1) / kHuge * kHuge;
      if (aligned > at) ::munmap(m, aligned - at);
      if (const uintptr_t tail = at + kHuge - aligned)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
      p.base = reinterpret_cast<void*>(aligned);
      p.bytes = bytes;
      ::madvise(p.base, bytes, MADV_HUGEPAGE);
    }
  }
  // A smaller piece comes from the heap, which hands the pages of earlier
  // files to later ones instead of faulting fresh ones in for each; freed,
  // a block of its size lets the heap give its free top back. Also where a
  // mapping cannot be had.
  if (!p.base) p.base = ::operator new(bytes);
  p.nodes = static_cast<Node*>(p.base);
  // Derived from the final size, which may have grown to a multiple of kHuge even when the mapping
  // failed and the heap was used.
  p.room = bytes / sizeof(Node);
  pieces_.push_back(p);
}

// Counts only the time the calling thread has run, so two readings can be compared only when taken
// on the same thread.
std::chrono::nanoseconds ThreadCPUTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Hands back a File in every case but an exception. When the parser cannot be set up, the input is
// refused or the time runs out, no tree is converted and parsed is not set.
std::unique_ptr<File> Parse(std::string src, const ParseBudget& budget) {
  // About one node for every six bytes of source: room for one per four
  // leaves most files in one piece (only what is touched is resident).
  auto f = std::make_unique<File>(src.size() / 4 + 64);
  // The text moves into the File before anything reads it, because the parser and Converter work
  // on f->src and src is empty from here on.
  f->src = std::move(src);
  TSParser* p = ts_parser_new();
  if (!p || !ts_parser_set_language(p, tree_sitter_go())) {
    if (p) ts_parser_delete(p);
    return f;
  }
  // The parser's offsets are 32-bit; larger inputs are refused as unparsable.
  TSTree* t = nullptr;
  // The size limit comes first, so Prescan sees only texts whose offsets fit its 32-bit fields.
  // Offsets under 2^31 also fit the 31 bits that refRec has for them.
  if (f->src.size() < (1u << 31) && !Prescan(f->src, &f->line_directives)) {
    const auto allowed = ParseBudget::For(f->src.size());
    const auto start = budget.cpuTime();
    for (auto spent = std::chrono::nanoseconds(0); spent < allowed;
         spent = budget.cpuTime() - start) {
      // The parser's own timer counts wall-clock time, which a busy machine
      // stretches beyond the CPU time: a run no longer than the CPU time left
      // cannot overspend it, and a parse the timer stops resumes where it was.
      auto run = std::chrono::ceil<std::chrono::microseconds>(allowed - spent);
      // A slice above zero shortens each run, so the CPU time is looked at more often. Rounding up
      // before has kept the run at one microsecond or more, which matters as tree-sitter takes a
      // timeout of 0 for no limit.
      if (budget.slice.count() > 0) run = std::min(run, budget.slice);
      ts_parser_set_timeout_micros(p, static_cast<uint64_t>(run.count()));
      // Null here means that the timer stopped the parse. The parser then keeps its state, and the
      // next round continues it only because it gets the same text and p is not reset in between.
      t = ts_parser_parse_string(p, nullptr, f->src.data(), static_cast<uint32_t>(f->src.size()));
      if (t) break;
    }
  }
  // The tree does not depend on the parser, so the parser can go before the tree is read.
  ts_parser_delete(p);
  if (!t) return f;
  f->parsed = true;
  TSNode root = ts_tree_root_node(t);
  f->has_error = ts_node_has_error(root);
  Converter c(*f);
  c.SourceFile(root);
  // SourceFile may have recorded an identifier before it gave up on the package clause, so the
  // lists are emptied and the file is marked as broken.
  if (!f->package_name) {
    f->has_error = true;
    f->decls.clear();
    f->idents.clear();
  }
  // The tree can go now, since the nodes hold byte offsets and text from the source but no
  // tree-sitter nodes.
  ts_tree_delete(t);
  return f;
}

}  // namespace qo::codeindex::syntax
