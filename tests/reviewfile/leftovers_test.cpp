// What the repository finds in a document's folder besides its own files:
// FIFOs, folders and links under the names of staged and stored files, and
// links in place of the review, document or version folder. Every call
// answers (a call that would wait on a FIFO forever is caught by its
// thread's state, not by a time limit), nothing outside the data folder
// changes, and the document goes on saving.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "base/json.h"
#include "base/text.h"
#include "reviewfile/reviewfile.h"
#include "reviewfile/sample_doc.h"
#include "testing/clock.h"
#include "testing/fault_env.h"
#include "testing/open_watch.h"
#include "testing/temp_dir.h"

namespace qo::reviewfile {
namespace {

namespace fs = std::filesystem;
using qo::testing::namesIn;
using qo::testing::readAll;
using qo::testing::RunWatched;
using qo::testing::TempDir;
using qo::testing::Watched;
using qo::testing::writeRaw;

const std::string kDoc = "/home/u/docs/guide.md";

// What a tree holds, entry by entry (links not followed): a text per path
// that changes when anything in the tree is written, moved or removed.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else if (fs::is_fifo(st)) {
      out[rel] = "fifo";
    } else {
      out[rel] = "file " + readAll(it->path().string());
    }
  }
  return out;
}

// The calls of a repository that reach beyond the data folder: an open of
// what resolves (links followed) outside it, or a rename, link or removal
// of an entry whose folder does.
class Fence {
 public:
  Fence(qo::testing::FaultEnv& env, const std::string& root) : root_(root + "/") {
    env.SetHook([this](const qo::testing::FsCall& c) {
      using qo::testing::FsOp;
      switch (c.op) {
        case FsOp::kOpen:
        case FsOp::kOpenWrite:
        case FsOp::kCreate:
        case FsOp::kOpenDir:
          check(c, resolved(c.path));
          break;
        case FsOp::kRename:
        case FsOp::kRenameNoReplace:
        case FsOp::kLink:
          check(c, resolved(fs::path(c.to).parent_path().string()));
          [[fallthrough]];
        case FsOp::kUnlink:
        case FsOp::kRmdir:
        case FsOp::kMkdir:
          check(c, resolved(fs::path(c.path).parent_path().string()));
          break;
        default:
          break;
      }
      return 0;
    });
  }
  std::vector<std::string> crossings() const {
    std::lock_guard lock(mu_);
    return crossings_;
  }

 private:
  static std::string resolved(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    return ec ? path : p.string();
  }
  void check(const qo::testing::FsCall& c, const std::string& real) {
    if (base::HasPrefix(real + "/", root_)) return;
    std::lock_guard lock(mu_);
    crossings_.push_back(fmt::format("{} {}{} reaches {}", qo::testing::OpName(c.op), c.path,
                                     c.to.empty() ? "" : " -> " + c.to, real));
  }
  std::string root_;
  mutable std::mutex mu_;
  std::vector<std::string> crossings_;
};

// A data folder with the review folder in it, and beside it a folder that
// is outside: what links in the data folder point at.
class DataFolder {
 public:
  DataFolder() {
    tmp_.write("outside/file", "an outside file");
    tmp_.write("outside/dir/keep.new", "keep me");
    tmp_.write("outside/dir/0003.bin.new", "an outside version");
    EXPECT_EQ(::mkfifo(outside("fifo").c_str(), 0600), 0);
  }
  std::unique_ptr<Repo> open(base::Env* env = nullptr) {
    RepoOptions o;
    o.provider = std::make_shared<UserKeyProvider>(tmp_ / "config/user.key", base::DefaultEnv());
    o.clock = clock_.get();
    return std::make_unique<Repo>(reviewDir(), tmp_ / "data/keys",
                                  env != nullptr ? *env : base::DefaultEnv(), std::move(o));
  }
  std::string data() const { return tmp_ / "data"; }
  std::string reviewDir() const { return tmp_ / "data/review"; }
  std::string docDir() const { return reviewDir() + "/" + model::DocKey(kDoc); }
  std::string outside(std::string_view rel = "") const {
    return rel.empty() ? tmp_ / "outside" : tmp_ / ("outside/" + std::string(rel));
  }
  // Every folder in which a FIFO may wait for a writer.
  std::vector<std::string> roots() const { return {tmp_ / "data", outside()}; }

