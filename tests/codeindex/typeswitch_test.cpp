// Type switches: every clause has a variable of its own, declared at the
// header's name. The header's name is the definition they share: a use in any
// clause leads to it, and its references are the uses in every clause. The
// expectations were checked against the standard Go type checker (the uses it
// records for each clause's variable, whose place is the header's name).
#include <gtest/gtest.h>

#include <algorithm>

#include "codeindex/helpers.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using testing::At;
using testing::TempDir;

constexpr std::string_view kSource = R"(package m

type Inner struct{ Depth int }

func f() any { return nil }

func clauses(x any) int {
	n := 0
	switch v := x.(type) {
	case int:
		n = v + 1
	case string, []byte:
		n = len(v)
	case *Inner:
		n = v.Depth
	case nil:
		n = -1
	default:
		_ = v // default
	}
	return n
}

func unbound(x any) bool {
	switch x.(type) {
	case int:
		return x != nil
	}
	return false
}

func nested(err any) {
	switch v := err.(type) {
	case error:
		switch w := v.(type) {
		case interface{ Unwrap() error }:
			_ = w // inner
		}
		switch v := v.(type) {
		case interface{ Timeout() bool }:
			_ = v.Timeout()
		}
		_ = v.Error()
	}
}

func Generic[T any, P *T](g T) {
	switch v := any(g).(type) {
	case T:
		_ = v // T
	case P:
		_ = *v
	}
}

func shadowed(s any) {
	switch v := s.(type) {
	case int:
		{
			v := v * 2
			_ = v // shadow
		}
	}
}

func withInit() {
	switch y := f(); v := y.(type) {
	case int:
		_ = v + 2
	}
}

func empty(z any) {
	switch v := z.(type) {
	}
}
)";

class TypeSwitch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    dir_->write("m/a.go", kSource);
    auto t = reviewtarget::ResolveGo(dir_->path("m"), base::DefaultEnv());
    ASSERT_TRUE(t.has_value());
    index_ = new std::shared_ptr<const Index>(
        build(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv()));
  }
  static void TearDownTestSuite() {
    delete index_;
    delete dir_;
    index_ = nullptr;
    dir_ = nullptr;
  }
  static int64_t Off(std::string_view needle) {
    int64_t off = At(kSource, needle);
    EXPECT_GE(off, 0) << "needle not in the source: " << needle;
    return off;
  }
  static std::string Id(std::string_view needle) { return "a.go:" + std::to_string(Off(needle)); }
  // "a.go:line:column" of an offset.
  static std::string Place(int64_t off) {
    std::string_view before = kSource.substr(0, static_cast<size_t>(off));
    size_t nl = before.rfind('\n');
    int64_t line = 1 + std::count(before.begin(), before.end(), '\n');
    int64_t col = nl == std::string_view::npos ? off + 1 : off - static_cast<int64_t>(nl);
    return "a.go:" + std::to_string(line) + ":" + std::to_string(col);
  }
  static const Index& Idx() { return **index_; }
  static TempDir* dir_;
  static std::shared_ptr<const Index>* index_;
};

TempDir* TypeSwitch::dir_ = nullptr;
std::shared_ptr<const Index>* TypeSwitch::index_ = nullptr;

TEST_F(TypeSwitch, EveryUseLeadsToTheHeadersName) {
  struct Case {
    const char* use;
    const char* definition;
  } cases[] = {
      // A clause of one type, of several, of nil, and the default clause.
      {"n = |v + 1", "switch |v := x.(type)"},
      {"len(|v)", "switch |v := x.(type)"},
      {"n = |v.Depth", "switch |v := x.(type)"},
      {"_ = |v // default", "switch |v := x.(type)"},
      // The header's name itself.
      {"switch |v := x.(type)", "switch |v := x.(type)"},
      // The clause variable keeps the clause's type.
      {"v.|Depth", "{ |Depth int }"},
      // Without a name the switched value is just used.
      {"return |x != nil", "unbound(|x any)"},
      {"switch |x.(type) {\n\tcase int:\n\t\treturn", "unbound(|x any)"},
      // Nested: the inner header's operand is the outer clause's variable,
      // and an inner name of the same spelling starts its own.
      {"switch w := |v.(type)", "switch |v := err.(type)"},
      {"_ = |w // inner", "switch |w := v.(type)"},
      {"switch v := |v.(type)", "switch |v := err.(type)"},
      {"_ = |v.Timeout()", "switch |v := v.(type)"},
      {"_ = |v.Error()", "switch |v := err.(type)"},
      // In a generic function, with clauses of its type parameters.
      {"_ = |v // T", "switch |v := any(g).(type)"},
      {"_ = *|v", "switch |v := any(g).(type)"},
      {"case |P:", "Generic[T any, |P *T]"},
      // A declaration in a block inside a clause shadows the clause variable
      // after it.
      {"v := |v * 2", "switch |v := s.(type)"},
      {"_ = |v // shadow", "\t\t\t|v := v * 2"},
      // After an init statement.
      {"_ = |v + 2", "; |v := y.(type)"},
      {"switch y := f(); v := |y.(type)", "switch |y := f()"},
  };
  for (const auto& c : cases) {
    auto got = Idx().Definition("a.go", Off(c.use));
    EXPECT_EQ(got ? got->ID : "nothing", Id(c.definition)) << c.use;
  }
}

TEST_F(TypeSwitch, TheHeadersNameIsAVariableWhoseReferencesSpanEveryClause) {
  struct Case {
    const char* header;
    std::vector<const char*> uses;  // in file order
  } cases[] = {
      {"switch |v := x.(type)", {"n = |v + 1", "len(|v)", "n = |v.Depth", "_ = |v // default"}},
      {"switch |v := err.(type)",
       {"switch w := |v.(type)", "switch v := |v.(type)", "_ = |v.Error()"}},
      {"switch |v := v.(type)", {"_ = |v.Timeout()"}},
      {"switch |v := any(g).(type)", {"_ = |v // T", "_ = *|v"}},
      // The shadowing declaration's use is its own.
      {"switch |v := s.(type)", {"v := |v * 2"}},
      {"switch |v := z.(type)", {}},
  };
  for (const auto& c : cases) {
    auto got = Idx().References("a.go", Off(c.header));
    if (!got) {
      ADD_FAILURE() << "no references for " << c.header;
      continue;
    }
    EXPECT_EQ(got->Definition.ID, Id(c.header)) << c.header;
    EXPECT_EQ(got->Definition.Name, "v");
    EXPECT_EQ(got->Definition.Kind, "var");
    std::vector<std::string> want, have;
    for (const char* u : c.uses) want.push_back(Place(Off(u)));
    for (const auto& r : got->References) {
      EXPECT_EQ(r.Name, "v") << c.header;
      have.push_back(r.Rel + ":" + std::to_string(r.Line) + ":" + std::to_string(r.Column));
    }
    EXPECT_EQ(have, want) << c.header;
  }
}

}  // namespace
}  // namespace qo::codeindex
