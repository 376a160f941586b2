// What one scan makes of the files in an outbox, against the real review
// store and real files.
#include "agent/outbox.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

namespace qo::agent {
namespace {

using qo::testing::modeOf;
using qo::testing::readAll;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Several tests compare a file's bytes with a second call of this, or drop the same value twice as
// a duplicate, so equal values must give equal text.
std::string text(const base::Json& j) { return base::DumpJSON(j); }

// Follows one good file through everything a scan touches: the returned report, the review store,
// the renamed file, the notifier, the profile's statistics and the report kept by Last().
TEST_F(Outbox, ProposalBecomesAStoredProposalOfTheProfile) {
  makeScanner();
  drop(batch_ + "_proposal.json", text(proposal()));
  const ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.At, kNow);
  EXPECT_EQ(rep.Scanned, 1);
  EXPECT_EQ(rep.Accepted, 1);
  EXPECT_EQ(rep.Rejected, 0);
  EXPECT_TRUE(rep.Errors.empty()) << rep.Errors.front();

  auto stored = review_->ListProposals(doc_, batch_);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  const model::Proposal& p = stored->front();
  EXPECT_EQ(p.Agent, "校对助手") << "the profile, not the file's \"agent\"";
  EXPECT_EQ(p.AgentName, "校对助手");
  EXPECT_EQ(p.AgentID, agent_.ID);
  ASSERT_EQ(p.Changes.size(), 1u);
  EXPECT_EQ(p.Changes[0].Replace, "on Monday");

  // The archive name drops ".json" and puts the proposal id before the new ending, so
  // x_proposal.json becomes x_proposal.<id>.done.json. The id in the name ties the file to what
  // was stored.
  const std::string done = batch_ + "_proposal." + p.ID + ".done.json";
  EXPECT_THAT(p.ID, MatchesRegex("prop_[0-9a-f]{16}"));
  EXPECT_THAT(names(), ElementsAre(done));
  ASSERT_EQ(rep.Files.size(), 1u);
  const ScanFileResult& r = rep.Files[0];
  EXPECT_EQ(r.Status, "accepted");
  EXPECT_EQ(r.File, outbox(agent_) + "/" + done);
  EXPECT_EQ(r.ProposalID, p.ID);
  EXPECT_EQ(r.DocID, doc_);
  EXPECT_EQ(r.ProfileID, agent_.ID);
  EXPECT_EQ(r.ProfileName, "校对助手");
  // ASSERT rather than EXPECT, because the next line indexes the list and would read past its end
  // if nothing had been reported.
  ASSERT_EQ(results().size(), 1u) << "the notifier hears of it";
  EXPECT_EQ(results()[0].ProposalID, p.ID);

  // The profile is read again from the store, since agent_ is a copy taken before the scan and
  // would still show the old statistics.
  auto profile = store_->Get(agent_.ID);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->Stats.Proposals, 1);
  EXPECT_EQ(profile->Stats.LastSeenAt, kNow);

  const ScanReport last = scanner_->Last();
  EXPECT_EQ(last.Accepted, 1);
  EXPECT_EQ(last.Scanned, 1);
  // The JSON form leaves out what is empty: a report without errors has no "errors" key, and an
  // accepted file has no "code" key.
  base::Json j = last;
  EXPECT_EQ(j["files"][0]["status"], "accepted");
  EXPECT_FALSE(j.contains("errors"));
  EXPECT_FALSE(j["files"][0].contains("code"));

  // The archived name is never taken again.
  const ScanReport again = scanner_->ScanOnce();
  EXPECT_EQ(again.Scanned, 0);
}

// With a model set, the proposal's Agent is the model while AgentName stays the profile's name.
// Without one, as in the test above, both are the profile's name.
TEST_F(Outbox, ModelOfTheProfileIsTheSubmitter) {
  base::Json cfg = readJSON("agents.json");
  // The spaces around the value must be gone in the stored proposal, which is checked against
  // plain "gpt-x".
  cfg["agents"][0]["model"] = "  gpt-x  ";
  put("agents.json", base::DumpJSON(cfg));
  // The model was changed in the file behind the store's back, so the store is opened again and
  // the scanner is made after that, to work with the edited profile.
  open();
  makeScanner();
  drop("a_proposal.json", text(proposal()));
  ASSERT_EQ(scanner_->ScanOnce().Accepted, 1);
  auto stored = review_->ListProposals(doc_, batch_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().Agent, "gpt-x");
  EXPECT_EQ(stored->front().AgentName, "校对助手");
}

// One row of the refusal table. The name is only the file's ending; the test puts "x_" before it.
// An empty message matches whatever text comes, because every string contains the empty one.
struct Refusal {
  std::string name;
  // A function rather than a finished string, because the rows are built before a fixture exists.
  // The test passes in its document and a valid proposal, and each row spoils just the part it is
  // about.
  std::function<std::string(const std::string& doc, base::Json)> content;
  std::string code;
  std::string message;  // a part of it
};

