// The settings routes against the live server: the memory-limit clamp, the
// settings file, the usage figures and the failures of both stores.
#include <gtest/gtest.h>

#include "controller/api.h"
#include "review/review.h"
#include "settings/settings.h"

namespace qo::controller {
namespace {

using testing::LiveAPI;
using testing::Reply;

// The settings count in megabytes and the usage figures in bytes, so expected limits are
// multiplied by this: 200 becomes 209715200.
constexpr int64_t kMiB = 1048576;

// Gives the keys in the object's own iteration order. The tests compare the whole list, so an
// added, missing or moved key fails them.
std::vector<std::string> keysOf(const base::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// storedInFile reads the disk and bypasses the routes, which lets a test tell what was saved from
// what a reply claims. GoogleTest builds a new fixture, and so a new LiveAPI, for each test.
class SettingsAPI : public ::testing::Test {
 protected:
  std::string settingsFile() const { return api_.dataDir() + "/settings.json"; }
  // The stored value in the settings file, or -1 when there is none.
  int64_t storedInFile() const {
    auto text = base::ReadFile(settingsFile(), base::DefaultEnv());
    if (!text) return -1;
    auto j = base::ParseJSONValue(*text);
    // The key is looked for before it is read, because get would throw on the null that a missing
    // key yields.
    if (!j || !j->is_object() || !j->contains("max_memory_mb")) return -1;
    return (*j)["max_memory_mb"].get<int64_t>();
  }
  LiveAPI api_;
};

TEST_F(SettingsAPI, AnswersTheDefaultsBeforeAnythingIsSaved) {
  Reply r = api_.Get("/api/settings");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.code(), 0) << r.body;
  const auto& d = r.data();
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"dataDir", "maxLimitMB", "maxMemoryMB",
                                                 "minMemoryMB", "settingsFile", "usage"}));
  EXPECT_EQ(d["dataDir"], api_.dataDir());
  EXPECT_EQ(d["maxLimitMB"], 2048);
  EXPECT_EQ(d["minMemoryMB"], 200);
  EXPECT_EQ(d["maxMemoryMB"], 200);
  EXPECT_EQ(d["settingsFile"], settingsFile());

  const auto& u = d["usage"];
  EXPECT_EQ(keysOf(u),
            (std::vector<std::string>{"bytes", "docs", "hitRate", "hits", "limit", "misses"}));
  EXPECT_EQ(u["docs"], 0);
  EXPECT_EQ(u["bytes"], 0);
  EXPECT_EQ(u["hits"], 0);
  EXPECT_EQ(u["misses"], 0);
  // With no lookups yet, hits over hits plus misses would be 0/0; the reply must give plain 0.
  EXPECT_EQ(u["hitRate"], 0);
  EXPECT_EQ(u["limit"], 200 * kMiB);
  // Reading never writes the settings file.
  EXPECT_EQ(storedInFile(), -1);
}

TEST_F(SettingsAPI, SaveClampsTheLimitWritesTheFileAndAppliesItToTheCache) {
  struct Case {
    std::string body;
    int64_t stored;
  };
  // The cases run in order against one server, each starting from the limit the one before it
  // left. 50 is raised to 200 and 5000 lowered to 2048, while a missing key, zero, a negative
  // number and null all end at 200. The last row matches its key in capitals and must stay last,
  // since the check of the file's text expects its 300.
  const Case cases[] = {
      {R"({"max_memory_mb":50})", 200},
      {R"({"max_memory_mb":5000})", 2048},
      {R"({})", 200},
      {R"({"max_memory_mb":0})", 200},
      {R"({"max_memory_mb":-7})", 200},
      {R"({"max_memory_mb":199})", 200},
      {R"({"max_memory_mb":200})", 200},
      {R"({"max_memory_mb":777})", 777},
      {R"({"max_memory_mb":2048})", 2048},
      {R"({"max_memory_mb":2049})", 2048},
      {R"(null)", 200},
      {R"({"MAX_MEMORY_MB":300})", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = api_.PostRaw("/api/settings", c.body);
    ASSERT_EQ(r.code(), 0) << r.body;
    EXPECT_EQ(r.data()["maxMemoryMB"], c.stored);
    EXPECT_EQ(r.data()["usage"]["limit"], c.stored * kMiB);
    EXPECT_EQ(storedInFile(), c.stored);
    EXPECT_EQ(api_.Get("/api/settings").data()["maxMemoryMB"], c.stored);
  }
  // The file keeps its own key name; only the reply says "maxMemoryMB".
  auto text = base::ReadFile(settingsFile(), base::DefaultEnv());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"max_memory_mb\": 300\n}\n");
}

