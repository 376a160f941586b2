/*
 * Exercises creating, renaming and deleting files and folders, and the lookup of the home folder,
 * on real files below a test folder. Helpers such as put, get and exists arrange and inspect the
 * disk directly, while the call under test goes through an environment. A test that installs a
 * failWhen hook passes env_, so that the hook sees each FsCall first and can fail it with an errno
 * or change the disk at that moment. Tests of refusals check the kind of error and also that the
 * disk still holds what it held before.
 */
#include <fmt/format.h>
#include <pwd.h>

#include "base/path.h"
#include "fsops/fs_fixture.h"

namespace qo::fsops::testing {
namespace {

using qo::testing::FsCall;
using qo::testing::FsOp;

TEST_F(FsTest, CreatesFilesAndFolders) {
  auto file = fsops::Create(path("a/b/new.md"), false, base::DefaultEnv());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Path, path("a/b/new.md"));
  EXPECT_FALSE(file->IsDir);
  EXPECT_EQ(file->Size, 0);
  EXPECT_TRUE(file->Text);
  EXPECT_EQ(modeOf("a/b/new.md"), 0644u);
  EXPECT_EQ(modeOf("a/b"), 0755u);

  auto folder = fsops::Create(path("x/y/z"), true, base::DefaultEnv());
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->IsDir);
  EXPECT_EQ(folder->Ext, "");
  EXPECT_EQ(modeOf("x/y/z"), 0755u);

  // Whatever holds the name blocks the creation. Here x/y is a folder that came into being as the
  // parent of x/y/z, and asking for a file there is refused with the same message as for the
  // existing file.
  for (const char* taken : {"a/b/new.md", "x/y"}) {
    auto again = fsops::Create(path(taken), false, base::DefaultEnv());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "已存在: " + path(taken));
  }
}

TEST_F(FsTest, CreateMapsPermissionFailures) {
  // The hook's result is the errno the call fails with; 0 lets the real call go ahead.
  failWhen([](const FsCall& c) { return c.op == FsOp::kCreate ? EACCES : 0; });
  auto denied = fsops::Create(path("no.md"), false, env_);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrDenied));
  EXPECT_FALSE(exists("no.md"));

  // A file that appears between the check and the creation is not truncated.
  const std::string late = path("late.md");
  // The hook runs ahead of the real creation, so writing the file here puts it exactly between the
  // check and the creation. The temporary stream closes at the end of its statement, so the bytes
  // are on disk before 0 lets the creation proceed. That creation has to be exclusive, or "theirs"
  // would be lost.
  failWhen([late](const FsCall& c) {
    if (c.op == FsOp::kCreate) std::ofstream(late) << "theirs";
    return 0;
  });
  auto raced = fsops::Create(late, false, env_);
  ASSERT_FALSE(raced);
  // Losing the race is not a permission problem, so it must not be reported as one.
  EXPECT_FALSE(base::Is(raced.error(), ErrDenied));
  EXPECT_EQ(get("late.md"), "theirs");
}

TEST_F(FsTest, RenamesFilesAndFolders) {
  put("old.md", "content");
  // The folder "moved" does not exist, so the target works only if the path is cleaned as text
  // first: moved/../new.md becomes new.md. The returned entry carries the cleaned path.
  auto r = fsops::Rename(path("old.md"), path("moved/../new.md"), base::DefaultEnv());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, path("new.md"));
  EXPECT_EQ(r->Size, 7);
  EXPECT_FALSE(exists("old.md"));
  EXPECT_EQ(get("new.md"), "content");

  put("dir/inner.txt", "x");
  auto d = fsops::Rename(path("dir"), path("dir2"), base::DefaultEnv());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->IsDir);
  EXPECT_EQ(get("dir2/inner.txt"), "x");

  // Names differing only in letter case are different files here.
  auto cased = fsops::Rename(path("new.md"), path("NEW.md"), base::DefaultEnv());
  ASSERT_TRUE(cased) << cased.error().message();
  EXPECT_EQ(get("NEW.md"), "content");
  EXPECT_FALSE(exists("new.md"));
}