class OutboxRefusals : public Outbox, public ::testing::WithParamInterface<Refusal> {};

// Runs once for each row. Whatever the reason for refusal, the same things must hold: one rejected
// file, the two files left in the outbox, a record that agrees with the report, one notice and
// nothing stored.
TEST_P(OutboxRefusals, AreRenamedWithARecordBeside) {
  const Refusal& c = GetParam();
  makeScanner();
  drop("x_" + c.name, c.content(doc_, proposal()));
  const ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 1);
  EXPECT_EQ(rep.Rejected, 1);
  EXPECT_EQ(rep.Accepted, 0);
  ASSERT_EQ(rep.Files.size(), 1u);
  const ScanFileResult& r = rep.Files[0];
  EXPECT_EQ(r.Status, "rejected");
  // An empty code in the table: the store's first rejection gives it.
  const std::string code = c.code.empty() && !r.Rejections.empty() ? r.Rejections[0].Code : c.code;
  // Guards the comparison below: a row without a code whose refusal also brought no rejections
  // would otherwise compare two empty strings and pass.
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(r.Code, code);
  EXPECT_THAT(r.Message, HasSubstr(c.message));
  EXPECT_TRUE(r.ProposalID.empty());

  // "<base>.<ns>.rejected.json" and "<base>.<ns>.error.json" with the same number.
  const std::string base = c.name.substr(0, c.name.size() - 5);
  // The test clock moves only when told to, so its reading after the scan is still the number the
  // scanner put into the names.
  const std::string ns = std::to_string(clock_->UnixNanos());
  // ElementsAre demands exactly these two names, so it also proves that the file no longer lies
  // under its old name, where the next scan would take it again.
  EXPECT_THAT(names(), ElementsAre("x_" + base + "." + ns + ".error.json",
                                   "x_" + base + "." + ns + ".rejected.json"));
  EXPECT_EQ(r.File, outbox(agent_) + "/x_" + base + "." + ns + ".rejected.json");
  const std::string record = outbox(agent_) + "/x_" + base + "." + ns + ".error.json";
  // The record is readable and writable by its owner alone.
  EXPECT_EQ(modeOf(record), 0600u);
  const std::string raw = readAll(record);
  ASSERT_TRUE(raw.ends_with("}\n"));
  auto j = base::ParseJSONValue(raw);
  ASSERT_TRUE(j.has_value()) << raw;
  EXPECT_EQ((*j)["at"], kNow);
  EXPECT_EQ((*j)["code"], code);
  EXPECT_EQ((*j)["message"], r.Message);
  EXPECT_EQ((*j)["profile_id"], agent_.ID);
  // The whole key list is compared, so a field added to the record or dropped from it fails here
  // and not only in a program that reads the record.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("at", "code", "message", "profile_id", "rejections"));
  // "rejections" is present in either case: null when the refusal did not come from single blocks,
  // otherwise a list as long as the one in the report.
  if (r.Rejections.empty()) {
    EXPECT_TRUE((*j)["rejections"].is_null());
  } else {
    ASSERT_EQ((*j)["rejections"].size(), r.Rejections.size());
    EXPECT_EQ((*j)["rejections"][0]["code"], r.Code);
  }
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].Code, code);

  // A refused file must leave no trace in the review store.
  auto stored = review_->ListProposals(doc_, "");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
}

// Takes the value by copy, so the key is missing only from the result and the caller's object
// stays whole.
base::Json without(base::Json j, const char* key) {
  j.erase(key);
  return j;
}

