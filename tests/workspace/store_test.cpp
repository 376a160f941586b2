/*
 * Tests the workspace store against a real workspace.json in a temporary folder, with a clock that
 * moves only when a test says so. Each test changes the store, checks the returned state, and
 * often opens a second store on the same folder to see what reached the disk. Both lists run
 * newest first and are cut to a fixed length on a change, 20 for roots and 30 for recent files.
 * Damaged files and failed writes are covered too: neither may stop the store from working.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "base/path.h"
#include "testing/clock.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace qo::workspace {
namespace {

constexpr int64_t kStart = 1700000000;

class WorkspaceTest : public ::testing::Test {
 protected:
  // Each call builds a new store over the same folder and clock, so a second call in a test stands
  // for a restart.
  std::unique_ptr<Store> open() { return New(dir_, clock_, base::DefaultEnv()); }
  std::string file() const { return dir_ + "/workspace.json"; }
  // Each change happens one second after the one before.
  int64_t tick() {
    clock_.Advance(std::chrono::seconds(1));
    return clock_.UnixMillis();
  }
  static void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755, base::DefaultEnv()));
    ASSERT_TRUE(base::WriteFileViaTmp(path, data, 0644, base::DefaultEnv()));
  }
  // The marker keeps a file that cannot be read apart from one that is empty.
  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path, base::DefaultEnv());
    return r ? *r : std::string("<missing>");
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  static std::vector<std::string> paths(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) out.push_back(it.Path);
    return out;
  }

  // Members are initialised in this order, and tmp_ and dir_ are built from dirs_, so it has to
  // come first. The "data" folder is not made here: the first change has to create it.
  qo::testing::TempDir dirs_;
  const std::string tmp_ = dirs_.root();
  std::string dir_ = tmp_ + "/data";
  qo::testing::ManualClock clock_ = qo::testing::ManualClock::AtUnix(kStart);
};

TEST_F(WorkspaceTest, FirstChangeWritesTheFileWithListsAsArrays) {
  auto s = open();
  State empty = s->Get();
  EXPECT_TRUE(empty.Roots.empty());
  EXPECT_TRUE(empty.Recent.empty());
  EXPECT_EQ(empty.UpdatedAt, 0);
  EXPECT_FALSE(base::PathExists(dir_, base::DefaultEnv()));  // opening writes nothing

  int64_t at = tick();
  State st = s->TouchDir("/home/u/notes");
  EXPECT_EQ(st.LastDir, "/home/u/notes");
  EXPECT_EQ(st.UpdatedAt, at);
  // The whole text is compared, which pins the order of the keys, the two-space indent and the
  // absence of a final line break.
  EXPECT_EQ(read(file()),
            "{\n  \"roots\": [],\n  \"recent\": [],\n  \"lastDir\": \"/home/u/notes\",\n"
            "  \"lastFile\": \"\",\n  \"updatedAt\": " +
                std::to_string(at) + "\n}");
  EXPECT_EQ(modeOf(file()), 0644u);
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_FALSE(base::PathExists(file() + ".tmp", base::DefaultEnv()));
}

TEST_F(WorkspaceTest, AddRootMovesARepeatToTheFrontAndKeepsTwenty) {
  auto s = open();
  // One more than the limit, so the first root added has to drop out.
  for (int i = 1; i <= 21; ++i) {
    tick();
    s->AddRoot("/w/r" + std::to_string(i));
  }
  State st = s->Get();
  ASSERT_EQ(st.Roots.size(), 20u);
  EXPECT_EQ(st.Roots.front().Path, "/w/r21");
  EXPECT_EQ(st.Roots.back().Path, "/w/r2");  // r1, the oldest, is gone

  int64_t at = tick();
  // The list ran r21 to r2 with r10 at index 11. Moving it to the front shifts r21 to r11 down by
  // one, to 1 to 11, and leaves r9 at 12.
  st = s->AddRoot("/w/r10");
  ASSERT_EQ(st.Roots.size(), 20u);
  EXPECT_EQ(st.Roots[0].Path, "/w/r10");
  EXPECT_EQ(st.Roots[0].OpenedAt, at);
  EXPECT_EQ(st.Roots[0].Name, "r10");
  EXPECT_EQ(st.Roots[1].Path, "/w/r21");
  EXPECT_EQ(st.Roots[11].Path, "/w/r11");
  EXPECT_EQ(st.Roots[12].Path, "/w/r9");  // the others keep their order

  // Paths are compared exactly: another spelling is another root.
  st = s->AddRoot("/w/R10");
  EXPECT_EQ(paths(st.Roots)[0], "/w/R10");
  EXPECT_EQ(paths(st.Roots)[1], "/w/r10");

  // What was written is what a new store reads.
  State again = open()->Get();
  EXPECT_EQ(paths(again.Roots), paths(st.Roots));
  // Index 1, because "/w/R10" was added in front of it; its own time must not have changed.
  EXPECT_EQ(again.Roots[1].OpenedAt, at);
  EXPECT_EQ(again.UpdatedAt, st.UpdatedAt);
}

TEST_F(WorkspaceTest, TouchFileKeepsThirtyAndSetsTheLastFileAndFolder) {
  auto s = open();
  for (int i = 1; i <= 31; ++i) {
    tick();
    s->TouchFile("/docs/f" + std::to_string(i) + ".md");
  }
  State st = s->Get();
  ASSERT_EQ(st.Recent.size(), 30u);
  EXPECT_EQ(st.Recent.front().Path, "/docs/f31.md");
  EXPECT_EQ(st.Recent.back().Path, "/docs/f2.md");

  int64_t at = tick();
  // f5 is still among the thirty, so it moves to the front and nothing drops out.
  st = s->TouchFile("/docs/f5.md");
  EXPECT_EQ(st.Recent.size(), 30u);
  EXPECT_EQ(st.Recent[0].Path, "/docs/f5.md");
  EXPECT_EQ(st.Recent[0].OpenedAt, at);
  EXPECT_EQ(st.LastFile, "/docs/f5.md");
  EXPECT_EQ(st.LastDir, "/docs");
  EXPECT_TRUE(st.Roots.empty());
  s->Close();  // recent files are written behind; closing writes them
  EXPECT_EQ(open()->Get().Recent.size(), 30u);
}

// name_ labels the case in the test's name, while name and parent are the item name and last
// folder expected for path.
struct PathCase {
  const char* name_;
  const char* path;
  const char* name;
  const char* parent;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name_; }
};

class ItemNames : public WorkspaceTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ItemNames, FollowThePathRules) {
  const PathCase& c = GetParam();
  auto s = open();
  State st = s->TouchFile(c.path);
  EXPECT_EQ(st.Recent[0].Path, c.path);  // kept exactly as passed
  EXPECT_EQ(st.Recent[0].Name, c.name);
  EXPECT_EQ(st.LastDir, c.parent);
  // Roots take their names by the same rule as recent files.
  EXPECT_EQ(s->AddRoot(c.path).Roots[0].Name, c.name);
}

// The parent is what stands before the last slash, cleaned. So "/home/u/proj/" has "/home/u/proj"
// as its parent, not "/home/u", and "x//y/../b.md" has "x", since "y/.." cancels out.
INSTANTIATE_TEST_SUITE_P(
    Workspace, ItemNames,
    ::testing::Values(PathCase{"Absolute", "/home/u/a.md", "a.md", "/home/u"},
                      PathCase{"TrailingSlash", "/home/u/proj/", "proj", "/home/u/proj"},
                      PathCase{"InTheRoot", "/a.md", "a.md", "/"},
                      PathCase{"TheRoot", "/", "/", "/"}, PathCase{"Bare", "a.md", "a.md", "."},
                      PathCase{"Unclean", "x//y/../b.md", "b.md", "x"},
                      PathCase{"Empty", "", ".", "."}),
    [](const auto& info) { return std::string(info.param.name_); });

TEST_F(WorkspaceTest, RemoveRootRewritesTheFileEvenWhenNothingIsRemoved) {
  auto s = open();
  tick();
  s->AddRoot("/a");
  tick();
  s->AddRoot("/b");
  int64_t at = tick();
  // "/c" was never added: the list stays as it is, but the change time moves on and is written.
  State st = s->RemoveRoot("/c");
  EXPECT_EQ(paths(st.Roots), (std::vector<std::string>{"/b", "/a"}));
  EXPECT_EQ(st.UpdatedAt, at);
  EXPECT_EQ(open()->Get().UpdatedAt, at);

  st = s->RemoveRoot("/b");
  EXPECT_EQ(paths(st.Roots), std::vector<std::string>{"/a"});
  EXPECT_EQ(paths(open()->Get().Roots), std::vector<std::string>{"/a"});
}

TEST_F(WorkspaceTest, ReadsAFileWholeAndTakesNullListsAsEmpty) {
  base::Json recent = base::Json::array();
  // Fifty entries exceed the limit of 30 on purpose: loading keeps them all, and only the next
  // change cuts the list.
  for (int i = 0; i < 50; ++i) {
    recent.push_back({{"path", "/r/" + std::to_string(i)}, {"openedAt", i}, {"name", "x"}});
  }
  write(file(), base::DumpJSON(base::Json{
                    {"roots", nullptr}, {"recent", recent}, {"lastDir", "/r"}, {"updatedAt", 9}}));
  auto s = open();
  State st = s->Get();
  EXPECT_TRUE(st.Roots.empty());
  EXPECT_EQ(st.Recent.size(), 50u);
  EXPECT_EQ(st.Recent[49].Path, "/r/49");
  EXPECT_EQ(st.LastDir, "/r");
  EXPECT_EQ(st.UpdatedAt, 9);

  st = s->TouchFile("/r/new");
  EXPECT_EQ(st.Recent.size(), 30u);
  // The new file takes index 0, so the old entries follow from 1, and "/r/0" to "/r/28" remain.
  EXPECT_EQ(st.Recent[1].Path, "/r/0");
  // Recent files are written behind, so the text on disk is current only after this.
  s->Flush();
  // The written file carries arrays, never null.
  EXPECT_NE(read(file()).find("\"roots\": []"), std::string::npos);
}

struct DamageCase {
  const char* name;
  const char* text;
  friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

class DamagedFile : public WorkspaceTest, public ::testing::WithParamInterface<DamageCase> {};

// One bad part discards the whole file. The "Truncated" case has a readable lastFile before the
// break, and LastFile must still come out empty.
TEST_P(DamagedFile, StartsEmptyAndIsOverwrittenByTheFirstChange) {
  write(file(), GetParam().text);
  auto s = open();
  State st = s->Get();
  EXPECT_TRUE(st.Roots.empty());
  EXPECT_TRUE(st.Recent.empty());
  EXPECT_EQ(st.LastFile, "");
  EXPECT_EQ(st.UpdatedAt, 0);
  // For the "Empty" case this also shows that the file still exists, as read() would give
  // "<missing>" otherwise.
  EXPECT_EQ(read(file()), GetParam().text);  // left alone until a change

  s->AddRoot("/fresh");
  EXPECT_EQ(paths(open()->Get().Roots), std::vector<std::string>{"/fresh"});
}

INSTANTIATE_TEST_SUITE_P(
    Workspace, DamagedFile,
    ::testing::Values(DamageCase{"Empty", ""}, DamageCase{"NotJSON", "not json"},
                      DamageCase{"Array", "[]"}, DamageCase{"ListOfWrongType", R"({"roots": "x"})"},
                      DamageCase{"ItemFieldOfWrongType", R"({"roots": [{"path": 5}]})"},
                      DamageCase{"TimeOfWrongType",
                                 R"({"updatedAt": "yesterday", "lastDir": "/a"})"},
                      DamageCase{"Truncated", R"({"lastFile": "/a", )"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceTest, FailedWriteIsSilentAndTheChangeStands) {
  // A plain file stands where a parent folder is needed, so making the data folder fails whatever
  // rights the user has. dir_ has to change before open(), which hands it to the store.
  write(tmp_ + "/plain", "");
  dir_ = tmp_ + "/plain/data";
  auto s = open();
  State st = s->AddRoot("/kept");
  EXPECT_EQ(paths(st.Roots), std::vector<std::string>{"/kept"});
  EXPECT_EQ(paths(s->Get().Roots), std::vector<std::string>{"/kept"});
}

TEST_F(WorkspaceTest, EmptyFolderMeansTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working folder belongs to the whole process, so it is switched back before the fixture
  // removes the temporary folder; later tests would otherwise run in a deleted one.
  ASSERT_EQ(chdir(tmp_.c_str()), 0);
  // The store is a temporary and is gone by the end of this statement, so the file must be there
  // by then.
  New("", clock_, base::DefaultEnv())->TouchDir("/x");
  bool written = base::PathExists(tmp_ + "/workspace.json", base::DefaultEnv());
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace qo::workspace