 private:
  TempDir tmp_;
  std::shared_ptr<qo::testing::SteppingClock> clock_ =
      qo::testing::SteppingClock::AtUnix(1700000000);
};

void mustSave(Repo& repo, const model::Doc& d) {
  auto r = repo.Save(d);
  ASSERT_TRUE(r) << r.error().message();
}

// The loaded document with a new opinion and a new version (its text given
// to write), as the store would hand it over after a change.
model::Doc changed(model::Doc d, const std::string& mark) {
  model::Opinion o = d.Opinions.empty() ? testing::sampleDoc(kDoc).Opinions[0] : d.Opinions[0];
  o.ID = "op_" + mark;
  o.Comment = "opinion " + mark;
  d.Opinions.push_back(o);
  const int64_t no = d.NextVersion;
  d.Versions.push_back(model::Version{.No = no, .ID = "ver_" + mark, .Content = "text " + mark});
  d.TextsToWrite = {no};
  d.NextVersion = no + 1;
  return d;
}

// After the leftovers were made: a load, a save of a change, and a load that
// shows the change with its version's text.
void loadSaveLoad(Repo& repo, const std::string& mark) {
  auto first = repo.Load(kDoc);
  ASSERT_TRUE(first) << first.error().message();
  // Each listed version's text answers, whatever now stands in for it.
  for (const auto& v : first->Versions) (void)repo.VersionContent(kDoc, v.No);
  const model::Doc next = changed(*first, mark);
  mustSave(repo, next);
  auto again = repo.Load(kDoc);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_FALSE(again->Opinions.empty());
  EXPECT_EQ(again->Opinions.back().Comment, "opinion " + mark);
  auto text = repo.VersionContent(kDoc, next.Versions.back().No);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "text " + mark);
  // And the one after it too.
  mustSave(repo, changed(*again, mark + "b"));
}

std::string hangReport(const Watched& w) {
  return fmt::format("waited in open(2) on a FIFO; released {}", base::Join(w.fifos, ", "));
}

// ---------------------------------------------------------------- leftovers

enum class Kind { kFile, kFifo, kFolder, kLinkToFile, kLinkToFolder, kLinkToFifo, kLinkToNothing };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kFile:
      return "file";
    case Kind::kFifo:
      return "fifo";
    case Kind::kFolder:
      return "folder";
    case Kind::kLinkToFile:
      return "link to a file";
    case Kind::kLinkToFolder:
      return "link to a folder";
    case Kind::kLinkToFifo:
      return "link to a fifo";
    case Kind::kLinkToNothing:
      return "dangling link";
  }
  return "?";
}

// Puts something of kind at path in place of whatever was there.
void plant(DataFolder& f, const std::string& path, Kind kind, const std::string& bytes) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(fs::path(path).parent_path());
  switch (kind) {
    case Kind::kFile:
      writeRaw(path, bytes);
      break;
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Kind::kFolder:
      writeRaw(path + "/inside", "held in a folder");
      break;
    case Kind::kLinkToFile:
      fs::create_symlink(f.outside("file"), path);
      break;
    case Kind::kLinkToFolder:
      fs::create_symlink(f.outside("dir"), path);
      break;
    case Kind::kLinkToFifo:
      fs::create_symlink(f.outside("fifo"), path);
      break;
    case Kind::kLinkToNothing:
      fs::create_symlink(f.outside("none"), path);
      break;
  }
}

// What a load after a plant found, whether it (or what followed) hung, and
// what of it reached outside the data folder.
struct Reloaded {
  Watched watch;
  model::Doc first;
  std::vector<std::string> crossings;
};

// Plants kind at path in a saved document's folder; then, watched, a load
// and loadSaveLoad.
Reloaded plantAndReload(DataFolder& f, const std::string& path, Kind kind) {
  mustSave(*f.open(), testing::sampleDoc(kDoc));
  plant(f, path, kind, "");
  Reloaded out;
  qo::testing::FaultEnv env;
  Fence fence(env, f.data());
  out.watch = RunWatched(
      [&] {
        auto repo = f.open(&env);
        auto d = repo->Load(kDoc);
        ASSERT_TRUE(d) << d.error().message();
        out.first = *d;
        loadSaveLoad(*repo, "after");
      },
      f.roots());
  out.crossings = fence.crossings();
  return out;
}

