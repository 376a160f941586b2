/*
 * Exercises a notice store through its calls and through the JSON file behind it. The fixture
 * gives each test a folder of its own and a clock set by hand, so times and saved bytes can be
 * compared exactly. Tests either let the store write the file or write it first and then open it.
 * A second store opened on the same path shows what was really saved, since the first one answers
 * from memory. The parameterized suites derive from the fixture and run one body over a table of
 * cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "notice/notice.h"
#include "testing/clock.h"
#include "testing/temp_dir.h"

namespace qo::notice {
namespace {

constexpr int64_t kStart = 1700000000;

class NoticeTest : public ::testing::Test {
 protected:
  // Moves the clock off the whole second, so that an id built from nanoseconds can be told from
  // one built from seconds. At still reads kStart, as the fraction is dropped.
  void SetUp() override { clock_.Advance(std::chrono::nanoseconds(123456789)); }

  std::string file() const { return tmp_ + "/data/notices.json"; }
  // Fails the test if the file gives an error, so it suits only a missing or well-formed file.
  // Tests that expect an error call New themselves.
  std::unique_ptr<Store> open() {
    Opened o = New(file(), clock_, base::DefaultEnv());
    EXPECT_FALSE(o.err.has_value()) << o.err->message();
    return std::move(o.store);
  }
  static Notice titled(std::string title, bool read = false) {
    Notice n;
    n.Title = std::move(title);
    n.Read = read;
    return n;
  }
  // A file of n notices "n1" (oldest) to "nN" (newest, first); all but the
  // newest 50 are read.
  void fill(int n) {
    base::Json all = base::Json::array();
    for (int i = n; i >= 1; --i) {
      // The fields go by position and the last one is Read. With n = 200, n1 to n150 are read and
      // n151 to n200 are not. Counting down puts the newest first, the order in which the store
      // keeps its file.
      all.push_back(Notice{"ntc_" + std::to_string(i), kStart, "info", "n" + std::to_string(i), "",
                           "", "", i <= n - 50});
    }
    write(file(), base::DumpJSON(all));
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  static void write(const std::string& path, const std::string& data) {
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700, base::DefaultEnv()));
    ASSERT_TRUE(base::WriteFileViaTmp(path, data, 0600, base::DefaultEnv()));
  }
  // A missing file gives a marker text instead of an empty result, so a failed comparison prints
  // something readable.
  static std::string read(const std::string& path) {
    auto r = base::ReadFile(path, base::DefaultEnv());
    return r ? *r : std::string("<missing>");
  }
  // Gives the nine permission bits, or 0 when the path cannot be looked up.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  // Must stay above tmp_, which is initialized from it: members are built in the order they are
  // declared.
  qo::testing::TempDir dir_;
  const std::string tmp_ = dir_.root();
  qo::testing::ManualClock clock_ = qo::testing::ManualClock::AtUnix(kStart);
};

TEST_F(NoticeTest, AddFillsInKindTimeAndIdAndTrims) {
  auto s = open();
  Notice n = s->Add(titled("  收到  "));
  EXPECT_EQ(n.Kind, "info");
  EXPECT_EQ(n.At, kStart);
  EXPECT_EQ(n.Title, "收到");
  EXPECT_TRUE(std::regex_match(n.ID, std::regex("ntc_1700000000123456789_[0-9a-f]{8}"))) << n.ID;
  // The test does not move the clock between the two calls, so the random-looking suffix has to
  // keep the ids apart. This notice also counts in the list of three below.
  EXPECT_NE(s->Add(titled("x")).ID, n.ID);

  Notice given;
  given.ID = " own id ";
  given.At = 42;
  given.Kind = " odd kind ";
  given.Detail = "\t detail \n";
  given.DocID = " /d/a.md ";
  given.RefID = " prop_1 ";
  given.Read = true;
  Notice kept = s->Add(given);
  EXPECT_EQ(kept.ID, " own id ");      // an adder's id is stored unchanged
  EXPECT_EQ(kept.Kind, " odd kind ");  // the kind is not trimmed
  EXPECT_EQ(kept.At, 42);
  EXPECT_EQ(kept.Detail, "detail");
  EXPECT_EQ(kept.DocID, "/d/a.md");
  EXPECT_EQ(kept.RefID, "prop_1");
  EXPECT_TRUE(kept.Read);

  auto [list, unread] = s->List(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, kept.ID);  // newest first
  EXPECT_EQ(list[2].ID, n.ID);
  // The notice given as read stays read, which leaves the first one and "x".
  EXPECT_EQ(unread, 2);
}

struct DetailCase {
  const char* name;
  std::string in;
  std::string want;
  // GoogleTest calls this to show a parameter, so a failure prints the case's name and not its
  // long strings.
  friend void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }
};

class DetailCut : public NoticeTest, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(DetailCut, KeepsAtMostFiveHundredCharacters) {
  Notice n;
  n.Detail = GetParam().in;
  Notice got = open()->Add(n);
  EXPECT_EQ(got.Detail, GetParam().want);
  // The limit is in characters, not bytes: 500 of the Chinese ones take 1500 bytes in UTF-8 and
  // are still kept whole.
  EXPECT_LE(base::RuneCount(got.Detail), 500u);
}

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The ellipsis counts towards the limit: 501 characters become 499 and the mark, 500 in all.
// Trimming comes first, so 500 letters with four blanks around them are not cut, and the
// ideographic space U+3000 is trimmed too. The names become part of the test names, so they must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Notice, DetailCut,
    ::testing::Values(
        DetailCase{"Exactly500", rep("a", 500), rep("a", 500)},
        DetailCase{"Of501", rep("a", 501), rep("a", 499) + "…"},
        DetailCase{"Exactly500Chinese", rep("审", 500), rep("审", 500)},
        DetailCase{"Of501Chinese", rep("审", 501), rep("审", 499) + "…"},
        DetailCase{"TrimmedBeforeCounting", "  " + rep("a", 500) + " \n", rep("a", 500)},
        DetailCase{"TrimmedThenCut", "\u3000" + rep("a", 501) + "  ", rep("a", 499) + "…"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticeTest, KeepsTheNewestTwoHundred) {
  fill(200);
  auto s = open();
  s->Add(titled("n201"));
  auto [list, unread] = s->List(0);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().Title, "n201");
  EXPECT_EQ(list.back().Title, "n2");
  // The 50 unread from the file and the new one; n1, which dropped out, was already read.
  EXPECT_EQ(unread, 51);
  auto onDisk = base::ParseJSONValue(read(file()));
  ASSERT_TRUE(onDisk.has_value());
  ASSERT_EQ(onDisk->size(), 200u);
  EXPECT_EQ((*onDisk)[199]["title"], "n2");
}

TEST_F(NoticeTest, LoadsTheFirstTwoHundredRecordsAsTheyAre) {
  base::Json all = base::Json::array();
  for (int i = 0; i < 250; ++i) {
    // Records are taken as written: no kind, time or id is filled in.
    all.push_back({{"id", "f" + std::to_string(i)}, {"title", "t"}, {"read", i % 2 == 0}});
  }
  write(file(), base::DumpJSON(all));
  auto s = open();
  auto [list, unread] = s->List(500);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().ID, "f0");
  EXPECT_EQ(list.back().ID, "f199");
  EXPECT_EQ(list.front().Kind, "");
  EXPECT_EQ(list.front().At, 0);
  // Only kept records count: the odd ones of f0 to f199. All 250 would give 125.
  EXPECT_EQ(unread, 100);
}

struct LimitCase {
  const char* name;
  int limit;
  size_t want;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class ListLimit : public NoticeTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ListLimit, ReturnsUpToTwoHundredWithTheWholeUnreadCount) {
  fill(200);
  auto [list, unread] = open()->List(GetParam().limit);
  ASSERT_EQ(list.size(), GetParam().want);
  EXPECT_EQ(list.front().Title, "n200");
  // A limit of 7 gives n200 down to n194, and 201 - 7 = 194.
  EXPECT_EQ(list.back().Title, "n" + std::to_string(201 - GetParam().want));
  // The count covers the whole store, so a limit of 1 still reports 50.
  EXPECT_EQ(unread, 50);
}

// Zero, a negative limit and one above 200 all mean the full 200.
INSTANTIATE_TEST_SUITE_P(Notice, ListLimit,
                         ::testing::Values(LimitCase{"Zero", 0, 200},
                                           LimitCase{"Negative", -1, 200},
                                           LimitCase{"Above", 500, 200},
                                           LimitCase{"JustAbove", 201, 200}, LimitCase{"One", 1, 1},
                                           LimitCase{"Some", 7, 7}, LimitCase{"All", 200, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticeTest, ListOfAShortStoreGivesWhatThereIs) {
  auto s = open();
  s->Add(titled("only"));
  EXPECT_EQ(s->List(20).first.size(), 1u);
  EXPECT_EQ(New("", clock_, base::DefaultEnv()).store->List(20).first.size(), 0u);
}

TEST_F(NoticeTest, MarkingWritesOnlyWhatChanges) {
  auto s = open();
  Notice a = s->Add(titled("a"));
  Notice b = s->Add(titled("b"));
  // A stand-in content shows whether the store wrote the file again.
  const std::string sentinel = "untouched";
  // This works because the store does not read its file again after opening; its notices stay in
  // memory.
  write(file(), sentinel);

  s->MarkRead({});
  s->MarkRead({"", "   "});
  s->MarkRead({"ntc_nothing"});
  EXPECT_EQ(read(file()), sentinel);
  EXPECT_EQ(s->List(0).second, 2);

  // Ids are trimmed before they are looked up, and an unknown id does not keep the others from
  // being marked.
  s->MarkRead({"  " + a.ID + "\t", "ntc_nothing"});
  auto [list, unread] = s->List(0);
  EXPECT_EQ(unread, 1);
  EXPECT_FALSE(list[0].Read);
  EXPECT_TRUE(list[1].Read);
  EXPECT_NE(read(file()), sentinel);

  write(file(), sentinel);
  s->MarkRead({a.ID});  // already read
  EXPECT_EQ(read(file()), sentinel);

  s->MarkAllRead();
  EXPECT_EQ(s->List(0).second, 0);
  EXPECT_NE(read(file()), sentinel);
  // Opening again parses the file, so this also shows that the whole list replaced the sentinel.
  auto reread = open()->List(0);
  EXPECT_EQ(reread.second, 0);
  EXPECT_EQ(reread.first[0].ID, b.ID);

  write(file(), sentinel);
  s->MarkAllRead();  // nothing left to mark
  EXPECT_EQ(read(file()), sentinel);
}

TEST_F(NoticeTest, WritesAnIndentedArrayPrivately) {
  auto s = open();
  Notice n;
  n.ID = "ntc_1";
  n.At = 5;
  n.Title = "t";
  s->Add(n);
  // The empty detail, document and reference fields are left out of the record, while read is
  // written even when false. There is no line feed at the end.
  EXPECT_EQ(read(file()),
            "[\n  {\n    \"id\": \"ntc_1\",\n    \"at\": 5,\n    \"kind\": \"info\",\n"
            "    \"title\": \"t\",\n    \"read\": false\n  }\n]");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(tmp_ + "/data"), 0700u);
  EXPECT_FALSE(base::PathExists(file() + ".tmp", base::DefaultEnv()));

  Notice full = s->Add(ProposalReceived("Claude", 2, "/d/a.md", "prop_1"));
  auto back = open()->List(0).first;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].ID, full.ID);
  EXPECT_EQ(back[0].At, full.At);
  EXPECT_EQ(back[0].Kind, "proposal");
  EXPECT_EQ(back[0].Title, full.Title);
  EXPECT_EQ(back[0].Detail, full.Detail);
  EXPECT_EQ(back[0].DocID, "/d/a.md");
  EXPECT_EQ(back[0].RefID, "prop_1");
  EXPECT_FALSE(back[0].Read);
}

TEST_F(NoticeTest, BlankPathKeepsNoticesInMemoryOnly) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A store that took the blank path as a relative file name would write into the working folder,
  // so that folder is made the empty temporary one.
  ASSERT_EQ(chdir(tmp_.c_str()), 0);
  Opened o = New("  ", clock_, base::DefaultEnv());
  o.store->Add(titled("kept"));
  o.store->MarkAllRead();
  auto [list, unread] = o.store->List(0);
  bool wroteSomething = !std::filesystem::is_empty(tmp_);
  // The working folder belongs to the whole process. It is restored before the checks on the
  // results, so that a failed one cannot leave later tests in a removed folder.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(o.err.has_value());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Title, "kept");
  EXPECT_EQ(unread, 0);
  EXPECT_FALSE(wroteSomething);
}

struct OpenCase {
  const char* name;
  const char* text;  // nullptr: no file
  bool corrupt;
  friend void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }
};

class OpenFile : public NoticeTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFile, StartsEmptyWithoutErrorOrWithTheCorruption) {
  const OpenCase& c = GetParam();
  if (c.text) write(file(), c.text);
  Opened o = New(file(), clock_, base::DefaultEnv());
  // A store comes back even beside an error, so the caller can go on with an empty list.
  ASSERT_TRUE(o.store);
  EXPECT_EQ(o.store->List(0).first.size(), 0u);
  if (!c.corrupt) {
    EXPECT_FALSE(o.err.has_value()) << o.err->message();
    return;
  }
  ASSERT_TRUE(o.err.has_value());
  const std::string prefix = "消息文件损坏（已按空列表运行）: ";
  EXPECT_EQ(o.err->message().substr(0, prefix.size()), prefix);
  ASSERT_NE(o.err->cause(), nullptr);
  EXPECT_EQ(o.err->message(), prefix + o.err->cause()->message());
  EXPECT_EQ(read(file()), c.text);  // not moved aside

  // The damaged file stays until the next save, which replaces it with a valid array.
  o.store->Add(titled("first"));
  auto onDisk = base::ParseJSONValue(read(file()));
  ASSERT_TRUE(onDisk.has_value());
  ASSERT_TRUE(onDisk->is_array());
  ASSERT_EQ(onDisk->size(), 1u);
  EXPECT_EQ((*onDisk)[0]["title"], "first");
}

// An empty file and null count as an empty list, but blanks alone are corrupt. So is valid JSON of
// the wrong shape: an object in place of the array, or one field of the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Notice, OpenFile,
    ::testing::Values(OpenCase{"Missing", nullptr, false}, OpenCase{"Empty", "", false},
                      OpenCase{"Null", "null", false}, OpenCase{"EmptyArray", "[]", false},
                      OpenCase{"NotJSON", "{", true}, OpenCase{"Object", "{}", true},
                      OpenCase{"Whitespace", "  \n", true},
                      OpenCase{"WrongFieldType", R"([{"id": "a", "at": "noon"}])", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NoticeTest, UnreadableFileGivesTheReadError) {
  ASSERT_TRUE(
      base::MkdirAll(file(), 0700, base::DefaultEnv()));  // a folder where the file should be
  Opened o = New(file(), clock_, base::DefaultEnv());
  ASSERT_TRUE(o.err.has_value());
  // A file that cannot be read is not reported as corrupt: the message names the path and lacks
  // the corruption text.
  EXPECT_EQ(o.err->message().find("消息文件损坏"), std::string::npos);
  EXPECT_NE(o.err->message().find(file()), std::string::npos);
  EXPECT_TRUE(o.store->List(0).first.empty());
}

TEST_F(NoticeTest, FailedSaveIsSilentAndTheNoticeStaysListed) {
  // A plain file stands where the store needs a folder, so saving fails whatever rights the test
  // runs with.
  write(tmp_ + "/plain", "");
  Opened o = New(tmp_ + "/plain/notices.json", clock_, base::DefaultEnv());
  o.store->Add(titled("in memory"));
  EXPECT_EQ(o.store->List(0).first.size(), 1u);
}

}  // namespace
}  // namespace qo::notice
