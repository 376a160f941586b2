// The file routes against the live server: listing, status, reading,
// raw bytes with their content types and safety headers, saving with and
// without the change check, creating, renaming, deleting and revealing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "controller/api.h"
#include "platform/platform.h"
#include "testing/env_guard.h"

namespace qo::controller {
namespace {

using qo::testing::EnvGuard;

using testing::LiveAPI;
using testing::Q;
using testing::Reply;

// Keeps iteration order, so a comparison fixes the order of keys as well as their set; save, for
// one, answers path, size, mtime, written, which is not alphabetical.
std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A file that can't be read yields a marker text, so the caller's EXPECT_EQ fails and shows it,
// where an empty string would pass for an empty file.
std::string readText(const std::string& path) {
  auto t = base::ReadFile(path, base::DefaultEnv());
  return t ? *t : "<unreadable>";
}

// Splits the milliseconds for utimensat and sets access and modification time alike: 1600000000123
// becomes 1600000000 s and 123000000 ns. ms must not be negative, since the remainder would then
// be a negative nanosecond count. A failed ASSERT leaves just this helper; the calling test goes
// on.
void setMtimeMillis(const std::string& path, int64_t ms) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Stands in for the file manager: records the paths it was asked to show.
class FakeRevealer : public platform::Revealer {
 public:
  // Records the path before looking at the fault, so a failing call shows up in paths() too. Takes
  // the lock because the server may call it off the test's thread.
  Result<void> Reveal(const std::string& path) override {
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    if (fault_) return base::Fail(base::Error::New(*fault_));
    return {};
  }
  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    fault_ = std::move(text);
  }
  // Returns a copy made under the lock, so the test can compare it while the server still runs.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::optional<std::string> fault_;
};

// Every test gets its own server and fake file manager. The helpers work from two sides: file()
// writes straight to disk, mtimeOf() asks the stat route, so times are compared in the form a
// client sees.
class FsAPI : public ::testing::Test {
 protected:
  std::string file(const std::string& rel, std::string_view text = "") {
    return api_.files().write(rel, text);
  }
  int64_t mtimeOf(const std::string& path) {
    Reply r = api_.Get("/api/fs/stat?path=" + Q(path));
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data()["mtime"].get<int64_t>();
  }