// Both ways a target can exist are covered: before the call, where the check finds it, and after
// the check, where the rename itself must refuse. In either case source and target keep their
// contents.
TEST_F(FsTest, RenameNeverReplacesATarget) {
  put("a.md", "a");
  put("b.md", "b");
  auto r = fsops::Rename(path("a.md"), path("b.md"), base::DefaultEnv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "目标已存在: " + path("b.md"));
  EXPECT_EQ(get("a.md"), "a");
  EXPECT_EQ(get("b.md"), "b");

  // A target that appears after the check, with and without the kernel's
  // no-replace flag (EINVAL stands for a file system that lacks it).
  struct Case {
    const char* name;
    bool folder;
    int renameErr;
  } cases[] = {{"file", false, 0}, {"file-fallback", false, EINVAL}, {"folder", true, 0}};
  // In "file" the hook creates the target and returns 0, so the real no-replace rename meets it.
  // In "file-fallback" it creates the target and returns EINVAL, so the route taken without the
  // flag must refuse too. In "folder" the source is a folder and the target that appears is a
  // plain file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = path(std::string(c.name) + "-src");
    std::string dst = path(std::string(c.name) + "-dst");
    if (c.folder) {
      put(std::string(c.name) + "-src/inner", "src");
    } else {
      put(std::string(c.name) + "-src", "src");
    }
    // Copied out because the lambda's own parameter is also called c and hides the loop's case.
    int err = c.renameErr;
    failWhen([dst, err](const FsCall& c) {
      if (c.op != FsOp::kRenameNoReplace) return 0;
      std::ofstream(dst) << "appeared";
      return err;
    });
    auto raced = fsops::Rename(src, dst, env_);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().message(), "目标已存在: " + dst);
    EXPECT_EQ(get(base::BaseName(dst)), "appeared");
    // Only existence is checked, since the source is a folder in the last case and has no content
    // to compare.
    EXPECT_TRUE(exists(base::BaseName(src)));
  }
}

// EINVAL from the no-replace call must lead to another way of renaming, not to an error, as long
// as the target is free.
TEST_F(FsTest, RenameWorksWithoutTheNoReplaceFlag) {
  put("a.md", "a");
  failWhen([](const FsCall& c) { return c.op == FsOp::kRenameNoReplace ? EINVAL : 0; });
  auto r = fsops::Rename(path("a.md"), path("b.md"), env_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(get("b.md"), "a");
  EXPECT_FALSE(exists("a.md"));
}

TEST_F(FsTest, RenameFailures) {
  auto missing = fsops::Rename(path("none.md"), path("other.md"), base::DefaultEnv());
  ASSERT_FALSE(missing);
  // A missing source is reported by a general error that names the path, not by ErrPathNotFound as
  // in Delete.
  EXPECT_FALSE(base::Is(missing.error(), ErrPathNotFound));
  EXPECT_NE(missing.error().message().find(path("none.md")), std::string::npos);

  put("a.md", "a");
  // Unlike EINVAL, EACCES says nothing about a missing flag, so it must end the rename as
  // ErrDenied instead of starting the fallback.
  failWhen([](const FsCall& c) { return c.op == FsOp::kRenameNoReplace ? EACCES : 0; });
  auto denied = fsops::Rename(path("a.md"), path("b.md"), env_);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrDenied));
  EXPECT_EQ(get("a.md"), "a");
}

