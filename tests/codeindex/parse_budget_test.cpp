// A parse is held to a budget of the parsing thread's CPU time, never to the
// wall clock: on a machine so busy that the parser's timer runs out at every
// check, every valid file is still indexed, and exactly as on an idle one;
// a file whose parse spends more than its budget is still refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "codeindex/helpers.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::TempDir;

// Valid Go of about the given size: types, methods, loops and variables.
std::string LargeSource(size_t bytes) {
  std::string s = "package m\n\n";
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string t = "T" + std::to_string(i);
    s += "type " + t + " struct {\n\tN    int\n\tNext *" + t + "\n}\n\nfunc (t *" + t +
         ") Sum() int {\n\tn := 0\n\tfor p := t; p != nil; p = p.Next {\n\t\tn += p.N\n\t}\n"
         "\treturn n + Count" +
         t + "\n}\n\nvar Count" + t + " = " + std::to_string(i) + "\n\n";
  }
  return s;
}

// The parser stops at every check of its timer, as on a machine where the
// parsing thread waits between any two of them; the CPU time is the thread's
// own, and every reading of it is counted.
struct BusyMachine {
  std::atomic<int> readings{0};
  syntax::ParseBudget budget{[this] {
                               readings.fetch_add(1, std::memory_order_relaxed);
                               return syntax::ThreadCPUTime();
                             },
                             1us};
};

// A parse that spends a second of CPU time between any two readings: any
// parse the timer stops four times is over its budget.
syntax::ParseBudget Costly() {
  return syntax::ParseBudget{[] {
                               thread_local std::chrono::nanoseconds spent{0};
                               return spent += 1s;
                             },
                             1us};
}

TEST(ParseBudget, AParseStoppedAtEveryCheckGoesOnWhereItStopped) {
  const std::string src = LargeSource(200 << 10);
  auto idle = syntax::Parse(src);
  BusyMachine busy;
  auto slow = syntax::Parse(src, busy.budget);
  ASSERT_TRUE(idle->parsed);
  ASSERT_TRUE(slow->parsed);
  // The timer really did stop it, again and again.
  EXPECT_GT(busy.readings.load(), 100);
  EXPECT_FALSE(slow->has_error);
  ASSERT_EQ(slow->idents.size(), idle->idents.size());
  for (size_t i = 0; i < idle->idents.size(); ++i) {
    ASSERT_EQ(slow->idents[i]->pos, idle->idents[i]->pos) << i;
    ASSERT_EQ(slow->idents[i]->name, idle->idents[i]->name) << i;
  }
  EXPECT_EQ(slow->decls.size(), idle->decls.size());

  auto refused = syntax::Parse(src, Costly());
  EXPECT_FALSE(refused->parsed);
}

TEST(ParseBudget, ABusyMachineIndexesTheSameFilesAsAnIdleOne) {
  TempDir dir;
  const std::string large = LargeSource(300 << 10);
  dir.write("m/big.go", large);
  dir.write("m/broken.go", "package m\n\nfunc Bad() int { return Sum( }\n");
  dir.write("m/small.go", "package m\n\nfunc Sum() int { return CountT7 }\n");
  auto t = reviewtarget::ResolveGo(dir.path("m"), base::DefaultEnv());
  ASSERT_TRUE(t.has_value());

  auto idle = build(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv());
  BusyMachine busy;
  auto slow =
      buildWith(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv(), true, busy.budget);
  EXPECT_GT(busy.readings.load(), 100);
  auto files = [](const Index& idx) {
    std::vector<std::string> out;
    for (const auto& f : idx.Summary().Files) out.push_back(f.Rel);
    return out;
  };
  const std::vector<std::string> all{"big.go", "broken.go", "small.go"};
  EXPECT_EQ(files(*idle), all);
  EXPECT_EQ(files(*slow), all);
  EXPECT_EQ(slow->Summary().Warnings, std::vector<std::string>{"语法错误: broken.go"});
  EXPECT_EQ(slow->Summary().Warnings, idle->Summary().Warnings);
  EXPECT_EQ(slow->Summary().SymbolCount, idle->Summary().SymbolCount);
  EXPECT_EQ(slow->Summary().ReferenceCount, idle->Summary().ReferenceCount);
  // What the large file defines is found from the others.
  auto def = slow->Definition(
      "small.go", At("package m\n\nfunc Sum() int { return CountT7 }\n", "return |CountT7"));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->ID, "big.go:" + std::to_string(At(large, "var |CountT7 ")));

  // A parse over its budget is refused and said so; the other files stay.
  auto over =
      buildWith(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv(), true, Costly());
  EXPECT_EQ(files(*over), (std::vector<std::string>{"broken.go", "small.go"}));
  EXPECT_EQ(over->Summary().Warnings,
            (std::vector<std::string>{"解析失败: big.go", "语法错误: broken.go"}));
}

}  // namespace
}  // namespace qo::codeindex
