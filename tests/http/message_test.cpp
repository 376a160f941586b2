// The request and reply types: header names without regard to case, in the
// order a reply writes them; values that would break a head refused; the
// body moved in, not copied; a content provider's releaser run once, by
// whichever reply holds it last; and the reply's bytes from a provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "http/http.h"
#include "http/reply.h"

namespace qo::http {
namespace {

std::vector<std::string> names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) out.push_back(k);
  return out;
}

TEST(Message, HeaderNamesFoldASCIICaseAndKeepTheirFoldedOrder) {
  Response w;
  for (const char* k : {"b", "X-Two", "A", "_u", "x-two", "a", "Content-Type"}) {
    w.set_header(k, std::string("v-") + k);
  }
  // Folded to lower case: "_" (0x5F) sorts before every letter.
  EXPECT_EQ(names(w.headers),
            (std::vector<std::string>{"_u", "A", "a", "b", "Content-Type", "X-Two", "x-two"}));
  EXPECT_TRUE(w.has_header("CONTENT-type"));
  EXPECT_FALSE(w.has_header("Content"));
  EXPECT_EQ(w.get_header_value_count("x-TWO"), 2u);
  EXPECT_EQ(w.get_header_value("X-TWO"), "v-X-Two");
  EXPECT_EQ(w.get_header_value("X-TWO", 1), "v-x-two");
  EXPECT_EQ(w.get_header_value("X-TWO", 2), "");
  EXPECT_EQ(w.get_header_value("missing"), "");
  // Letters fold; other bytes stay themselves ("[" lies between the cases).
  Request r;
  r.headers.emplace("Host", "h");
  EXPECT_TRUE(r.has_header("hOST"));
  EXPECT_FALSE(r.has_header("Hos["));
  EXPECT_FALSE(r.has_header(std::string("Host\xC0", 5)));
}

TEST(Message, AValueReadsUpToANulAndALineBreakIsNeverAdded) {
  Request r;
  r.headers.emplace("Host", std::string("127.0.0.1:80\0x", 14));
  EXPECT_EQ(r.get_header_value("Host"), "127.0.0.1:80");

  struct Case {
    std::string key, value;
    bool added;
  };
  const Case cases[] = {
      {"K", "plain", true},
      {"K", "a\rb", false},
      {"K", "a\nb", false},
      {"K\r", "v", false},
      {"K\n", "v", false},
      {"K", std::string("a\0\r", 3), true},  // read as far as the NUL
      {"K", "tab\tand space ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key) + " " + ::testing::PrintToString(c.value));
    Request q;
    q.set_header(c.key, c.value);
    Response w;
    w.set_header(c.key, c.value);
    EXPECT_EQ(q.headers.size(), c.added ? 1u : 0u);
    EXPECT_EQ(w.headers.size(), c.added ? 1u : 0u);
  }
}

TEST(Message, SetContentMovesTheBodyInAndReplacesEveryContentType) {
  Response w;
  w.set_header("content-type", "old");
  w.set_header("Content-Type", "older");
  w.set_header("X-Keep", "1");
  std::string big(1 << 20, 'x');
  const char* bytes = big.data();
  w.set_content(std::move(big), "text/x");
  EXPECT_EQ(w.body.data(), bytes) << "the body was copied";
  EXPECT_EQ(w.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(w.get_header_value("Content-Type"), "text/x");
  EXPECT_TRUE(w.has_header("X-Keep"));

  // A type with a line break is not added, and the old ones are gone all the same.
  w.set_content("b", "text/x\r\nX-Injected: 1");
  EXPECT_FALSE(w.has_header("Content-Type"));
  EXPECT_FALSE(w.has_header("X-Injected"));
  EXPECT_EQ(w.body, "b");
}

TEST(Message, AReleaserRunsOnceWithItsOutcomeFromTheLastReplyThatHoldsIt) {
  auto runs = std::make_shared<std::vector<bool>>();
  {
    Response w;
    w.set_content_provider(
        3, "t/p", [](size_t, size_t, DataSink&) { return true; },
        [runs](bool ok) { runs->push_back(ok); });
    Response moved(std::move(w));
    EXPECT_FALSE(w.content_provider_resource_releaser_);
    Response last;
    last = std::move(moved);
    EXPECT_FALSE(moved.content_provider_resource_releaser_);
    EXPECT_TRUE(runs->empty());
    last.content_provider_success_ = true;
  }
  EXPECT_EQ(*runs, std::vector<bool>{true});
  {
    Response w;
    w.set_content_provider(
        3, "t/p", [](size_t, size_t, DataSink&) { return true; },
        [runs](bool ok) { runs->push_back(ok); });
  }
  EXPECT_EQ(*runs, (std::vector<bool>{true, false}));
}

TEST(Message, AProvidersBytesAreTheBodyAndAHeadAnnouncesThem) {
  auto provide = [](Response& w, size_t length) {
    w.set_content_provider(length, "application/json", [](size_t off, size_t len, DataSink& sink) {
      const std::string all = "{\"ok\":true}";
      if (off >= all.size()) {
        sink.done();
        return true;
      }
      // A piece at a time: the server asks again from where it stopped.
      const size_t n = std::min<size_t>({all.size() - off, len == 0 ? 4 : len, 4});
      return sink.write(all.data() + off, n);
    });
  };
  const ReplyForm form{.close = true};
  Request get;
  get.method = "GET";
  Request head;
  head.method = "HEAD";
  struct Case {
    const Request* r;
    size_t length;
    std::string head, body;
  };
  const Case cases[] = {
      {&get, 11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n",
       "{\"ok\":true}"},
      {&get, 0,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n",
       "{\"ok\":true}"},
      {&head, 11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n",
       ""},
      {&head, 0,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r->method + " " + std::to_string(c.length));
    Response w;
    w.status = 200;
    provide(w, c.length);
    std::string h, b;
    ASSERT_TRUE(BuildReply(*c.r, w, form, h, b));
    EXPECT_EQ(h, c.head);
    EXPECT_EQ(b, c.body);
  }

  Response failing;
  failing.status = 200;
  failing.set_content_provider(5, "t/p", [](size_t, size_t, DataSink&) { return false; });
  std::string h, b;
  EXPECT_FALSE(BuildReply(get, failing, form, h, b));
}

}  // namespace
}  // namespace qo::http
