/*
 * Builds folder trees in the fixture's temporary folder and checks what ListDir and Stat report
 * about them. The listing tests pin two separate orders: byte order decides which entries survive
 * the limit, then folders first and lower-cased names decide how they are shown. Error cases use
 * real paths where possible and the fixture's fault hook where a failure must be forced. The last
 * test needs no files and fixes the JSON form of the records.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "fsops/fs_fixture.h"

using namespace std::string_literals;

namespace qo::fsops::testing {
namespace {

using qo::testing::FsCall;
using qo::testing::FsOp;

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

TEST_F(FsTest, ListsFirst2000ByByteOrderThenFoldersFirst) {
  std::filesystem::create_directory(path("big"));
  // Links that lead nowhere have no details: skipped, and they do not count.
  for (int i = 0; i < 10; ++i) {
    // "B" sorts before "Z" and "a", so these ten would take the first places if they counted, and
    // a0790 to a0799 would drop out of the result.
    std::filesystem::create_symlink(path("nowhere"), path(fmt::format("big/B-dangling-{}", i)));
  }
  // Upper-case names come first in byte order, so they are all kept, and
  // only a0000..a0799 of the lower-case ones fit.
  for (int i = 0; i < 1200; ++i) put(fmt::format("big/Z{:04}", i), "");
  // Every hundredth name is a folder: 13 are made, and the 8 from a0000 to a0700 fall within the
  // 2000 kept entries (1200 + 800).
  for (int i = 0; i < 1300; ++i) {
    std::string name = fmt::format("big/a{:04}", i);
    if (i % 100 == 0) {
      std::filesystem::create_directory(path(name));
    } else {
      put(name, "");
    }
  }

  auto got = fsops::ListDir(path("big"), base::DefaultEnv());
  ASSERT_TRUE(got) << got.error().message();

  std::vector<std::string> want;
  // The cut puts "Z" before "a", but the shown order ignores case, so the a files come before the
  // Z files once the folders are listed.
  for (int i = 0; i < 800; i += 100) want.push_back(fmt::format("a{:04}", i));
  for (int i = 0; i < 800; ++i) {
    if (i % 100 != 0) want.push_back(fmt::format("a{:04}", i));
  }
  for (int i = 0; i < 1200; ++i) want.push_back(fmt::format("Z{:04}", i));
  EXPECT_EQ(namesOf(*got), want);
  // The size check keeps the index in range, since a failed EXPECT_EQ above does not end the test.
  for (size_t i = 0; i < 8 && i < got->size(); ++i) EXPECT_TRUE((*got)[i].IsDir);
}

TEST_F(FsTest, ListingSortsByLowerCasedNameKeepingByteOrderForTies) {
  put("d/readme.md", "lower");
  put("d/README.md", "upper");
  put("d/Readme.md", "mixed");
  put("d/b.txt", "");
  std::filesystem::create_directory(path("d/Zeta"));
  std::filesystem::create_directory(path("d/alpha"));
  auto got = fsops::ListDir(path("d"), base::DefaultEnv());
  ASSERT_TRUE(got);
  // "alpha" precedes "Zeta" only when case is ignored. The three readme names are equal in lower
  // case, so bytes decide: "RE" before "Re" before "re".
  EXPECT_EQ(namesOf(*got), (std::vector<std::string>{"alpha", "Zeta", "b.txt", "README.md",
                                                     "Readme.md", "readme.md"}));
}

TEST_F(FsTest, ListedEntriesCarryTheirDetails) {
  put("d/note.MD", "12345");
  // The s suffix keeps the zero byte; as a plain C string the content would end before its first
  // byte and the size would be 0, not 3.
  put("d/blob", "\0\1\2"s);
  std::filesystem::create_directory(path("d/sub"));
  std::filesystem::create_directory(path("elsewhere"));
  std::filesystem::create_directory_symlink(path("elsewhere"), path("d/linked"));
  // Set after the content is written, as writing would move the time again. The odd 123 ms show
  // that the fraction of a second survives.
  setMtime("d/note.MD", 1700000000123);

  // The "/./" tail must not show up in the entries' paths, which are compared with the plain form
  // below.
  auto got = fsops::ListDir(path("d") + "/./", base::DefaultEnv());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // Folders first, a linked folder counting as a folder (as Stat says).
  const Entry& linked = (*got)[0];
  EXPECT_EQ(linked.Name, "linked");
  EXPECT_TRUE(linked.IsDir);
  EXPECT_EQ((*got)[1].Name, "sub");

  const Entry& blob = (*got)[2];
  EXPECT_EQ(blob.Path, path("d/blob"));
  EXPECT_FALSE(blob.Text);
  EXPECT_EQ(blob.Ext, "");
  EXPECT_EQ(blob.Size, 3);

  const Entry& note = (*got)[3];
  EXPECT_EQ(note.Name, "note.MD");
  EXPECT_EQ(note.Path, path("d/note.MD"));
  EXPECT_FALSE(note.IsDir);
  EXPECT_EQ(note.Size, 5);
  EXPECT_EQ(note.Mtime, 1700000000123);
  // The extension is lower-cased while the name keeps its "MD".
  EXPECT_EQ(note.Ext, ".md");
  EXPECT_TRUE(note.Text);

  auto st = fsops::Stat(path("d/note.MD"), base::DefaultEnv());
  ASSERT_TRUE(st);
  // Comparing the JSON covers every serialised field at once, so Stat and ListDir must describe a
  // file identically.
  EXPECT_EQ(Json(*st), Json(note));
}

TEST_F(FsTest, ListingErrors) {
  put("file.txt", "x");
  auto missing = fsops::ListDir(path("missing"), base::DefaultEnv());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrPathNotFound));

  auto notDir = fsops::ListDir(path("file.txt"), base::DefaultEnv());
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "不是目录: " + path("file.txt"));

  // The hook returns the errno to fail with, or 0 to let the call through, so just the opening of
  // the folder fails.
  failWhen([](const FsCall& c) { return c.op == FsOp::kOpenDir ? EACCES : 0; });
  auto denied = fsops::ListDir(dir_, env_);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::Is(denied.error(), ErrDenied));

  // An I/O error must stay distinct from a refusal, and its message must still name the folder.
  failWhen([](const FsCall& c) { return c.op == FsOp::kOpenDir ? EIO : 0; });
  auto io = fsops::ListDir(dir_, env_);
  ASSERT_FALSE(io);
  EXPECT_FALSE(base::Is(io.error(), ErrDenied));
  EXPECT_NE(io.error().message().find(dir_), std::string::npos);
}

TEST_F(FsTest, StatDescribesOnePath) {
  put("a/b.json", "{}");
  // Folder a/x does not exist, so the kernel would reject this path as written; it resolves only
  // if ".." is removed from the text first. The blanks around it must go too.
  auto st = fsops::Stat(" " + path("a/x/../b.json") + "\t", base::DefaultEnv());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Name, "b.json");
  EXPECT_EQ(st->Path, path("a/b.json"));
  EXPECT_EQ(st->Ext, ".json");
  EXPECT_TRUE(st->Text);

  auto folder = fsops::Stat(path("a"), base::DefaultEnv());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->IsDir);
  EXPECT_EQ(folder->Name, "a");

  auto missing = fsops::Stat(path("a/none"), base::DefaultEnv());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrPathNotFound));
  // A missing folder on the way is missing too; a file in the way is another failure.
  auto underFile = fsops::Stat(path("a/b.json/c"), base::DefaultEnv());
  ASSERT_FALSE(underFile);
  EXPECT_FALSE(base::Is(underFile.error(), ErrPathNotFound));
}

TEST(Records, UseCamelCaseKeys) {
  // The values are matched to fields by position, so reordering the fields of a record changes
  // what these lines mean.
  Entry e{"a.md", "/x/a.md", false, 3, 1000, ".md", true};
  // Comparing the whole text pins the order of the keys as well as their spelling.
  EXPECT_EQ(base::DumpJSON(Json(e), -1),
            R"({"name":"a.md","path":"/x/a.md","isDir":false,"size":3,"mtime":1000,)"
            R"("ext":".md","text":true})");
  FileDoc d{"/x/a.md", "a.md", ".md", "hi", 5, 1000, "crlf", true, false};
  EXPECT_EQ(base::DumpJSON(Json(d), -1),
            R"({"path":"/x/a.md","name":"a.md","ext":".md","content":"hi","size":5,)"
            R"("mtime":1000,"lineEnding":"crlf","readOnly":true,"truncated":false})");
  SaveResult s{"/x/a.md", 4, 2000, 4};
  EXPECT_EQ(base::DumpJSON(Json(s), -1), R"({"path":"/x/a.md","size":4,"mtime":2000,"written":4})");
  // The way back is checked by serialising again, so each written field has to survive parsing.
  auto back = base::ParseJSON<FileDoc>(base::DumpJSON(Json(d)));
  ASSERT_TRUE(back);
  EXPECT_EQ(Json(*back), Json(d));
}

}  // namespace
}  // namespace qo::fsops::testing
