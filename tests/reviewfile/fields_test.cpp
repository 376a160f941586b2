// The document index through both directions, tree and stream, from its
// field list and the version record's (see testing/streamed.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "reviewfile/meta.h"
#include "testing/streamed.h"

namespace qo::reviewfile {
namespace {

using qo::testing::FieldRow;
using qo::testing::FilledRecord;

// An index entry keeps every key of the version but these two.
std::vector<std::string> entryKeys() {
  std::vector<std::string> keys = qo::testing::ListedKeys<model::Version>();
  std::erase_if(keys, [](const std::string& k) { return k == "doc_id" || k == "content"; });
  return keys;
}

metaFile fullIndex() {
  metaFile m;  // "schema" stays 0: it is written and never read back
  m.DocID = "文档";
  m.NextVersion = 4;
  m.UpdatedAt = 5;
  m.Keyslot = "钥匙";
  m.Versions = {versionMeta{FilledRecord<model::Version>()}, versionMeta{}};
  m.Batches = {FilledRecord<model::Batch>(), model::Batch{}};
  m.Files = {{"v/0003.bin", "sum3"}, {"ops.bin", "sum1"}};
  return m;
}

TEST(Fields, EveryRecordThroughBothDirectionsToTheGoldenBytes) {
  qo::testing::ExpectFieldsRoundTrip(
      {
          FieldRow<versionMeta>("versionMeta", versionMeta{FilledRecord<model::Version>()},
                                entryKeys()),
          FieldRow<metaFile>("metaFile", fullIndex(), qo::testing::ListedKeys<metaFile>()),
      },
      base::JoinPath({QO_TEST_SOURCE_DIR, "golden", "records.json"}));
}

// The index's reader: "schema" is never examined, the entries' "doc_id"
// and "content" are, the file sums must be texts in an object.
TEST(Fields, ReadingTheIndexKeepsItsRules) {
  struct {
    const char* text;
    const char* written;  // the index written again, or "" for an error
    const char* error;    // how the error ends
  } rows[] = {
      {R"({"schema": "three", "doc_id": "d", "files": null})",
       R"({"schema":0,"doc_id":"d","next_version":0,"updated_at":0,"versions":[]})", ""},
      {R"({"files": {"ops.bin": "s", "v/0001.bin": "t"}, "versions": [{"no": 2, "doc_id": "x"}]})",
       R"({"schema":0,"doc_id":"","next_version":0,"updated_at":0,"versions":[{"no":2,"id":"","created_at":0,"author":"","author_name":"","note":""}],"files":{"ops.bin":"s","v/0001.bin":"t"}})",
       ""},
      {R"({"files": ["ops.bin"]})", "", "files is not an object"},
      {R"({"files": {"ops.bin": 1}})", "", "files.ops.bin is not a text"},
      {R"({"versions": [{"doc_id": 1}]})", "", "doc_id is not a string"},
      {R"({"versions": [[]]})", "", "version entry is not an object"},
      {R"({"next_version": "1"})", "", "next_version is not an integer"},
      {R"([])", "", "index is not an object"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto back = base::ParseJSON<metaFile>(r.text);
    if (*r.written != 0) {
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(base::DumpJSON(base::Json(*back), -1), r.written);
    } else {
      ASSERT_FALSE(back);
      EXPECT_THAT(back.error().message(), ::testing::EndsWith(r.error));
    }
  }
}

}  // namespace
}  // namespace qo::reviewfile
