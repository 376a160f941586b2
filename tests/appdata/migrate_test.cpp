/*
 * Checks how Resolve fills a fresh data folder from an older one. Each test lays out legacy
 * folders and perhaps a destination, calls Resolve with an empty folder argument, then compares
 * file trees, modes and log lines. The cases cover the choice of source, the entries that mark a
 * destination as in use, skipped links and pipes, and copies that fail partway. A failed copy is
 * logged and does not make Resolve fail.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "appdata/appdata.h"
#include "appdata/testenv.h"
#include "testing/fault_env.h"

namespace qo::appdata {
namespace {

// The two legacy folders lie side by side under config_ and are tried in the order quillorbit,
// penvale. The destination is .quillorbit under home_.
class MigrationTest : public testing::DataDirTest {
 protected:
  std::string quillorbit() const { return config_ + "/quillorbit"; }
  std::string penvale() const { return config_ + "/penvale"; }
  std::string dest() const { return home_ + "/.quillorbit"; }
  // Expects no error even in tests where a copy fails, since such a failure goes to the log and
  // the folder is still returned.
  std::string resolve() {
    const Resolved r = Resolve("", base::DefaultEnv());
    EXPECT_FALSE(r.Err.has_value());
    return r.Dir;
  }
};

TEST_F(MigrationTest, CopiesOnlyTheFirstLegacyFolderWithData) {
  write(quillorbit() + "/workspace.json", "{\"roots\":[]}");
  write(quillorbit() + "/review/doc1/meta.json", "meta");
  write(quillorbit() + "/records/batch.md", "order");
  // An empty folder shows that folders are copied for themselves, not merely as parents of files.
  ASSERT_TRUE(base::MkdirAll(quillorbit() + "/empty", 0755, base::DefaultEnv()));
  write(penvale() + "/workspace.json", "penvale");
  write(penvale() + "/only-penvale.txt", "x");
  auto before = tree(quillorbit());

  EXPECT_EQ(resolve(), dest());
  // Folders are listed with a trailing slash. only-penvale.txt is absent, so the second legacy
  // folder is not merged in once the first has been copied.
  EXPECT_EQ(tree(dest()),
            (std::vector<std::string>{"empty/", "records/", "records/batch.md", "review/",
                                      "review/doc1/", "review/doc1/meta.json", "workspace.json"}));
  EXPECT_EQ(read(dest() + "/workspace.json"), "{\"roots\":[]}");
  EXPECT_EQ(read(dest() + "/review/doc1/meta.json"), "meta");
  // Copies are private to the user, whatever the source's modes.
  EXPECT_EQ(modeOf(dest() + "/review/doc1"), 0700u);
  EXPECT_EQ(modeOf(dest() + "/review/doc1/meta.json"), 0600u);
  EXPECT_EQ(modeOf(dest() + "/workspace.json"), 0600u);
  // The source is only read.
  EXPECT_EQ(tree(quillorbit()), before);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("[appdata] 已从历史目录复制数据: " + quillorbit() + " -> " + dest()),
            std::string::npos);

  // A second launch finds data in place and copies nothing again.
  write(quillorbit() + "/records/later.md", "later");
  // The destination now holds workspace.json, which marks it as in use, so the file added to the
  // source afterwards stays where it is.
  EXPECT_EQ(resolve(), dest());
  EXPECT_FALSE(base::PathExists(dest() + "/records/later.md", base::DefaultEnv()));
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(MigrationTest, FolderWithoutMarkersIsPassedOver) {
  // notes.txt does not mark its folder as holding data, while the review folder in penvale does.
  // The result therefore comes from penvale alone, without notes.txt.
  write(quillorbit() + "/notes.txt", "unrelated");
  write(penvale() + "/review/k/meta.json", "penvale");
  EXPECT_EQ(resolve(), dest());
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"review/", "review/k/", "review/k/meta.json"}));
}

// One entry that marks a destination as in use: entry is its name there, folder tells whether to
// create it as a folder or as an empty file, and name becomes the suffix of the test's name.
struct MarkerCase {
  const char* name;
  const char* entry;
  bool folder;
  // GoogleTest finds this overload through the argument's type and prints the name in place of the
  // struct's bytes.
  friend void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }
};

class DestinationWithData : public MigrationTest,
                            public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(DestinationWithData, IsLeftAlone) {
  const MarkerCase& c = GetParam();
  std::string marker = dest() + "/" + c.entry;
  if (c.folder) {
    ASSERT_TRUE(base::MkdirAll(marker, 0700, base::DefaultEnv()));
  } else {
    // The file is empty: its presence alone must count, not its content.
    write(marker, "");
  }
  write(quillorbit() + "/workspace.json", "legacy");
  write(quillorbit() + "/review/k/meta.json", "legacy");
  EXPECT_EQ(resolve(), dest());
  // The one entry is the marker itself, so nothing was added from a legacy folder that does hold
  // data.
  EXPECT_EQ(tree(dest()).size(), 1u);
  EXPECT_TRUE(log_.empty());
}

// RecordsAsFile shows that the kind of entry does not matter: a plain file named records protects
// the destination as a folder does.
INSTANTIATE_TEST_SUITE_P(DataDir, DestinationWithData,
                         ::testing::Values(MarkerCase{"WorkspaceFile", "workspace.json", false},
                                           MarkerCase{"ReviewFolder", "review", true},
                                           MarkerCase{"RecordsFolder", "records", true},
                                           MarkerCase{"RecordsAsFile", "records", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MigrationTest, LinksAndSpecialFilesAreSkipped) {
  write(quillorbit() + "/workspace.json", "legacy");
  write(tmp_ + "/outside/secret.txt", "secret");
  write(tmp_ + "/outside.txt", "outside");
  // The three links lead to a folder, to a file and to nothing. Following the first two would
  // bring data from outside the legacy folder into the copy.
  ASSERT_EQ(symlink((tmp_ + "/outside").c_str(), (quillorbit() + "/linked-dir").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ + "/outside.txt").c_str(), (quillorbit() + "/linked-file").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ + "/nowhere").c_str(), (quillorbit() + "/dangling").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, so trying to copy this one could hang
  // the start.
  ASSERT_EQ(mkfifo((quillorbit() + "/pipe").c_str(), 0644), 0);

  EXPECT_EQ(resolve(), dest());
  EXPECT_EQ(tree(dest()), std::vector<std::string>{"workspace.json"});
  // Skipped entries do not count as a failure: the copy is still logged as done, once.
  EXPECT_EQ(logCount("已从历史目录复制数据"), 1u);
}

TEST_F(MigrationTest, FailedCopyKeepsItsPartAndTriesTheNextFolder) {
  // A file already in the destination (not a marker) blocks the folder "b".
  write(dest() + "/b", "in the way");
  // The walk takes a.txt and a0.txt, fails at b, where a file stands in place of the folder, and
  // does not reach records. penvale is then copied over what is already there.
  write(quillorbit() + "/a.txt", "first");
  write(quillorbit() + "/a0.txt", "first only");
  write(quillorbit() + "/b/inner.txt", "blocked");
  write(quillorbit() + "/records/r.md", "never reached");
  write(penvale() + "/a.txt", "second");
  write(penvale() + "/workspace.json", "penvale");

  EXPECT_EQ(resolve(), dest());
  // a.txt exists in both sources, so the later copy replaces it; a0.txt exists in the first alone
  // and stays from the failed attempt.
  EXPECT_EQ(read(dest() + "/a.txt"), "second");
  EXPECT_EQ(read(dest() + "/a0.txt"), "first only");
  EXPECT_EQ(read(dest() + "/b"), "in the way");
  EXPECT_EQ(read(dest() + "/workspace.json"), "penvale");
  EXPECT_FALSE(base::PathExists(dest() + "/records", base::DefaultEnv()));
  // One line for the failed first folder, then one for the second that succeeded.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("[appdata] 历史数据迁移失败（旧目录保留，不影响启动）: "),
            std::string::npos);
  EXPECT_NE(log_[1].find("[appdata] 已从历史目录复制数据: " + penvale() + " -> " + dest()),
            std::string::npos);
  EXPECT_EQ(read(quillorbit() + "/a.txt"), "first");
}

TEST_F(MigrationTest, DestinationInsideTheLegacyFolderIsNotCopiedIntoItself) {
  // The home folder lies inside the legacy folder, so the fresh destination
  // is part of the tree being copied.
  setOrUnset("HOME", quillorbit());
  write(quillorbit() + "/workspace.json", "legacy");
  write(quillorbit() + "/sub/f.txt", "f");
  // The destination follows from HOME, which is the legacy folder itself in this test.
  std::string d = quillorbit() + "/.quillorbit";

  EXPECT_EQ(Resolve("", base::DefaultEnv()).Dir, d);
  // The copy must leave out the destination: there is no .quillorbit/ entry in it. Otherwise the
  // walk would meet the files it has just written.
  EXPECT_EQ(tree(d), (std::vector<std::string>{"sub/", "sub/f.txt", "workspace.json"}));
}

// Each copied file is one atomic write through the file-system seam: a fault
// at any step of it fails the copy, which is logged, and leaves neither the
// file nor its temporary file behind; the legacy folder stays as it was.
TEST_F(MigrationTest, AFaultInACopiedFileLeavesNoPartOfIt) {
  // step is the word that the log uses for the failed operation; a fault at kCreate, for instance,
  // is reported as "open".
  struct Case {
    qo::testing::FsOp op;
    int err;
    std::string step;
  };
  const Case cases[] = {
      {qo::testing::FsOp::kCreate, EACCES, "open"},
      {qo::testing::FsOp::kWrite, ENOSPC, "write"},
      {qo::testing::FsOp::kSync, EIO, "fsync"},
      {qo::testing::FsOp::kRename, EROFS, "rename"},
  };
  write(quillorbit() + "/workspace.json", "{}");
  write(quillorbit() + "/review/doc1/meta.json", "meta");
  const auto before = tree(quillorbit());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The failed round before leaves a review folder behind, and that marks the destination as in
    // use. Without removing it, the next round would copy nothing.
    std::filesystem::remove_all(dest());
    log_.clear();
    // A new environment for each case, so that a single fault is in force.
    qo::testing::FaultEnv env;
    // The pattern also matches the temporary name, which is the file name followed by .tmp- and
    // more, as the expected log line shows.
    env.Fail({.op = c.op, .err = c.err, .pathHas = "meta.json"});
    const Resolved r = Resolve("", env);
    EXPECT_EQ(r.Dir, dest());
    EXPECT_FALSE(r.Err.has_value());
    // The walk stopped at the failed file: what it made so far is there,
    // the file itself and the rest are not.
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"review/", "review/doc1/"}));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("[appdata] 历史数据迁移失败（旧目录保留，不影响启动）: " + c.step + " " +
                           dest() + "/review/doc1/meta.json.tmp-"),
              std::string::npos)
        << log_[0];
    EXPECT_NE(log_[0].find(std::strerror(c.err)), std::string::npos) << log_[0];
    // Compared after each fault, so a failed copy must leave the source's tree as it was.
    EXPECT_EQ(tree(quillorbit()), before);
  }

  // Well again: every file is written, flushed and renamed into place.
  std::filesystem::remove_all(dest());
  // No fault is set here; the environment serves to count the calls made for each file.
  qo::testing::FaultEnv env;
  EXPECT_EQ(Resolve("", env).Dir, dest());
  EXPECT_EQ(read(dest() + "/review/doc1/meta.json"), "meta");
  EXPECT_EQ(read(dest() + "/workspace.json"), "{}");
  EXPECT_EQ(modeOf(dest() + "/review/doc1/meta.json"), 0600u);
  for (const char* file : {"meta.json", "workspace.json"}) {
    // One flush and one rename for each file: the content is forced to disk once, and the file
    // appears under its final name in one step.
    EXPECT_EQ(env.Count(qo::testing::FsOp::kSync, file), 1u) << file;
    EXPECT_EQ(env.Count(qo::testing::FsOp::kRename, file), 1u) << file;
  }
}

}  // namespace
}  // namespace qo::appdata
