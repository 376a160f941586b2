/*
 * Checks the two ways of reading a file: ReadFile, which yields a document for editing, and
 * ReadRaw, which yields the bytes as they are. Editing demands valid text within a smaller size
 * limit and reports the line ending, byte size and whether the file can be written; raw reading
 * has only its own size limit and takes any regular file's bytes. Failures at single system calls,
 * and changes between them, are brought about by failWhen hooks seen through env_.
 */
#include "fsops/fs_fixture.h"

using namespace std::string_literals;

namespace qo::fsops::testing {
namespace {

using qo::testing::FsCall;
using qo::testing::FsOp;

TEST_F(FsTest, OpensAtMost8MiB) {
  // The limit is inclusive: a file of exactly kMaxEditBytes opens whole, and a single byte more is
  // refused instead of being cut.
  std::string exact(kMaxEditBytes, 'a');
  put("exact.txt", exact);
  auto doc = fsops::ReadFile(path("exact.txt"), base::DefaultEnv());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Content.size(), exact.size());
  EXPECT_EQ(doc->Size, kMaxEditBytes);
  EXPECT_FALSE(doc->Truncated);

  put("over.txt", exact + "a");
  auto over = fsops::ReadFile(path("over.txt"), base::DefaultEnv());
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrFileTooLarge));
}

TEST_F(FsTest, LargeBinaryIsNotTextRatherThanTooLarge) {
  // 50 << 20 bytes is 50 MiB, so this file breaks both rules. The text check must win, as the user
  // can do nothing about a binary file by making it smaller.
  sized("huge.bin", 50 << 20);
  auto r = fsops::ReadFile(path("huge.bin"), base::DefaultEnv());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotText));
}

TEST_F(FsTest, FileGrownPastLimitAfterItsStatusIsRefused) {
  put("grow.txt", std::string(kMaxEditBytes, 'a'));
  const std::string grow = path("grow.txt");
  // The status reports exactly the limit; the hook then adds four bytes just before the open. A
  // check of the reported size alone would pass, so the reader has to watch the amount it really
  // reads.
  failWhen([grow](const FsCall& c) {
    if (c.op == FsOp::kOpen && c.path == grow) {
      std::ofstream(c.path, std::ios::app) << "more";
    }
    return 0;
  });
  auto r = fsops::ReadFile(grow, env_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFileTooLarge));
}

TEST_F(FsTest, ByteOrderMarkIsDroppedFromContentButCountedInSize) {
  put("bom-only.md", "\xEF\xBB\xBF");
  auto only = fsops::ReadFile(path("bom-only.md"), base::DefaultEnv());
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_EQ(only->Content, "");
  EXPECT_EQ(only->Size, 3);
  // Without any line break the answer is "lf".
  EXPECT_EQ(only->LineEnding, "lf");

  put("bom.md", "\xEF\xBB\xBF# 标题\r\n正文\r\n");
  auto doc = fsops::ReadFile(path("bom.md"), base::DefaultEnv());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Content, "# 标题\r\n正文\r\n");
  EXPECT_EQ(doc->LineEnding, "crlf");
  // Size counts the bytes on disk: 21 here, made of 3 for the mark, 14 for the text and 4 for the
  // two line breaks, while Content has 18.
  EXPECT_EQ(doc->Size, static_cast<int64_t>(get("bom.md").size()));

  // Two bytes of a mark are no mark: they stay and make the text invalid.
  put("half.md", "\xEF\xBB");
  auto half = fsops::ReadFile(path("half.md"), base::DefaultEnv());
  ASSERT_FALSE(half);
  EXPECT_TRUE(base::Is(half.error(), ErrNotText));
}

TEST_F(FsTest, OpenedDocumentDescribesTheFile) {
  put("Notes.MD", "a\nb\n");
  // The time is in milliseconds; the final 456 would be lost if it were cut to whole seconds.
  setMtime("Notes.MD", 1700000000456);
  auto doc = fsops::ReadFile(path("Notes.MD"), base::DefaultEnv());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Path, path("Notes.MD"));
  EXPECT_EQ(doc->Name, "Notes.MD");
  EXPECT_EQ(doc->Ext, ".md");
  EXPECT_EQ(doc->Content, "a\nb\n");
  EXPECT_EQ(doc->Size, 4);
  EXPECT_EQ(doc->Mtime, 1700000000456);
  EXPECT_EQ(doc->LineEnding, "lf");
  EXPECT_FALSE(doc->ReadOnly);
}