// The rows go from text that cannot be parsed, through missing fields and a document without a
// grant, to refusals by the review store itself; the revision rows follow with their own checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutboxRefusals,
    ::testing::Values(
        Refusal{"proposal.json",
                [](const std::string&, base::Json) { return std::string("{oops"); }, "invalid_json",
                "提案文件不是合法 JSON: "},
        Refusal{"proposal.json", [](const std::string&, base::Json) { return std::string(); },
                "invalid_json", "提案文件不是合法 JSON: "},
        Refusal{"proposal.json",
                [](const std::string&, base::Json j) {
                  // Well-formed JSON with a value of the wrong type, here a word where a line
                  // number belongs, is answered with the same code as text that does not parse.
                  j["changes"][0]["line"] = "three";
                  return text(j);
                },
                "invalid_json", "提案文件不是合法 JSON: "},
        Refusal{"proposal.json",
                [](const std::string&, base::Json j) { return text(without(j, "batch_id")); },
                "invalid_proposal", "提案缺少 doc_id 或 batch_id"},
        Refusal{"proposal.json",
                [](const std::string&, base::Json j) {
                  // A doc_id of spaces counts as a missing one.
                  j["doc_id"] = "  ";
                  return text(j);
                },
                "invalid_proposal", "提案缺少 doc_id 或 batch_id"},
        Refusal{"proposal.json",
                [](const std::string&, base::Json j) {
                  j["changes"] = base::Json::array();
                  return text(j);
                },
                "invalid_proposal", "提案至少要有 1 个变更块"},
        Refusal{"proposal.json",
                [](const std::string& doc, base::Json j) {
                  // A well-formed name of a document for which the agent was given no grant, so
                  // the grant check is what refuses it.
                  j["doc_id"] = doc + ".other.md";
                  return text(j);
                },
                "doc_not_granted", "该文档未授权给此智能体"},
        // The store's own refusal of a block: its code, "第 1 块：" and its message.
        Refusal{"proposal.json",
                [](const std::string&, base::Json j) {
                  // The quoted word is not what the document has on that line. The row's code is
                  // left empty, so the test takes the expected code from the first rejection in
                  // the result.
                  j["changes"][0]["quote"] = "tuesday";
                  return text(j);
                },
                "", "第 1 块："},
        Refusal{"proposal.json",
                [](const std::string&, base::Json j) {
                  // A batch the store does not know fails the submission as a whole, not one block
                  // of it. The message is left open in this row, and only the code is fixed.
                  j["batch_id"] = "batch_ffffffffffffffff";
                  return text(j);
                },
                "submit_failed", ""},
        Refusal{"revision.json",
                [](const std::string& doc, base::Json) {
                  // Here the document is given as "path" and in the next rows as "doc_id"; a
                  // revision may use either. What is missing is the summary.
                  return text({{"path", doc}, {"content", "x"}});
                },
                "invalid_revision", "修订缺少 path 或 summary"},
        Refusal{"revision.json",
                [](const std::string& doc, base::Json) {
                  // A null content counts as none given, so with no changes either there is
                  // nothing to submit.
                  return text({{"doc_id", doc}, {"summary", "s"}, {"content", nullptr}});
                },
                "invalid_revision", "修订至少要有 1 个变更块，或提供 content（整篇新正文）"},
        Refusal{
            "revision.json",
            [](const std::string& doc, base::Json p) {
              // Whole text and single changes together are ambiguous, and the file is refused
              // rather than one of them being preferred.
              return text(
                  {{"doc_id", doc}, {"summary", "s"}, {"content", "x"}, {"changes", p["changes"]}});
            },
            "invalid_revision", "content 与 changes 只能二选一"},
        Refusal{"revision.json", [](const std::string&, base::Json) { return std::string("[]"); },
                "invalid_json", "修订文件不是合法 JSON: "}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      // Test names must be unique and may hold no dot, so the file names in the rows cannot serve;
      // the index gives Case0, Case1 and so on.
      return "Case" + std::to_string(info.index);
    });

// The store's block refusal keeps every rejection, with the first one's code.
TEST_F(Outbox, BlockRefusalKeepsAllRejections) {
  makeScanner();
  // The argument is the quote, so the first block fails on it. The second block is a copy with its
  // reason emptied as well.
  base::Json p = proposal("tuesday");
  p["changes"].push_back(p["changes"][0]);
  p["changes"][1]["reason"] = "";
  drop("x_proposal.json", text(p));
  const ScanReport rep = scanner_->ScanOnce();
  ASSERT_EQ(rep.Files.size(), 1u);
  const ScanFileResult& r = rep.Files[0];
  ASSERT_GE(r.Rejections.size(), 1u);
  EXPECT_EQ(r.Code, r.Rejections[0].Code);
  EXPECT_FALSE(r.Code.empty());
  // Blocks are counted from 1 in the message, so the rejection of changes[0] is announced as block
  // 1.
  EXPECT_EQ(r.Message, "第 1 块：" + r.Rejections[0].Message);
}

// A revision file goes through the same scan as a proposal, but its acceptance carries a message
// of its own and its proposal belongs to the agent that dropped it.
TEST_F(Outbox, RevisionIsSubmittedAsAuthorDriven) {
  makeScanner();
  // The capitals show that the ending is recognised in any case, and the spaces around the path
  // that it is trimmed before the document is looked up.
  drop("r_REVISION.json",
       text({{"path", " " + doc_ + " "},
             {"summary", "capitalise the weekday"},
             {"content", "# Plan\n\nWe start Monday.\n\nThe team is small.\n"}}));
  const ScanReport rep = scanner_->ScanOnce();
  // The conditional keeps the failure text from reading Files[0] when the scan returned no file at
  // all.
  ASSERT_EQ(rep.Accepted, 1) << (rep.Files.empty() ? "" : rep.Files[0].Message);
  const ScanFileResult& r = rep.Files[0];
  EXPECT_EQ(r.Message, "作者驱动修订");
  EXPECT_EQ(r.DocID, doc_);
  EXPECT_THAT(names(), ElementsAre("r_REVISION." + r.ProposalID + ".done.json"));
  auto stored = review_->GetProposal(doc_, r.ProposalID);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->AgentID, agent_.ID);
}

