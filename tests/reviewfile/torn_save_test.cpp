// A save killed at any point: after every single file-system step of every
// kind of save, the document loads whole, as the save left it or as it was
// before, never a mixture.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "base/text.h"
#include "reviewfile/reviewfile.h"
#include "reviewfile/sample_doc.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

using qo::testing::FaultEnv;
using qo::testing::FsCall;
using qo::testing::FsOp;
using qo::testing::namesIn;
using qo::testing::TempDir;
using qo::testing::writeRaw;

const std::string kDoc = "/home/u/docs/guide.md";

// The steps that change the disk. A process killed after n of them made
// exactly those n: nothing after them reaches the disk.
bool changesDisk(FsOp op) {
  switch (op) {
    case FsOp::kCreate:
    case FsOp::kOpenWrite:
    case FsOp::kWrite:
    case FsOp::kChmod:
    case FsOp::kMkdir:
    case FsOp::kRename:
    case FsOp::kRenameNoReplace:
    case FsOp::kLink:
    case FsOp::kUnlink:
    case FsOp::kRmdir:
      return true;
    default:
      return false;
  }
}

// A file system on which the process dies after budget disk-changing steps
// (-1: it never dies). Reads still answer, so the dead save may go on
// running; none of what it does reaches the disk.
class DyingDisk {
 public:
  explicit DyingDisk(int budget) : left_(budget) {
    env.SetHook([this](const FsCall& c) {
      if (!changesDisk(c.op)) return 0;
      if (left_ == 0) return EIO;
      if (left_ > 0) left_--;
      steps.push_back(c);
      return 0;
    });
  }
  FaultEnv env;
  std::vector<FsCall> steps;  // the steps that reached the disk

 private:
  int left_;
};

class Folder {
 public:
  std::unique_ptr<Repo> open(base::Env* env = nullptr) {
    RepoOptions o;
    o.provider = std::make_shared<UserKeyProvider>(tmp_ / "config/quillorbit/user.key");
    o.clock = clock_.get();  // failed renames are retried: their waits pass at once
    o.env = env;
    return std::make_unique<Repo>(reviewDir(), tmp_ / "data/keys", std::move(o));
  }
  std::string reviewDir() const { return tmp_ / "data/review"; }
  std::string docDir() const { return reviewDir() + "/" + model::DocKey(kDoc); }

 private:
  TempDir tmp_;
  std::shared_ptr<qo::testing::SteppingClock> clock_ =
      qo::testing::SteppingClock::AtUnix(1700000000);
};

// What a load of the document shows, as one comparable text: every stored
// record and the text of every listed version.
std::string stateOf(Folder& f) {
  auto repo = f.open();
  auto doc = repo->Load(kDoc);
  if (!doc) return "load failed: " + doc.error().message();
  std::string out = fmt::format("next {}; warning '{}'\n", doc->NextVersion, doc->Warning);
  for (const auto& v : doc->Versions) {
    auto text = repo->VersionContent(kDoc, v.No);
    out +=
        fmt::format("v{} {} '{}'\n", v.No, v.ID, text ? *text : "<" + text.error().message() + ">");
  }
  for (const auto& o : doc->Opinions)
    out += fmt::format("op {} {} {}\n", o.ID, o.Status, o.Comment);
  for (const auto& r : doc->Revisions) out += fmt::format("rev {} {}\n", r.ID, r.Text);
  for (const auto& p : doc->Proposals) {
    for (const auto& c : p.Changes) {
      out += fmt::format("chg {}/{} '{}' in v{}\n", p.ID, c.ID, c.Status, c.AppliedVersion);
    }
  }
  for (const auto& b : doc->Batches)
    out += fmt::format("batch {} closed at {}\n", b.ID, b.ClosedAt);
  return out;
}

model::Doc pendingDoc() {
  model::Doc d = testing::sampleDoc(kDoc);
  auto& c = d.Proposals[0].Changes[0];
  c.Status = "";
  c.AppliedVersion = 0;
  return d;
}

// pendingDoc once its block landed: accepted in version 3, which now exists.
model::Doc landedDoc() {
  model::Doc d = pendingDoc();
  auto& c = d.Proposals[0].Changes[0];
  c.Status = "accepted";
  c.AppliedVersion = 3;
  d.Opinions[0].Status = "resolved";
  model::Version v3{.No = 3, .ID = "ver_3", .DocID = kDoc};
  v3.Content = "# 指南\n新的一句\n";
  v3.AppliedChanges = {c.ID};
  d.Versions.push_back(v3);
  d.TextsToWrite = {3};
  d.NextVersion = 4;
  return d;
}

void mustSave(Repo& repo, const model::Doc& d) {
  auto r = repo.Save(d);
  ASSERT_TRUE(r) << r.error().message();
}

struct Scenario {
  const char* name;
  std::function<void(Folder&)> before;  // builds the stored state, on a sound disk
  std::function<void(Repo&)> save;      // the save that is killed
};

// The disk steps up to and including the rename that puts the index in place.
int stepsThroughIndex(const Scenario& s) {
  Folder f;
  s.before(f);
  DyingDisk disk(-1);
  s.save(*f.open(&disk.env));
  for (size_t i = 0; i < disk.steps.size(); ++i) {
    if (disk.steps[i].op == FsOp::kRename && base::HasSuffix(disk.steps[i].to, "/meta.json")) {
      return static_cast<int>(i) + 1;
    }
  }
  ADD_FAILURE() << "no index was written";
  return 0;
}

