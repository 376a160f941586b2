/*
 * Checks how a path becomes a Target, on real temporary trees. Resolve takes a Markdown file, a Go
 * file or a folder, while ResolveDir and ResolveGo accept one form each; the tests compare the
 * kind, root, go.mod path and member list they return. Refusals are matched by error identity and
 * text. A FaultEnv then makes single file operations fail, to show that disk errors keep their own
 * message, and the last test pins the JSON form of a Target.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "reviewtarget/reviewtarget.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::reviewtarget {
namespace {

using qo::testing::TempDir;

// Keeps the order of Files, so comparing the result checks the members' order as well as their
// names.
std::vector<std::string> relsOf(const Target& t) {
  std::vector<std::string> out;
  for (const auto& f : t.Files) out.push_back(f.Rel);
  return out;
}

// Runs the test body with the working folder moved, and moves it back.
class InFolder {
 public:
  // The working folder belongs to the whole process, so the old one is saved before the move. A
  // failed move is recorded with EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit InFolder(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // The negation uses the result of chdir; GCC still warns about an ignored result when there is
  // only a cast to void.
  ~InFolder() { (void)!chdir(old_.c_str()); }

 private:
  std::string old_;
};

TEST(Resolve, RefusesWhatIsNoTarget) {
  TempDir tree;
  tree.write("notes.txt", "x");
  tree.write("doc.md", "x");
  tree.write("main.go", "package main\n");
  tree.write("only-go/a.go", "package a\n");
  tree.mkdir("empty");
  using Op = Result<Target> (*)(std::string_view, base::Env&);
  struct Case {
    const char* name;
    Op op;
    std::string path;
    const ErrorDef* want;
  };
  // "doc.md/inner.md" makes stat fail with ENOTDIR rather than ENOENT, and still counts as
  // missing. A folder with only Go files gives ErrNoMarkdown from Resolve, since Resolve does not
  // fall back to the Go form for folders.
  const Case cases[] = {
      {"blank path", Resolve, " \t\n", &ErrTargetEmpty},
      {"blank path dir", ResolveDir, "  ", &ErrTargetEmpty},
      {"blank path go", ResolveGo, "", &ErrTargetEmpty},
      {"nothing there", Resolve, tree.path("missing.md"), &ErrTargetMissing},
      {"nothing there dir", ResolveDir, tree.path("missing"), &ErrTargetMissing},
      {"nothing there go", ResolveGo, tree.path("missing.go"), &ErrTargetMissing},
      {"path through a file", Resolve, tree.path("doc.md/inner.md"), &ErrTargetMissing},
      {"plain text file", Resolve, tree.path("notes.txt"), &ErrTargetKind},
      {"dir given a file", ResolveDir, tree.path("doc.md"), &ErrTargetKind},
      {"go given markdown", ResolveGo, tree.path("doc.md"), &ErrTargetKind},
      {"folder of go only", Resolve, tree.path("only-go"), &ErrNoMarkdown},
      {"empty folder", ResolveDir, tree.path("empty"), &ErrNoMarkdown},
      {"empty folder go", ResolveGo, tree.path("empty"), &ErrNoGoFiles},
  };
  for (const auto& c : cases) {
    auto r = c.op(c.path, base::DefaultEnv());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    // The text must be the definition's own, with no path or cause added to it.
    EXPECT_EQ(r.error().message(), c.want->message) << c.name;
  }
}

TEST(Resolve, MarkdownFileIsKindFileAndIsNotRead) {
  TempDir tree;
  // The extension is matched without regard to case, and the name keeps the case it has on disk.
  for (const char* name : {"a.md", "B.MD", "c.Markdown", "d.mdown", "e.mdx"}) {
    std::string p = tree.write(name, "# x\n");
    auto t = Resolve(p, base::DefaultEnv());
    ASSERT_TRUE(t) << name << ": " << t.error().message();
    EXPECT_EQ(t->Kind, kKindFile) << name;
    EXPECT_EQ(t->ID, p);
    EXPECT_EQ(t->Root, p);
    EXPECT_EQ(t->Name, name);
    EXPECT_TRUE(t->GoMod.empty());
    // For a single file Root is the file itself and the member list stays empty, so code that
    // walks Files sees nothing for this kind.
    EXPECT_TRUE(t->Files.empty());
  }
  // A pipe would block any read; resolving it must not wait.
  ASSERT_EQ(mkfifo(tree.path("pipe.md").c_str(), 0644), 0);
  auto pipe = Resolve(tree.path("pipe.md"), base::DefaultEnv());
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->Kind, kKindFile);
}

TEST(Resolve, PathIsTrimmedMadeAbsoluteAndCleaned) {
  TempDir tree;
  std::string doc = tree.write("a.md");
  tree.mkdir("sub");
  // Declared after tree, so it is destroyed first and the working folder has moved back before
  // tree goes away.
  InFolder in(tree.path("sub"));
  // From the folder "sub", "../sub/.//../a.md" goes up to the tree root, into "sub", and up again
  // to "a.md", so the ID must equal the plain path of the document.
  auto t = Resolve("  ../sub/.//../a.md \n", base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ID, doc);
  auto dir = Resolve(" .. ", base::DefaultEnv());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->ID, tree.root());
  EXPECT_EQ(dir->Kind, kKindDir);
}

TEST(Resolve, FolderIsKindDirWithItsMembers) {
  TempDir tree;
  tree.write("guide/intro.md", "hello\n");
  tree.write("guide/part/one.markdown", "");
  tree.write("guide/main.go", "package main\n");
  tree.write("guide/notes.txt", "x");
  std::string root = tree.path("guide");
  // The first entry is the access time and the second the modification time. 1700000000 s and
  // 123456789 ns make 1700000000123 in whole milliseconds, the Mtime expected below.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path("guide/intro.md").c_str(), times, 0), 0);

  // The trailing slash must not survive into ID, Root or the members' paths.
  auto t = Resolve(root + "/", base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Kind, kKindDir);
  EXPECT_EQ(t->ID, root);
  EXPECT_EQ(t->Root, root);
  EXPECT_EQ(t->Name, "guide");
  EXPECT_TRUE(t->GoMod.empty());
  // The empty "one.markdown" is still a member, while the Go and text files are left out. This is
  // an ASSERT because the lines after it index into Files.
  ASSERT_EQ(relsOf(*t), (std::vector<std::string>{"intro.md", "part/one.markdown"}));
  const File& intro = t->Files[0];
  EXPECT_EQ(intro.Path, root + "/intro.md");
  EXPECT_EQ(intro.Name, "intro.md");
  EXPECT_EQ(intro.Size, 6);
  EXPECT_EQ(intro.Mtime, 1700000000123);
  EXPECT_EQ(t->Files[1].Path, root + "/part/one.markdown");
  EXPECT_EQ(t->Files[1].Name, "one.markdown");
}

TEST(Resolve, GoSourcesAreReachedThroughResolveGo) {
  TempDir tree;
  tree.write("svc/go.mod", "module svc\n");
  tree.write("svc/Main.GO", "package main\n");
  tree.write("svc/README.md", "# svc\n");

  // A folder is always a Markdown folder for Resolve.
  auto dir = Resolve(tree.path("svc"), base::DefaultEnv());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->Kind, kKindDir);
  EXPECT_EQ(relsOf(*dir), (std::vector<std::string>{"README.md"}));

  // A ".GO" file goes through the Go form.
  auto code = Resolve(tree.path("svc/Main.GO"), base::DefaultEnv());
  // The upper-case extension is enough to choose the Go form, and the file is then lifted to
  // "svc", the folder that holds go.mod.
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->Kind, kKindGo);
  EXPECT_EQ(code->Root, tree.path("svc"));
  EXPECT_EQ(code->GoMod, tree.path("svc/go.mod"));
  EXPECT_EQ(relsOf(*code), (std::vector<std::string>{"Main.GO"}));
}

TEST(ResolveGo, FileIsLiftedToItsModuleRoot) {
  TempDir tree;
  tree.write("mod/go.mod", "module example\n");
  tree.write("mod/main.go", "package main\n");
  tree.write("mod/internal/deep/util.go", "package deep\n");
  tree.write("mod/internal/deep/notes.md", "x\n");
  tree.write("mod/vendor/lib/lib.go", "package lib\n");

  // The search for go.mod climbs from "mod/internal/deep" through "mod/internal" to "mod", and
  // that folder becomes the ID as well as the root.
  auto t = ResolveGo(tree.path("mod/internal/deep/util.go"), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Kind, kKindGo);
  EXPECT_EQ(t->ID, tree.path("mod"));
  EXPECT_EQ(t->Root, tree.path("mod"));
  EXPECT_EQ(t->Name, "mod");
  EXPECT_EQ(t->GoMod, tree.path("mod/go.mod"));
  // The whole module is scanned, so "main.go" is a member although another file was asked for. The
  // vendor folder is skipped and "notes.md" is not Go.
  EXPECT_EQ(relsOf(*t), (std::vector<std::string>{"internal/deep/util.go", "main.go"}));

  // A folder is its own root, even inside a module, and has go_mod only when
  // it holds "go.mod" itself.
  auto inner = ResolveGo(tree.path("mod/internal"), base::DefaultEnv());
  ASSERT_TRUE(inner) << inner.error().message();
  EXPECT_EQ(inner->Root, tree.path("mod/internal"));
  EXPECT_TRUE(inner->GoMod.empty());
  // Rel is counted from the chosen root, so the same file is "deep/util.go" here and
  // "internal/deep/util.go" above.
  EXPECT_EQ(relsOf(*inner), (std::vector<std::string>{"deep/util.go"}));
}

TEST(ResolveGo, ModuleRootIsTheNearestFolderWithAGoModEntry) {
  TempDir tree;
  // Any kind of entry named go.mod marks a module root; the nearest one wins.
  tree.write("outer/go.mod", "module outer\n");
  // Here go.mod is a folder. A search that accepted only regular files would pass it by and settle
  // on "outer".
  tree.mkdir("outer/inner/go.mod");
  tree.write("outer/inner/pkg/a.go", "package pkg\n");
  auto t = ResolveGo(tree.path("outer/inner/pkg/a.go"), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Root, tree.path("outer/inner"));
  EXPECT_EQ(t->GoMod, tree.path("outer/inner/go.mod"));
  EXPECT_EQ(relsOf(*t), (std::vector<std::string>{"pkg/a.go"}));
}

TEST(ResolveGo, WithoutAnyGoModTheFileFolderIsTheRoot) {
  TempDir tree;
  // Looks in each folder above the tree, up to "/". A go.mod lying there would be found by the
  // upward search and become the root, so the test is skipped instead of failing for a reason
  // outside it.
  for (std::string dir = tree.root(); dir != "/"; dir = base::DirName(dir)) {
    if (base::PathExists(base::DirName(dir) + "/go.mod", base::DefaultEnv()))
      GTEST_SKIP() << "go.mod above " << dir;
  }
  tree.write("loose/sub/b.go", "package sub\n");
  tree.write("loose/a.go", "package loose\n");
  auto t = ResolveGo(tree.path("loose/a.go"), base::DefaultEnv());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Root, tree.path("loose"));
  EXPECT_TRUE(t->GoMod.empty());
  // With no module the scan still goes into subfolders, so "sub/b.go" belongs to the target too.
  EXPECT_EQ(relsOf(*t), (std::vector<std::string>{"a.go", "sub/b.go"}));
}

// Every query goes through the Env it is given: a status query or a read that
// the disk fails is that failure, named, and never taken for a target that is
// not there or has no members.
TEST(Resolve, AFailedQueryOrReadIsReportedAsItself) {
  TempDir tree;
  tree.write("book/a.md", "a\n");
  tree.write("book/b.md", "b\n");
  tree.write("svc/go.mod", "module svc\n");
  tree.write("svc/main.go", "package main\n");
  using qo::testing::FsOp;
  using Op = Result<Target> (*)(std::string_view, base::Env&);
  struct Case {
    const char* name;
    Op op;
    std::string path;
    FsOp fail;
    int err;
    std::string pathHas;
    std::string want;  // the error's text
  };
  // ENOENT is the one code here that turns into ErrTargetMissing; EIO and EACCES keep the
  // operation, the path and the system's text. In the go.mod row the fault matches only paths
  // holding "go.mod", so the query on the root itself succeeds and the error names the go.mod
  // path.
  const Case cases[] = {
      {"root stat", Resolve, tree.path("book"), FsOp::kStat, EIO, "book",
       "stat " + tree.path("book") + ": " + std::strerror(EIO)},
      {"root stat dir", ResolveDir, tree.path("book"), FsOp::kStat, EACCES, "book",
       "stat " + tree.path("book") + ": " + std::strerror(EACCES)},
      {"go.mod stat", ResolveGo, tree.path("svc"), FsOp::kStat, EIO, "go.mod",
       "stat " + tree.path("svc/go.mod") + ": " + std::strerror(EIO)},
      {"root gone", ResolveDir, tree.path("book"), FsOp::kStat, ENOENT, "book",
       std::string(ErrTargetMissing.message)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FaultEnv for each row keeps one row's fault and counts out of the next.
    qo::testing::FaultEnv env;
    env.Fail({.op = c.fail, .err = c.err, .pathHas = c.pathHas});
    auto r = c.op(c.path, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Proves that the query really went through env, at least once, rather than straight to the
    // disk.
    EXPECT_GT(env.Count(c.fail, c.pathHas), 0u);
  }

  // The members are listed and read through the same Env.
  qo::testing::FaultEnv env;
  auto book = ResolveDir(tree.path("book"), env);
  ASSERT_TRUE(book) << book.error().message();
  EXPECT_EQ(relsOf(*book), (std::vector<std::string>{"a.md", "b.md"}));
  // The folder is opened exactly once for one resolve, so a second listing pass would fail here.
  EXPECT_EQ(env.Count(FsOp::kOpenDir, "book"), 1u);
  // The fault is set after resolving, so the listing has already succeeded and only the read of
  // "b.md" can fail. The error must name that member, not the folder.
  env.Fail({.op = FsOp::kRead, .err = EIO, .pathHas = "b.md"});
  auto text = CheckText(*book, env);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "read " + tree.path("book/b.md") + ": " + std::strerror(EIO));
  env.Clear();
  // The same Target passes once the fault is cleared, so a failed check does not spoil it for a
  // later one.
  EXPECT_TRUE(CheckText(*book, env));
}

TEST(TargetJson, KeysAndLeftOutEmptyFields) {
  Target file{.Kind = kKindFile, .ID = "/d/a.md", .Root = "/d/a.md", .Name = "a.md"};
  // The empty GoMod and Files leave no keys behind, rather than an empty string and an empty list.
  // An indent of -1 gives the compact form on one line.
  EXPECT_EQ(base::DumpJSON(file, -1),
            R"({"kind":"file","id":"/d/a.md","root":"/d/a.md","name":"a.md"})");

  // The File is filled by position, in the order path, rel, name, size, mtime, so reordering its
  // fields would change what these values mean.
  Target code{.Kind = kKindGo,
              .ID = "/m",
              .Root = "/m",
              .Name = "m",
              .GoMod = "/m/go.mod",
              .Files = {File{"/m/a.go", "a.go", "a.go", 12, 1700000000123}}};
  // This goes through a Json value, while the check above dumps the Target directly. The keys must
  // come out in the same order either way.
  Json j = code;
  EXPECT_EQ(base::DumpJSON(j, -1),
            R"({"kind":"go","id":"/m","root":"/m","name":"m","go_mod":"/m/go.mod",)"
            R"("files":[{"path":"/m/a.go","rel":"a.go","name":"a.go","size":12,)"
            R"("mtime":1700000000123}]})");
  auto back = base::ParseJSON<Target>(base::DumpJSON(j));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->GoMod, "/m/go.mod");
  ASSERT_EQ(back->Files.size(), 1u);
  EXPECT_EQ(back->Files[0].Mtime, 1700000000123);
  EXPECT_EQ(back->Files[0].Rel, "a.go");

  // A string where the list of files belongs fails the parse; it is not taken as an empty list.
  EXPECT_FALSE(base::ParseJSON<Target>(R"({"kind":"dir","files":"a.md"})"));
}

}  // namespace
}  // namespace qo::reviewtarget