TEST_F(Outbox, CapitalisedEndingKeepsItsCase) {
  makeScanner();
  drop("Plan_PROPOSAL.JSON", text(proposal()));
  const ScanReport rep = scanner_->ScanOnce();
  ASSERT_EQ(rep.Accepted, 1);
  // Only a lower-case ".json" is taken off before the id is added. With ".JSON" the full old name
  // stays in front, giving Plan_PROPOSAL.JSON.<id>.done.json.
  EXPECT_THAT(names(), ElementsAre("Plan_PROPOSAL.JSON." + rep.Files[0].ProposalID + ".done.json"));
}

// Duplicates are found by content, not by name. The first file counts as accepted or rejected; a
// later copy counts only under Skipped, although its own result has the status "rejected".
TEST_F(Outbox, SameContentIsSubmittedOnceWhateverItsNameOrMark) {
  makeScanner();
  const std::string content = text(proposal());
  // This file has a UTF-8 byte-order mark and the next has none. Both are there for one scan, and
  // the one that comes first by name is the one submitted.
  drop("a_proposal.json", "\xEF\xBB\xBF" + content);
  drop("b_proposal.json", content);
  ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 2);
  EXPECT_EQ(rep.Accepted, 1);
  EXPECT_EQ(rep.Rejected, 0);
  EXPECT_EQ(rep.Skipped, 1) << "a byte-order mark makes no new content";
  const std::string done = "a_proposal." + rep.Files[0].ProposalID + ".done.json";
  // The copy is answered like a refused file, saying what it repeats.
  const std::string ns = std::to_string(clock_->UnixNanos());
  EXPECT_THAT(names(), ElementsAre(done, "b_proposal." + ns + ".error.json",
                                   "b_proposal." + ns + ".rejected.json"));
  ASSERT_EQ(rep.Files.size(), 2u);
  EXPECT_EQ(rep.Files[1].Status, "rejected");
  EXPECT_EQ(rep.Files[1].Code, "duplicate");
  EXPECT_EQ(rep.Files[1].Message, "内容与已接受的提交相同，不再重复提交");
  EXPECT_EQ(rep.Files[1].File, outbox(agent_) + "/b_proposal." + ns + ".rejected.json");
  const base::Json record =
      base::ParseJSONValue(readAll(outbox(agent_) + "/b_proposal." + ns + ".error.json")).value();
  EXPECT_EQ(record["code"], "duplicate");
  EXPECT_EQ(record["message"], "内容与已接受的提交相同，不再重复提交");
  EXPECT_EQ(results().size(), 2u) << "the notifier hears of the copy too";
  EXPECT_EQ(scanner_->ScanOnce().Scanned, 0) << "nothing is left to read again";

  // A copy of a refused content says so.
  drop("d_proposal.json", "{oops");
  EXPECT_EQ(scanner_->ScanOnce().Rejected, 1);
  drop("e_proposal.json", "{oops");
  rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Rejected, 0);
  EXPECT_EQ(rep.Skipped, 1);
  ASSERT_EQ(rep.Files.size(), 1u);
  EXPECT_EQ(rep.Files[0].Code, "duplicate");
  EXPECT_EQ(rep.Files[0].Message,
            "内容与已被拒绝的提交相同，不再重复提交（原因见先前的 .error.json）");
  // Last() adds up over the turns of this scanner, unlike the report of a single scan: one copy in
  // the first scan and one in this make 2.
  EXPECT_EQ(scanner_->Last().Skipped, 2);

  auto stored = review_->ListProposals(doc_, batch_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);
}

// A new scanner (the program started again) has an empty seen table: what
// the last one skipped must not be there to be taken as new.
TEST_F(Outbox, ASkippedCopySurvivesNoRestart) {
  makeScanner();
  const std::string content = text(proposal());
  drop("a_proposal.json", content);
  drop("b_proposal.json", "\xEF\xBB\xBF" + content);
  ScanReport rep = scanner_->ScanOnce();
  ASSERT_EQ(rep.Accepted, 1);
  ASSERT_EQ(rep.Skipped, 1);
  // Three names by now: the finished first file, and the renamed copy with its record.
  const std::vector<std::string> before = names();

  // Replaces the scanner while the files and the review store stay as they are. None of the three
  // names may look like a submission to the new one.
  makeScanner();
  rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 0);
  EXPECT_EQ(rep.Accepted, 0);
  EXPECT_EQ(names(), before);
  auto stored = review_->ListProposals(doc_, batch_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);
}

