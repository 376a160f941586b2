/*
 * Tests the review repository through its files on disk: a test saves a sample document, reads or
 * damages the files directly, and then loads them through a newly opened repository. The fixture's
 * temp folder and manual clock are shared by the repositories of one test, so these see the same
 * data and user key while starting with separate keyrings. The tests hold meta.json to be the
 * commit point of a save, with sealed record files and plain version texts beside it. Damage is
 * expected to end in a backup and a warning, while a key failure or a backup that cannot be made
 * is expected to end in an error with the files left where they are.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "reviewfile/reviewfile.h"
#include "reviewfile/sample_doc.h"
#include "testing/clock.h"
#include "testing/env_guard.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

using base::Json;
using qo::testing::LogCapture;
using qo::testing::modeOf;
using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::TempDir;
using qo::testing::writeRaw;
using testing::kSecretComment;
using testing::kSecretInsert;
using testing::kSecretReason;
using testing::sampleDoc;

const std::string kDoc = "/home/u/docs/guide.md";

// Records are compared through their compact JSON text, so a field that the JSON conversion leaves
// out goes unchecked by these comparisons.
template <typename T>
std::string js(const T& v) {
  return base::DumpJSON(Json(v), -1);
}

model::Doc fullDoc() { return sampleDoc(kDoc); }

// GoogleTest builds a new fixture for each test, so no test sees the files or the user key of
// another.
class RepoTest : public ::testing::Test {
 protected:
  std::string reviewDir() const { return tmp_ / "data/review"; }
  std::string keysDir() const { return tmp_ / "data/keys"; }
  // A new repository, as a new process would make it: its own keyring.
  std::unique_ptr<Repo> open(base::Env* env = nullptr) {
    // The key provider gets the default file system even when env is a fault-injecting one, so
    // injected faults hit the repository's own work and not the reading of the user key. The
    // repository holds a pointer to clock_ and must not outlive the fixture.
    RepoOptions o;
    o.provider =
        std::make_shared<UserKeyProvider>(tmp_ / "config/quillorbit/user.key", base::DefaultEnv());
    o.clock = &clock_;
    return std::make_unique<Repo>(reviewDir(), keysDir(),
                                  env != nullptr ? *env : base::DefaultEnv(), std::move(o));
  }
  std::string docDir() const { return reviewDir() + "/" + model::DocKey(kDoc); }
  // ASSERT_TRUE leaves just this helper, so the test body goes on after a failed save.
  void save(const model::Doc& d) {
    auto r = open()->Save(d);
    ASSERT_TRUE(r) << r.error().message();
  }
  // ASSERT_* needs a void function, so a failed load is recorded with EXPECT_TRUE and the caller
  // goes on with an empty document.
  model::Doc load() {
    auto r = open()->Load(kDoc);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : model::Doc{};
  }
  // The name of the one backup of file in the document folder, or "".
  std::string backupOf(const std::string& file) const {
    // If several backups match, the last one listed wins.
    std::string found;
    for (const auto& n : namesIn(docDir())) {
      if (base::HasPrefix(n, file + ".corrupt-")) found = n;
    }
    return found;
  }
  // Replaces the index without going through Save. Some tests call this before the document folder
  // exists, so writeRaw has to make missing parent folders.
  void writeIndex(const Json& j) { writeRaw(docDir() + "/meta.json", base::DumpJSON(j, 2)); }

  TempDir tmp_;
  // The index test expects this start time back as updated_at.
  qo::testing::ManualClock clock_ = qo::testing::ManualClock::AtUnix(1700000000);
};

TEST_F(RepoTest, LoadOfUnsavedDocumentIsEmptyAndCreatesNothing) {
  auto d = load();
  EXPECT_EQ(d.DocID, kDoc);
  EXPECT_EQ(d.NextVersion, 1);
  EXPECT_TRUE(d.Opinions.empty() && d.Versions.empty() && d.Proposals.empty());
  EXPECT_EQ(d.Warning, "");
  // Both the review folder and the key folder lie below data, so this also shows that loading an
  // unsaved document makes no data key.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data"));
}

TEST_F(RepoTest, SaveThenLoadThroughFreshRepoGivesEqualRecords) {
  model::Doc in = fullDoc();
  save(in);
  model::Doc out = load();
  EXPECT_EQ(out.Warning, "");
  EXPECT_EQ(out.NextVersion, 3);
  EXPECT_EQ(js(out.Opinions), js(in.Opinions));
  EXPECT_EQ(js(out.Revisions), js(in.Revisions));
  EXPECT_EQ(js(out.Proposals), js(in.Proposals));
  EXPECT_EQ(js(out.Batches), js(in.Batches));
  // Versions keep their workflow fields; only the text stays on disk.
  ASSERT_EQ(out.Versions.size(), 2u);
  for (size_t i = 0; i < in.Versions.size(); ++i) {
    model::Version want = in.Versions[i];
    want.Content.clear();
    EXPECT_EQ(js(out.Versions[i]), js(want));
  }
  // The text that Load leaves out is fetched on demand by version number.
  EXPECT_EQ(*open()->VersionContent(kDoc, 2), "# 指南\n第二版\n");
}

TEST_F(RepoTest, FilesAndFoldersArePrivate) {
  save(fullDoc());
  for (const char* d : {"data/review", "data/keys"}) EXPECT_EQ(modeOf(tmp_ / d), 0700u) << d;
  EXPECT_EQ(modeOf(docDir()), 0700u);
  EXPECT_EQ(modeOf(docDir() + "/v"), 0700u);
  for (const char* f : {"meta.json", "ops.bin", "revs.bin", "prop.bin", "v/0001.bin", "v/0002.bin"})
    EXPECT_EQ(modeOf(docDir() + "/" + f), 0600u) << f;
  EXPECT_EQ(modeOf(keysDir() + "/dek.slot.userkey"), 0600u);
  // The full listing also shows that the save left no temp file behind.
  EXPECT_EQ(namesIn(docDir()),
            (std::vector<std::string>{"meta.json", "ops.bin", "prop.bin", "revs.bin", "v"}));
}

TEST_F(RepoTest, SealedFilesHoldNoPlaintext) {
  save(fullDoc());
  struct File {
    const char* name;
    const char* secret;
  };
  for (auto [name, secret] : {File{"ops.bin", kSecretComment}, File{"revs.bin", kSecretInsert},
                              File{"prop.bin", kSecretReason}}) {
    std::string bytes = readAll(docDir() + "/" + name);
    // The magic and the mode byte after it take 9 bytes together. The mode is 1 for a sealed box;
    // the test without a keyring expects 0 in the same place.
    EXPECT_EQ(bytes.substr(0, 9), std::string(kBoxMagic) + '\x01') << name;
    EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
    EXPECT_EQ(bytes.find("op_1"), std::string::npos) << name;
  }
}

TEST_F(RepoTest, IndexHasFixedKeyOrderTwoSpaceIndentAndNoFinalLineFeed) {
  model::Doc d = fullDoc();
  d.Batches.clear();
  d.Versions[0].Formal = 0;  // left out, like every empty workflow field
  d.Versions[0].State = "";
  save(d);
  std::string text = readAll(docDir() + "/meta.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(base::HasPrefix(text, "{\n  \"schema\": 3,\n  \"doc_id\": ")) << text;
  // The key lists below are not alphabetical, so this check relies on Json keeping keys in the
  // order of the text.
  Json j = *base::ParseJSONValue(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // No batches: the key is left out; an empty version list would still be written.
  // "files" names what the save staged, with the sums that commit them.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "doc_id", "next_version", "updated_at",
                                            "keyslot", "versions", "files"}));
  for (const char* name : {"ops.bin", "revs.bin", "prop.bin", "v/0001.bin", "v/0002.bin"}) {
    // The sums are taken over the bytes as stored: for the record files that is the sealed box,
    // not the JSON inside it.
    EXPECT_EQ(j["files"].value(name, ""), base::Sha256Hex(readAll(docDir() + "/" + name))) << name;
  }
  EXPECT_EQ(j["doc_id"], kDoc);
  EXPECT_EQ(j["next_version"], 3);
  EXPECT_EQ(j["updated_at"], 1700000000);
  // The same name ends the slot file, dek.slot.userkey.
  EXPECT_EQ(j["keyslot"], "userkey");
  std::vector<std::string> v1;
  for (auto it = j["versions"][0].begin(); it != j["versions"][0].end(); ++it)
    v1.push_back(it.key());
  // "formal" and "state" are missing because they were set to 0 and "" above. An entry written
  // with those fields set would carry more keys.
  EXPECT_EQ(v1, (std::vector<std::string>{"no", "id", "created_at", "author", "author_name", "note",
                                          "author_kind", "released_at", "released_by"}));
  // The text lives in the v folder and the document id stands once at the top of the index, so the
  // entries repeat neither.
  EXPECT_FALSE(j["versions"][1].contains("content"));
  EXPECT_FALSE(j["versions"][1].contains("doc_id"));

  model::Doc empty;
  empty.DocID = kDoc;
  empty.NextVersion = 1;
  save(empty);
  Json e = *base::ParseJSONValue(readAll(docDir() + "/meta.json"));
  // The empty list has to be written out: Load takes an index with an empty list as "no versions",
  // but rebuilds the list from the file names when there is no index.
  EXPECT_TRUE(e["versions"].is_array() && e["versions"].empty());
}

TEST_F(RepoTest, IndexWithoutWorkflowFieldsLoadsAsBefore) {
  // Besides the workflow fields, this index lacks "keyslot" and "files"; the load must accept that
  // without a warning.
  writeIndex(Json{{"schema", 3},
                  {"doc_id", kDoc},
                  {"next_version", 2},
                  {"updated_at", 1},
                  {"versions", Json::array({Json{{"no", 1},
                                                 {"id", "ver_1"},
                                                 {"created_at", 5},
                                                 {"author", "u"},
                                                 {"author_name", "U"},
                                                 {"note", ""}}})}});
  model::Doc d = load();
  ASSERT_EQ(d.Versions.size(), 1u);
  model::Version want;
  want.No = 1;
  want.ID = "ver_1";
  // The index entry has no doc_id, so Load has to fill it in from the document.
  want.DocID = kDoc;
  want.CreatedAt = 5;
  want.Author = "u";
  want.AuthorName = "U";
  EXPECT_EQ(js(d.Versions[0]), js(want));
  EXPECT_EQ(d.Warning, "");
}

TEST_F(RepoTest, VersionFilesAreWrittenOnce) {
  model::Doc d = fullDoc();
  save(d);
  // Version 1 is already listed in the index, so the second save must ignore this new text and
  // keep the stored file.
  d.Versions[0].Content = "changed afterwards";
  save(d);
  // The raw bytes equal the text: version files are stored plain, unlike the sealed record files.
  EXPECT_EQ(readAll(docDir() + "/v/0001.bin"), "# 指南\n第一版\n");
  EXPECT_EQ(*open()->VersionContent(kDoc, 1), "# 指南\n第一版\n");
}

TEST_F(RepoTest, VanishedVersionFileIsNotRewrittenEmpty) {
  model::Doc d = fullDoc();
  save(d);
  ASSERT_EQ(::unlink((docDir() + "/v/0001.bin").c_str()), 0);
  // The store no longer carries the text of a version it has written.
  for (auto& v : d.Versions) v.Content.clear();
  LogCapture log;
  save(d);
  // Writing the now empty Content would make a file that passes for the real text of version 1.
  // The save succeeds without the file and logs its path instead.
  EXPECT_FALSE(std::filesystem::exists(docDir() + "/v/0001.bin"));
  EXPECT_TRUE(log.Contains("/v/0001.bin"));
  auto r = open()->VersionContent(kDoc, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), model::ErrNotFound));
}

TEST_F(RepoTest, VersionFileNamesHaveAtLeastFourDigits) {
  model::Doc d;
  d.DocID = kDoc;
  // Four digits are a minimum width, not a limit: 7 is padded to 0007, 9999 just fits, and 10000
  // takes five.
  for (int64_t no : {7, 9999, 10000}) {
    model::Version v;
    v.No = no;
    v.Content = "text " + std::to_string(no);
    d.Versions.push_back(v);
  }
  save(d);
  // The names are in text order, so 10000.bin comes before 9999.bin. Code that needs versions by
  // number cannot rely on the order of such a listing.
  EXPECT_EQ(namesIn(docDir() + "/v"),
            (std::vector<std::string>{"0007.bin", "10000.bin", "9999.bin"}));
  EXPECT_EQ(*open()->VersionContent(kDoc, 10000), "text 10000");
}

TEST_F(RepoTest, VersionContentOfUnknownOrMissingVersionIsNotFound) {
  save(fullDoc());
  ASSERT_EQ(::unlink((docDir() + "/v/0002.bin").c_str()), 0);
  // Three ways to have no text: version 2 is listed but its file is gone, 3 was not saved, and 0
  // is below the first version number.
  for (int64_t no : {2, 3, 0}) {
    auto r = open()->VersionContent(kDoc, no);
    ASSERT_FALSE(r) << no;
    EXPECT_TRUE(base::Is(r.error(), model::ErrNotFound)) << no;
  }
}

TEST_F(RepoTest, NextVersionIsHighestPlusOneOrTheIndexValue) {
  struct Case {
    int64_t indexNext;
    std::vector<int64_t> versions;
    int64_t want;
  };
  // The larger of the index value and the highest version plus one wins. With {1, 2, 3} that is
  // max(7, 4) = 7, with {1, 2, 5} it is max(2, 6) = 6, and without versions an index value of 0 or
  // -4 is raised to 1.
  for (const auto& c :
       {Case{7, {1, 2, 3}, 7}, Case{2, {1, 2, 5}, 6}, Case{0, {}, 1}, Case{-4, {}, 1}}) {
    Json vs = Json::array();
    for (int64_t no : c.versions) vs.push_back(Json{{"no", no}, {"id", "ver"}});
    writeIndex(
        Json{{"schema", 3}, {"doc_id", kDoc}, {"next_version", c.indexNext}, {"versions", vs}});
    EXPECT_EQ(load().NextVersion, c.want) << c.indexNext;
  }
}

TEST_F(RepoTest, VersionsComeFromFileNamesOnlyWithoutAnIndex) {
  // A file counts when its name is digits plus a lower-case ".bin" and the number is above zero.
  // That leaves 1, 2 and 10000; 0000.bin, 0003.BIN and the folder 0004.bin made below are passed
  // over.
  for (const char* f :
       {"0001.bin", "0002.bin", "10000.bin", "notes.txt", "0003.BIN", "0000.bin", "x1.bin", ".bin"})
    writeRaw(docDir() + "/v/" + f, "t");
  ASSERT_TRUE(base::MkdirAll(docDir() + "/v/0004.bin", 0700, base::DefaultEnv()));
  model::Doc d = load();
  std::vector<int64_t> nos;
  for (const auto& v : d.Versions) {
    nos.push_back(v.No);
    // A file name carries just the number, so a rebuilt version has no id.
    EXPECT_EQ(v.ID, "");
    EXPECT_EQ(v.DocID, kDoc);
  }
  EXPECT_EQ(nos, (std::vector<int64_t>{1, 2, 10000}));
  EXPECT_EQ(d.NextVersion, 10001);

  // An index that lists no version has none: the files are leftovers of
  // saves that never reached it.
  writeIndex(
      Json{{"schema", 3}, {"doc_id", kDoc}, {"next_version", 1}, {"versions", Json::array()}});
  d = load();
  EXPECT_TRUE(d.Versions.empty());
  EXPECT_EQ(d.NextVersion, 1);
}

// A save that wrote version 3's file and then stopped before the index (a
// crash, a full disk) leaves the file unlisted. It is never read as version
// 3, and the save that lists version 3 writes its own text over it.
TEST_F(RepoTest, UnlistedVersionFileIsALeftoverThatTheListingSaveReplaces) {
  model::Doc d = fullDoc();
  save(d);
  writeRaw(docDir() + "/v/0003.bin", "never acknowledged");
  model::Doc loaded = load();
  ASSERT_EQ(loaded.Versions.size(), 2u);
  // The leftover file does not use up its number: the next version is still 3, not 4.
  EXPECT_EQ(loaded.NextVersion, 3);
  auto unlisted = open()->VersionContent(kDoc, 3);
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(base::Is(unlisted.error(), model::ErrNotFound));

  model::Version v3{.No = 3, .ID = "ver_3", .Content = "the committed text"};
  d.Versions.push_back(v3);
  d.NextVersion = 4;
  // Asks the save to write the text of version 3 even though a file of that name exists. The list
  // is still set for the last save below, which shows that a version listed in the index is not
  // rewritten even then.
  d.TextsToWrite = {3};
  save(d);
  EXPECT_EQ(*open()->VersionContent(kDoc, 3), "the committed text");
  // Once listed, the text is fixed.
  d.Versions.back().Content = "a later copy";
  save(d);
  EXPECT_EQ(readAll(docDir() + "/v/0003.bin"), "the committed text");
}

TEST_F(RepoTest, LoadRemovesTempFilesOfWritersThatNoLongerRun) {
  save(fullDoc());
  // No process has this id (it is above the system's limit); this one runs.
  const std::string gone = "999999999";
  const std::string live = std::to_string(::getpid());
  // A temp name is the target name, ".tmp-", the process id of the writer, "-" and a number. The
  // third entry shows that the cleanup reaches into the v folder too.
  const std::vector<std::string> stale = {"ops.bin.tmp-" + gone + "-3",
                                          "meta.json.tmp-" + gone + "-12",
                                          "v/0003.bin.tmp-" + gone + "-1"};
  // Kept are the file of a running process, which may still be writing it, and two names that do
  // not fit the pattern: one without a process id and one without the last number.
  const std::vector<std::string> kept = {"prop.bin.tmp-" + live + "-4", "notes.tmp-x",
                                         "v/0004.bin.tmp-" + gone};
  for (const auto& f : stale) writeRaw(docDir() + "/" + f, "half");
  for (const auto& f : kept) writeRaw(docDir() + "/" + f, "half");
  model::Doc d = load();
  EXPECT_EQ(d.Warning, "");
  EXPECT_EQ(d.Opinions.size(), 1u);
  for (const auto& f : stale) EXPECT_FALSE(std::filesystem::exists(docDir() + "/" + f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(docDir() + "/" + f)) << f;
}

TEST_F(RepoTest, DamagedRecordFileIsMovedAsideAndReported) {
  save(fullDoc());
  std::string ops = readAll(docDir() + "/ops.bin");
  // Flips a single bit in the middle of the file, which is enough for the authentication of the
  // box to fail.
  ops[ops.size() / 2] = static_cast<char>(ops[ops.size() / 2] ^ 0x40);
  writeRaw(docDir() + "/ops.bin", ops);

  model::Doc d = load();
  EXPECT_TRUE(d.Opinions.empty());
  // The record files are read independently of one another, so damage to the opinions costs
  // neither the revisions nor the proposals.
  EXPECT_EQ(d.Revisions.size(), 1u);
  EXPECT_EQ(d.Proposals.size(), 1u);
  std::string backup = backupOf("ops.bin");
  EXPECT_TRUE(std::regex_match(backup, std::regex(R"(ops\.bin\.corrupt-\d{8}-\d{6})"))) << backup;
  // The backup keeps the damaged bytes exactly as they were found.
  EXPECT_EQ(readAll(docDir() + "/" + backup), ops);
  EXPECT_FALSE(std::filesystem::exists(docDir() + "/ops.bin"));
  EXPECT_EQ(
      d.Warning,
      "审批意见读取失败（审批记录损坏: 认证失败（密钥不匹配或文件被修改）），已留底 " + backup);
}

TEST_F(RepoTest, DamagedIndexAndProposalsGiveTwoWarningsInOrder) {
  save(fullDoc());
  // Cut off in the middle of the list, so the index does not parse at all.
  writeRaw(docDir() + "/meta.json", "{\"schema\": 3, \"versions\": [");
  std::string prop = readAll(docDir() + "/prop.bin");
  prop.back() = static_cast<char>(prop.back() ^ 0x01);
  writeRaw(docDir() + "/prop.bin", prop);

  model::Doc d = load();
  std::string index = backupOf("meta.json"), props = backupOf("prop.bin");
  ASSERT_FALSE(index.empty() || props.empty());
  // Warnings are joined with "；" in the order index, then record files. The index part also says
  // that the version list was rebuilt from the files.
  EXPECT_EQ(d.Warning, "版本索引损坏，已留底 " + index +
                           "（版本列表按文件重建）；提案读取失败（审批记录损坏: "
                           "认证失败（密钥不匹配或文件被修改）），已留底 " +
                           props);
  // The index took the batches and the workflow fields with it.
  EXPECT_TRUE(d.Batches.empty());
  ASSERT_EQ(d.Versions.size(), 2u);
  EXPECT_EQ(d.Versions[1].State, "");
  // Without an index value, this comes from the highest file number: 0002.bin gives 2 + 1 = 3.
  EXPECT_EQ(d.NextVersion, 3);
  EXPECT_EQ(d.Opinions.size(), 1u);
  EXPECT_TRUE(d.Proposals.empty());
}

TEST_F(RepoTest, RecordFilePayloadShapes) {
  model::Doc d = fullDoc();
  save(d);
  // A second keyring over the same key folder and user key yields the data key that the save above
  // made, so the test can seal payloads which the repository is able to open.
  auto key = keyring(keysDir(),
                     std::make_shared<UserKeyProvider>(tmp_ / "config/quillorbit/user.key",
                                                       base::DefaultEnv()),
                     base::DefaultEnv())
                 .get();
  ASSERT_TRUE(key);
  // A sealed payload that is no list is moved aside; "null" and plain legacy
  // JSON read normally.
  writeRaw(docDir() + "/revs.bin", *sealBox(*key, opsLabel, R"({"id":"rev_1"})"));
  writeRaw(docDir() + "/prop.bin", *sealBox(*key, propLabel, "null"));
  // Plain JSON without the magic in front. The files written here no longer match the sums in the
  // index, yet the opinions and the "null" proposals still load.
  writeRaw(docDir() + "/ops.bin", js(d.Opinions));
  model::Doc out = load();
  EXPECT_EQ(js(out.Opinions), js(d.Opinions));
  EXPECT_TRUE(out.Revisions.empty());
  EXPECT_TRUE(out.Proposals.empty());
  // regex_match has to cover the whole warning, so a message about ops.bin or prop.bin would fail
  // the test as well.
  EXPECT_TRUE(std::regex_match(
      out.Warning, std::regex(R"(修订记录格式错误，已留底 revs\.bin\.corrupt-\d{8}-\d{6})")))
      << out.Warning;
}

TEST_F(RepoTest, DamagedFileThatCannotBeMovedAsideFailsTheLoad) {
  save(fullDoc());
  std::string ops = readAll(docDir() + "/ops.bin");
  // Byte 20 lies behind the 9-byte header, so the file is still recognised as a sealed box and
  // fails on its content.
  ops[20] = static_cast<char>(ops[20] ^ 0x01);
  writeRaw(docDir() + "/ops.bin", ops);
  qo::testing::FaultEnv stuck;
  // Backups are made with a rename that refuses to replace an existing file; this makes that
  // rename fail.
  stuck.Fail({.op = qo::testing::FsOp::kRenameNoReplace, .err = EACCES});
  auto r = open(&stuck)->Load(kDoc);
  // The load must fail here rather than return a document without opinions, since a later save of
  // that document would write over the one copy left.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCorruptRecord));
  EXPECT_NE(r.error().message().find(docDir() + "/ops.bin"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(readAll(docDir() + "/ops.bin"), ops);
}

// The disk fills up after the record files were staged and before the
// index: the save fails, the document loads as it was before it (the index
// commits a save), and once there is room again the next save goes through.
TEST_F(RepoTest, SaveCutShortByAFullDiskFailsAndTheNextSaveRecovers) {
  model::Doc d = fullDoc();
  save(d);
  qo::testing::FaultEnv disk;
  // Just the writes to paths containing meta.json fail, so the record files are staged first and
  // the save breaks at the index.
  disk.Fail({.op = qo::testing::FsOp::kWrite, .err = ENOSPC, .pathHas = "meta.json"});
  auto repo = open(&disk);
  d.Opinions.front().Comment = "changed while the disk was full";
  auto failed = repo->Save(d);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find(std::strerror(ENOSPC)), std::string::npos);
  // This error type tells the caller that the stored files are still the old ones. The rename
  // count of zero for meta.json confirms it for the index.
  EXPECT_NE(base::As<review::NothingReplaced>(failed.error()), nullptr);
  EXPECT_EQ(disk.Count(qo::testing::FsOp::kRename, "meta.json"), 0u);
  for (const auto& n : namesIn(docDir())) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
  EXPECT_EQ(load().Opinions.front().Comment, kSecretComment);

  disk.Clear();
  d.Opinions.front().Comment = "after the disk had room again";
  // The same repository object is used again, so the failed save must not have left state in it
  // that spoils the next one.
  ASSERT_TRUE(repo->Save(d));
  model::Doc back = load();
  EXPECT_EQ(back.Opinions.front().Comment, "after the disk had room again");
  EXPECT_EQ(back.Warning, "");
  EXPECT_EQ(namesIn(docDir()),
            (std::vector<std::string>{"meta.json", "ops.bin", "prop.bin", "revs.bin", "v"}));
}

TEST_F(RepoTest, KeyFailureStopsLoadAndSaveWithoutMovingAnything) {
  save(fullDoc());
  // The data folder came from another platform: only its slot is there.
  ASSERT_EQ(
      ::rename((keysDir() + "/dek.slot.userkey").c_str(), (keysDir() + "/dek.slot.dpapi").c_str()),
      0);
  auto repo = open();
  auto l = repo->Load(kDoc);
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), ErrKeySlotMismatch));
  // A key that cannot be had is not damage: the record files may be intact, so none of them gets a
  // ".corrupt-" backup.
  EXPECT_EQ(namesIn(docDir()),
            (std::vector<std::string>{"meta.json", "ops.bin", "prop.bin", "revs.bin", "v"}));

  model::Doc other;
  other.DocID = "/elsewhere/new.md";
  model::Version v;
  v.No = 1;
  v.Content = "text";
  other.Versions = {v};
  auto s = repo->Save(other);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrKeySlotMismatch));
  // Nothing of the refused save is stored, not even its version text.
  std::string otherDir = reviewDir() + "/" + model::DocKey(other.DocID);
  // The v folder is made before the key is asked for, so it remains, but empty.
  EXPECT_EQ(namesIn(otherDir), std::vector<std::string>{"v"});
  EXPECT_TRUE(namesIn(otherDir + "/v").empty());
  // No new slot is made beside the foreign one. A new data key could not open what the old one
  // sealed.
  EXPECT_EQ(namesIn(keysDir()), std::vector<std::string>{"dek.slot.dpapi"});

  // A document without record files still loads.
  auto plain = repo->Load(other.DocID);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->Versions.empty());
}

// Without a provider of its own the repository wraps its data key under the
// user key, which it reads and makes through its own file system too.
TEST_F(RepoTest, TheDefaultKeyProviderWorksThroughTheRepositorysFileSystem) {
  // Points the default provider into the temp folder, so the test does not touch the real
  // configuration. That provider uses quillorbit-key/user.key, not the path which the fixture
  // passes to its own provider.
  qo::testing::EnvGuard config("XDG_CONFIG_HOME", tmp_ / "config");
  qo::testing::FaultEnv disk;
  // The slot file dek.slot.userkey has no dot inside "userkey" and so is not caught by this
  // filter.
  disk.Fail({.op = qo::testing::FsOp::kCreate, .err = EACCES, .pathHas = "user.key"});
  RepoOptions o;
  o.clock = &clock_;
  Repo repo(reviewDir(), keysDir(), disk, std::move(o));
  auto s = repo.Save(fullDoc());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("写入用户密钥失败"), std::string::npos) << s.error().message();
  // The count shows that the key file was attempted through the repository's file system, not
  // through the default one.
  EXPECT_GT(disk.Count(qo::testing::FsOp::kCreate, "user.key"), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "config/quillorbit-key/user.key"));

  disk.Clear();
  // The same object succeeds once the fault is gone, so the earlier key failure was not
  // remembered.
  ASSERT_TRUE(repo.Save(fullDoc()));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "config/quillorbit-key/user.key"));
}

TEST_F(RepoTest, RepositoryWithoutKeyringWritesPlainContainers) {
  RepoOptions o;
  o.clock = &clock_;
  Repo repo(reviewDir(), "", base::DefaultEnv(), o);
  model::Doc d = fullDoc();
  ASSERT_TRUE(repo.Save(d));
  // A plain container is the magic, a mode byte of 0 and then the compact JSON, byte for byte as
  // js() gives it.
  EXPECT_EQ(readAll(docDir() + "/ops.bin"), std::string(kBoxMagic) + '\0' + js(d.Opinions));
  EXPECT_FALSE(base::ParseJSONValue(readAll(docDir() + "/meta.json"))->contains("keyslot"));
  auto out = repo.Load(kDoc);
  ASSERT_TRUE(out);
  EXPECT_EQ(js(out->Proposals), js(d.Proposals));
  EXPECT_FALSE(std::filesystem::exists(keysDir()));
}

TEST_F(RepoTest, LegacyFileIsMigratedOnFirstLoad) {
  model::Doc legacy = fullDoc();
  // The id and the next version stored in the legacy file are both overruled: the document gets
  // the id it was asked for, and the versions 1 and 2 give 3.
  legacy.DocID = "C:\\old\\spelling.md";
  legacy.NextVersion = 0;
  legacy.Batches.clear();
  // A legacy document is one JSON file beside the folders, named after the same document key.
  const std::string path = reviewDir() + "/" + model::DocKey(kDoc) + ".json";
  writeRaw(path, js(legacy));

  LogCapture log;
  model::Doc d = load();
  EXPECT_EQ(d.Warning, "");
  EXPECT_EQ(d.DocID, kDoc);
  EXPECT_EQ(d.NextVersion, 3);
  EXPECT_EQ(js(d.Opinions), js(legacy.Opinions));
  EXPECT_EQ(d.Versions.size(), 2u);
  // The legacy JSON carries the version texts inline; the migration has to move them into version
  // files.
  EXPECT_EQ(readAll(docDir() + "/v/0002.bin"), "# 指南\n第二版\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The original is renamed, not deleted, so its content survives the migration.
  EXPECT_TRUE(std::filesystem::exists(path + ".migrated"));
  EXPECT_TRUE(log.Contains("[review] 已迁移旧格式审批记录 -> " + docDir()));
  EXPECT_EQ(base::ParseJSONValue(readAll(docDir() + "/meta.json"))->at("doc_id"), kDoc);

  // Once the folder exists a legacy file is never looked at again.
  writeRaw(path, "{\"opinions\": []}");
  // The legacy file now holds no opinions, so finding one shows that the folder was read.
  EXPECT_EQ(load().Opinions.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(RepoTest, LegacyFileThatIsNotJsonIsMovedAsideAndTheDocumentLoadsEmpty) {
  const std::string path = reviewDir() + "/" + model::DocKey(kDoc) + ".json";
  writeRaw(path, "{not json");
  model::Doc d = load();
  EXPECT_TRUE(d.Opinions.empty() && d.Versions.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto names = namesIn(reviewDir());
  // The backup is the one entry left, so a failed migration does not leave a document folder
  // behind.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(names[0], model::DocKey(kDoc) + ".json.corrupt-")) << names[0];
}

TEST_F(RepoTest, ListingsReadOnlyUsableIndexes) {
  auto repo = open();
  // A missing review folder counts as an empty repository, not as an error.
  EXPECT_TRUE(repo->ListDocIDs()->empty());  // no review folder yet
  EXPECT_TRUE(repo->ListBatches()->empty());

  model::Doc b = fullDoc();
  b.DocID = "/z/b.md";
  // A batch with a blank document id gets the id of the document whose index holds it, so it is
  // expected below as batch_0001@/z/b.md.
  b.Batches[0].DocID = "  ";
  b.Batches.push_back(b.Batches[0]);
  b.Batches[1].ID = "batch_0002";
  b.Batches[1].DocID = "/z/b.md";
  model::Doc a;
  a.DocID = "/a.md";
  model::Batch ab;
  ab.ID = "batch_00a1";
  ab.DocID = "/a.md";
  a.Batches = {ab};
  ASSERT_TRUE(repo->Save(b));
  ASSERT_TRUE(repo->Save(a));
  // Left out: no index, an empty one, a damaged one, a blank id, a plain file.
  ASSERT_TRUE(base::MkdirAll(reviewDir() + "/noindex", 0700, base::DefaultEnv()));
  writeRaw(reviewDir() + "/empty/meta.json", "");
  writeRaw(reviewDir() + "/damaged/meta.json", "{");
  writeRaw(reviewDir() + "/blank/meta.json", R"({"schema":3,"doc_id":"  ","versions":[]})");
  writeRaw(reviewDir() + "/stray.json", "{}");

  EXPECT_EQ(*repo->ListDocIDs(), (std::vector<std::string>{"/a.md", "/z/b.md"}));
  auto batches = repo->ListBatches();
  ASSERT_TRUE(batches);
  std::vector<std::string> got;
  for (const auto& x : *batches) got.push_back(x.ID + "@" + x.DocID);
  // Folders come in the order of their names, the document keys: "/a.md" is
  // 98715b91..., "/z/b.md" e47bc92a....
  ASSERT_EQ(model::DocKey("/a.md"), "98715b91f4fe41d7c4184e3a20ce1e41c7459ff0");
  EXPECT_EQ(got, (std::vector<std::string>{"batch_00a1@/a.md", "batch_0001@/z/b.md",
                                           "batch_0002@/z/b.md"}));
  // Load would move a damaged index aside, but a listing skips it and leaves it in place.
  EXPECT_TRUE(std::filesystem::exists(reviewDir() + "/damaged/meta.json"));  // nothing moved
}

TEST_F(RepoTest, ConcurrentSavesLeaveEveryFileWhole) {
  auto repo = open();
  model::Doc base = fullDoc();
  std::vector<model::Doc> states;
  for (int i = 0; i < 2; ++i) {
    model::Doc d = base;
    // Long runs of a single letter make a mixture of the two writers visible in the final
    // comparison.
    d.Opinions[0].Comment = std::string(20000, i == 0 ? 'a' : 'b');
    states.push_back(d);
  }
  {
    // The jthreads join when this block ends, so both writers have finished their 20 saves before
    // the load below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        for (int n = 0; n < 20; ++n) ASSERT_TRUE(repo->Save(states[i]));
      });
    }
  }
  model::Doc out = load();
  EXPECT_EQ(out.Warning, "");
  ASSERT_EQ(out.Opinions.size(), 1u);
  // Either writer may come last, but the stored comment must be entirely from one of them.
  EXPECT_TRUE(out.Opinions[0].Comment == states[0].Opinions[0].Comment ||
              out.Opinions[0].Comment == states[1].Opinions[0].Comment);
  EXPECT_EQ(namesIn(docDir()),
            (std::vector<std::string>{"meta.json", "ops.bin", "prop.bin", "revs.bin", "v"}));
}

}  // namespace
}  // namespace qo::reviewfile