TEST_F(FsTest, DeletesFilesAndConfirmedFolders) {
  put("file.md", "x");
  ASSERT_TRUE(fsops::Delete(path("file.md"), false, base::DefaultEnv()));
  EXPECT_FALSE(exists("file.md"));

  put("tree/a/b/c.txt", "x");
  put("tree/d.md", "y");
  std::filesystem::create_directory(path("empty"));
  // An empty folder needs the confirming argument just as a full one does. The unconfirmed call
  // must leave the folder in place, because the confirmed call right after it relies on finding
  // it.
  for (const char* folder : {"tree", "empty"}) {
    auto unconfirmed = fsops::Delete(path(folder), false, base::DefaultEnv());
    ASSERT_FALSE(unconfirmed) << folder;
    EXPECT_EQ(unconfirmed.error().message(), "目录需要确认后删除: " + path(folder));
    EXPECT_TRUE(exists(folder));
    ASSERT_TRUE(fsops::Delete(path(folder), true, base::DefaultEnv())) << folder;
    EXPECT_FALSE(exists(folder));
  }

  // The loop has already removed tree, so even a confirmed deletion now finds nothing and says so.
  auto missing = fsops::Delete(path("tree"), true, base::DefaultEnv());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrPathNotFound));
}

// The walk through a tree has to unlink symbolic links without entering them. If it followed
// to-folder, outside/keep.md would go along with the tree.
TEST_F(FsTest, DeleteRemovesLinksNotWhatTheyPointTo) {
  put("outside/keep.md", "keep");
  put("tree/own.md", "own");
  std::filesystem::create_directory_symlink(path("outside"), path("tree/to-folder"));
  std::filesystem::create_symlink(path("outside/keep.md"), path("tree/to-file.md"));
  ASSERT_TRUE(fsops::Delete(path("tree"), true, base::DefaultEnv()));
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(get("outside/keep.md"), "keep");

  // A link to a folder is deleted as the link only, even one to home.
  std::filesystem::create_directory_symlink(home_, path("home-link"));
  // The home folder is users/me below the test folder, so this file would be lost if the link were
  // followed.
  put("users/me/notes.md", "mine");
  ASSERT_TRUE(fsops::Delete(path("home-link"), true, base::DefaultEnv()));
  EXPECT_FALSE(exists("home-link"));
  EXPECT_EQ(get("users/me/notes.md"), "mine");
}

// Refusals are checked with every removal call failing, so that a broken
// check cannot remove anything.
class DeleteGuardTest : public FsTest {
 protected:
  // The base set-up comes first, then the hook. Each call that could open, list or remove
  // something is recorded and fails with EROFS. Since an injected failure might itself look like a
  // refusal, the tests also require attempts_ to be empty, which shows that the guard decided
  // before touching the disk.
  void SetUp() override {
    FsTest::SetUp();
    failWhen([this](const FsCall& c) {
      if (c.op == FsOp::kOpenDir || c.op == FsOp::kReadDir || c.op == FsOp::kUnlink ||
          c.op == FsOp::kRmdir) {
        attempts_.push_back(c.path);
        return EROFS;
      }
      return 0;
    });
  }
  // Paths of the blocked calls, in the order they were tried.
  std::vector<std::string> attempts_;
};

TEST_F(DeleteGuardTest, RefusesRootMountsHomeAndEveryFolderAboveHome) {
  put("users/me/doc.md", "x");
  std::filesystem::create_directory_symlink(path("users"), path("alias"));
  // A link inside home that leads back to the test folder. It makes users/me/top/users another
  // spelling of users, which is above home although its text starts with home's path.
  std::filesystem::create_directory_symlink(dir_, path("users/me/top"));
  std::vector<std::string> refused{
      "/",
      "/proc",  // a mounted volume
      home_,
      home_ + "/",
      path("users/me/sub/.."),
      path("users"),
      dir_,
      "/tmp",
      path("alias/me"),            // home through a linked folder
      path("users/me/top/users"),  // above home through a link inside it
  };
  // Deletion is confirmed for each path, so a refusal cannot come from the missing confirmation.
  for (const auto& p : refused) {
    auto r = fsops::Delete(p, true, env_);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << p << ": " << r.error().message();
  }
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(attempts_.empty()) << attempts_.front();
}

