// The readers of the files the programs keep: whatever a file holds (a
// damaged disk, an older or hand-edited file), opening its store never
// crashes, the store stays usable, and what was read comes back the same
// after the store writes it and a fresh one reads it again. The input's
// first byte names the file (modulo 15), the rest is its content.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agentmcp/agentmcp.h"
#include "base/json.h"
#include "fuzz.h"
#include "notice/notice.h"
#include "reviewfile/reviewfile.h"
#include "reviewfile/sample_doc.h"
#include "settings/settings.h"
#include "workspace/workspace.h"

namespace {

using qo::base::Json;
namespace fs = std::filesystem;

void put(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

template <typename T>
Json asJson(const T& v) {
  Json j;
  to_json(j, v);
  return j;
}

template <typename T>
Json listJson(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(asJson(x));
  return a;
}

Json sorted(Json a) {
  std::sort(a.begin(), a.end(), [](const Json& x, const Json& y) { return x.dump() < y.dump(); });
  return a;
}

void settingsFile(const std::string& dir, std::string_view content) {
  put(dir + "/settings.json", content);
  auto s = qo::settings::Load(dir, qo::base::DefaultEnv());
  QO_FUZZ_CHECK(s.has_value());
  const int64_t v = (*s)->Get();
  QO_FUZZ_CHECK((*s)->Set(v).has_value());
  auto again = qo::settings::Load(dir, qo::base::DefaultEnv());
  QO_FUZZ_CHECK(again.has_value() && (*again)->Get() == v);
}

void workspaceFile(const std::string& dir, std::string_view content) {
  put(dir + "/workspace.json", content);
  auto s = qo::workspace::New(dir, qo::base::SystemClock(), qo::base::DefaultEnv());
  (void)s->Get();
  const Json held = asJson(s->TouchDir("/fuzz/folder"));
  s->Close();
  auto again = qo::workspace::New(dir, qo::base::SystemClock(), qo::base::DefaultEnv());
  QO_FUZZ_CHECK(asJson(again->Get()) == held);
}

void noticesFile(const std::string& dir, std::string_view content) {
  const std::string path = dir + "/notices.json";
  put(path, content);
  auto opened = qo::notice::New(path, qo::base::SystemClock(), qo::base::DefaultEnv());
  QO_FUZZ_CHECK(opened.store != nullptr);
  opened.store->MarkAllRead();
  auto [list, unread] = opened.store->List(200);
  QO_FUZZ_CHECK(unread == 0);
  QO_FUZZ_CHECK(list.size() <= 200);
  // A damaged file stays until the first change is written.
  if (opened.err && list.empty()) return;
  auto again = qo::notice::New(path, qo::base::SystemClock(), qo::base::DefaultEnv());
  QO_FUZZ_CHECK(!again.err);
  auto [list2, unread2] = again.store->List(200);
  QO_FUZZ_CHECK(unread2 == 0 && listJson(list2) == listJson(list));
}

// agents.json, leases.json or a credential file of a registry that holds one
// agent.
void registryFile(const std::string& dir, int which, std::string_view content) {
  std::string id;
  {
    auto first = qo::agent::New(dir, qo::base::DefaultEnv());
    auto p = first.store->Create("助手", "file");
    QO_FUZZ_CHECK(p.has_value());
    id = p->ID;
  }
  const std::string path = which == 0   ? dir + "/agents.json"
                           : which == 1 ? dir + "/leases.json"
                                        : dir + "/agents/" + id + ".token";
  put(path, content);
  auto opened = qo::agent::New(dir, qo::base::DefaultEnv());
  QO_FUZZ_CHECK(opened.store != nullptr);
  auto& s = *opened.store;
  const Json agents = listJson(s.List());
  const Json leases = listJson(s.Leases());
  for (const auto& p : s.List()) {
    if (auto t = s.Token(p.ID)) QO_FUZZ_CHECK(s.VerifyToken(*t).has_value());
  }
  (void)s.VerifyToken(content);
  // A change is written whole; a fresh registry reads what this one holds.
  auto added = s.Create("另一个", "mcp");
  if (!added) return;  // a registry whose file could not be set aside refuses changes
  auto again = qo::agent::New(dir, qo::base::DefaultEnv());
  Json want = agents;
  want.push_back(asJson(*added));
  // The list is by creation time, and a file may hold any.
  QO_FUZZ_CHECK(sorted(listJson(again.store->List())) == sorted(want));
  QO_FUZZ_CHECK(listJson(again.store->Leases()) == leases);
}

void discoveryFile(const std::string& dir, std::string_view content) {
  put(dir + "/agent.json", content);
  auto info = qo::agentmcp::ReadDiscovery(dir, qo::base::DefaultEnv());
  if (!info) {
    QO_FUZZ_CHECK(!info.error().message().empty());
    return;
  }
  (void)qo::agentmcp::BaseURLFromInfo(*info);
  (void)qo::agentmcp::Stale(0, *info);
  // What is read is what the desktop program would write for it.
  put(dir + "/agent.json", asJson(*info).dump());
  auto again = qo::agentmcp::ReadDiscovery(dir, qo::base::DefaultEnv());
  QO_FUZZ_CHECK(again.has_value() && asJson(*again) == asJson(*info));
}

// The index or one record file of a saved document, in the plain
// containers of a repository without a keyring: replaced by content, or
// (patch) as the repository wrote it with content's edits, each three bytes
// a position and a byte, a last odd byte cutting the file short.
void reviewFile(const std::string& dir, int which, std::string_view content, bool patch) {
  const std::string docID = dir + "/docs/plan.md";
  qo::reviewfile::Repo repo(dir + "/review", "", qo::base::DefaultEnv());
  QO_FUZZ_CHECK(repo.Save(qo::reviewfile::testing::sampleDoc(docID)).has_value());
  const std::string path = which == 0   ? repo.metaPath(docID)
                           : which == 1 ? repo.opsPath(docID)
                           : which == 2 ? repo.revsPath(docID)
                                        : repo.propPath(docID);
  if (patch) {
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    QO_FUZZ_CHECK(!text.empty());
    size_t i = 0;
    for (; i + 3 <= content.size(); i += 3) {
      const size_t at =
          (static_cast<uint8_t>(content[i]) << 8 | static_cast<uint8_t>(content[i + 1]));
      text[at % text.size()] = content[i + 2];
    }
    if (i < content.size()) text.resize(static_cast<uint8_t>(content[i]) % text.size());
    put(path, text);
  } else {
    put(path, content);
  }
  qo::reviewfile::Repo fresh(dir + "/review", "", qo::base::DefaultEnv());
  (void)fresh.ListBatches();
  (void)fresh.ListDocIDs();
  auto doc = fresh.Load(docID);
  if (!doc) {
    QO_FUZZ_CHECK(!doc.error().message().empty());
    return;
  }
  if (!fresh.Save(*doc)) return;
  qo::reviewfile::Repo third(dir + "/review", "", qo::base::DefaultEnv());
  auto again = third.Load(docID);
  QO_FUZZ_CHECK(again.has_value());
  QO_FUZZ_CHECK(asJson(*again) == asJson(*doc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  const std::string dir = qo::fuzz::ScratchDir() + "/files";
  qo::fuzz::ClearDir(qo::fuzz::ScratchDir());
  fs::create_directories(dir);
  std::string_view content(reinterpret_cast<const char*>(p + 1), n - 1);
  switch (p[0] % 15) {
    case 0:
      return settingsFile(dir, content), 0;
    case 1:
      return workspaceFile(dir, content), 0;
    case 2:
      return noticesFile(dir, content), 0;
    case 3:
      return registryFile(dir, 0, content), 0;
    case 4:
      return registryFile(dir, 1, content), 0;
    case 5:
      return registryFile(dir, 2, content), 0;
    case 6:
      return discoveryFile(dir, content), 0;
    default:
      return reviewFile(dir, (p[0] % 15 - 7) % 4, content, p[0] % 15 >= 11), 0;
  }
}
