// A save killed at any point: after every single file-system step of every
// kind of save, the document loads whole, as the save left it or as it was
// before, never a mixture.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/path.h"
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
    o.provider =
        std::make_shared<UserKeyProvider>(tmp_ / "config/quillorbit/user.key", base::DefaultEnv());
    o.clock = clock_.get();  // failed renames are retried: their waits pass at once
    return std::make_unique<Repo>(reviewDir(), tmp_ / "data/keys",
                                  env != nullptr ? *env : base::DefaultEnv(), std::move(o));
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

// ---------------------------------------------------------------- syncs

bool isSync(const FsCall& c, const std::string& path) {
  return c.op == FsOp::kSync && c.path == path;
}

// Whether calls (from, to) hold a sync of path.
bool syncedBetween(const std::vector<FsCall>& calls, size_t from, size_t to,
                   const std::string& path) {
  for (size_t k = from + 1; k < to && k < calls.size(); ++k) {
    if (isSync(calls[k], path)) return true;
  }
  return false;
}

// What a save's calls fall short of: each step that relies on earlier
// writes being on the disk comes after the syncs that put them there.
//  - A file takes its name only once its bytes were synced.
//  - The index takes its name only once the folder of every file staged
//    before it, and the folder above every folder made for the document,
//    were synced after those steps.
//  - A staged file moves into place only once the document folder, which
//    holds the index, was synced after the index took its name (in a settle
//    step, whose index is older, at all).
//  - The save ends only once the folder of every moved file was synced
//    after the move.
// checks counts the steps looked at, so that a test can tell that there
// were any.
std::vector<std::string> syncFaults(const std::vector<FsCall>& calls, const std::string& docDir,
                                    int& checks) {
  std::vector<std::string> out;
  const std::string meta = docDir + "/meta.json";
  std::optional<size_t> index;
  std::map<std::string, size_t> lastMove;  // folder -> the last move into place in it
  for (size_t i = 0; i < calls.size(); ++i) {
    const FsCall& c = calls[i];
    if (c.op != FsOp::kRename) continue;
    if (c.path.find(".tmp-") != std::string::npos) {
      ++checks;
      if (!syncedBetween(calls, static_cast<size_t>(-1), i, c.path)) {
        out.push_back("renamed before its bytes were synced: " + c.path);
      }
    }
    if (c.to == meta) {
      for (size_t j = 0; j < i; ++j) {
        const FsCall& before = calls[j];
        std::string folder;
        if (before.op == FsOp::kRename && base::HasSuffix(before.to, ".new")) {
          folder = base::DirName(before.to);
        } else if (before.op == FsOp::kMkdir &&
                   base::HasPrefix(docDir + "/v/", before.path + "/")) {
          folder = base::DirName(before.path);
        } else {
          continue;
        }
        ++checks;
        if (!syncedBetween(calls, j, i, folder)) {
          out.push_back(fmt::format("index in place before {} was synced after {} {}", folder,
                                    qo::testing::OpName(before.op),
                                    before.to.empty() ? before.path : before.to));
        }
      }
      index = i;
    }
    if (base::HasSuffix(c.path, ".new") && c.to + ".new" == c.path) {
      ++checks;
      if (!syncedBetween(calls, index.value_or(static_cast<size_t>(-1)), i, docDir)) {
        out.push_back("moved into place before the index's folder was synced: " + c.to);
      }
      lastMove[base::DirName(c.to)] = i;
    }
  }
  for (const auto& [folder, at] : lastMove) {
    ++checks;
    if (!syncedBetween(calls, at, calls.size(), folder)) {
      out.push_back("ended before the moves in " + folder + " were synced");
    }
  }
  return out;
}

TEST(SaveSyncs, EveryStepComesAfterTheSyncsItDependsOn) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Folder f;
    s.before(f);
    FaultEnv env;
    s.save(*f.open(&env));
    int checks = 0;
    const std::vector<std::string> faults = syncFaults(env.Calls(), f.docDir(), checks);
    EXPECT_TRUE(faults.empty()) << base::Join(faults, "\n");
    EXPECT_GT(checks, 0) << "the scenario made no step to check";
  }
}

// Before the index takes its name nothing is replaced: a folder sync that
// fails there fails the save, the stored document stays as it was, and the
// next save, on a sound disk, stores it.
TEST(SaveSyncs, AFailedFolderSyncBeforeTheIndexFailsTheSave) {
  struct Case {
    const Scenario* scenario;
    std::function<std::string(Folder&)> folder;
  };
  const Case cases[] = {
      {&kScenarios[0], [](Folder& f) { return f.reviewDir(); }},  // the new folder's entry
      {&kRecordsOnly, [](Folder& f) { return f.docDir(); }},
      {&kLanding, [](Folder& f) { return f.docDir() + "/v"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario->name);
    Folder f;
    c.scenario->before(f);
    const std::string before = stateOf(f);
    const std::string metaBefore = qo::testing::readAll(f.docDir() + "/meta.json");
    const std::string folder = c.folder(f);
    FaultEnv env;
    env.SetHook([&](const FsCall& call) { return isSync(call, folder) ? EIO : 0; });
    model::Doc d = c.scenario == &kRecordsOnly ? pendingDoc() : landedDoc();
    d.Opinions[0].Comment = "同步失败的修改";
    auto r = f.open(&env)->Save(d);
    if (r) {
      ADD_FAILURE() << "the save went on past a failed sync of " << folder;
      continue;
    }
    EXPECT_EQ(r.error().message(), "fsync " + folder + ": Input/output error");
    EXPECT_NE(base::As<review::NothingReplaced>(r.error()), nullptr);
    EXPECT_EQ(qo::testing::readAll(f.docDir() + "/meta.json"), metaBefore);
    EXPECT_EQ(stateOf(f), before);
    mustSave(*f.open(), d);
    EXPECT_NE(stateOf(f).find("同步失败的修改"), std::string::npos);
  }
}

}  // namespace
}  // namespace qo::reviewfile
