// The small parts of the build: module paths, import names, string literals,
// line and column, the target signature and the JSON forms.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/json.h"
#include "codeindex/helpers.h"
#include "codeindex/internal.h"
#include "reviewtarget/reviewtarget.h"

namespace qo::codeindex {
namespace {

using testing::TempDir;

// Whether the page holding p is mapped in this process.
bool Mapped(const void* p) {
  // mincore takes only a page-aligned address, so the low 12 bits are cleared: 0x12345 becomes
  // 0x12000.
  auto page = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
  unsigned char v = 0;
  // ENOMEM is how mincore reports an unmapped range; any other error counts as mapped. The memory
  // at p is never read, so p may point at a node that is already gone.
  return ::mincore(reinterpret_cast<void*>(page), 4096, &v) == 0 || errno != ENOMEM;
}

TEST(NodeStore, KeepsNodesInPlaceAndGivesTheirMemoryBackWhole) {
  // Declared outside the block, so the addresses outlive the store. After the block they are only
  // compared with the process's mappings, never followed.
  std::vector<const syntax::Node*> made;
  {
    // Declared before the store, which is handed its address, so it is destroyed after the store
    // and its nodes.
    std::pmr::monotonic_buffer_resource lists;
    // Far more nodes than the first piece has room for: later pieces follow,
    // the first ones from the heap, the largest mapped for themselves.
    syntax::NodeStore store(16, &lists);
    for (uint32_t i = 0; i < 100000; ++i) {
      syntax::Node& n = store.New();
      EXPECT_EQ(n.kind, syntax::K::Bad);
      EXPECT_EQ(n.a, nullptr);
      n.pos = i;
      // Each node lists itself, so the walk below can tell that both the node and its list stayed
      // intact while later pieces were added.
      n.list.push_back(&n);
      made.push_back(&n);
    }
    EXPECT_EQ(store.size(), made.size());
    size_t seen = 0;
    store.ForEach([&](const syntax::Node& n) {
      // Guards made[seen]; the ASSERT returns from the lambda only, and the walk itself goes on.
      ASSERT_LT(seen, made.size());
      EXPECT_EQ(&n, made[seen]);  // in creation order, where it was made
      EXPECT_EQ(n.pos, seen);
      ASSERT_EQ(n.list.size(), 1u);
      EXPECT_EQ(n.list[0], &n);
      ++seen;
    });
    EXPECT_EQ(seen, made.size());
    EXPECT_TRUE(Mapped(made.front()));
    EXPECT_TRUE(Mapped(made.back()));
  }
  // The last piece (over a third of the nodes) was mapped: it is gone.
  EXPECT_FALSE(Mapped(made[made.size() * 2 / 3]));
  // Only nodes of the mapped piece are checked here. Memory freed to the heap may stay mapped in
  // the process, so the same check on made.front() would prove nothing.
  EXPECT_FALSE(Mapped(made.back()));
}

// Capacity must equal size in every list the finished index keeps. The checks that files, spans
// and objects are not empty matter, since an empty index would pass the rest trivially.
TEST(IndexData, KeepsNoSpareRoom) {
  auto t = reviewtarget::ResolveGo(testing::FixturePath("shop"), base::DefaultEnv());
  ASSERT_TRUE(t.has_value());
  auto idx = build(*t, DefaultOptions(), base::SystemClock(), base::DefaultEnv());
  const auto& d = idx->data();
  ASSERT_FALSE(d.files.empty());
  EXPECT_EQ(d.files.capacity(), d.files.size());
  EXPECT_EQ(d.objects.capacity(), d.objects.size());
  EXPECT_EQ(d.refs.capacity(), d.refs.size());
  size_t spans = 0;
  for (const auto& f : d.files) {
    spans += f.spans.size();
    EXPECT_EQ(f.spans.capacity(), f.spans.size()) << f.package;
    EXPECT_EQ(f.lineStarts.capacity(), f.lineStarts.size()) << f.package;
  }
  EXPECT_GT(spans, 0u);
  EXPECT_GT(d.objects.size(), 0u);
}

// The value is trimmed, loses its quotes of either kind and ends at "//" even with no space before
// it: "example.com/m//tight" gives "example.com/m". Lines before the module line are skipped, and
// a second module line is ignored.
TEST(ModulePath, ReadsTheFirstModuleLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"module example.com/m\n", "example.com/m"},
      {"// header\n\n  module   example.com/m  \r\ngo 1.22\n", "example.com/m"},
      {"module \"example.com/quoted\"\n", "example.com/quoted"},
      {"module 'example.com/single'\n", "example.com/single"},
      {"module example.com/m // the module\n", "example.com/m"},
      {"module example.com/m//tight\n", "example.com/m"},
      {"go 1.22\nmodule example.com/late\nmodule example.com/second\n", "example.com/late"},
      {"module\texample.com/tab\n", ""},  // "module" must be followed by one space
      {"modules example.com/x\n", ""},
      {"", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.write("go.mod", c.text);
    EXPECT_EQ(modulePath(path, base::DefaultEnv()), c.want) << c.text;
  }
  // No path and an unreadable file both give the empty string, the same answer as a file without a
  // module line.
  EXPECT_EQ(modulePath("", base::DefaultEnv()), "");
  EXPECT_EQ(modulePath(dir.path() + "/missing/go.mod", base::DefaultEnv()), "");
}

TEST(ParseImports, NamesEveryImportOnce) {
  auto f = syntax::Parse(
      "package p\n"
      "import (\n"
      "  \"fmt\"\n"
      "  str \"strings\"\n"
      "  _ \"embed\"\n"
      "  . \"math\"\n"
      "  \"example.com/a/util/\"\n"
      "  \"example.com/b/util\"\n"
      "  `raw/path`\n"
      "  \"\"\n"
      "  \"bad\\q\"\n"
      ")\n");
  // The key is the alias if there is one, else the last element of the path. Of the nine imports
  // four names remain: the blank and dot imports, the empty path and the bad escape are left out,
  // and two imports share util.
  auto got = parseImports(*f);
  std::map<std::string, std::string> want{
      {"fmt", "fmt"},
      {"str", "strings"},
      {"util", "example.com/b/util"},  // the later one with the same name wins
      {"path", "raw/path"},
  };
  EXPECT_EQ(got, want);
}

TEST(UnquoteString, DecodesLikeTheLanguage) {
  struct Case {
    const char* lit;
    bool ok;
    const char* want;
  } cases[] = {
      {R"("plain")", true, "plain"},
      {R"("a\tb\\c\"d")", true, "a\tb\\c\"d"},
      {R"("\x41\101\u00e9\U0001F600")", true, "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {"`raw\r\nline`", true, "raw\nline"},
      {R"("\'")", false, ""},
      {R"("\400")", false, ""},
      {R"("\ud800")", false, ""},
      {R"("open)", false, ""},
      {"\"new\nline\"", false, ""},
      {"'x'", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(syntax::UnquoteString(c.lit, &out), c.ok) << c.lit;
    // The output is compared only on success; what a failed call leaves in it is not fixed here.
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.lit;
    }
  }
}

TEST(LineCol, CountsOneBasedByteColumns) {
  fileMeta f;
  f.lineStarts = lineStartsOf("ab\n\xc3\xa9x\n");
  EXPECT_EQ(f.lines(), 3);
  struct Case {
    int64_t off, line, col;
  } cases[] = {{-5, 1, 1}, {0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {5, 2, 3}, {7, 3, 1}, {9, 3, 3}};
  for (const auto& c : cases) {
    auto [line, col] = lineCol(f, c.off);
    EXPECT_EQ(line, c.line) << c.off;
    EXPECT_EQ(col, c.col) << c.off;
  }
}

TEST(Signature, ChangesWithEveryMemberDetail) {
  reviewtarget::Target t;
  t.Files = {{"/r/a.go", "a.go", "a.go", 10, 1000}, {"/r/b/c.go", "b/c.go", "c.go", 0, 2000}};
  // One line per file in the target's order, with the relative path, size and modification time.
  // The absolute path and the bare name do not appear.
  EXPECT_EQ(signature(t), "a.go|10|1000\nb/c.go|0|2000\n");
  reviewtarget::Target u = t;
  u.Files[1].Mtime = 2001;
  EXPECT_NE(signature(t), signature(u));
}

TEST(Records, UseTheirJsonKeys) {
  Symbol s;
  s.ID = "a.go:3";
  s.File = "/r/a.go";
  s.Rel = "a.go";
  s.Line = 1;
  s.Column = 4;
  s.EndLine = 1;
  s.EndColumn = 7;
  s.Name = "Foo";
  s.Kind = "func";
  s.Package = "p";
  base::Json j = s;
  // Compares the whole text, so the order of the keys is fixed along with their names.
  EXPECT_EQ(base::DumpJSON(j, -1),
            R"({"id":"a.go:3","file":"/r/a.go","rel":"a.go","line":1,"column":4,"end_line":1,)"
            R"("end_column":7,"name":"Foo","kind":"func","package":"p"})");
  Location bare;
  bare.File = "/r/b.go";
  bare.Rel = "b.go";
  base::Json lj = bare;
  EXPECT_FALSE(lj.contains("name"));
  EXPECT_FALSE(lj.contains("kind"));
  EXPECT_FALSE(lj.contains("package"));

  Summary sum;
  sum.Root = "/r";
  sum.Warnings = {"语法错误: a.go"};
  base::Json sj = sum;
  // An empty file list is written as null but keeps its key, whereas an empty GoMod loses its key,
  // as the list below shows.
  EXPECT_TRUE(sj["files"].is_null());
  EXPECT_EQ(sj["warnings"][0], "语法错误: a.go");
  std::vector<std::string> keys;
  for (auto it = sj.begin(); it != sj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "name", "kind", "files", "package_count",
                                            "symbol_count", "reference_count", "built_at",
                                            "duration_ms", "warnings"}));
}

}  // namespace
}  // namespace qo::codeindex
