/*
 * Checks the notices built for each kind of event: their kind, title, detail text, document,
 * reference and read flag. Every row calls one builder function and lists the fields it must
 * produce, and a single parameterised test compares them.
 */
#include <gtest/gtest.h>

#include "notice/notice.h"

namespace qo::notice {
namespace {

// The notice is built while the table is evaluated, so the test body only compares. The friend
// PrintTo makes GoogleTest show the row's name.
struct KindCase {
  const char* name;
  Notice got;
  const char* kind;
  const char* title;
  const char* detail;
  const char* doc;
  const char* ref;
  bool read;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

class Kinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(Kinds, CarryTheirTitleDetailAndReadState) {
  const KindCase& c = GetParam();
  EXPECT_EQ(c.got.Kind, c.kind);
  EXPECT_EQ(c.got.Title, c.title);
  EXPECT_EQ(c.got.Detail, c.detail);
  EXPECT_EQ(c.got.DocID, c.doc);
  EXPECT_EQ(c.got.RefID, c.ref);
  EXPECT_EQ(c.got.Read, c.read);
  // Builders leave the id and time unset; whoever stores a notice can't rely on them being filled.
  EXPECT_EQ(c.got.ID, "");
  EXPECT_EQ(c.got.At, 0);
}

// Details join their parts with " · ", and a summary of only blanks drops out along with its
// separator. StatusReported picks its kind by the last count: 4 and 0 give "result" with 4
// opinions, 4 and 2 give "clarify" with 2. Version pairs print as "1.2", and a release of 3 as
// "3.0". Accepting, rejecting a revision and releasing give notices that are already read; the
// other rows start unread.
INSTANTIATE_TEST_SUITE_P(
    Notice, Kinds,
    ::testing::Values(
        KindCase{"Proposal", ProposalReceived("Claude", 3, "/d/a.md", "prop_1"), "proposal",
                 "收到智能体提案", "Claude · 3 块", "/d/a.md", "prop_1", false},
        KindCase{"Revision", RevisionReceived("Claude", "改写引言", 2, "/d/a.md", "prop_2"),
                 "revision", "收到智能体修订", "Claude · 改写引言 · 2 块", "/d/a.md", "prop_2",
                 false},
        KindCase{"RevisionWithoutSummary", RevisionReceived("Claude", "  ", 1, "/d/a.md", "p"),
                 "revision", "收到智能体修订", "Claude · 1 块", "/d/a.md", "p", false},
        KindCase{"Result", StatusReported("Hermes", 4, 0, "/d/a.md"), "result",
                 "智能体回传处理结果", "Hermes · 4 条批注", "/d/a.md", "", false},
        KindCase{"Clarify", StatusReported("Hermes", 4, 2, "/d/a.md"), "clarify", "智能体待澄清",
                 "Hermes · 2 条批注需要你回答", "/d/a.md", "", false},
        KindCase{"Withdraw", ProposalWithdrawn("/d/a.md", "prop_1"), "withdraw", "智能体撤回提案",
                 "", "/d/a.md", "prop_1", false},
        KindCase{"Scan", ScanAccepted("文件代理", "/out/x_proposal.json", "/d/a.md", "prop_3"),
                 "scan", "文件通道收到提交", "文件代理 · /out/x_proposal.json", "/d/a.md", "prop_3",
                 false},
        KindCase{"ScanRejected", ScanRejected("文件代理", "批次已关闭", "/d/a.md"), "scan_rejected",
                 "文件通道提交被拒", "文件代理 · 批次已关闭", "/d/a.md", "", false},
        KindCase{"ProposalAccepted", ProposalAccepted(1, 2, 5, "/d/a.md", "prop_1"), "accepted",
                 "已接受提案", "1.2 · 5 块", "/d/a.md", "prop_1", true},
        KindCase{"RevisionAccepted", RevisionAccepted(2, 1, 1, "/d/a.md", "prop_2"), "accepted",
                 "已接受修订", "2.1 · 1 块", "/d/a.md", "prop_2", true},
        KindCase{"RevisionRejected", RevisionRejected("  不需要  ", "/d/a.md", "prop_2"),
                 "rejected", "已否决修订", "不需要", "/d/a.md", "prop_2", true},
        KindCase{"Release", VersionReleased(3, "/d/a.md", "ver_1"), "release", "已放行正式版",
                 "3.0", "/d/a.md", "ver_1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::notice