  // Must be declared before api_: members are built in this order, and the server's Config takes a
  // copy of this pointer. The test keeps its own share to set faults and read the paths.
  std::shared_ptr<FakeRevealer> revealer_ = std::make_shared<FakeRevealer>();
  LiveAPI api_{Config{.Revealer = revealer_}};
};

// ---------------------------------------------------------------- save

TEST_F(FsAPI, SaveWithAStaleTimeIsAConflictUnlessForced) {
  // Sets both times by hand, so the conflict doesn't depend on how quickly two writes follow each
  // other: the editor holds 1700000000000 while the disk says 1700000005000.
  const std::string p = file("doc.md", "# v1\n");
  setMtimeMillis(p, 1700000000000);
  const int64_t loaded = mtimeOf(p);
  ASSERT_EQ(loaded, 1700000000000);

  // Someone else writes the file after the editor loaded it.
  file("doc.md", "# theirs\n");
  setMtimeMillis(p, 1700000005000);

  const base::Json body = {{"path", p}, {"content", "# mine\n"}, {"baseMtime", loaded}};
  Reply refused = api_.Post("/api/fs/save", body);
  // The HTTP status stays 200; the conflict shows in the envelope's code alone.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "{\"code\":409,\"msg\":\"文件在打开后已被外部修改\"}\n");
  EXPECT_EQ(readText(p), "# theirs\n");

  base::Json notForced = body;
  notForced["force"] = false;
  EXPECT_EQ(api_.Post("/api/fs/save", notForced).code(), 409);
  EXPECT_EQ(readText(p), "# theirs\n");

  base::Json forced = body;
  forced["force"] = true;
  Reply saved = api_.Post("/api/fs/save", forced);
  ASSERT_EQ(saved.code(), 0) << saved.body;
  EXPECT_EQ(readText(p), "# mine\n");
  EXPECT_EQ(keysOf(saved.data()), (std::vector<std::string>{"path", "size", "mtime", "written"}));
  EXPECT_EQ(saved.data()["path"], p);
  EXPECT_EQ(saved.data()["size"], 7);
  EXPECT_EQ(saved.data()["written"], 7);
  // The reply's time equals what stat reports afterwards, so a client can send it as baseMtime for
  // its next save without a false conflict.
  EXPECT_EQ(saved.data()["mtime"], mtimeOf(p));
}

TEST_F(FsAPI, SaveWithTheCurrentTimeOrNoneReplacesTheFile) {
  const std::string p = file("a.md", "one\n");
  // The odd 123 ms matters: a time cut to whole seconds on one side would no longer match
  // baseMtime, and the save would be refused.
  setMtimeMillis(p, 1600000000123);
  Reply same =
      api_.Post("/api/fs/save", {{"path", p}, {"content", "two\n"}, {"baseMtime", 1600000000123}});
  ASSERT_EQ(same.code(), 0) << same.body;
  EXPECT_EQ(readText(p), "two\n");

  // No time: no check at all; "overwrite" false changes nothing.
  Reply unchecked =
      api_.Post("/api/fs/save", {{"path", p}, {"content", "three\n"}, {"overwrite", false}});
  ASSERT_EQ(unchecked.code(), 0) << unchecked.body;
  EXPECT_EQ(readText(p), "three\n");
}

TEST_F(FsAPI, SaveWritesTheRequestedLineEndingAndCreatesNewFiles) {
  // The test creates neither the folder new nor the file, so the save has to make both.
  const std::string p = api_.files().path("new/notes.md");
  Reply r = api_.Post("/api/fs/save", {{"path", p}, {"content", "a\nb\n"}, {"lineEnding", "crlf"}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(readText(p), "a\r\nb\r\n");
  // written counts bytes after conversion: the 4 bytes sent gain two carriage returns and become
  // 6.
  EXPECT_EQ(r.data()["written"], 6);
}

TEST_F(FsAPI, SaveRefusesAMissingPathAndABodyThatDoesNotDecode) {
  EXPECT_EQ(api_.Post("/api/fs/save", {{"content", "x"}}).body,
            "{\"code\":400,\"msg\":\"缺少 path\"}\n");
  // JSON null is an empty request, not a parse error.
  EXPECT_EQ(api_.PostRaw("/api/fs/save", "null").body, "{\"code\":400,\"msg\":\"缺少 path\"}\n");
  // Not trimmed: blanks are a path, which fsops refuses.
  EXPECT_EQ(api_.Post("/api/fs/save", {{"path", "  "}, {"content", "x"}}).code(), 403);
  // The first two aren't complete JSON; the last two parse but hold the wrong type, a number for
  // path and a fraction for baseMtime. All four give 400 with a parse message, unlike null above.
  for (const char* bad : {"", "{", "{\"path\":7}", "{\"baseMtime\":1.5}"}) {
    SCOPED_TRACE(bad);
    Reply r = api_.PostRaw("/api/fs/save", bad);
    EXPECT_EQ(r.code(), 400);
    EXPECT_TRUE(base::HasPrefix(r.msg(), "请求体解析失败: ")) << r.msg();
    EXPECT_FALSE(r.env.contains("data"));
  }
}

// ---------------------------------------------------------------- raw

TEST_F(FsAPI, RawServesTheBytesWithTheTypeOfTheExtensionAndTheSafetyHeaders) {
  struct Case {
    std::string rel;
    std::string type;
  };
  // The type hangs on what follows the last dot of the file name, whatever the letter case. A dot
  // in a folder name doesn't count, an ending dot gives no extension, and png\slash is one unknown
  // extension because the backslash is an ordinary character in a POSIX name.
  const Case cases[] = {
      {"img/photo.PNG", "image/png"},
      {"img/b.jpg", "image/jpeg"},
      {"img/c.JPEG", "image/jpeg"},
      {"img/d.gif", "image/gif"},
      {"img/e.webp", "image/webp"},
      {"img/f.svg", "image/svg+xml"},
      {"page.html", "text/html; charset=utf-8"},
      {"notes.md", "text/markdown; charset=utf-8"},
      {"plain.txt", "text/plain; charset=utf-8"},
      {"doc.pdf", "application/pdf"},
      {"Makefile", "application/octet-stream"},
      {"data.qoxyz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"dot.dir/noext", "application/octet-stream"},
      {"back.png\\slash", "application/octet-stream"},
  };
  // The length is given because the text holds a NUL at offset 8, where a plain C string would
  // end: 8 bytes, the NUL and 25 of script make 34. Every file gets these same bytes, so a type
  // guessed from content would show up as a mismatch.
  const std::string bytes("\x89PNG\r\n\x1a\n\0<script>alert(1)</script>", 34);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string p = file(c.rel, bytes);
    Reply r = api_.Get("/api/fs/raw?path=" + Q(p));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=60");
    // A bare sandbox policy makes browsers open the file without scripts and in an origin of its
    // own, which matters for the html and svg rows; nosniff holds them to the declared type.
    EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(FsAPI, RawAnswersFailuresWithTheEnvelope) {
  api_.files().mkdir("folder");
  // One byte over 20 MiB: 20971520 + 1. A sparse file has that size without the data being
  // written.
  api_.files().sparse("huge.png", (20 << 20) + 1);
  struct Case {
    std::string path;
    int64_t code;
  };
  // A folder answers 404 just like a missing file, and an empty path is refused with 403, not with
  // 400 as on save.
  const Case cases[] = {
      {api_.files().path("missing.png"), 404},
      {api_.files().path("folder"), 404},
      {api_.files().path("huge.png"), 413},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = api_.Get("/api/fs/raw?path=" + Q(c.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
}

// ---------------------------------------------------------------- list, stat, read

TEST_F(FsAPI, ListGivesTheEntriesTheParentAndThePathAsSent) {
  file("docs/b.md", "b");
  file("docs/A.txt", "a");
  api_.files().mkdir("docs/sub");
  const std::string dir = api_.files().path("docs");

  // The trailing slash is deliberate: path comes back as sent, and the parent of docs/ is docs
  // itself, while the same folder without the slash gives the folder above.
  Reply r = api_.Get("/api/fs/list?path=" + Q(dir + "/"));
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(keysOf(r.data()), (std::vector<std::string>{"entries", "parent", "path"}));
  EXPECT_EQ(r.data()["path"], dir + "/");
  EXPECT_EQ(r.data()["parent"], dir);
  std::vector<std::string> names;
  for (const auto& e : r.data()["entries"]) names.push_back(e["name"].get<std::string>());
  // The folder comes first although sub sorts after both file names.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "A.txt", "b.md"}));
  const auto& md = r.data()["entries"][2];
  EXPECT_EQ(keysOf(md),
            (std::vector<std::string>{"name", "path", "isDir", "size", "mtime", "ext", "text"}));
  EXPECT_EQ(md["path"], dir + "/b.md");
  EXPECT_EQ(md["ext"], ".md");
  EXPECT_EQ(md["text"], true);

  Reply top = api_.Get("/api/fs/list?path=" + Q(dir));
  ASSERT_EQ(top.code(), 0);
  EXPECT_EQ(top.data()["parent"], api_.files().root());

  Reply root = api_.Get("/api/fs/list?path=/");
  ASSERT_EQ(root.code(), 0) << root.body;
  EXPECT_EQ(root.data()["path"], "/");
  EXPECT_EQ(root.data()["parent"], "");

  api_.files().mkdir("empty");
  Reply empty = api_.Get("/api/fs/list?path=" + Q(api_.files().path("empty")));
  ASSERT_EQ(empty.code(), 0);
  // An empty folder gives an empty array, not null, so a client can loop over it without a special
  // case.
  EXPECT_EQ(empty.data()["entries"], base::Json::array());
}

TEST_F(FsAPI, ListWithoutAPathListsTheHomeFolderWhenNoRootWasGiven) {
  const std::string home = api_.files().mkdir("home");
  file("home/h.md");
  // HOME changes after the fixture has built the server, so this passes because the route reads
  // the variable per request and not once at start.
  EnvGuard env("HOME", home);
  Reply r = api_.Get("/api/fs/list");
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["path"], home);
  ASSERT_EQ(r.data()["entries"].size(), 1u);
  EXPECT_EQ(r.data()["entries"][0]["name"], "h.md");
}

TEST_F(FsAPI, ListStatAndReadFailuresGoThroughTheFileErrorTable) {
  const std::string txt = file("t.md", "x");
  // The length 4 is needed; the leading NUL would otherwise make the string empty, and read would
  // not meet binary content.
  const std::string bin = file("b.bin", std::string("\0\1\2\3", 4));
  const std::string dir = api_.files().mkdir("d");
  const std::string big = api_.files().sparse("big.md", (8 << 20) + 1);
  const std::string missing = api_.files().path("nope");
  struct Case {
    std::string route;
    std::string path;
    int64_t code;
    std::string msg;
  };
  // The 500 rows are errors outside the table: they keep their own text with the path in it, while
  // the table's values give fixed texts.
  const Case cases[] = {
      {"list", missing, 404, "路径不存在"},
      {"list", txt, 500, "不是目录: " + txt},
      {"stat", "", 403, "该操作被安全策略拒绝"},
      {"stat", missing, 404, "路径不存在"},
      {"read", missing, 404, "路径不存在"},
      {"read", bin, 415, "不是可编辑的文本文件（二进制或非 UTF-8 编码）"},
      {"read", big, 413, "文件过大，超出编辑器处理上限"},
      {"read", dir, 500, "不能直接编辑目录: " + dir},
      {"read", "", 403, "该操作被安全策略拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.path);
    Reply r = api_.Get("/api/fs/" + c.route + "?path=" + Q(c.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_FALSE(r.env.contains("data"));
  }
}

TEST_F(FsAPI, StatAndReadDescribeTheFile) {
  const std::string p = file("notes/r.md", "\xEF\xBB\xBFline\r\nnext\r\n");
  Reply st = api_.Get("/api/fs/stat?path=" + Q(p));
  ASSERT_EQ(st.code(), 0) << st.body;
  EXPECT_EQ(st.data()["name"], "r.md");
  EXPECT_EQ(st.data()["isDir"], false);
  // 3 bytes of byte order mark plus two lines of 6 bytes make 15; read then drops the mark from
  // content but keeps the CRLF pairs.
  EXPECT_EQ(st.data()["size"], 15);

  // read answers with the cleaned path, unlike list, which echoes the one sent.
  Reply rd = api_.Get("/api/fs/read?path=" + Q(api_.files().path("notes/./r.md")));
  ASSERT_EQ(rd.code(), 0) << rd.body;
  EXPECT_EQ(keysOf(rd.data()),
            (std::vector<std::string>{"path", "name", "ext", "content", "size", "mtime",
                                      "lineEnding", "readOnly", "truncated"}));
  EXPECT_EQ(rd.data()["path"], p);
  EXPECT_EQ(rd.data()["content"], "line\r\nnext\r\n");
  EXPECT_EQ(rd.data()["lineEnding"], "crlf");
  EXPECT_EQ(rd.data()["truncated"], false);
  EXPECT_EQ(rd.data()["mtime"], st.data()["mtime"]);
}

TEST_F(FsAPI, HomeGivesTheHomeFolderAndTheRoots) {
  const std::string home = api_.files().mkdir("u");
  EnvGuard env("HOME", home);
  Reply r = api_.Get("/api/fs/home");
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"home\":\"" + home + "\",\"roots\":[\"/\",\"" + home +
                        "\"]},\"msg\":\"ok\"}\n");
}

// ---------------------------------------------------------------- create, rename, delete

TEST_F(FsAPI, CreateRenameAndDeleteAFileAndAFolder) {
  const std::string f = api_.files().path("c/new.md");
  Reply made = api_.Post("/api/fs/create", {{"path", f}});
  ASSERT_EQ(made.code(), 0) << made.body;
  EXPECT_EQ(made.data()["path"], f);
  EXPECT_EQ(made.data()["isDir"], false);
  EXPECT_EQ(readText(f), "");
  Reply again = api_.Post("/api/fs/create", {{"path", f}});
  EXPECT_EQ(again.code(), 500);
  EXPECT_EQ(again.msg(), "已存在: " + f);

  const std::string d = api_.files().path("c/folder");
  Reply dir = api_.Post("/api/fs/create", {{"path", d}, {"isDir", true}});
  ASSERT_EQ(dir.code(), 0) << dir.body;
  EXPECT_EQ(dir.data()["isDir"], true);

  const std::string g = api_.files().path("c/renamed.md");
  Reply moved = api_.Post("/api/fs/rename", {{"path", f}, {"newPath", g}});
  ASSERT_EQ(moved.code(), 0) << moved.body;
  EXPECT_EQ(moved.data()["path"], g);
  EXPECT_EQ(moved.data()["name"], "renamed.md");
  EXPECT_FALSE(base::PathExists(f, base::DefaultEnv()));
  // Gives the rename an occupied target with known text, so the check below can tell a refusal
  // from an overwrite.
  const std::string other = file("c/other.md", "keep");
  Reply taken = api_.Post("/api/fs/rename", {{"path", g}, {"newPath", other}});
  EXPECT_EQ(taken.code(), 500);
  EXPECT_EQ(taken.msg(), "目标已存在: " + other);
  EXPECT_EQ(readText(other), "keep");

  Reply del = api_.Post("/api/fs/delete", {{"path", g}});
  ASSERT_EQ(del.code(), 0) << del.body;
  EXPECT_EQ(del.body, "{\"code\":0,\"data\":{\"path\":\"" + g + "\"},\"msg\":\"ok\"}\n");
  EXPECT_FALSE(base::PathExists(g, base::DefaultEnv()));

  // With a file inside, the refusal has something to protect: without recursive the delete must
  // leave inner.md, and with it the whole tree goes.
  file("c/folder/inner.md", "x");
  Reply unconfirmed = api_.Post("/api/fs/delete", {{"path", d}});
  EXPECT_EQ(unconfirmed.code(), 500);
  EXPECT_EQ(unconfirmed.msg(), "目录需要确认后删除: " + d);
  EXPECT_TRUE(base::PathExists(d + "/inner.md", base::DefaultEnv()));
  Reply confirmed = api_.Post("/api/fs/delete", {{"path", d}, {"recursive", true}});
  ASSERT_EQ(confirmed.code(), 0) << confirmed.body;
  EXPECT_FALSE(base::PathExists(d, base::DefaultEnv()));
}

TEST_F(FsAPI, CreateRenameAndDeleteFailuresGoThroughTheFileErrorTable) {
  const std::string home = api_.files().mkdir("home");
  file("home/keep.md", "k");
  EnvGuard env("HOME", home);
  // The program's data folder and the user key's folder are never deleted.
  EnvGuard config("XDG_CONFIG_HOME", api_.files().mkdir("cfg"));
  const std::string keyDir = api_.files().mkdir("cfg/quillorbit-key");
  file("cfg/quillorbit-key/canary", "k");
  struct Case {
    std::string route;
    base::Json body;
    int64_t code;
  };
  // The delete rows on folders set recursive, so their 403 can't be mistaken for the
  // unconfirmed-folder refusal, which is 500.
  const Case cases[] = {
      {"create", {{"path", ""}}, 403},
      // A missing source is the system's own error, not one of the table's values.
      {"rename",
       {{"path", api_.files().path("none.md")}, {"newPath", api_.files().path("x.md")}},
       500},
      {"rename", {{"path", ""}, {"newPath", api_.files().path("x.md")}}, 403},
      {"delete", {{"path", api_.files().path("none.md")}}, 404},
      {"delete", {{"path", home}, {"recursive", true}}, 403},
      {"delete", {{"path", "/"}, {"recursive", true}}, 403},
      {"delete", {{"path", api_.dataDir()}, {"recursive", true}}, 403},
      {"delete", {{"path", keyDir}, {"recursive", true}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    Reply r = api_.Post("/api/fs/" + c.route, c.body);
    EXPECT_EQ(r.code(), c.code) << r.body;
  }
  // The codes alone don't prove that nothing was removed, so the files are read back after the
  // loop.
  EXPECT_EQ(readText(home + "/keep.md"), "k");
  EXPECT_EQ(readText(keyDir + "/canary"), "k");
  EXPECT_TRUE(base::PathExists(api_.dataDir(), base::DefaultEnv()));
  for (const char* route : {"create", "rename", "delete", "reveal"}) {
    SCOPED_TRACE(route);
    Reply r = api_.PostRaw(std::string("/api/fs/") + route, "[");
    EXPECT_EQ(r.code(), 400);
    EXPECT_TRUE(base::HasPrefix(r.msg(), "请求体解析失败: ")) << r.msg();
  }
}

// ---------------------------------------------------------------- reveal

TEST_F(FsAPI, RevealRefusesBlanksMissingFilesAndFolders) {
  const std::string dir = api_.files().mkdir("somewhere");
  struct Case {
    base::Json body;
    std::string reply;
  };
  // The path is trimmed and cleaned before it is judged: " ./ " comes down to ".", which counts as
  // no path. The last row cleans to dir, so it is refused as a folder.
  const Case cases[] = {
      {{{"path", "   "}}, "{\"code\":400,\"msg\":\"缺少 path\"}\n"},
      {base::Json::object(), "{\"code\":400,\"msg\":\"缺少 path\"}\n"},
      {base::Json(nullptr), "{\"code\":400,\"msg\":\"缺少 path\"}\n"},
      {{{"path", " ./ "}}, "{\"code\":400,\"msg\":\"缺少 path\"}\n"},
      {{{"path", api_.files().path("gone.md")}}, "{\"code\":404,\"msg\":\"文件不存在\"}\n"},
      {{{"path", dir}}, "{\"code\":400,\"msg\":\"只支持定位文件\"}\n"},
      {{{"path", dir + "/../somewhere/."}}, "{\"code\":400,\"msg\":\"只支持定位文件\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(api_.Post("/api/fs/reveal", c.body).body, c.reply);
  }
  EXPECT_TRUE(revealer_->paths().empty());
}

TEST_F(FsAPI, RevealShowsTheCleanedPath) {
  const std::string p = file("show/me.md", "x");
  // The folder sub is never created, so the .. after it must be resolved as text; asking the
  // system for the raw path would fail. The blanks and the tab at the ends go as well, leaving p.
  const std::string messy = "  " + api_.files().root() + "//show/./sub/../me.md\t";
  Reply r = api_.Post("/api/fs/reveal", {{"path", messy}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.body, "{\"code\":0,\"data\":{\"path\":\"" + p + "\"},\"msg\":\"ok\"}\n");
  EXPECT_EQ(revealer_->paths(), (std::vector<std::string>{p}));
}

TEST_F(FsAPI, RevealReportsAFileManagerThatCouldNotBeStarted) {
  const std::string p = file("me.md", "x");
  revealer_->Fail("启动 xdg-open: No such file or directory");
  Reply r = api_.Post("/api/fs/reveal", {{"path", p}});
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.msg(), "打开文件管理器失败: 启动 xdg-open: No such file or directory");
}

// Started with a root folder, a listing without a path shows that folder.
TEST(FsAPIWithRoot, ListWithoutAPathListsTheRootFolder) {
  // Declared before api, so it is destroyed after it and the folder outlives the server.
  qo::testing::TempDir root;
  root.write("first.md", "x");
  Config cfg;
  cfg.Root = root.root();
  LiveAPI api(std::move(cfg));
  Reply r = api.Get("/api/fs/list");
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["path"], root.root());
  ASSERT_EQ(r.data()["entries"].size(), 1u);
  EXPECT_EQ(r.data()["entries"][0]["name"], "first.md");
}

}  // namespace
}  // namespace qo::controller
