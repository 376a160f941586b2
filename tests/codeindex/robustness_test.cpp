// Hostile and broken input: every prefix of every fixture file, deep nesting
// and cyclic declarations must give an index, never a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codeindex/helpers.h"
#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

using testing::CopyFixture;
using testing::TempDir;

// Truncating on open matters because prefixes are written over a longer file: without it the old
// tail would survive the cut. Binary mode keeps the bytes as they are, so a position in the string
// is the same offset in the file.
void WritePlain(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// What every index must satisfy, however broken its input.
void ExpectConsistent(const Index& idx, const std::string& what) {
  const auto& d = idx.data();
  for (const auto& meta : d.files) {
    const auto& list = meta.spans;
    // Starts may repeat but not go backwards, and ends are not compared with the next start, so
    // nested or overlapping spans pass. A span may end exactly at the file's size but not beyond
    // it.
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_LE(list[i].start, list[i].end) << what;
      ASSERT_LE(list[i].end, meta.size) << what;
      if (i > 0) {
        ASSERT_LE(list[i - 1].start, list[i].start) << what;
      }
      ASSERT_LT(list[i].object, d.objects.size()) << what;
    }
  }
  // The array has one entry per object plus a closing one, so three objects need four entries, and
  // the closing entry equals the number of references.
  ASSERT_EQ(d.refStart.size(), d.objects.size() + 1) << what;
  ASSERT_EQ(d.refStart.back(), d.refs.size()) << what;
  // at() throws on a file number out of range, so this line tests the number as well as the
  // offset.
  for (const auto& r : d.refs) ASSERT_LE(r.offset, d.files.at(r.file).size) << what;
}

// The target is resolved once, from the whole files, and reused for every cut. Only one file is
// broken at a time, so the others in the fixture still refer to declarations that the cut may have
// removed.
TEST(Robustness, EveryPrefixOfEveryFixtureFileIndexes) {
  for (const char* fixture : {"shop", "flat", "typed"}) {
    TempDir dir;
    std::string root = CopyFixture(fixture, dir);
    auto target = reviewtarget::ResolveGo(root, base::DefaultEnv());
    ASSERT_TRUE(target.has_value());
    for (const auto& f : target->Files) {
      std::string full = testing::Slurp(f.Path);
      // Both ends are included: n = 0 leaves an empty file and n = full.size() the whole one, so a
      // file of three bytes is built four times. Cuts fall on bytes and may split a token or a
      // multibyte character.
      for (size_t n = 0; n <= full.size(); ++n) {
        WritePlain(f.Path, std::string_view(full).substr(0, n));
        auto idx = build(*target, DefaultOptions(), base::SystemClock(), base::DefaultEnv());
        ASSERT_NE(idx, nullptr);
        ExpectConsistent(*idx, f.Rel + " cut at " + std::to_string(n));
        // An ASSERT inside the helper returns only from the helper. Without this check the loop
        // would go on and repeat the failure for the remaining prefixes.
        if (::testing::Test::HasFatalFailure()) return;
        // Lookups anywhere in the cut file answer without failing.
        for (int64_t off : {int64_t{0}, static_cast<int64_t>(n) / 2, static_cast<int64_t>(n)})
          (void)idx->References(f.Rel, off);
      }
      // Puts the whole text back before the next file's turn.
      WritePlain(f.Path, full);
    }
  }
}

