// Selectors on values and types: the table pairs a place in the typed fixture
// with the declaration it must lead to (or with nothing). The expectations were
// checked against the standard Go type checker where it understands the code
// (range over integers and over functions are newer than the checker at hand).
#include <gtest/gtest.h>

#include "codeindex/helpers.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using testing::At;
using testing::FixturePath;
using testing::Slurp;

struct Case {
  const char* name;
  const char* file;  // under shapes/
  const char* needle;
  int nth;
  const char* want_file;  // empty: nothing is found
  const char* want_needle;
  int want_nth;
};

const Case kCases[] = {
    // Promotion through an embedded pointer, methods of both receiver kinds.
    {"PromotedFieldThroughPointer", "embed.go", "o.|Depth", 1, "embed.go", "{ |Depth int }", 1},
    {"PromotedPointerMethod", "embed.go", "o.|Grow()", 1, "embed.go", "*Inner) |Grow", 1},
    {"PromotedValueMethod", "embed.go", "o.|Peek()", 1, "embed.go", "Inner) |Peek", 1},
    // Two fields of one name at the same depth: ambiguous, so nothing.
    {"AmbiguousAtOneDepth", "embed.go", "b.|Side", 1, "", "", 0},
    {"QualifiedThroughTheEmbeddedField", "embed.go", "b.Left.|Side", 1, "embed.go",
     "Left struct{ |Side", 1},
    {"EmbeddedFieldByItsName", "embed.go", "b.|Left.Side", 1, "embed.go", "\t|Left\n", 1},
    // Interfaces: own and embedded methods.
    {"InterfaceMethod", "embed.go", "s.|Area()", 1, "embed.go", "\t|Area() float64", 1},
    {"EmbeddedInterfaceMethod", "embed.go", "s.|Volume()", 1, "embed.go", "\t|Volume() float64", 1},
    // Method expressions.
    {"MethodExpressionOnPointer", "embed.go", "(*Inner).|Grow", 1, "embed.go", "*Inner) |Grow", 1},
    {"MethodExpressionOnValue", "embed.go", "Inner.|Peek", 1, "embed.go", "Inner) |Peek", 1},
    // type Copy Base keeps the fields but not the methods; an alias keeps both.
    {"DefinedTypeKeepsFields", "embed.go", "c.|Serial", 1, "embed.go", "{ |Serial int }", 1},
    {"DefinedTypeDropsMethods", "embed.go", "c.|Stamp()", 1, "", "", 0},
    {"AliasSharesMethods", "embed.go", "same.|Stamp()", 1, "embed.go", "(Base) |Stamp", 1},
    // An embedded field is the field's definition and the type's use.
    {"EmbeddedFieldDefinition", "embed.go", "\t|*Inner\n", 1, "embed.go", "\t|*Inner\n", 1},
    {"EmbeddedFieldTypeUse", "embed.go", "\t*|Inner\n", 1, "embed.go", "type |Inner", 1},
    // Composite literal keys, with and without the element type written.
    {"ElidedElementKey", "embed.go", "{{|X: 1, Y: 2}", 1, "embed.go", "struct{ |X, Y", 1},
    {"ElidedSecondElementKey", "embed.go", "{|Y: 3}}", 1, "embed.go", "struct{ X, |Y", 1},
    {"ElidedPointerElementKey", "embed.go", "\"a\": {|X: 4}", 1, "embed.go", "struct{ |X, Y", 1},
    {"TypedLiteralKey", "embed.go", "Point{|X: 5}", 1, "embed.go", "struct{ |X, Y", 1},
    {"MapElementThroughPointer", "embed.go", "byName[\"a\"].|Y", 1, "embed.go", "struct{ X, |Y", 1},
    // Type switches: the clause variable has the clause's type, and its uses
    // lead to the header's name.
    {"TypeSwitchClauseVariable", "embed.go", "y.|Depth", 1, "embed.go", "{ |Depth int }", 1},
    {"TypeSwitchVariableItself", "embed.go", "_ = |y\n", 1, "embed.go", "switch |y := v.(type)", 1},
    // Select cases and ranges.
    {"SelectReceive", "embed.go", "got.|X", 1, "embed.go", "struct{ |X, Y", 1},
    {"SelectReceiveWithOk", "embed.go", "again.|Y", 1, "embed.go", "struct{ X, |Y", 1},
    {"RangeOverCallResult", "embed.go", "p.|X + i", 1, "embed.go", "struct{ |X, Y", 1},
    {"RangeOverInteger", "embed.go", "_ = |n\n", 1, "embed.go", "for |n := range 3", 1},
    {"RangeOverFunction", "generic.go", "i, p.|Y", 1, "embed.go", "struct{ X, |Y", 1},
    // Generic types: uses on an instance lead to the generic declaration.
    {"InstanceMethod", "generic.go", "l.|Push(1)", 1, "generic.go", ") |Push(v T)", 1},
    {"InstanceMethodOnResult", "generic.go", ".Push(1).|Push(2)", 1, "generic.go", ") |Push(v T)",
     1},
    {"InstanceField", "generic.go", "_ = l.|Size", 1, "generic.go", "\t|Size int", 1},
    {"InstanceMethodResult", "generic.go", "l.|Front()", 1, "generic.go", ") |Front() T", 1},
    {"InferredGenericResult", "generic.go", "}}).|Y", 1, "embed.go", "struct{ X, |Y", 1},
    {"ElidedKeyInGenericArgument", "generic.go", "{{|X: 1}}", 1, "embed.go", "struct{ |X, Y", 1},
    {"FieldInsideGenericMethod", "generic.go", "l.|head = ", 1, "generic.go", "\t|head *node", 1},
    {"KeyOfGenericLiteral", "generic.go", "{|val: v", 1, "generic.go", "\t|val  T", 1},
    {"FieldOfGenericField", "generic.go", "l.head.|val", 1, "generic.go", "\t|val  T", 1},
    {"ConstraintMethod", "generic.go", "s.|String()", 1, "generic.go", "interface{ |String()", 1},
    {"ReceiverTypeParameter", "generic.go", "v |T) *List", 1, "generic.go", "*List[|T]) Push", 1},
};

