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

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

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
    o.provider = std::make_shared<UserKeyProvider>(tmp_ / "config/user.key");
    o.clock = clock_.get();
    o.env = env;
    return std::make_unique<Repo>(reviewDir(), tmp_ / "data/keys", std::move(o));
  }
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

// What a load after a plant found, and whether it (or what followed) hung.
struct Reloaded {
  Watched watch;
  model::Doc first;
};

// Plants kind at path in a saved document's folder; then, watched, a load
// and loadSaveLoad.
Reloaded plantAndReload(DataFolder& f, const std::string& path, Kind kind) {
  mustSave(*f.open(), testing::sampleDoc(kDoc));
  plant(f, path, kind, "");
  Reloaded out;
  out.watch = RunWatched(
      [&] {
        auto repo = f.open();
        auto d = repo->Load(kDoc);
        ASSERT_TRUE(d) << d.error().message();
        out.first = *d;
        loadSaveLoad(*repo, "after");
      },
      f.roots());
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder f;
    const auto outside = treeOf(f.outside());
    const std::string path = f.docDir() + "/" + c.name;
    const Reloaded r = plantAndReload(f, path, c.kind);
    EXPECT_FALSE(r.watch.hung) << hangReport(r.watch);
    const std::string& warning = r.first.Warning;
    EXPECT_TRUE(base::HasPrefix(warning, c.warning)) << warning;
    if (c.kind != Kind::kFifo) {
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

// Seeded cases of random leftovers (regular files, FIFOs, folders and links
// of every kind, under staged and stored names, in the document folder and
// its version folder), each followed by a load, a save of a change and a
// load that shows it. The case is named by its seed.
TEST(GeneratedLeftovers, NeverHangNeverReachOutsideNeverStopASave) {
  constexpr unsigned kFirstSeed = 6800;
  constexpr int kCases = 150;
  const std::vector<std::string> docNames = {"ops.bin.new",
                                             "revs.bin.new",
                                             "prop.bin.new",
                                             "meta.json.new",
                                             "x.new",
                                             "ops.bin",
                                             "revs.bin",
                                             "prop.bin",
                                             "meta.json",
                                             "notes.txt",
                                             "ops.bin.tmp-999999999-1"};
  const std::vector<std::string> verNames = {
      "0001.bin.new", "0003.bin.new", "0004.bin.new", "0001.bin",
      "0003.bin",     "0004.bin",     "notes.txt",    "0003.bin.tmp-999999999-2"};
  const Kind kinds[] = {Kind::kFile,         Kind::kFifo,         Kind::kFolder,
                        Kind::kLinkToFile,   Kind::kLinkToFolder, Kind::kLinkToFifo,
                        Kind::kLinkToNothing};
  for (int i = 0; i < kCases; ++i) {
    const unsigned seed = kFirstSeed + static_cast<unsigned>(i);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    DataFolder f;
    mustSave(*f.open(), testing::sampleDoc(kDoc));
    std::vector<std::string> planted;
    for (size_t n = 1 + pick(4); n > 0; --n) {
      const bool inV = pick(2) == 1;
      const std::string name =
          inV ? "v/" + verNames[pick(verNames.size())] : docNames[pick(docNames.size())];
      const Kind kind = kinds[pick(std::size(kinds))];
      plant(f, f.docDir() + "/" + name, kind, fmt::format("leftover {}", rng()));
      planted.push_back(name + " " + kindName(kind));
    }
    const std::string what = fmt::format("seed {}: {}", seed, base::Join(planted, ", "));
    SCOPED_TRACE(what);
    const auto outside = treeOf(f.outside());
    const Watched w = RunWatched(
        [&] {
          SCOPED_TRACE(what);  // traces are the thread's own
          loadSaveLoad(*f.open(), std::to_string(seed));
        },
        f.roots());
    EXPECT_FALSE(w.hung) << hangReport(w);
    EXPECT_EQ(treeOf(f.outside()), outside) << "nothing outside the data folder changes";
  }
}

}  // namespace
}  // namespace qo::reviewfile