TEST_F(DeleteGuardTest, RefusesTheRealHomeThroughItsLinkedSpelling) {
  put("store/me/doc.md", "x");
  std::filesystem::create_directory_symlink(path("store/me"), path("me-link"));
  ::setenv("HOME", path("me-link").c_str(), 1);
  // HOME names me-link, while the files are in store/me. The guard has to cover the resolved
  // folder, the folder above it and the link itself. Other links to home may be deleted, but this
  // one is what HOME refers to.
  for (const char* p : {"store/me", "store", "me-link"}) {
    auto r = fsops::Delete(path(p), true, env_);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << p;
  }
  EXPECT_TRUE(attempts_.empty());
}

TEST_F(DeleteGuardTest, WithoutHomeTheAccountsFolderIsRefused) {
  put("account/me/doc.md", "x");
  ::unsetenv("HOME");
  // Stands in for the account's entry in the password database. With HOME unset, both Home and the
  // deletion guard have to fall back on it.
  env_.SetAccountHome(path("account/me"));
  EXPECT_EQ(fsops::Home(env_).Home, path("account/me"));
  for (const char* p : {"account/me", "account"}) {
    auto r = fsops::Delete(path(p), true, env_);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << p;
  }
  EXPECT_TRUE(attempts_.empty());
}

// HOME points into the test's folder, as under a test harness, sudo -E or a
// service manager; the account's home of the password database, the data
// folder and the key folder stay protected all the same.
TEST_F(FsTest, DeleteKeepsTheAccountsHomeAndTheProgramsFoldersWhateverHomeSays) {
  env_.SetAccountHome(path("account/me"));
  // Passed as the last argument of Delete: folders to protect in addition to the home folders.
  const std::vector<std::string> keep{path("data"), path("cfg/quillorbit-key")};
  for (const char* canary : {"account/me/canary", "data/canary", "cfg/quillorbit-key/canary"}) {
    put(canary, "x");
  }
  std::filesystem::create_directory_symlink(path("account"), path("alias"));
  std::filesystem::create_directories(path("links"));
  // Makes links/me, links/data and links/quillorbit-key, each named after the last element of its
  // target.
  for (const char* target : {"account/me", "data", "cfg/quillorbit-key"}) {
    std::filesystem::create_directory_symlink(path(target),
                                              path("links/" + base::BaseName(target)));
  }

  // Besides the protected folders themselves, the list has folders above them (account, cfg), a
  // way in through a link (alias/me) and a spelling that must be cleaned first:
  // data/../account/me/ is account/me.
  for (const char* refused : {"account/me", "account", "alias/me", "data", "cfg/quillorbit-key",
                              "cfg", "data/../account/me/"}) {
    auto r = fsops::Delete(path(refused), true, env_, keep);
    ASSERT_FALSE(r) << refused;
    EXPECT_TRUE(base::Is(r.error(), ErrDenied)) << refused << ": " << r.error().message();
  }
  // A link to a protected folder goes; what it points at stays.
  for (const char* link : {"links/me", "links/data", "links/quillorbit-key"}) {
    ASSERT_TRUE(fsops::Delete(path(link), true, env_, keep)) << link;
    EXPECT_FALSE(exists(link)) << link;
  }
  // The canaries show that removing the links did not reach through to the folders.
  for (const char* canary : {"account/me/canary", "data/canary", "cfg/quillorbit-key/canary"}) {
    EXPECT_EQ(get(canary), "x") << canary;
  }

  // Ordinary folders beside them go.
  for (const char* plain : {"account/other/x", "cfg/other/x", "data2/x"}) {
    put(plain, "x");
    const std::string folder = base::DirName(plain);
    ASSERT_TRUE(fsops::Delete(path(folder), true, env_, keep)) << folder;
    EXPECT_FALSE(exists(folder)) << folder;
  }
}

