/*
 * Saves files with fsops::WriteFile and compares what is on disk afterwards: content, mode, links,
 * modification time and the names left in the folder. Plain cases run on base::DefaultEnv(). Cases
 * that need a system call to fail, or something to happen just before it, set a hook with failWhen
 * and pass env_ instead; the hook returns the errno to fail with, or 0 to let the call go on.
 * WriteFile's third argument is the modification time the caller expects, with 0 for none.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "base/path.h"
#include "fsops/fs_fixture.h"

namespace qo::fsops::testing {
namespace {

using qo::testing::FsCall;
using qo::testing::FsOp;

bool hasTempFile(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n.find(".quillorbit-tmp-") != std::string::npos) return true;
  }
  return false;
}

TEST_F(FsTest, SaveCreatesMissingFoldersAndReportsTheFile) {
  auto r = fsops::WriteFile(path("new/deeper/doc.md"), "# 标题\n", 0, "", true, base::DefaultEnv());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("new/deeper/doc.md"), "# 标题\n");
  EXPECT_EQ(modeOf("new/deeper/doc.md"), 0644u);
  EXPECT_EQ(modeOf("new/deeper"), 0755u);
  EXPECT_EQ(r->Path, path("new/deeper/doc.md"));
  // Sizes count UTF-8 bytes, not characters: "# " is 2, the two Chinese characters are 3 each and
  // the line feed is 1, so 2 + 6 + 1 = 9.
  EXPECT_EQ(r->Written, 9);
  EXPECT_EQ(r->Size, 9);
  auto st = fsops::Stat(path("new/deeper/doc.md"), base::DefaultEnv());
  ASSERT_TRUE(st);
  EXPECT_EQ(r->Mtime, st->Mtime);
  // An exact list, so a temporary file left beside the document fails here too.
  EXPECT_EQ(names("new/deeper"), std::vector<std::string>{"doc.md"});
}

TEST_F(FsTest, ConflictTestComparesTheModificationTime) {
  put("doc.md", "original");
  auto doc = fsops::ReadFile(path("doc.md"), base::DefaultEnv());
  ASSERT_TRUE(doc);

  // Unchanged since it was opened: the save goes through.
  auto first = fsops::WriteFile(path("doc.md"), "mine", doc->Mtime, "", true, base::DefaultEnv());
  ASSERT_TRUE(first) << first.error().message();

  // Someone else changes it: the next save with the old time is refused.
  put("doc.md", "theirs");
  // Set by hand, because two writes in quick succession may get the same time, and the stale save
  // would then pass as unchanged.
  setMtime("doc.md", first->Mtime + 1500);
  auto stale =
      fsops::WriteFile(path("doc.md"), "mine again", first->Mtime, "", true, base::DefaultEnv());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrFileChanged));
  EXPECT_EQ(get("doc.md"), "theirs");
  EXPECT_FALSE(hasTempFile(names()));

  // Expected time 0 (a forced save) never conflicts.
  auto forced = fsops::WriteFile(path("doc.md"), "forced", 0, "", true, base::DefaultEnv());
  ASSERT_TRUE(forced);
  EXPECT_EQ(get("doc.md"), "forced");

  // A file that is gone passes the test and is written anew.
  auto gone = fsops::WriteFile(path("gone.md"), "back", 1234, "", true, base::DefaultEnv());
  ASSERT_TRUE(gone);
  EXPECT_EQ(get("gone.md"), "back");
}

TEST_F(FsTest, SaveWithoutOverwriteLeavesAnExistingFile) {
  put("doc.md", "keep");
  auto r = fsops::WriteFile(path("doc.md"), "new", 0, "", false, base::DefaultEnv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "文件已存在: " + path("doc.md"));
  EXPECT_EQ(get("doc.md"), "keep");

  auto fresh = fsops::WriteFile(path("fresh.md"), "new", 0, "", false, base::DefaultEnv());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(get("fresh.md"), "new");
}

TEST_F(FsTest, SaveWithoutOverwriteRefusesAFileThatAppearsMeanwhile) {
  // With 0 the real no-replace rename runs and meets the file just planted. With EINVAL the save
  // has to take another way, which must refuse the existing file as well.
  for (int fallback : {0, EINVAL}) {
    SCOPED_TRACE(fallback);
    std::string target = path(fmt::format("race-{}.md", fallback));
    int injected = fallback;
    failWhen([&target, injected](const FsCall& c) {
      if (c.op != FsOp::kRenameNoReplace) return 0;
      // The temporary stream closes at the end of this statement, so the rival file is complete
      // before the rename is tried.
      std::ofstream(target) << "theirs";
      return injected;  // EINVAL: as on a file system without no-replace renames
    });
    auto r = fsops::WriteFile(target, "mine", 0, "", false, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "文件已存在: " + target);
    EXPECT_EQ(get(base::BaseName(target)), "theirs");
    EXPECT_FALSE(hasTempFile(names()));
  }
}

TEST_F(FsTest, SaveConvertsLineEndings) {
  struct Case {
    const char* name;
    std::string before;  // empty: no file yet
    std::string ending;
    std::string content;
    std::string after;
  } cases[] = {
      {"KeepsCrlfOfPureCrlfFile", "a\r\nb\r\n", "", "x\ny\r\nz", "x\r\ny\r\nz"},
      {"MixedFileBecomesLf", "a\r\nb\n", "", "x\r\ny\n", "x\ny\n"},
      {"FileWithoutBreaksBecomesLf", "one line", "", "x\r\ny", "x\ny"},
      {"NewFileIsLf", "", "", "x\r\ny", "x\ny"},
      {"GivenEndingWins", "a\nb\n", "crlf", "x\ny", "x\r\ny"},
      {"GivenLfOverCrlfFile", "a\r\nb\r\n", "lf", "x\r\ny", "x\ny"},
  };
  for (const auto& c : cases) {
    // One file per case, since with no ending given the breaks already in the file decide the
    // result.
    std::string file = std::string(c.name) + ".txt";
    if (!c.before.empty()) put(file, c.before);
    auto r = fsops::WriteFile(path(file), c.content, 0, c.ending, true, base::DefaultEnv());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(get(file), c.after) << c.name;
    // Written counts the bytes after conversion: the first case passes 6 bytes and stores 7, as
    // its lone line feed gains a carriage return.
    EXPECT_EQ(r->Written, static_cast<int64_t>(c.after.size())) << c.name;
  }
}

TEST_F(FsTest, SavingABomFileDropsTheMark) {
  // The escape \xBF ends at the "o". Text starting with a hex digit would be read as part of the
  // escape, so it would need a string literal of its own.
  put("bom.md", "\xEF\xBB\xBFold\r\n");
  auto doc = fsops::ReadFile(path("bom.md"), base::DefaultEnv());
  ASSERT_TRUE(doc);
  auto r = fsops::WriteFile(path("bom.md"), doc->Content + "new\r\n", doc->Mtime, doc->LineEnding,
                            true, base::DefaultEnv());
  ASSERT_TRUE(r);
  EXPECT_EQ(get("bom.md"), "old\r\nnew\r\n");
}

TEST_F(FsTest, SaveKeepsTheFilesPermissions) {
  // 0444 matters most: an ordinary user could not open that file for writing, but replacing it by
  // a rename needs rights on the folder only.
  for (mode_t mode : {0600u, 0664u, 0755u, 0444u}) {
    std::string file = fmt::format("mode-{:o}.sh", mode);
    put(file, "old");
    ASSERT_EQ(::chmod(path(file).c_str(), mode), 0);
    ASSERT_TRUE(fsops::WriteFile(path(file), "new", 0, "", true, base::DefaultEnv())) << file;
    EXPECT_EQ(get(file), "new");
    EXPECT_EQ(modeOf(file), mode) << file;
  }
}

TEST_F(FsTest, SaveThroughALinkUpdatesItsTargetAndKeepsTheLink) {
  put("real/notes.md", "old\r\n");
  ASSERT_EQ(::chmod(path("real/notes.md").c_str(), 0600), 0);
  std::filesystem::create_directory(path("links"));
  // A relative link is resolved from the folder that holds it, here links/, not from the working
  // directory.
  std::filesystem::create_symlink("../real/notes.md", path("links/notes.md"));
  std::filesystem::create_symlink("notes.md", path("links/alias.md"));  // a chain of two

  for (const char* link : {"links/notes.md", "links/alias.md"}) {
    auto r = fsops::WriteFile(path(link), std::string("via ") + link + "\n", 0, "", true,
                              base::DefaultEnv());
    ASSERT_TRUE(r) << r.error().message();
    // The result names the path the caller gave, not the target the link leads to.
    EXPECT_EQ(r->Path, path(link));
    EXPECT_TRUE(isLink("links/notes.md"));
    EXPECT_TRUE(isLink("links/alias.md"));
    // The content was passed with "\n". The "\r\n" here shows that the line ending was taken from
    // the target, and the first round leaves it so for the second.
    EXPECT_EQ(get("real/notes.md"), std::string("via ") + link + "\r\n");
    EXPECT_EQ(modeOf("real/notes.md"), 0600u);
  }
  // Neither the target's folder nor the links' may keep a temporary file.
  EXPECT_EQ(names("real"), std::vector<std::string>{"notes.md"});
  EXPECT_EQ(names("links"), (std::vector<std::string>{"alias.md", "notes.md"}));

  // The conflict test reads the target's time through the link.
  auto doc = fsops::ReadFile(path("links/alias.md"), base::DefaultEnv());
  ASSERT_TRUE(doc);
  setMtime("real/notes.md", doc->Mtime + 2000);
  auto stale =
      fsops::WriteFile(path("links/alias.md"), "x", doc->Mtime, "", true, base::DefaultEnv());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrFileChanged));
}

TEST_F(FsTest, SaveThroughADanglingLinkCreatesItsTarget) {
  // The folder later/ does not exist either, so the save must create it as well as the file.
  std::filesystem::create_symlink("later/target.md", path("link.md"));
  auto r = fsops::WriteFile(path("link.md"), "made", 0, "", true, base::DefaultEnv());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(isLink("link.md"));
  EXPECT_EQ(get("later/target.md"), "made");
}

TEST_F(FsTest, SaveThroughALinkLoopFailsAndWritesNothing) {
  std::filesystem::create_symlink("b.md", path("a.md"));
  std::filesystem::create_symlink("a.md", path("b.md"));
  auto r = fsops::WriteFile(path("a.md"), "x", 0, "", true, base::DefaultEnv());
  ASSERT_FALSE(r);
  // Both names must still be links: a save that renamed its new file over a.md would turn it into
  // a regular file.
  EXPECT_TRUE(isLink("a.md"));
  EXPECT_TRUE(isLink("b.md"));
  EXPECT_FALSE(hasTempFile(names()));
}

TEST_F(FsTest, FailedSaveLeavesTheFileAndNoTemporaryFile) {
  struct Case {
    FsOp call;
    int err;
    // Whether the error must be ErrDenied: EACCES and EPERM are, the others must not be.
    bool denied;
  } cases[] = {
      {FsOp::kCreate, EACCES, true}, {FsOp::kCreate, ENOSPC, false}, {FsOp::kWrite, ENOSPC, false},
      {FsOp::kSync, EIO, false},     {FsOp::kRename, EPERM, true},   {FsOp::kRename, EXDEV, false},
  };
  put("doc.md", "precious");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(qo::testing::OpName(c.call)) + " " + std::strerror(c.err));
    // Fails every call of this one kind and lets the rest through, so each case stops the save at
    // a different step or for a different reason.
    failWhen([c](const FsCall& call) { return call.op == c.call ? c.err : 0; });
    auto r = fsops::WriteFile(path("doc.md"), "replacement", 0, "", true, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(base::Is(r.error(), ErrDenied), c.denied) << r.error().message();
    // Errors other than a denial must carry the system's own text, so that the reason, such as a
    // full disk, reaches the caller.
    if (!c.denied) {
      EXPECT_NE(r.error().message().find(std::strerror(c.err)), std::string::npos)
          << r.error().message();
    }
    // One document serves all cases, as each must leave it untouched for the next.
    EXPECT_EQ(get("doc.md"), "precious");
    EXPECT_FALSE(hasTempFile(names()));
  }
}

TEST_F(FsTest, StaleTemporaryFileOfTheSameNameIsNeverWrittenThrough) {
  put("doc.md", "old");
  put("victim", "untouched");
  // Plant links at every name a save of this process could pick next.
  const std::string victim = path("victim");
  std::vector<std::string> planted;
  failWhen([&](const FsCall& c) {
    // The link appears just before the create, at the very name about to be used. A create that
    // followed it would write "new" into victim. create_symlink throws if the name exists, so each
    // retry has to pick another name.
    if (c.op == FsOp::kCreate && planted.size() < 3) {
      std::filesystem::create_symlink(victim, c.path);
      planted.push_back(c.path);
    }
    return 0;
  });
  auto r = fsops::WriteFile(path("doc.md"), "new", 0, "", true, env_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("doc.md"), "new");
  EXPECT_EQ(get("victim"), "untouched");
  // All three plants were met, so the save got through on its fourth name at the earliest.
  EXPECT_EQ(planted.size(), 3u);
}

TEST_F(FsTest, ConcurrentSavesOfOnePathAllSucceedWithWholeContent) {
  put("shared.md", "start");
  constexpr int kThreads = 8, kSaves = 25;
  std::set<std::string> contents;
  // Each thread writes 4000 copies of its own letter, so a file mixed from two saves or cut short
  // matches none of the eight strings.
  for (int t = 0; t < kThreads; ++t) contents.insert(std::string(4000, static_cast<char>('a' + t)));
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this block ends, so the checks below run after the last save.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string mine(4000, static_cast<char>('a' + t));
        for (int i = 0; i < kSaves; ++i) {
          // Expected time 0 keeps the conflict test out of it; otherwise one thread's save would
          // make another's fail.
          auto r = fsops::WriteFile(path("shared.md"), mine, 0, "lf", true, base::DefaultEnv());
          if (!r) {
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed.
            failures[t] = r.error().message();
            return;
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(contents.count(get("shared.md")), 1u);
  EXPECT_FALSE(hasTempFile(names()));
}

}  // namespace
}  // namespace qo::fsops::testing