TEST_F(Outbox, OnlyEnabledFileAgentsAreScanned) {
  const AgentProfile off = create("停用", "file");
  // The grant is given so that being disabled is the one thing that keeps this agent's file from
  // being taken.
  ASSERT_TRUE(store_->SetGrant(doc_, off.ID, true));
  ASSERT_TRUE(store_->SetEnabled(off.ID, false));
  drop("a_proposal.json", text(proposal()), 60, &off);
  // An agent of another kind has no channel; one given by hand is not scanned.
  const AgentProfile tool = create("工具", "mcp");
  base::Json cfg = readJSON("agents.json");
  // Index 2 follows from the order of creation: the fixture's agent, the disabled one, then this
  // one.
  cfg["agents"][2]["channel"] = {{"inbox", "tool/in"}, {"outbox", "tool/out"}};
  put("agents.json", base::DumpJSON(cfg));
  open();
  // The path is written out because the profile in hand was returned before the channel was put
  // into the file.
  qo::testing::writeRaw(at("tool/out/a_proposal.json"), text(proposal()));
  age(at("tool/out/a_proposal.json"), 60);
  makeScanner();

  // Both files are valid and old enough to be taken, so an unchanged outbox can only come from the
  // choice of agents.
  const ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 0);
  EXPECT_TRUE(rep.Errors.empty());
  EXPECT_THAT(names(&off), ElementsAre("a_proposal.json"));
  EXPECT_THAT(qo::testing::namesIn(at("tool/out")), ElementsAre("a_proposal.json"));
}

// Three things with a submission's name that are not regular files: a FIFO, a symbolic link and a
// directory. None may be read, renamed or removed.
TEST_F(Outbox, SpecialFilesAreSkippedNotOpenedAndReportedOnce) {
  makeScanner();
  const std::string fifo = outbox(agent_) + "/a_proposal.json";
  ASSERT_TRUE(base::MkdirAll(outbox(agent_), 0700, base::DefaultEnv()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link leads to a valid, settled proposal, so a scanner that followed it would accept the
  // file and the test would notice.
  const std::string target = tmp_.write("elsewhere/real_proposal.json", text(proposal()));
  age(target, 60);
  ASSERT_EQ(::symlink(target.c_str(), (outbox(agent_) + "/b_proposal.json").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(outbox(agent_) + "/c_proposal.json", 0700, base::DefaultEnv()));

  // A FIFO opened for reading would block this call until a writer came.
  ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 0);
  // The directory c_proposal.json is passed over without a word; only the FIFO and the link are
  // reported.
  EXPECT_THAT(rep.Errors, ElementsAre("a_proposal.json 不是普通文件，已跳过",
                                      "b_proposal.json 不是普通文件，已跳过"));
  rep = scanner_->ScanOnce();
  EXPECT_TRUE(rep.Errors.empty()) << "reported once, not at every turn";
  EXPECT_THAT(names(), ElementsAre("a_proposal.json", "b_proposal.json", "c_proposal.json"));
  EXPECT_EQ(readAll(target), text(proposal()));
  auto stored = review_->ListProposals(doc_, batch_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->empty());
}

TEST_F(Outbox, FileStillBeingWrittenIsLeftForALaterTurn) {
  makeScanner();
  const std::string content = text(proposal());
  // Half of the JSON cannot be parsed, so taking it too early would end in a refusal and the whole
  // text would come too late.
  const std::string half = content.substr(0, content.size() / 2);
  // Age 0 and never seen before: neither rule for a settled file is met, so the first look only
  // notes it.
  const std::string path = drop("a_proposal.json", half, 0);
  ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 0);
  EXPECT_TRUE(rep.Errors.empty());

  // The second half half a second later: changed since the last look.
  clock_->Advance(std::chrono::milliseconds(500));
  qo::testing::writeRaw(path, content);
  // Set back to age 0, so that the change since the last look decides and the file is not taken
  // for its age.
  age(path, 0);
  rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 0);
  EXPECT_THAT(names(), ElementsAre("a_proposal.json"));

  // Unchanged at the next look: taken, whole.
  clock_->Advance(std::chrono::seconds(1));
  rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Accepted, 1) << (rep.Files.empty() ? "" : rep.Files[0].Message);
  EXPECT_EQ(rep.Rejected, 0);
}

