// The notice routes against the live server: list limits, the unread count,
// the rules for marking read, and the refusal of agent credentials.
#include <gtest/gtest.h>

#include "controller/api.h"
#include "notice/notice.h"

namespace qo::controller {
namespace {

using testing::LiveAPI;
using testing::Reply;

// A notice with a given id in the server's store, which puts it first.
void addTo(LiveAPI& api, const std::string& id, bool read = false, std::string docID = "") {
  notice::Notice n;
  n.ID = id;
  n.Title = "标题 " + id;
  n.Detail = "detail";
  n.DocID = std::move(docID);
  n.Read = read;
  // Goes straight to the store, past the routes, so a test can set ids and read flags that its
  // later requests rely on.
  api.services().notices->Add(std::move(n));
}

class NoticeAPI : public ::testing::Test {
 protected:
  void add(const std::string& id, bool read = false, std::string docID = "") {
    addTo(api_, id, read, std::move(docID));
  }
  // The ids of the unread notices, newest first.
  std::vector<std::string> unreadIDs() {
    std::vector<std::string> out;
    Reply r = api_.Get("/api/notices");
    EXPECT_EQ(r.code(), 0) << r.body;
    for (const auto& n : r.data()["notices"]) {
      if (!n["read"].get<bool>()) out.push_back(n["id"].get<std::string>());
    }
    return out;
  }
  LiveAPI api_;
};

TEST_F(NoticeAPI, ListsNewestFirstWithTheNoticeKeys) {
  add("n1", false, "doc-1");
  add("n2", true);

  Reply r = api_.Get("/api/notices");
  ASSERT_EQ(r.code(), 0) << r.body;
  // Compares the raw text from the data key on, since the order of the keys has to be seen in the
  // bytes and not in a parsed tree.
  const std::string data = r.body.substr(r.body.find("\"data\":"));
  EXPECT_TRUE(data.starts_with("\"data\":{\"notices\":[{\"id\":\"n2\",\"at\":")) << r.body;
  // The tail fixes unread after the list and msg after data. The count is 1 because n2 was added
  // as already read.
  EXPECT_NE(r.body.find("],\"unread\":1},\"msg\":\"ok\"}"), std::string::npos) << r.body;

  const auto& list = r.data()["notices"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "n2");
  // n2 has no document, and an empty id leaves the key out instead of writing an empty string.
  EXPECT_FALSE(list[0].contains("doc_id"));
  EXPECT_FALSE(list[0].contains("ref_id"));
  EXPECT_EQ(list[0]["read"], true);
  EXPECT_EQ(list[1]["id"], "n1");
  EXPECT_EQ(list[1]["doc_id"], "doc-1");
  EXPECT_EQ(list[1]["kind"], "info");
  EXPECT_EQ(list[1]["title"], "标题 n1");
  EXPECT_GT(list[1]["at"].get<int64_t>(), 0);
}

TEST_F(NoticeAPI, LimitsTheListAndCountsUnreadInTheWholeStore) {
  int unread = 0;
  for (int i = 0; i < 200; ++i) {
    // Multiples of 3 from 0 to 198 are read, which makes 67 read and 133 unread among the 200.
    bool read = i % 3 == 0;
    unread += read ? 0 : 1;
    add("n" + std::to_string(i), read);
  }
  struct Case {
    std::string query;
    size_t want;
  };
  // A limit that is absent, zero, negative or not a number gives the default of 100. A number too
  // large for 64 bits does not fall back to that default: it asks for the most, and gets 200.
  const Case cases[] = {
      {"", 100},
      {"?limit=0", 100},
      {"?limit=-4", 100},
      {"?limit=abc", 100},
      {"?limit=5", 5},
      {"?limit=1", 1},
      {"?limit=199", 199},
      {"?limit=200", 200},
      {"?limit=201", 200},
      {"?limit=500", 200},
      {"?limit=99999999999999999999", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = api_.Get("/api/notices" + c.query);
    ASSERT_EQ(r.code(), 0) << r.body;
    const auto& list = r.data()["notices"];
    ASSERT_EQ(list.size(), c.want);
    EXPECT_EQ(list[0]["id"], "n199");  // newest first
    // unread is not a count of the rows returned: with limit=1 the list has one notice and unread
    // is still 133.
    EXPECT_EQ(r.data()["unread"], unread);
  }
}

// Uses no fixture, because marking changes the store and each case needs its own server.
TEST(NoticeReadAPI, MarksReadByTheRules) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> unreadAfter;
  };
  const std::vector<std::string> none;
  // With a, b and c added in that order, unreadAfter lists what is left newest first, so nothing
  // marked reads c, b, a. An empty ids list means all, but a list holding only blank ids is still
  // a choice of ids and marks none.
  const Case cases[] = {
      {"empty object marks all", "{}", none},
      {"null body marks all", "null", none},
      {"all false and no ids marks all", R"({"all":false})", none},
      {"empty ids marks all", R"({"ids":[]})", none},
      {"all wins over ids", R"({"all":true,"ids":["a"]})", none},
      {"ids are trimmed", R"({"ids":[" a ","c"]})", {"b"}},
      {"only blank ids mark nothing", R"({"ids":["  ",""]})", {"c", "b", "a"}},
      {"unknown ids mark nothing", R"({"ids":["zzz"]})", {"c", "b", "a"}},
      {"key case does not matter", R"({"IDS":["b"]})", {"c", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveAPI api;  // a fresh store for each case
    for (const char* id : {"a", "b", "c"}) addTo(api, id);

    Reply r = api.PostRaw("/api/notices/read", c.body);
    ASSERT_EQ(r.code(), 0) << r.body;
    // The reply carries the count after the marking, so it must agree with the list fetched next.
    EXPECT_EQ(r.data(), base::Json({{"unread", c.unreadAfter.size()}}));
    std::vector<std::string> left;
    Reply l = api.Get("/api/notices");
    ASSERT_EQ(l.code(), 0) << l.body;
    for (const auto& n : l.data()["notices"]) {
      if (!n["read"].get<bool>()) left.push_back(n["id"].get<std::string>());
    }
    EXPECT_EQ(left, c.unreadAfter);
  }
}

// An empty body is refused here, although an empty object or null marks everything; a failed
// decode must not fall through to that default.
TEST_F(NoticeAPI, ABodyThatDoesNotDecodeMarksNothing) {
  add("a");
  add("b");
  for (std::string body : {"", "{", R"({"ids":"a"})", R"({"all":"yes"})", R"({"ids":[1]})"}) {
    SCOPED_TRACE(body);
    Reply r = api_.PostRaw("/api/notices/read", body);
    EXPECT_EQ(r.code(), 400);
    EXPECT_TRUE(r.msg().starts_with("请求体解析失败: ")) << r.msg();
  }
  EXPECT_EQ(unreadIDs(), (std::vector<std::string>{"b", "a"}));
}

// Neither value belongs to an agent, as none is created here, so the presence of the header alone
// brings the refusal. The lower-case bearer shows that the scheme's case does not matter.
TEST_F(NoticeAPI, RefusesAgentCredentials) {
  add("a");
  const httplib::Headers bearer{{"Authorization", "bearer anything"}};
  const httplib::Headers token{{"X-Quillorbit-Token", "tok"}};

  for (const auto& h : {bearer, token}) {
    Reply l = api_.Get("/api/notices", h);
    EXPECT_EQ(l.code(), 403);
    EXPECT_EQ(l.msg(), kHumanOnlyMessage);
    Reply m = api_.Post("/api/notices/read", base::Json::object(), h);
    EXPECT_EQ(m.code(), 403);
    EXPECT_EQ(m.msg(), kHumanOnlyMessage);
  }
  // The refused posts carried an empty object, which would mark all if it were handled, so a still
  // being unread shows the refusal came first.
  EXPECT_EQ(unreadIDs(), std::vector<std::string>{"a"});

  // Another scheme is no agent credential.
  Reply basic = api_.Get("/api/notices", {{"Authorization", "Basic eDp5"}});
  EXPECT_EQ(basic.code(), 0);
}

TEST_F(NoticeAPI, WithoutANoticeStoreAnswersAnEmptyList) {
  // The server is already up when the store goes, so both handlers must cope with a null store at
  // request time. They answer code 0 with nothing unread, not an error.
  api_.services().notices.reset();

  Reply l = api_.Get("/api/notices?limit=5");
  ASSERT_EQ(l.code(), 0) << l.body;
  EXPECT_NE(l.body.find("\"data\":{\"notices\":[],\"unread\":0}"), std::string::npos) << l.body;

  Reply m = api_.Post("/api/notices/read", {{"all", true}});
  ASSERT_EQ(m.code(), 0) << m.body;
  EXPECT_EQ(m.data(), base::Json({{"unread", 0}}));
}

}  // namespace
}  // namespace qo::controller