struct StagedCase {
  const char* name;  // below the document folder
  Kind kind;
};

void PrintTo(const StagedCase& c, std::ostream* os) { *os << c.name << " " << kindName(c.kind); }

class StagedLeftover : public ::testing::TestWithParam<StagedCase> {};

// Nothing but a regular file is ever staged: whatever else has a staged
// name is cleared away (a folder moved aside with what it holds), never
// opened, and the saves after it work.
TEST_P(StagedLeftover, IsClearedWithoutOpeningItAndSavesGoOn) {
  const StagedCase& c = GetParam();
  DataFolder f;
  const auto outside = treeOf(f.outside());
  const std::string path = f.docDir() + "/" + c.name;
  const Reloaded r = plantAndReload(f, path, c.kind);
  EXPECT_FALSE(r.watch.hung) << hangReport(r.watch);
  EXPECT_TRUE(r.crossings.empty()) << base::Join(r.crossings, "\n");
  EXPECT_EQ(r.first.Warning, "");
  EXPECT_EQ(r.first.Opinions.size(), 1u);
  EXPECT_EQ(treeOf(f.outside()), outside) << "nothing outside the data folder changes";
  const std::string folder = fs::path(path).parent_path().string();
  const std::string base = fs::path(path).filename().string();
  std::vector<std::string> aside;
  for (const auto& n : namesIn(folder)) {
    if (base::HasPrefix(n, base + ".corrupt-")) aside.push_back(n);
  }
  if (c.kind == Kind::kFolder) {
    ASSERT_EQ(aside.size(), 1u) << "a folder is moved aside, with what it holds";
    EXPECT_EQ(readAll(folder + "/" + aside[0] + "/inside"), "held in a folder");
  } else {
    EXPECT_TRUE(aside.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StagedLeftover,
                         ::testing::Values(StagedCase{"ops.bin.new", Kind::kFifo},
                                           StagedCase{"v/0003.bin.new", Kind::kFifo},
                                           StagedCase{"ops.bin.new", Kind::kFolder},
                                           StagedCase{"v/0003.bin.new", Kind::kFolder},
                                           StagedCase{"prop.bin.new", Kind::kLinkToFile},
                                           StagedCase{"v/0001.bin.new", Kind::kLinkToFolder},
                                           StagedCase{"revs.bin.new", Kind::kLinkToFifo}),
                         [](const auto& info) {
                           std::string n =
                               std::string(info.param.name) + "_" + kindName(info.param.kind);
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// A FIFO or folder under a stored file's name is damage like a file that
// does not parse: moved aside and reported, never waited on.
TEST(RecordLeftover, IsMovedAsideAndReportedWithoutWaiting) {
  struct Case {
    const char* name;
    Kind kind;
    std::string warning;  // the start of the load's warning
  } cases[] = {
      {"meta.json", Kind::kFifo, "版本索引损坏，已留底 meta.json.corrupt-"},
      {"ops.bin", Kind::kFolder, "审批意见读取失败（"},
      {"prop.bin", Kind::kLinkToFifo, "提案读取失败（"},
      // A link is not read through, wherever it points.
      {"ops.bin", Kind::kLinkToFile, "审批意见读取失败（"},
      {"meta.json", Kind::kLinkToFile, "版本索引损坏，已留底 meta.json.corrupt-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder f;
    const auto outside = treeOf(f.outside());
    const std::string path = f.docDir() + "/" + c.name;
    const Reloaded r = plantAndReload(f, path, c.kind);
    EXPECT_FALSE(r.watch.hung) << hangReport(r.watch);
    EXPECT_TRUE(r.crossings.empty()) << base::Join(r.crossings, "\n");
    const std::string& warning = r.first.Warning;
    EXPECT_TRUE(base::HasPrefix(warning, c.warning)) << warning;
    if (std::string_view(c.name) != "meta.json") {  // the index's warning names no cause
      EXPECT_NE(warning.find(path + " 不是普通文件"), std::string::npos) << warning;
    }
    EXPECT_EQ(treeOf(f.outside()), outside);
  }
}

TEST(RecordLeftover, AVersionFileThatIsAFifoAnswersAtOnce) {
  DataFolder f;
  mustSave(*f.open(), testing::sampleDoc(kDoc));
  plant(f, f.docDir() + "/v/0001.bin", Kind::kFifo, "");
  Result<std::string> text;
  const Watched w = RunWatched([&] { text = f.open()->VersionContent(kDoc, 1); }, f.roots());
  EXPECT_FALSE(w.hung) << hangReport(w);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), f.docDir() + "/v/0001.bin 不是普通文件");
  EXPECT_EQ(*f.open()->VersionContent(kDoc, 2), "# 指南\n第二版\n");
}

// ---------------------------------------------------------------- links

struct LinkCase {
  const char* name;
  std::function<std::string(DataFolder&)> folder;  // the folder that becomes a link
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkedFolder : public ::testing::TestWithParam<LinkCase> {};

// The folder is moved outside and a link left in its place, with files a
// settle step would take (a staged file nothing commits, one that looks
// committed): every call is refused naming the link, and nothing is read,
// moved, removed or written through it.
TEST_P(LinkedFolder, IsRefusedAndNothingBeyondItIsTouched) {
  DataFolder f;
  mustSave(*f.open(), testing::sampleDoc(kDoc));
  const std::string link = GetParam().folder(f);
  const std::string away = f.outside("moved");
  fs::rename(link, away);
  fs::create_symlink(away, link);
  std::vector<std::string> folders = {away};
  for (const auto& p : fs::recursive_directory_iterator(away)) {
    if (p.is_directory() && !p.is_symlink()) folders.push_back(p.path().string());
  }
  for (const auto& dir : folders) writeRaw(dir + "/keep.new", "keep me");
  const auto outside = treeOf(f.outside());
  const std::string refusal = link + " 是链接，审批记录只使用数据目录内的真实文件夹";

  qo::testing::FaultEnv env;
  auto repo = f.open(&env);
  // Each call goes on to the next, so that what gets through shows.
  auto refused = [&](const char* what, const auto& result) {
    SCOPED_TRACE(what);
    if (result) {
      ADD_FAILURE() << "not refused";
      return;
    }
    EXPECT_EQ(result.error().message(), refusal);
    EXPECT_TRUE(base::Is(result.error(), ErrLinkedFolder));
  };
  refused("load", repo->Load(kDoc));
  refused("save", repo->Save(changed(testing::sampleDoc(kDoc), "linked")));
  refused("version text", repo->VersionContent(kDoc, 1));
  auto ids = repo->ListDocIDs();
  if (link == f.reviewDir()) {
    refused("listing", ids);
  } else {
    // The index of a linked document folder is never read; one in a real
    // folder is, whatever its version folder is.
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->empty(), link == f.docDir()) << base::Join(*ids, ", ");
  }

  EXPECT_EQ(treeOf(f.outside()), outside);
  for (const auto& c : env.Calls()) {
    EXPECT_FALSE(base::HasPrefix(c.path, link + "/") || base::HasPrefix(c.to, link + "/"))
        << qo::testing::OpName(c.op) << " " << c.path << " went through the link";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LinkedFolder,
    ::testing::Values(LinkCase{"review", [](DataFolder& f) { return f.reviewDir(); }},
                      LinkCase{"document", [](DataFolder& f) { return f.docDir(); }},
                      LinkCase{"versions", [](DataFolder& f) { return f.docDir() + "/v"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- generated

// A number from the environment, or fallback when it is unset.
unsigned envNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::stoul(v)) : fallback;
}

// The document as a load gives it, with every version's text: what an
// acknowledged save left, and what must still load after the leftovers.
std::string storedState(Repo& repo) {
  auto d = repo.Load(kDoc);
  if (!d) return "load failed: " + d.error().message();
  std::string out = base::DumpJSON(base::Json(*d), 1) + "\nwarning '" + d->Warning + "'\n";
  for (const auto& v : d->Versions) {
    auto text = repo.VersionContent(kDoc, v.No);
    out += fmt::format("v{}: {}\n", v.No, text ? *text : "failed: " + text.error().message());
  }
  return out;
}

// Seeded random document folders: after two acknowledged saves, one to five
// leftovers under staged names ("<name>.new", in the document folder and in
// "v/"): regular files with random bytes or a stored file's bytes (the
// current ones, whose sums the index may hold, or an older save's), FIFOs,
// folders, and links to files, folders and FIFOs inside the data folder and
// outside it, or to nothing. One seed in four also puts damage under the
// stored names. Each load runs on a thread of its own and must end: one
// that waits in open(2) is told by its thread's state, anything else by a
// generous bound. Then: nothing outside the data folder was opened, moved
// or removed; with leftovers under staged names only, the document loads
// exactly as it was acknowledged; and the saves after it go through and
// load back. QO_LEFTOVER_SEED and QO_LEFTOVER_RUNS choose other seeds.
TEST(GeneratedLeftovers, LoadEndsStaysInsideKeepsWhatWasAcknowledgedAndSavesGoOn) {
  const unsigned firstSeed = envNumber("QO_LEFTOVER_SEED", 6800);
  const unsigned runs = envNumber("QO_LEFTOVER_RUNS", 150);
  constexpr auto kBound = std::chrono::seconds(120);
  const std::vector<std::string> stagedDoc = {"ops.bin.new",   "revs.bin.new", "prop.bin.new",
                                              "meta.json.new", "x.new",        "v.new"};
  const std::vector<std::string> stagedVer = {"0001.bin.new", "0002.bin.new", "0003.bin.new",
                                              "0004.bin.new", "0005.bin.new"};
  const std::vector<std::string> storedDoc = {"ops.bin",   "revs.bin",  "prop.bin",
                                              "meta.json", "notes.txt", "ops.bin.tmp-999999999-1"};
  const std::vector<std::string> storedVer = {"0001.bin", "0003.bin", "0004.bin",
                                              "0003.bin.tmp-999999999-2"};
  const std::vector<std::string> storedFiles = {
      "ops.bin", "revs.bin", "prop.bin", "meta.json", "v/0001.bin", "v/0002.bin", "v/0003.bin"};
  enum class Planted {
    kRandomBytes,
    kStoredBytes,
    kOlderBytes,
    kFifo,
    kFolder,
    kLinkInside,
    kLinkOutside
  };
  int failedSeeds = 0;
  for (unsigned seed = firstSeed; seed < firstSeed + runs; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    DataFolder f;
    const std::string data = f.data();
    const std::string doc = f.docDir();
    auto bytesOf = [&] {
      std::map<std::string, std::string> out;
      for (const auto& n : storedFiles) {
        if (fs::exists(doc + "/" + n)) out[n] = readAll(doc + "/" + n);
      }
      return out;
    };
    mustSave(*f.open(), testing::sampleDoc(kDoc));
    const auto older = bytesOf();
    {
      auto repo = f.open();
      auto first = repo->Load(kDoc);
      ASSERT_TRUE(first) << first.error().message();
      mustSave(*repo, changed(*first, "acknowledged"));
    }
    const auto current = bytesOf();
    const std::string acknowledged = storedState(*f.open());
    const std::string insideFifo = data + "/fifo-inside";
    ASSERT_EQ(::mkfifo(insideFifo.c_str(), 0600), 0);
    const std::vector<std::string> inside = {doc + "/ops.bin", doc + "/meta.json", doc + "/v",
                                             doc + "/v/0001.bin", insideFifo};
    const std::vector<std::string> outside = {f.outside("file"), f.outside("dir"),
                                              f.outside("fifo"), f.outside("none")};

    bool storedDamage = pick(4) == 0;
    std::vector<std::string> planted;
    for (size_t n = 1 + pick(5); n > 0; --n) {
      const bool inV = pick(2) == 1;
      const bool stored = storedDamage && pick(2) == 1;
      const auto& names = stored ? (inV ? storedVer : storedDoc) : (inV ? stagedVer : stagedDoc);
      const std::string name = (inV ? "v/" : "") + names[pick(names.size())];
      const std::string path = doc + "/" + name;
      std::error_code ec;
      fs::remove_all(path, ec);
      fs::create_directories(fs::path(path).parent_path());
      std::string what;
      switch (static_cast<Planted>(pick(7))) {
        case Planted::kRandomBytes: {
          std::string bytes(pick(80), '\0');
          for (char& c : bytes) c = static_cast<char>(pick(256));
          if (pick(2) == 1) bytes = "QOB0PS01" + bytes;
          writeRaw(path, bytes);
          what = fmt::format("{} random bytes", bytes.size());
          break;
        }
        case Planted::kStoredBytes:
        case Planted::kOlderBytes: {
          const bool now = pick(2) == 1;
          const auto& from = now ? current : older;
          auto it = std::next(from.begin(), static_cast<long>(pick(from.size())));
          writeRaw(path, it->second);
          what = fmt::format("the bytes of {} {}", now ? "the stored" : "an older", it->first);
          break;
        }
        case Planted::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
          what = "fifo";
          break;
        case Planted::kFolder:
          writeRaw(path + "/inside", "held in a folder");
          if (pick(2) == 1) {
            ASSERT_EQ(::mkfifo((path + "/fifo").c_str(), 0600), 0);
          }
          what = "folder";
          break;
        case Planted::kLinkInside:
        case Planted::kLinkOutside: {
          const bool in = pick(2) == 1;
          const auto& targets = in ? inside : outside;
          const std::string target = targets[pick(targets.size())];
          fs::create_symlink(target, path, ec);
          what = "link to " + target;
          break;
        }
      }
      planted.push_back(name + ": " + what);
    }
    storedDamage = std::any_of(planted.begin(), planted.end(), [](const std::string& p) {
      return p.find(".new:") == std::string::npos;
    });
    const std::string label = fmt::format("seed {} (QO_LEFTOVER_SEED={} QO_LEFTOVER_RUNS=1): {}",
                                          seed, seed, base::Join(planted, "; "));
    const auto outsideBefore = treeOf(f.outside());

    qo::testing::FaultEnv env;
    Fence fence(env, data);
    std::string loaded;
    std::vector<std::string> failures;  // of the thread, reported here with the seed
    const Watched w = RunWatched(
        [&] {
          auto repo = f.open(&env);
          loaded = storedState(*repo);
          auto d = repo->Load(kDoc);
          if (!d) {
            failures.push_back("load: " + d.error().message());
            return;
          }
          model::Doc next = changed(*d, "later");
          if (auto r = repo->Save(next); !r) {
            failures.push_back("save after the leftovers: " + r.error().message());
            return;
          }
          auto again = repo->Load(kDoc);
          if (!again || again->Opinions.empty() ||
              again->Opinions.back().Comment != "opinion later") {
            failures.push_back("the save after the leftovers does not load back");
            return;
          }
          auto text = repo->VersionContent(kDoc, next.Versions.back().No);
          if (!text || *text != "text later") failures.push_back("its version text is not there");
          if (auto r = repo->Save(changed(*again, "after")); !r) {
            failures.push_back("the save after that: " + r.error().message());
          }
        },
        f.roots(), kBound, label);
    if (w.hung) failures.push_back(hangReport(w));
    if (w.overdue) failures.push_back("still running after the bound");
    for (const auto& c : fence.crossings()) failures.push_back(c);
    if (treeOf(f.outside()) != outsideBefore) failures.push_back("something outside changed");
    if (!storedDamage && !w.hung && loaded != acknowledged) {
      failures.push_back("the acknowledged document loads otherwise:\n" + loaded +
                         "\nacknowledged:\n" + acknowledged);
    }
    if (!failures.empty()) {
      ++failedSeeds;
      ADD_FAILURE() << label << "\n  " << base::Join(failures, "\n  ");
    }
  }
  std::printf("generated leftovers: seeds %u to %u, %d failed\n", firstSeed, firstSeed + runs - 1,
              failedSeeds);
}

}  // namespace
}  // namespace qo::reviewfile
