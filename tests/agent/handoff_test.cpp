/*
 * Checks how a review ticket becomes a Markdown work order for a file-channel agent, from single
 * table cells up to the files in its inbox. One sample ticket and one sample agent feed the pure
 * rendering tests, which pass in a fixed time so that the text can be compared exactly. The
 * writing tests go through a real store in a temporary folder and compare the files with what the
 * renderer and the schema builder return for the same input. They also cover file modes, planted
 * links, refused channels and a write that fails halfway.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal.h"
#include "agent/registry.h"
#include "agentskill/agentskill.h"
#include "base/path.h"

namespace qo::agent {
namespace {

using qo::testing::modeOf;
using qo::testing::readAll;

// Expected texts are read from the source tree, so changing the work order's wording means
// updating the golden file with it.
std::string golden(std::string_view name) {
  return readAll(base::JoinPath({QO_TEST_SOURCE_DIR, "golden", name}));
}

// Leaving out the suggestion gives an empty text, which the table shows as a dash.
review::HandoffOpinion op(std::string id, int64_t line, int64_t endLine, std::string quote,
                          std::string comment, std::string suggest = "") {
  return review::HandoffOpinion{.ID = std::move(id),
                                .Line = line,
                                .EndLine = endLine,
                                .Quote = std::move(quote),
                                .Comment = std::move(comment),
                                .Suggest = std::move(suggest),
                                .Status = "resolved",
                                .Version = 1};
}

// A single-file ticket whose opinions exercise every rule of a table cell.
review::HandoffInfo fileTicket() {
  // op_1 brings a pipe, a backslash and angle brackets, op_2 mixes CRLF and LF, op_3 ends before
  // it starts (20 to 18) with a comment of exactly 400 characters, and op_4 goes one character
  // over that limit. Changing any of them changes the golden file's expected text.
  return review::HandoffInfo{
      .DocID = "/home/u/docs/plan.md",
      .DocName = "plan.md",
      .TargetKind = "file",
      .FileCount = 1,
      .BatchID = "batch_0123456789abcdef",
      .BaseVersion = 3,
      .Checksum = "sha256:" + std::string(64, 'a'),
      .CreatedAt = kNow - 60,
      .LineCount = 40,
      .Opinions = {op("op_1", 12, 15, "x\\y <b> & c", "a|b", "改成 \"Monday\""),
                   op("op_2", 12, 12, "line one", "first\r\nsecond\nthird"),
                   op("op_3", 20, 18, "q", std::string(400, 'x')),
                   op("op_4", 30, 30, "q", std::string(400, 'y') + "z")},
      .Skipped = 2,
  };
}

AgentProfile fileAgent(int64_t maxBlocks = 5) {
  AgentProfile p;
  p.ID = "agt_0000beef";
  p.Name = "校对助手";
  p.Kind = "file";
  p.Enabled = true;
  p.Capability.MaxBlocks = maxBlocks;
  return p;
}

const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

TEST(Cell, MakesTextSafeForOneTableCell) {
  // Backslashes have to be escaped before pipes: a backslash and a pipe become three backslashes
  // and a pipe. In the other order the backslash added for the pipe would be doubled too, giving
  // four. A lone carriage return is no line break here and stays.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "\u2014"},
      {"plain", "plain"},
      {"a|b", "a\\|b"},
      {"x\\y", "x\\\\y"},
      {"\\|", "\\\\\\|"},
      {"one\r\ntwo\nthree", "one<br>two<br>three"},
      {"lone\rcr", "lone\rcr"},
      {std::string(400, 'x'), std::string(400, 'x')},
      {std::string(401, 'x'), std::string(400, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell(c.in), c.out) << c.in.substr(0, 20);
  // Code points, not bytes: 400 Chinese characters stay whole.
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so the text is 1200 bytes long and a
  // limit counted in bytes would cut it.
  for (int i = 0; i < 400; ++i) han += "字";
  EXPECT_EQ(cell(han), han);
  EXPECT_EQ(cell(han + "字"), han + "\u2026");
  // The escapes count towards the limit: 399 characters and one pipe become 401.
  EXPECT_EQ(cell(std::string(399, 'x') + "|"), std::string(399, 'x') + "\\\u2026");
}

// The end is shown only when it lies after the start. An earlier end (3) or a missing one (0)
// leaves the start line alone.
TEST(LineRange, JoinsADifferentEndWithAnEnDash) {
  EXPECT_EQ(lineRange(12, 15), "12\u201315");
  EXPECT_EQ(lineRange(12, 12), "12");
  EXPECT_EQ(lineRange(12, 3), "12");
  EXPECT_EQ(lineRange(12, 0), "12");
}

TEST(RenderHandoff, SingleFileWorkOrderMatchesGolden) {
  // The work order shows a local clock time, so the zone is pinned before rendering. tzset makes
  // the C library take up the changed variable.
  qo::testing::EnvGuard tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(
      renderHandoff(fileTicket(), "/data/agents/agt_0000beef/outbox", 5, fileAgent(), kFixedTime),
      golden("handoff_file.md"));
}

TEST(RenderHandoff, FolderTargetNamesFilesAndPutsThemInTheExample) {
  review::HandoffInfo t = fileTicket();
  t.TargetKind = "dir";
  t.FileCount = 3;
  t.Opinions = {op("op_1", 2, 4, "quote", "comment")};
  t.Opinions[0].File = "sub/a|b.md";
  const std::string out = renderHandoff(t, "/out", 20, fileAgent(), kFixedTime);
  EXPECT_NE(out.find("| 目标类型 | 评审目录（3 个 Markdown 成员） |\n"), std::string::npos);
  EXPECT_NE(out.find("目录目标：`文件` 列是目录内的相对路径，`行` 是**该文件内**的行号。\n"),
            std::string::npos);
  // In the table the file name goes through the cell escaping, so its pipe cannot start a new
  // column.
  EXPECT_NE(out.find("| `op_1` | sub/a\\|b.md | 2\u20134 | quote | comment | \u2014 |\n"),
            std::string::npos)
      << out;
  // The JSON example must carry the raw name, without the table's backslash: an agent copying it
  // has to name the real file.
  EXPECT_NE(out.find("\"file\": \"sub/a|b.md\",\n"), std::string::npos) << out;

  // The single-file example carries no "file".
  const std::string single = renderHandoff(fileTicket(), "/out", 20, fileAgent(), kFixedTime);
  EXPECT_EQ(single.find("\"file\""), std::string::npos);
}

TEST(RenderHandoff, TicketWithoutOpinionsEndsAfterTheFacts) {
  review::HandoffInfo t = fileTicket();
  t.Opinions.clear();
  const std::string out = renderHandoff(t, "/out", 20, fileAgent(), kFixedTime);
  EXPECT_TRUE(
      out.ends_with("| 生成时间 | 2023-11-14 22:13 |\n\n"
                    "本批次没有需要处理的批注（全部被否决或尚未完成）。无需输出提案。\n"))
      << out;
  // With no opinions there must be no second-level heading at all, so the sections that follow the
  // facts are left out whole and not printed empty.
  EXPECT_EQ(out.find("## "), std::string::npos);
}

// Opens the store in the constructor, so the tests can create agents at once.
class WriteHandoff : public Registry {
 protected:
  WriteHandoff() { open(); }
  // The limit is set on the returned copy only. It takes effect because WriteHandoff is given this
  // profile, so tests must pass it on and not fetch the agent again.
  AgentProfile agent(int64_t maxBlocks) {
    AgentProfile p = create("校对助手", "file");
    p.Capability.MaxBlocks = maxBlocks;
    return p;
  }
  std::string inbox(const AgentProfile& p) const { return at(p.Channel.Inbox); }
};

TEST_F(WriteHandoff, WritesWorkOrderAndSchemaIntoTheInbox) {
  const AgentProfile p = agent(5);
  auto res = store_->WriteHandoff(fileTicket(), p);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string in = inbox(p), out = at(p.Channel.Outbox);
  EXPECT_EQ(res->Handoff, in + "/batch_0123456789abcdef_handoff.md");
  EXPECT_EQ(res->Schema, in + "/batch_0123456789abcdef_proposal.schema.json");
  EXPECT_EQ(res->BatchID, "batch_0123456789abcdef");
  // Blocks counts the ticket's four opinions, while Skipped is handed through from the ticket.
  EXPECT_EQ(res->Blocks, 4);
  EXPECT_EQ(res->Skipped, 2);
  EXPECT_EQ(res->Outbox, out);
  EXPECT_EQ(res->ExpectedProposal, "batch_0123456789abcdef_proposal.json");
  EXPECT_EQ(res->Checksum, fileTicket().Checksum);

  // The expected text is rendered from the same ticket, limit and clock. The test clock moves only
  // when advanced, so both renderings carry the same time.
  EXPECT_EQ(readAll(res->Handoff), renderHandoff(fileTicket(), out, 5, p, clock_->Now()));
  EXPECT_EQ(readAll(res->Schema), agentskill::Schema(5));
  EXPECT_EQ(modeOf(res->Handoff), 0600u);
  EXPECT_EQ(modeOf(res->Schema), 0600u);
  EXPECT_EQ(modeOf(in), 0700u);
  EXPECT_EQ(modeOf(out), 0700u);
  EXPECT_EQ(qo::testing::namesIn(in),
            (std::vector<std::string>{"batch_0123456789abcdef_handoff.md",
                                      "batch_0123456789abcdef_proposal.schema.json"}))
      << "no temporary file is left";

  base::Json j = *res;
  // Comparing the dumped text and not the parsed values also pins the order of the keys.
  EXPECT_EQ(j.dump(), base::Json({{"handoff", res->Handoff},
                                  {"schema", res->Schema},
                                  {"batch_id", "batch_0123456789abcdef"},
                                  {"blocks", 4},
                                  {"skipped", 2},
                                  {"outbox", out},
                                  {"expected_proposal", "batch_0123456789abcdef_proposal.json"},
                                  {"checksum", fileTicket().Checksum}})
                          .dump());
}

// A limit of 0 falls back to 20, and the facts table, rule 6 and the schema must all say so. If
// they differed, an agent could obey one and break another.
TEST_F(WriteHandoff, NoLimitMeansTwentyEverywhere) {
  const AgentProfile p = agent(0);
  auto res = store_->WriteHandoff(fileTicket(), p);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const std::string order = readAll(res->Handoff);
  EXPECT_NE(order.find("| 待处理批注 | 4 条（单次上限 20 条） |\n"), std::string::npos);
  EXPECT_NE(order.find("6. 单次最多 20 个变更块；超出的部分请拆到下一次。\n"), std::string::npos);
  EXPECT_EQ(readAll(res->Schema), agentskill::Schema(20));
}

TEST_F(WriteHandoff, SecondHandoffOverwritesAndPlantedLinksAreReplaced) {
  const AgentProfile p = agent(5);
  ASSERT_TRUE(store_->WriteHandoff(fileTicket(), p));
  // Links planted under both names must not be written through.
  const std::string victim = tmp_.write("victim.txt", "keep me");
  const std::string order = inbox(p) + "/batch_0123456789abcdef_handoff.md";
  const std::string schema = inbox(p) + "/batch_0123456789abcdef_proposal.schema.json";
  for (const auto& path : {order, schema}) {
    // The written file has to go first, since symlink fails when the name already exists.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  }
  clock_->Advance(std::chrono::minutes(5));
  review::HandoffInfo t = fileTicket();
  // A different checksum makes the second work order recognisable, so finding it below proves the
  // file was rewritten.
  t.Checksum = "sha256:" + std::string(64, 'b');
  auto res = store_->WriteHandoff(t, p);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(readAll(victim), "keep me");
  for (const auto& path : {order, schema}) {
    struct stat st {};
    // lstat looks at the name itself. stat would follow a surviving link to the victim, which is a
    // regular file, and the check would pass wrongly.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  }
  EXPECT_NE(readAll(order).find(t.Checksum), std::string::npos);
  // Five minutes after 22:13 the order reads 22:18, though the ticket's own creation time is
  // unchanged: the time shown comes from the store's clock.
  EXPECT_NE(readAll(order).find("2023-11-14 22:18"), std::string::npos);
}

// Three inputs are refused with ErrAgentInvalid: an agent of another kind, an inbox that leads out
// of the data folder, and a batch ID with path parts, which matters because the file names are
// built from it.
TEST_F(WriteHandoff, RefusesWhatIsNoFileChannel) {
  AgentProfile mcp = create("工具", "mcp");
  auto res = store_->WriteHandoff(fileTicket(), mcp);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrAgentInvalid));

  AgentProfile escaping = agent(5);
  escaping.Channel.Inbox = "../outside";
  res = store_->WriteHandoff(fileTicket(), escaping);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrAgentInvalid));
  EXPECT_FALSE(base::PathExists(tmp_.path("outside"), base::DefaultEnv()));

  review::HandoffInfo noBatch = fileTicket();
  noBatch.BatchID = "../x";
  res = store_->WriteHandoff(noBatch, agent(5));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(base::Is(res.error(), ErrAgentInvalid));
}

TEST_F(WriteHandoff, AFailedSchemaWriteKeepsTheWorkOrder) {
  const AgentProfile p = agent(5);
  // Only renames whose path contains "schema" fail, so the work order, written first, goes
  // through. It is not rolled back, and the schema's final name never appears because the rename
  // is what would create it.
  env_.Fail({.op = qo::testing::FsOp::kRename, .err = ENOSPC, .pathHas = "schema"});
  auto res = store_->WriteHandoff(fileTicket(), p);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("schema"), std::string::npos) << res.error().message();
  EXPECT_TRUE(
      base::PathExists(inbox(p) + "/batch_0123456789abcdef_handoff.md", base::DefaultEnv()));
  EXPECT_FALSE(base::PathExists(inbox(p) + "/batch_0123456789abcdef_proposal.schema.json",
                                base::DefaultEnv()));
}

}  // namespace
}  // namespace qo::agent