class Resolver : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    auto t = reviewtarget::ResolveGo(FixturePath("typed"), base::DefaultEnv());
    ASSERT_TRUE(t.has_value());
    index_ = new std::shared_ptr<const Index>(
        build(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv()));
  }
  static void TearDownTestSuite() {
    delete index_;
    index_ = nullptr;
  }
  static std::shared_ptr<const Index>* index_;
};

std::shared_ptr<const Index>* Resolver::index_ = nullptr;

TEST_P(Resolver, LeadsToTheDeclaration) {
  const Case& c = GetParam();
  ASSERT_NE(index_, nullptr);
  const Index& idx = **index_;
  std::string dir = FixturePath("typed") + "/shapes/";
  int64_t at = At(Slurp(dir + c.file), c.needle, c.nth);
  ASSERT_GE(at, 0) << "needle not in fixture: " << c.needle;
  auto got = idx.Definition(std::string("shapes/") + c.file, at);
  if (std::string(c.want_file).empty()) {
    EXPECT_FALSE(got.has_value()) << "found " << got->ID;
    return;
  }
  int64_t want = At(Slurp(dir + c.want_file), c.want_needle, c.want_nth);
  ASSERT_GE(want, 0) << "needle not in fixture: " << c.want_needle;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, std::string("shapes/") + c.want_file + ":" + std::to_string(want));
}

INSTANTIATE_TEST_SUITE_P(Typed, Resolver, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(ResolverKinds, NamesTheKindOfEachObject) {
  auto t = reviewtarget::ResolveGo(FixturePath("typed"), base::DefaultEnv());
  ASSERT_TRUE(t.has_value());
  auto idx = build(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv());
  std::string src = Slurp(FixturePath("typed") + "/shapes/embed.go");
  struct K {
    const char* needle;
    const char* kind;
  } kinds[] = {
      {"type |Inner", "type"},         {"{ |Depth int }", "field"}, {"*Inner) |Grow", "method"},
      {"\t|Area() float64", "method"}, {"func |promoted", "func"},  {"|grow := ", "var"},
  };
  for (const auto& k : kinds) {
    auto s = idx->Definition("shapes/embed.go", At(src, k.needle));
    ASSERT_TRUE(s.has_value()) << k.needle;
    EXPECT_EQ(s->Kind, k.kind) << k.needle;
    EXPECT_EQ(s->Package, "shapes");
  }
}

}  // namespace
}  // namespace qo::codeindex