// Writes the source as the only file of a folder, which is why lookups and warnings name it
// "a.go". A function that returns a value cannot use ASSERT, so a failed resolve is recorded by
// EXPECT and returns null, which callers must check.
std::shared_ptr<const Index> BuildSource(const TempDir& dir, const std::string& src) {
  std::string path = dir.path() + "/m/a.go";
  std::filesystem::create_directories(dir.path() + "/m");
  WritePlain(path, src);
  auto target = reviewtarget::ResolveGo(dir.path() + "/m", base::DefaultEnv());
  EXPECT_TRUE(target.has_value());
  if (!target) return nullptr;
  return build(*target, DefaultOptions(), base::SystemClock(), base::DefaultEnv());
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  // n must not be negative, as the cast would turn it into a huge size.
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Robustness, DeepNestingIsCutOffNotFollowed) {
  // Nesting the parser runtime cannot take is refused before parsing; deep
  // nesting below that is cut off by the syntax view and reads as an error.
  const std::string refused = "解析失败: a.go";
  const std::string cut = "语法错误: a.go";
  struct Deep {
    const char* name;
    std::string src;
    std::string warning;
  } cases[] = {
      {"parentheses", "package p\nvar x = " + Repeat("(", 3000) + "1" + Repeat(")", 3000) + "\n",
       cut},
      {"closures", "package p\nvar g = " + Repeat("func() {", 800) + Repeat("}", 800) + "\n", cut},
      {"structs",
       "package p\ntype S " + Repeat("struct{ a ", 2000) + "int" + Repeat("}", 2000) + "\n", cut},
      {"selectors",
       "package p\ntype T struct{ x *T }\nvar v T\nvar w = v" + Repeat(".x", 50000) + "\n", cut},
      {"unclosed", "package p\nvar x = " + Repeat("(", 100000) + "\n", refused},
      {"blocks", "package p\nfunc f() {" + Repeat("{", 100000) + Repeat("}", 100000) + "}\n",
       refused},
      {"operators", "package p\nvar x = " + Repeat("+", 70000) + "\n", refused},
      {"slice types", "package p\nvar y = " + Repeat("[]", 70000) + "\n", refused},
      {"index chains", "package p\nvar z = " + Repeat("x[x:", 20000) + "\n", refused},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto idx = BuildSource(dir, c.src);
    ASSERT_NE(idx, nullptr) << c.name;
    ExpectConsistent(*idx, c.name);
    // Compares the whole list, so a second warning fails the case just as a missing one does.
    EXPECT_EQ(idx->Summary().Warnings, std::vector<std::string>{c.warning}) << c.name;
  }
  // Nesting that real code has stays whole.
  TempDir dir;
  auto fine = BuildSource(
      dir, "package p\nvar x = " + Repeat("(", 200) + "1" + Repeat(")", 200) + "\nvar y = x\n");
  ASSERT_NE(fine, nullptr);
  EXPECT_TRUE(fine->Summary().Warnings.empty());
  // The one reference is the x in "var y = x". It is found only if the declaration holding the 200
  // parentheses was kept.
  EXPECT_EQ(fine->Summary().ReferenceCount, 1);
}

// Most pairs here lead back to themselves, but L does not: next of L[X] is L[L[X]], so each step
// yields a larger type and a check for repeated types alone would not stop it. The selectors in
// use() push lookups into the cycles, with names such as "missing" that no type on the way
// declares.
TEST(Robustness, CyclicDeclarationsAreGuarded) {
  TempDir dir;
  std::string src =
      "package p\n"
      "type A struct{ B }\n"
      "type B struct{ A }\n"
      "type T *T\n"
      "type C D\n"
      "type D C\n"
      "type E = F\n"
      "type F = E\n"
      "type I interface{ J }\n"
      "type J interface{ I }\n"
      "type L[X any] struct{ next *L[L[X]]; v X }\n"
      "const c0 = c1\n"
      "const c1 = c0\n"
      "var v0 = v1\n"
      "var v1 = v0\n"
      "func use(a A, t T, c C, e E, i I, l L[int]) {\n"
      "  _ = a.B.A.B.A.missing\n"
      "  _ = (*t)\n"
      "  _ = t.x\n"
      "  _ = c.x\n"
      "  i.m()\n"
      "  _ = l.next.next.next.next.v\n"
      "}\n";
  auto idx = BuildSource(dir, src);
  ASSERT_NE(idx, nullptr);
  ExpectConsistent(*idx, "cycles");
  // The declarations themselves are still there.
  auto a = idx->Definition("a.go", static_cast<int64_t>(src.find("a A")));
  ASSERT_TRUE(a.has_value());
  // The match is the parameter a of use(); parameters have the kind "var".
  EXPECT_EQ(a->Kind, "var");
}

TEST(Robustness, LongDeclarationChainsEnd) {
  // Each constant refers to the next: checking the first follows the chain
  // until the depth guard gives up, without exhausting the stack.
  std::string src = "package p\n";
  const int n = 20000;
  for (int i = 0; i < n; ++i)
    src += "const k" + std::to_string(i) + " = k" + std::to_string(i + 1) + "\n";
  // The chain ends in a literal, so it is long but not cyclic: k0 = k1 up to k19999 = k20000, then
  // k20000 = 1.
  src += "const k" + std::to_string(n) + " = 1\n";
  TempDir dir;
  auto idx = BuildSource(dir, src);
  ASSERT_NE(idx, nullptr);
  ExpectConsistent(*idx, "chain");
  // Giving up on a value must not drop its declaration: k0 to k20000 make 20001 symbols.
  EXPECT_EQ(idx->Summary().SymbolCount, n + 1);
}

}  // namespace
}  // namespace qo::codeindex
