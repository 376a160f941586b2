/*
 * Pins the JSON form of the stored records, the key derived from a document path and the text of
 * the model's errors. The record tests convert structs to Json and compare key lists, then send a
 * filled document through text and back and feed the reader malformed input. Key names, their
 * order and which of them may be left out are all part of what is checked, so a change to a
 * record's fields usually needs a matching change here.
 */
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/json.h"
#include "model/model.h"

namespace qo::model {
namespace {

// Keeps the iteration order of the Json object. The expected lists aren't alphabetical, so
// comparing against them checks the order of writing as well as the set of keys.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Keys = std::vector<std::string>;

// Default records show which keys are written even when empty or zero. An empty Opinion still
// writes "suggest" but leaves out "verdict" and "thread"; a new field that is always written has
// to be added to these lists.
TEST(Records, EmptyRecordsWriteOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(keysOf(Json(Opinion{})),
            (Keys{"id", "doc_id", "version", "line", "end_line", "quote", "comment", "suggest",
                  "author", "author_name", "created_at", "status"}));
  EXPECT_EQ(keysOf(Json(OpinionMessage{})), (Keys{"role", "text", "at"}));
  EXPECT_EQ(keysOf(Json(Revision{})),
            (Keys{"id", "doc_id", "kind", "version", "start", "end", "line", "col", "text",
                  "author", "author_name", "created_at"}));
  EXPECT_EQ(keysOf(Json(Version{})),
            (Keys{"no", "id", "doc_id", "created_at", "author", "author_name", "note"}));
  EXPECT_EQ(keysOf(Json(Batch{})),
            (Keys{"id", "doc_id", "version", "created_at", "opinion_ids"}));
  EXPECT_EQ(keysOf(Json(Proposal{})),
            (Keys{"id", "doc_id", "batch_id", "base_version", "base_checksum", "agent",
                  "agent_name", "changes", "created_at"}));
  EXPECT_EQ(keysOf(Json(ChangeBlock{})),
            (Keys{"id", "opinion_id", "file", "line", "end_line", "quote", "replace", "reason",
                  "status", "created_at"}));
  EXPECT_EQ(keysOf(Json(Doc{})),
            (Keys{"doc_id", "next_version", "opinions", "versions", "updated_at"}));
  EXPECT_EQ(keysOf(Json(Meta{})), (Keys{"current_version", "loaded_at"}));
}

// Every optional field gets a non-empty, non-zero value, otherwise its key would be left out. The
// initialisers are positional, so inserting or moving a struct member shifts the values after it,
// and neighbours of the same type would still compile.
TEST(Records, FullRecordsWriteEveryKeyInOrder) {
  Opinion o{"op_1", "/d.md", "dir", "a.md", "go", 2, 3, 4, 1, "q", "c", "s", "u", "U", 9,
            "resolved", "reject", "why", "clarify", "note", "rejected",
            {OpinionMessage{"agent", "t", "a", "A", 5}}};
  EXPECT_EQ(keysOf(Json(o)),
            (Keys{"id", "doc_id", "target_kind", "file", "language", "version", "line", "end_line",
                  "quote_index", "quote", "comment", "suggest", "author", "author_name",
                  "created_at", "status", "verdict", "reject_reason", "agent_status", "agent_note",
                  "review_status", "thread"}));
  Version v{1, "ver_1", "/d", 2, "u", "U", "n", "ag", "agt_1", {"chg_1"}, 1, 2, "in_review",
            "agent", 1, "sum", "me", 3, "you", "text"};
  EXPECT_EQ(keysOf(Json(v)),
            (Keys{"no", "id", "doc_id", "created_at", "author", "author_name", "note", "agent",
                  "agent_id", "applied_changes", "formal", "revision", "state", "author_kind",
                  "base_version", "summary", "accepted_by", "released_at", "released_by",
                  "content"}));
  Batch b{"batch_1", "/d", "file", 1, 2, "/x.md", {"op_1"}, 3, "/r", "hash", 4};
  EXPECT_EQ(keysOf(Json(b)),
            (Keys{"id", "doc_id", "target_kind", "version", "created_at", "export_file",
                  "opinion_ids", "closed_at", "result_file", "result_hash", "imported_at"}));
}

// Compares the text before and after a parse. A key the writer drops would be missing from both
// texts and go unnoticed, so two nested values are also read directly from the parsed record.
TEST(Records, RoundTripKeepsEveryField) {
  Proposal p;
  p.ID = "prop_1";
  p.DocID = "/d.md";
  p.BaseVersion = 3;
  p.BaseChecksum = "sha256:ab";
  p.Agent = "claude";
  p.Kind = "draft";
  p.Round = 2;
  p.Note = "备注";
  ChangeBlock c;
  c.ID = "chg_1";
  c.Line = 1;
  c.EndLine = 2;
  c.Replace = "新";
  c.Status = "accepted";
  c.AppliedVersion = 4;
  p.Changes = {c};
  Doc d;
  d.DocID = "/d.md";
  d.NextVersion = 4;
  d.Proposals = {p};
  d.Opinions = {Opinion{.ID = "op_1", .Thread = {OpinionMessage{.Role = "human", .At = 7}}}};
  d.Versions = {Version{.No = 3, .AppliedChanges = {"chg_1"}}};
  d.Batches = {Batch{.ID = "batch_1", .OpinionIDs = {"op_1"}}};
  std::string text = base::DumpJSON(Json(d));
  auto back = base::ParseJSON<Doc>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(base::DumpJSON(Json(*back)), text);
  EXPECT_EQ(back->Proposals[0].Changes[0].Replace, "新");
  EXPECT_EQ(back->Opinions[0].Thread[0].At, 7);
}

// One bad value at any depth fails the whole document: a number inside a version's applied_changes
// is enough. Fractions and numbers given as strings are refused, and 99999999999999999999 is too
// large for a 64-bit integer.
TEST(Records, BadShapesAreErrors) {
  for (const char* text : {
           R"({"doc_id": 5})",
           R"({"next_version": "1"})",
           R"({"next_version": 1.5})",
           R"({"next_version": 99999999999999999999})",
           R"({"opinions": {}})",
           R"({"opinions": [1]})",
           R"([1, 2])",
           R"({"versions": [{"applied_changes": [1]}]})",
       }) {
    EXPECT_FALSE(base::ParseJSON<Doc>(text)) << text;
  }
  // Null is accepted for a string and for a list, which then stays empty, and an unknown key is
  // ignored.
  auto ok = base::ParseJSON<Doc>(R"({"doc_id": null, "opinions": null, "extra": 1})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Opinions.empty());
}

// An empty batch list is written as null while the other lists become empty arrays, so readers of
// a snapshot must accept null there.
TEST(Records, SnapshotListsAreEmptyButBatchesNull) {
  Json j = Snapshot{};
  EXPECT_TRUE(j["opinions"].is_array());
  EXPECT_TRUE(j["revisions"].is_array());
  EXPECT_TRUE(j["versions"].is_array());
  EXPECT_TRUE(j["proposals"].is_array());
  EXPECT_TRUE(j["batches"].is_null());
  // A single entry is enough to turn null into an array.
  Snapshot s;
  s.Batches.push_back(Batch{});
  EXPECT_TRUE(Json(s)["batches"].is_array());
}

// The key is the SHA-1 hex, 40 characters, of the trimmed and cleaned path. The untidy spelling
// loses its outer blanks, the doubled slash, "./", "x/.." and the final slash, leaving
// "/home/u/docs/a.md".
TEST(DocKey, SpellingsOfOnePathShareAKey) {
  const std::string k = DocKey("/home/u/docs/a.md");
  EXPECT_EQ(k.size(), 40u);
  EXPECT_EQ(k, base::Sha1Hex("/home/u/docs/a.md"));
  EXPECT_EQ(DocKey("  /home/u//docs/./x/../a.md/ \n"), k);
  EXPECT_NE(DocKey("/home/u/docs/a.md.bak"), k);
  // Paths are case-sensitive here.
  EXPECT_NE(DocKey("/home/u/docs/A.md"), k);
  // Blank input is no error: it cleans to ".", so all blank ids share one key.
  EXPECT_EQ(DocKey("  "), base::Sha1Hex("."));
}

TEST(Errors, MessagesAreExact) {
  struct Case {
    // Held by reference, so the checks below use the definition object itself and not a copy.
    const ErrorDef& def;
    const char* msg;
  } cases[] = {
      {ErrDocID, "docId 不能为空"},
      {ErrNotFound, "记录不存在"},
      {ErrInvalid, "参数不合法"},
      {ErrStoreClosed, "审阅数据存储已关闭"},
      {ErrUnresolved, "还有未处理的批注，全部处理完成后才能提交"},
      {ErrBatchUnresolved, "批次还有未处理的批注，全部处理完成后才能关闭"},
      {ErrNoBatch, "还没有可读取的批次，请先导出批注"},
      {ErrNoResultFile, "未找到处理结论文件"},
      {ErrProposalClosed, "提案不再受理"},
      {ErrBlockOpinion, "变更块必须关联一条批注"},
      {ErrBlockReason, "变更块必须填写修改理由"},
      {ErrStale, "原文已变化，提案基于的快照已过期"},
      {ErrMixedBase, "混选的提案基于不同版本，不能合并落地"},
  };
  // An error must carry the exact text and also still be recognised by the definition it was built
  // from.
  for (const auto& c : cases) {
    EXPECT_EQ(base::Error(c.def).message(), c.msg);
    EXPECT_TRUE(base::Is(base::Error(c.def), c.def));
  }
}

}  // namespace
}  // namespace qo::model