// Either rule is enough on its own. The steps below hold one of them false while trying the limit
// of the other.
TEST_F(Outbox, SettledIsUnchangedSinceTheLastLookOrTwoSecondsOld) {
  makeScanner();
  // Exactly on the limit, which counts as settled; the next file, at 1.9 seconds, is just under
  // it. Their reasons differ, so neither is a duplicate of the other.
  drop("a_proposal.json", text(proposal()), 2.0);
  const std::string young = drop("b_proposal.json", text(proposal("monday", "draft one")), 1.9);
  ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 1) << "two seconds old is taken at the first look, younger is not";
  ASSERT_EQ(rep.Files.size(), 1u);
  EXPECT_EQ(rep.Files[0].Status, "accepted") << rep.Files[0].Message;
  EXPECT_THAT(rep.Files[0].File, HasSubstr("/a_proposal.prop_"));

  // Rewritten a second later and still younger than two seconds: left.
  clock_->Advance(std::chrono::seconds(1));
  qo::testing::writeRaw(young, text(proposal("monday", "draft number two")));
  // Without this the rewritten file would get whatever time the write gave it; 1.9 keeps it
  // changed and too young at once.
  age(young, 1.9);
  rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 0);
  EXPECT_TRUE(rep.Files.empty());

  // Rewritten again, but its last write is two seconds old by the look: taken
  // although it changed since the previous look.
  clock_->Advance(std::chrono::seconds(1));
  qo::testing::writeRaw(young, text(proposal("monday", "final")));
  age(young, 2.0);
  rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Scanned, 1);
  ASSERT_EQ(rep.Files.size(), 1u);
  EXPECT_EQ(rep.Files[0].Status, "accepted") << rep.Files[0].Message;
  EXPECT_THAT(rep.Files[0].File, HasSubstr("/b_proposal.prop_"));
  auto stored = review_->FindProposal(rep.Files[0].ProposalID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Changes.size(), 1u);
  // The last of the three texts is the one stored, so nothing from the earlier looks was kept and
  // submitted.
  EXPECT_EQ(stored->Changes[0].Reason, "final");
}

// Another program takes each archive name just before the scanner renames a
// file to it: its file stays as it was, the submission keeps its old name and
// the scan says why.
TEST_F(Outbox, ArchiveNameAlreadyTakenIsNeverReplaced) {
  makeScanner();
  drop("a_proposal.json", text(proposal()));
  drop("b_proposal.json", "{oops");
  std::vector<std::string> taken;
  // The hook runs before the file call it is told of, and returning 0 lets that call go ahead.
  // That puts the foreign file in place at the last moment, after any check the scanner could have
  // made.
  env_.SetHook([&](const qo::testing::FsCall& call) {
    const bool archiveName = call.to.ends_with(".done.json") || call.to.ends_with(".rejected.json");
    // The name is taken once only, although more than one call may aim at it. Looking with the
    // default environment keeps this check from calling the hook again.
    if (archiveName && !base::PathExists(call.to, base::DefaultEnv())) {
      qo::testing::writeRaw(call.to, "not the scanner's");
      taken.push_back(call.to);
    }
    return 0;
  });
  const ScanReport rep = scanner_->ScanOnce();
  // Taken off before the checks, so that the file calls below run without it.
  env_.SetHook(nullptr);

  EXPECT_EQ(rep.Accepted, 1);
  EXPECT_EQ(rep.Rejected, 1);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_THAT(taken[0], MatchesRegex(".*/a_proposal\\.prop_[0-9a-f]+\\.done\\.json"));
  EXPECT_EQ(taken[1], outbox(agent_) + "/b_proposal." + std::to_string(clock_->UnixNanos()) +
                          ".rejected.json");
  for (const std::string& t : taken) EXPECT_EQ(readAll(t), "not the scanner's") << t;
  // Both failures carry the system's text for a name that exists. The first also says that the
  // proposal is already stored, so nobody submits it again by hand.
  EXPECT_THAT(rep.Errors,
              ElementsAre(AllOf(HasSubstr("a_proposal.json 归档失败（提案已入库）: "),
                                HasSubstr("File exists")),
                          AllOf(HasSubstr("归档被拒提案失败: "), HasSubstr("File exists"))));
  ASSERT_EQ(rep.Files.size(), 2u);
  // With no rename done, the report must give the old names, where the files really are.
  EXPECT_EQ(rep.Files[0].File, outbox(agent_) + "/a_proposal.json");
  EXPECT_EQ(rep.Files[1].File, outbox(agent_) + "/b_proposal.json");
  EXPECT_EQ(readAll(outbox(agent_) + "/a_proposal.json"), text(proposal()));
  EXPECT_EQ(readAll(outbox(agent_) + "/b_proposal.json"), "{oops");
  // The record is still written, but beside the old name and without the number: b_proposal.json
  // gives b_proposal.json.error.json.
  EXPECT_TRUE(base::PathExists(outbox(agent_) + "/b_proposal.json.error.json", base::DefaultEnv()));
}

TEST_F(Outbox, OversizedFileIsRefusedUnread) {
  makeScanner();
  // One byte over the limit, made as a sparse file so that the test does not have to write 32 MiB.
  const std::string path =
      tmp_.sparse("data/" + agent_.Channel.Outbox + "/big_proposal.json", kMaxSubmissionBytes + 1);
  age(path, 60);
  // Fails the test if the file is opened at all: the size must be judged without opening it.
  env_.SetHook([&](const qo::testing::FsCall& call) {
    if (call.op == qo::testing::FsOp::kOpen && call.path == path) ADD_FAILURE() << "opened";
    return 0;
  });
  const ScanReport rep = scanner_->ScanOnce();
  env_.SetHook(nullptr);
  ASSERT_EQ(rep.Rejected, 1);
  // Too large shares its code with text that cannot be parsed; only the message tells the two
  // apart.
  EXPECT_EQ(rep.Files[0].Code, "invalid_json");
  EXPECT_EQ(rep.Files[0].Message, "提案文件不是合法 JSON: 文件超过 32 MiB 上限，未读取");
}