TEST_F(SettingsAPI, ABodyThatDoesNotDecodeChangesNothing) {
  // 900 is neither the default nor a bound, so a refused body that reset or clamped the limit
  // would show.
  ASSERT_EQ(api_.Post("/api/settings", {{"max_memory_mb", 900}}).code(), 0);
  for (std::string body : {"", "{", R"({"max_memory_mb":1.5})", R"({"max_memory_mb":"300"})",
                           R"({"max_memory_mb":1e3})", "[1]"}) {
    SCOPED_TRACE(body);
    Reply r = api_.PostRaw("/api/settings", body);
    // The refusal is carried by the code in the envelope; the HTTP status stays 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), 400);
    EXPECT_TRUE(r.msg().starts_with("请求体解析失败: ")) << r.msg();
    EXPECT_FALSE(r.env.contains("data"));
  }
  EXPECT_EQ(storedInFile(), 900);
  EXPECT_EQ(api_.Get("/api/settings").data()["usage"]["limit"], 900 * kMiB);
}

TEST_F(SettingsAPI, ReportsTheCacheFigures) {
  const std::string doc = api_.files().write("a.md", "# A\n\ntext\n");
  ASSERT_TRUE(api_.services().review->Get(doc).has_value());  // loads it: a miss
  ASSERT_TRUE(api_.services().review->Get(doc).has_value());  // cached: a hit
  ASSERT_TRUE(api_.services().review->Get(doc).has_value());

  // Copied, not bound by reference: the Reply it comes from is a temporary that ends with this
  // statement.
  const auto u = api_.Get("/api/settings").data()["usage"];
  EXPECT_EQ(u["docs"], 1);
  EXPECT_GT(u["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(u["misses"], 1);
  EXPECT_EQ(u["hits"], 2);
  // One miss and two hits: 2 / (2 + 1).
  EXPECT_DOUBLE_EQ(u["hitRate"].get<double>(), 2.0 / 3.0);
}

TEST_F(SettingsAPI, ASettingsFileThatCannotBeWrittenKeepsTheCacheLimit) {
  // A folder where the file should be: the rename over it fails.
  ASSERT_TRUE(base::MkdirAll(settingsFile() + "/blocker", 0755, base::DefaultEnv()));

  // 640 lies inside the range 200 to 2048, so the value read back later is not altered by the
  // clamp.
  Reply r = api_.Post("/api/settings", {{"max_memory_mb", 640}});
  EXPECT_EQ(r.code(), 500);
  EXPECT_TRUE(r.msg().starts_with("保存设置失败: ")) << r.msg();
  EXPECT_GT(r.msg().size(), std::string("保存设置失败: ").size());
  EXPECT_FALSE(r.env.contains("data"));

  // The settings store holds the value; the review store was not changed.
  const auto d = api_.Get("/api/settings").data();
  EXPECT_EQ(d["maxMemoryMB"], 640);
  EXPECT_EQ(d["usage"]["limit"], 200 * kMiB);
}

TEST_F(SettingsAPI, AStoppedReviewStoreFailsTheChangeAndReportsNoUsage) {
  // From here on the server still answers and settings still save, but the review store refuses a
  // new limit.
  Close(api_.services());

  Reply r = api_.Post("/api/settings", {{"max_memory_mb", 512}});
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.msg(), "应用内存上限失败: 审阅数据存储已关闭");
  // The setting itself was kept before the cache was asked.
  EXPECT_EQ(storedInFile(), 512);

  Reply g = api_.Get("/api/settings");
  ASSERT_EQ(g.code(), 0);
  EXPECT_EQ(g.data()["maxMemoryMB"], 512);
  for (const char* k : {"bytes", "docs", "hitRate", "hits", "limit", "misses"}) {
    // The figures must be present and 0, not left out; even the limit reads 0 and not the 512 just
    // saved.
    EXPECT_EQ(g.data()["usage"][k], 0) << k;
  }
}

TEST_F(SettingsAPI, WithoutASettingsStoreTheLimitStillReachesTheCache) {
  api_.services().settings.reset();  // as when the data folder is unknown

  Reply g = api_.Get("/api/settings");
  ASSERT_EQ(g.code(), 0) << g.body;
  EXPECT_FALSE(g.data().contains("settingsFile"));
  EXPECT_EQ(g.data()["maxMemoryMB"], 200);

  Reply r = api_.Post("/api/settings", {{"max_memory_mb", 1000}});
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_FALSE(r.data().contains("settingsFile"));
  // No store keeps the value, so the reply still names the default 200 while the cache already
  // works with 1000.
  EXPECT_EQ(r.data()["maxMemoryMB"], 200);
  EXPECT_EQ(r.data()["usage"]["limit"], 1000 * kMiB);
  EXPECT_EQ(storedInFile(), -1);
}

}  // namespace
}  // namespace qo::controller