TEST_F(FsTest, ReadFileRefusals) {
  put("latin1.md", "caf\xe9");
  // The s suffix keeps the zero byte and what follows it in the string. Having no extension, the
  // file is judged by its bytes.
  put("zero", "a\0b"s);
  std::filesystem::create_directory(path("folder"));

  auto invalid = fsops::ReadFile(path("latin1.md"),
                                 base::DefaultEnv());  // listed extension, content not UTF-8
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(base::Is(invalid.error(), ErrNotText));

  auto binary = fsops::ReadFile(path("zero"), base::DefaultEnv());
  ASSERT_FALSE(binary);
  EXPECT_TRUE(base::Is(binary.error(), ErrNotText));

  auto folder = fsops::ReadFile(path("folder"), base::DefaultEnv());
  ASSERT_FALSE(folder);
  // A folder gets a message of its own, not the one for files that are not text.
  EXPECT_EQ(folder.error().message(), "不能直接编辑目录: " + path("folder"));

  auto missing = fsops::ReadFile(path("missing.md"), base::DefaultEnv());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrPathNotFound));
}

TEST_F(FsTest, UnreadableFileIsDenied) {
  put("secret.md", "x");
  failWhen([](const FsCall& c) { return c.op == FsOp::kOpen ? EACCES : 0; });
  auto r = fsops::ReadFile(path("secret.md"), env_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDenied));

  // Any other failure to open is the system's own.
  failWhen([](const FsCall& c) { return c.op == FsOp::kOpen ? EIO : 0; });
  auto io = fsops::ReadFile(path("secret.md"), env_);
  ASSERT_FALSE(io);
  EXPECT_FALSE(base::Is(io.error(), ErrDenied));
  EXPECT_NE(io.error().message().find(path("secret.md")), std::string::npos);
}

// A file is read-only if its mode has no write bits or if opening it for writing fails. Both are
// needed: a privileged user can open a 0444 file for writing, and on a read-only volume the mode
// may still look writable.
TEST_F(FsTest, ReadOnlyNeedsWriteBitsAndAWritableOpen) {
  struct Case {
    const char* name;
    mode_t mode;
    int appendErr;
    bool readOnly;
  } cases[] = {
      {"writable", 0644, 0, false},
      {"owner-only", 0200 | 0400, 0, false},
      {"no-write-bits", 0444, 0, true},
      {"open-refused", 0644, EACCES, true},
      {"read-only-volume", 0644, EROFS, true},
  };
  for (const auto& c : cases) {
    std::string file = std::string(c.name) + ".txt";
    put(file, "x");
    ASSERT_EQ(::chmod(path(file).c_str(), c.mode), 0);
    int err = c.appendErr;
    // Only the open for writing fails. The open for reading goes ahead, so the document still
    // loads and merely carries the ReadOnly mark.
    failWhen([err](const FsCall& c) { return c.op == FsOp::kOpenWrite ? err : 0; });
    auto doc = fsops::ReadFile(path(file), env_);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->ReadOnly, c.readOnly) << c.name;
    EXPECT_EQ(get(file), "x") << c.name;  // the probe writes nothing
  }
}

TEST_F(FsTest, RawReadsAnyFileUpTo20MiB) {
  // The s suffix keeps the zero bytes, so the comparison covers all 11 bytes and would notice a
  // read that stops at the first zero.
  std::string bytes = "\x89PNG\r\n\x1a\n\0\0\xff"s;
  put("image.png", bytes);
  auto raw = fsops::ReadRaw(path("image.png"), base::DefaultEnv());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, bytes);

  sized("exact.bin", kMaxRawBytes);
  auto exact = fsops::ReadRaw(path("exact.bin"), base::DefaultEnv());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), static_cast<size_t>(kMaxRawBytes));

  // One byte past the 20 MiB limit, which is inclusive like the one for editing.
  sized("over.bin", kMaxRawBytes + 1);
  auto over = fsops::ReadRaw(path("over.bin"), base::DefaultEnv());
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrFileTooLarge));

  std::filesystem::create_directory(path("folder"));
  // A folder has no bytes to give, so raw reading treats it like a missing path, whereas ReadFile
  // has a separate message for it.
  for (const char* p : {"folder", "missing"}) {
    auto r = fsops::ReadRaw(path(p), base::DefaultEnv());
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(base::Is(r.error(), ErrPathNotFound)) << p;
  }
}

}  // namespace
}  // namespace qo::fsops::testing