TEST_F(Outbox, ScanErrorsAreReportedAndTheFileTriedAgain) {
  makeScanner();
  drop("a_proposal.json", text(proposal()));
  // Fails the first opening only, so the next turn can read the file. The two rules below have no
  // count and hold until Clear().
  env_.Fail({.op = qo::testing::FsOp::kOpen, .err = EACCES, .pathHas = "a_proposal", .times = 1});
  // Renames fail from here on, both forms of the no-replace rename.
  env_.Fail({.op = qo::testing::FsOp::kRenameNoReplace, .err = EACCES, .pathHas = "_proposal"});
  // The link is the second way to rename without replacing; if it were left working, the file
  // would still be archived.
  env_.Fail({.op = qo::testing::FsOp::kLink, .err = EACCES, .pathHas = "_proposal"});
  ScanReport rep = scanner_->ScanOnce();
  // A file that could not be read is not counted as scanned and is not remembered as processed,
  // which is what lets the next turn take it.
  EXPECT_EQ(rep.Scanned, 0);
  ASSERT_EQ(rep.Errors.size(), 1u);
  EXPECT_THAT(rep.Errors[0], HasSubstr("读取 a_proposal.json 失败: "));

  // Read at the next turn and stored; the file stays under its name.
  rep = scanner_->ScanOnce();
  // The proposal counts as accepted although the rename failed, because it is in the store; the
  // failure goes under Errors.
  ASSERT_EQ(rep.Accepted, 1);
  ASSERT_EQ(rep.Errors.size(), 1u);
  EXPECT_THAT(rep.Errors[0], HasSubstr("a_proposal.json 归档失败（提案已入库）: "));
  EXPECT_EQ(rep.Files[0].File, outbox(agent_) + "/a_proposal.json");

  // A refused file that cannot be renamed gets its record beside its old name.
  drop("b_proposal.json", "{oops");
  rep = scanner_->ScanOnce();
  // The first file is still there under its old name, and the scanner's memory keeps it from being
  // submitted twice. Unlike a copy it gets no entry in Files, so Files[0] below is the new file.
  EXPECT_EQ(rep.Skipped, 1) << "a_proposal.json was processed";
  ASSERT_EQ(rep.Rejected, 1);
  ASSERT_EQ(rep.Errors.size(), 1u);
  EXPECT_THAT(rep.Errors[0], HasSubstr("归档被拒提案失败: "));
  EXPECT_EQ(rep.Files[0].File, outbox(agent_) + "/b_proposal.json");
  env_.Clear();
  EXPECT_THAT(names(),
              ElementsAre("a_proposal.json", "b_proposal.json", "b_proposal.json.error.json"));
  // Last() keeps the errors of all three turns: the refused file that could not be archived, then
  // the stored one, then the failed read.
  EXPECT_THAT(scanner_->Last().Errors,
              ElementsAre(HasSubstr("归档被拒提案失败: "), HasSubstr("归档失败（提案已入库）"),
                          HasSubstr("读取 a_proposal.json 失败: ")))
      << "the newest first";
}

TEST_F(Outbox, MissingOrRefusedOutbox) {
  makeScanner();
  EXPECT_FALSE(base::PathExists(outbox(agent_) + "/none", base::DefaultEnv()));
  // rmdir removes only an empty directory, so this also needs the outbox to exist with nothing in
  // it.
  ASSERT_EQ(::rmdir(outbox(agent_).c_str()), 0);
  ScanReport rep = scanner_->ScanOnce();
  EXPECT_TRUE(rep.Errors.empty()) << "a missing outbox is no error";

  base::Json cfg = readJSON("agents.json");
  // A path that leaves the data folder. The channel is refused as a whole, and the error names the
  // agent because no file was reached.
  cfg["agents"][0]["channel"]["outbox"] = "../outside";
  put("agents.json", base::DumpJSON(cfg));
  open();
  makeScanner();
  rep = scanner_->ScanOnce();
  ASSERT_EQ(rep.Errors.size(), 1u);
  EXPECT_EQ(rep.Errors[0], "校对助手 通道目录不可用: 智能体参数不合法");
}

TEST_F(Outbox, ClosedReviewStoreLeavesTheFileForTheNextStart) {
  makeScanner();
  drop("a_proposal.json", text(proposal()));
  // The review store refuses everything from here on, which says nothing about the file. It must
  // be neither rejected nor renamed, and the notifier must not hear of it.
  ASSERT_TRUE(review_->Close());
  const ScanReport rep = scanner_->ScanOnce();
  EXPECT_EQ(rep.Rejected, 0);
  ASSERT_EQ(rep.Errors.size(), 1u);
  EXPECT_THAT(rep.Errors[0], HasSubstr("a_proposal.json 未提交，留待下次扫描: "));
  EXPECT_THAT(names(), ElementsAre("a_proposal.json"));
  EXPECT_TRUE(results().empty());
}