const Scenario kRecordsOnly{"records only", [](Folder& f) { mustSave(*f.open(), pendingDoc()); },
                            [](Repo& r) {
                              model::Doc d = pendingDoc();
                              d.Opinions[0].Comment = "改过的意见";
                              d.Revisions.clear();
                              (void)r.Save(d);
                            }};

const Scenario kLanding{"landing", [](Folder& f) { mustSave(*f.open(), pendingDoc()); },
                        [](Repo& r) { (void)r.Save(landedDoc()); }};

const Scenario kScenarios[] = {
    {"first save",
     [](Folder& f) {
       // The data key exists already: the kill falls into the document's save.
       model::Doc other = pendingDoc();
       other.DocID = "/elsewhere/other.md";
       mustSave(*f.open(), other);
     },
     [](Repo& r) { (void)r.Save(landedDoc()); }},
    kRecordsOnly,
    kLanding,
    {"legacy migration",
     [](Folder& f) {
       mustSave(*f.open(), pendingDoc());  // the data key, and a folder to take apart
       std::filesystem::remove_all(f.docDir());
       model::Doc legacy = pendingDoc();
       for (auto& v : legacy.Versions) v.Content = "legacy text of " + v.ID;
       writeRaw(f.reviewDir() + "/" + model::DocKey(kDoc) + ".json",
                base::DumpJSON(base::Json(legacy), 2));
     },
     [](Repo& r) { (void)r.Load(kDoc); }},
    {"finishing a landing cut short after its index",
     [](Folder& f) {
       kLanding.before(f);
       DyingDisk disk(stepsThroughIndex(kLanding));
       kLanding.save(*f.open(&disk.env));
     },
     [](Repo& r) { (void)r.Load(kDoc); }},
    {"saving over a landing cut short after its index",
     [](Folder& f) {
       kLanding.before(f);
       DyingDisk disk(stepsThroughIndex(kLanding));
       kLanding.save(*f.open(&disk.env));
     },
     [](Repo& r) {
       model::Doc d = landedDoc();
       d.TextsToWrite.clear();  // the store hands a written text over once
       d.Versions.back().Content.clear();
       d.Opinions[0].Comment = "落地之后的修改";
       (void)r.Save(d);
     }},
};

TEST(TornSave, EveryKillLeavesTheDocumentWholeBeforeOrAfter) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Folder beforeFolder;
    s.before(beforeFolder);
    const std::string before = stateOf(beforeFolder);
    Folder afterFolder;
    s.before(afterFolder);
    DyingDisk counting(-1);
    s.save(*afterFolder.open(&counting.env));
    const std::string after = stateOf(afterFolder);
    const int total = static_cast<int>(counting.steps.size());
    ASSERT_GT(total, 0);
    EXPECT_NE(after.find("warning ''"), std::string::npos) << after;

    for (int k = 0; k <= total; ++k) {
      SCOPED_TRACE(fmt::format("killed after step {} of {}", k, total));
      Folder f;
      s.before(f);
      DyingDisk disk(k);
      s.save(*f.open(&disk.env));
      const std::string got = stateOf(f);
      EXPECT_TRUE(got == before || got == after) << "after the restart:\n"
                                                 << got << "before the save:\n"
                                                 << before << "after the save:\n"
                                                 << after;
      if (k == total) {
        EXPECT_EQ(got, after);
      }
      EXPECT_NE(got.find("warning ''"), std::string::npos) << got;
      // Once a load has settled it, nothing staged is left behind an index.
      if (std::filesystem::exists(f.docDir() + "/meta.json")) {
        for (const auto& dir : {f.docDir(), f.docDir() + "/v"}) {
          for (const auto& n : namesIn(dir)) EXPECT_FALSE(base::HasSuffix(n, ".new")) << n;
        }
      }
      // And the document goes on saving.
      model::Doc next = landedDoc();
      next.Opinions[0].Comment = "重启之后";
      mustSave(*f.open(), next);
      EXPECT_NE(stateOf(f).find("重启之后"), std::string::npos);
    }
  }
}

// The kill that the fault report found: after the index of before the apply
// is put back over the new one, the block is pending again and version 3 is
// not there, and an index of the older form (written before staging) still
// loads with its record files.
TEST(TornSave, TheIndexDecidesAndOlderIndexesStillLoad) {
  Folder f;
  mustSave(*f.open(), pendingDoc());
  const std::string meta = f.docDir() + "/meta.json";
  const std::string oldIndex = qo::testing::readAll(meta);
  const std::string before = stateOf(f);
  DyingDisk disk(stepsThroughIndex(kLanding) - 1);
  kLanding.save(*f.open(&disk.env));
  EXPECT_EQ(qo::testing::readAll(meta), oldIndex);
  EXPECT_EQ(stateOf(f), before);
  EXPECT_NE(before.find("chg prop_1/chg_1 '' in v0"), std::string::npos) << before;

  base::Json j = *base::ParseJSONValue(oldIndex);
  ASSERT_TRUE(j.contains("files"));
  j.erase("files");
  writeRaw(meta, base::DumpJSON(j, 2));
  EXPECT_EQ(stateOf(f), before);
}

}  // namespace
}  // namespace qo::reviewfile