TEST_F(FsTest, DeleteAllowsNeighboursOfHome) {
  // Prefix-alike siblings, folders inside home and names differing in case.
  for (const char* p : {"users/me2/x", "users/m/x", "users/me/sub/x", "users/Me/x", "users/ME/x"}) {
    put(p, "x");
    std::string folder = base::DirName(path(p));
    ASSERT_TRUE(fsops::Delete(folder, true, base::DefaultEnv())) << folder;
    EXPECT_FALSE(exists(base::DirName(p)));
  }
  EXPECT_TRUE(exists("users/me"));
}

TEST_F(FsTest, DeleteMapsPermissionFailures) {
  struct Case {
    FsOp call;
    int err;
    bool denied;
  } cases[] = {
      {FsOp::kUnlink, EACCES, true},
      {FsOp::kRmdir, EPERM, true},
      {FsOp::kOpenDir, EACCES, true},
      {FsOp::kUnlink, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(qo::testing::OpName(c.call)) + " " + std::strerror(c.err));
    // Written anew in each round, because an earlier round may have removed it: with rmdir
    // failing, the file is already unlinked when the error comes.
    put("tree/a/b.md", "x");
    failWhen([c](const FsCall& call) { return call.op == c.call ? c.err : 0; });
    auto r = fsops::Delete(path("tree"), true, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(base::Is(r.error(), ErrDenied), c.denied) << r.error().message();
    // An error that is not about permissions must name the entry that failed deep in the tree, not
    // the folder the caller asked to delete.
    if (!c.denied) {
      EXPECT_NE(r.error().message().find(path("tree/a/b.md")), std::string::npos);
    }
    // Only the folder is checked, since b.md is gone in the rmdir case.
    EXPECT_TRUE(exists("tree/a"));
  }
}

TEST_F(FsTest, HomeListsRootThenHomeFolder) {
  auto h = fsops::Home(base::DefaultEnv());
  EXPECT_EQ(h.Home, home_);
  EXPECT_EQ(h.Roots, (std::vector<std::string>{"/", home_}));

  ::setenv("HOME", "/", 1);
  h = fsops::Home(base::DefaultEnv());
  EXPECT_EQ(h.Home, "/");
  // With home at the root, the two entries would be the same, so it is listed once.
  EXPECT_EQ(h.Roots, std::vector<std::string>{"/"});

  // Without HOME the account's folder is used.
  ::unsetenv("HOME");
  struct passwd* pw = ::getpwuid(::getuid());
  // Some systems run under a user id without an entry; there is then nothing to compare with.
  if (pw == nullptr || pw->pw_dir == nullptr) GTEST_SKIP() << "no account entry";
  h = fsops::Home(base::DefaultEnv());
  EXPECT_EQ(h.Home, base::CleanPath(pw->pw_dir));
  // Only the first root is compared, since an account whose home is "/" has a single root.
  EXPECT_EQ(h.Roots.front(), "/");
}

TEST_F(FsTest, BlankOrCutPathsAreDenied) {
  put("real.md", "x");
  // The last path has a zero byte after real.md; the length 13 is given because the literal would
  // otherwise end at that byte. Cleaned as text it names other.md, but a system call would stop at
  // the zero and act on real.md, so it has to be refused before either happens.
  for (const std::string& p : std::vector<std::string>{
           "", "   ", " \t\n", path("real.md") + std::string("\0/../other.md", 13)}) {
    SCOPED_TRACE(p);
    // Generic because the calls return different result types.
    auto denied = [](const auto& r) { return !r && base::Is(r.error(), ErrDenied); };
    EXPECT_TRUE(denied(fsops::ListDir(p, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::Stat(p, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::ReadFile(p, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::ReadRaw(p, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::WriteFile(p, "y", 0, "", true, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::Create(p, false, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::Rename(p, path("b.md"), base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::Rename(path("real.md"), p, base::DefaultEnv())));
    EXPECT_TRUE(denied(fsops::Delete(p, true, base::DefaultEnv())));
  }
  // Write, rename and delete were all tried with the cut path, and any of them reaching the system
  // would have changed this file.
  EXPECT_EQ(get("real.md"), "x");
}

}  // namespace
}  // namespace qo::fsops::testing