// A kill between storing a file's content and renaming the file leaves the
// file under its old name. The next start's scanner remembers nothing, but
// the stored proposal does: the file is finished under the stored id, not
// submitted again; a copy of a file finished so is refused as a copy; and
// other work of the agent still goes in.
TEST_F(Outbox, ContentStoredBeforeAKillIsFinishedNotSubmittedAgain) {
  // One case for each kind of submission. The revision's summary has spaces around it, so the
  // match with the stored proposal must hold for a text that was not written trimmed.
  struct Case {
    const char* name;
    std::string file;
    base::Json content;
    std::string batch;  // what the stored proposals are listed by
  };
  const Case cases[] = {
      {"proposal", "a_proposal.json", proposal(), batch_},
      {"revision",
       "a_revision.json",
       {{"path", doc_},
        {"summary", " capitalise the weekday "},
        {"changes",
         {{{"line", 3}, {"quote", "monday"}, {"replace", "Monday"}, {"reason", "weekday"}}}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids of this agent's proposals of the kind under test. An empty batch stands for the revision
    // case and keeps only "draft" ones; a named batch keeps only the others.
    auto stored = [&] {
      auto all = review_->ListProposals(doc_, c.batch);
      EXPECT_TRUE(all.has_value());
      std::vector<std::string> mine;
      for (const auto& p : all.value_or(std::vector<model::Proposal>{})) {
        if (p.AgentID == agent_.ID && (c.batch.empty() == (p.Kind == "draft"))) {
          mine.push_back(p.ID);
        }
      }
      return mine;
    };
    // Counted before the drop, so that each case can demand exactly one more, whatever the earlier
    // case left behind.
    const size_t storedBefore = stored().size();
    makeScanner();
    drop(c.file, text(c.content));
    // The process dies once the content is stored: the rename never comes.
    env_.Fail({.op = qo::testing::FsOp::kRenameNoReplace, .err = EIO, .pathHas = c.file});
    env_.Fail({.op = qo::testing::FsOp::kLink, .err = EIO, .pathHas = c.file});
    ScanReport rep = scanner_->ScanOnce();
    env_.Clear();
    ASSERT_EQ(rep.Accepted, 1) << (rep.Files.empty() ? "" : rep.Files[0].Message);
    const std::string id = rep.Files[0].ProposalID;
    // Contains rather than the full list, since the outbox still holds what the previous case left
    // there.
    ASSERT_THAT(names(), ::testing::Contains(c.file));

    // The new scanner has an empty memory, so the id it reports can only have come from the review
    // store.
    makeScanner();  // the next start
    rep = scanner_->ScanOnce();
    EXPECT_EQ(rep.Scanned, 1);
    EXPECT_EQ(rep.Accepted, 1);
    EXPECT_EQ(rep.Rejected, 0);
    ASSERT_EQ(rep.Files.size(), 1u);
    EXPECT_EQ(rep.Files[0].Status, "accepted");
    EXPECT_EQ(rep.Files[0].ProposalID, id) << "the stored id, not a new proposal";
    // Cuts ".json" as the scanner does, to build the name the finished file must have.
    const std::string base = c.file.substr(0, c.file.size() - 5);
    const std::string done = base + "." + id + ".done.json";
    EXPECT_EQ(rep.Files[0].File, outbox(agent_) + "/" + done);
    EXPECT_THAT(names(), ::testing::Contains(done));
    EXPECT_THAT(names(), ::testing::Not(::testing::Contains(c.file)));
    // One more than before both scans: the second one added nothing.
    EXPECT_EQ(stored().size(), storedBefore + 1);

    // Started once more: a copy of the finished file is a copy.
    makeScanner();
    // The stored proposal already has its .done.json file, so the same content under a new name is
    // not another file to finish.
    drop("copy_" + c.file, text(c.content));
    rep = scanner_->ScanOnce();
    EXPECT_EQ(rep.Accepted, 0);
    EXPECT_EQ(rep.Skipped, 1);
    ASSERT_EQ(rep.Files.size(), 1u);
    EXPECT_EQ(rep.Files[0].Code, "duplicate");
    EXPECT_EQ(stored().size(), storedBefore + 1);
  }
  // What differs in a single word is new work of the agent.
  makeScanner();
  // Only the reason differs from the first case; its quote and batch are the same. It must not be
  // matched with the stored proposal.
  drop("b_proposal.json", text(proposal("monday", "another reason")));
  const ScanReport rep = scanner_->ScanOnce();
  ASSERT_EQ(rep.Accepted, 1);
  auto all = review_->ListProposals(doc_, batch_);
  ASSERT_TRUE(all.has_value());
  // The proposal from the loop and this one; the revision does not belong to this batch.
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace
}  // namespace qo::agent
