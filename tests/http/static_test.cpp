/*
 * Starts a live server over a small embedded folder and checks its replies byte by byte through
 * raw connections. Each test gets its own server from the fixture, which puts the file handler
 * behind a single API route; the get helper opens a connection, sends one request and returns the
 * parsed reply. Two tables run through that helper, one for paths, methods, redirects and content
 * types, the other for Range headers. Separate tests hold what a table row can't, such as two
 * requests on one connection or a multipart body whose boundary is known only from the reply.
 */
#include <gtest/gtest.h>

#include "controller/internal.h"
#include "testing/live_server.h"
#include "testing/raw_http.h"

namespace qo::http {
namespace {

using testing::LiveServer;
using testing::RawConn;
using testing::Req;

const std::string kIndex = "<!doctype html><title>t</title>";
// Its valid offsets are 0 to 14. The range cases spell out slices and "/15" totals of this text,
// so changing it means changing them too.
const std::string kApp = "console.log(1);";  // 15 bytes

embed::FileSet pageFiles() {
  // The blob passes its length because a string_view built from the bare literal would stop at the
  // leading zero byte and be empty. The entry under other/ gives the sibling-folder case a file
  // that exists in the set but lies outside web.
  static const std::vector<embed::EmbeddedFile> files = {
      {"web/index.html", kIndex},
      {"web/app.js", kApp},
      {"web/help/index.html", "<p>help</p>"},
      {"web/docs/a&b.txt", "hello world"},
      {"web/docs/b:c.txt", "colon"},
      {"web/docs/sub/x.md", "# x"},
      {"web/page", "<html><body>hi</body></html>"},
      {"web/notes", "plain words"},
      {"web/blob", std::string_view("\x00\x01\x02\x03", 4)},
      {"other/secret.txt", "outside the page folder"},
  };
  // Narrowing to web makes the request path "/" stand for that folder. A failure throws, since a
  // function that returns a value can't use the ASSERT macros.
  auto web = embed::FileSet(files).Sub("web");
  if (!web) throw std::runtime_error(web.error().message());
  return *web;
}

class Static : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeOptions o;
    o.routes = {{"GET", "/api/health",
                 [](const Request& r, Response& w) { controller::cHealth{}.Index(r, w); }}};
    // Takes the requests that match no route, so a POST to the GET-only health path ends in the
    // same 404 text as a missing file.
    o.fallback = StaticFiles(pageFiles());
    srv = std::make_unique<LiveServer>(std::move(o));
  }
  // The headers argument is raw text, and each line in it must bring its own CRLF. Read is told
  // when the method is HEAD, because such a reply announces a content length but sends no body to
  // wait for.
  testing::RawReply get(const std::string& method, const std::string& target,
                        const std::string& headers = "") {
    RawConn c(srv->port());
    c.Send(Req(method, target, srv->Host(), headers));
    auto r = c.Read(method == "HEAD");
    if (!r) throw std::runtime_error("no reply to " + method + " " + target);
    return *r;
  }
  std::unique_ptr<LiveServer> srv;
};

// An empty body is still compared, so the redirect rows assert that no body comes with them; "*"
// is what skips the check.
struct StaticCase {
  std::string name;
  std::string method;
  std::string target;
  int status;
  std::string body;      // "*": not checked
  std::string type;      // "": not checked
  std::string location;  // "": none expected
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct.
void PrintTo(const StaticCase& c, std::ostream* os) { *os << c.name; }

// Static is already a Test, so only the parameter interface is added; TestWithParam would bring in
// a second Test base.
class StaticCases : public Static, public ::testing::WithParamInterface<StaticCase> {};

TEST_P(StaticCases, ServeTheEmbeddedFolder) {
  const StaticCase& k = GetParam();
  const auto r = get(k.method, k.target);
  EXPECT_EQ(r.status, k.status);
  if (k.body != "*") {
    EXPECT_EQ(r.body, k.body);
  }
  if (!k.type.empty()) {
    EXPECT_EQ(r.header("content-type"), k.type);
  }
  // Compared on every row, so a stray redirect target on a 200 or 404 fails as well.
  EXPECT_EQ(r.header("location"), k.location);
  // Embedded files have no time stamp: nothing a cache could validate.
  EXPECT_FALSE(r.has("last-modified"));
  EXPECT_FALSE(r.has("etag"));
  EXPECT_FALSE(r.has("cache-control"));
}

const std::string kHTML = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kNotFound = "404 page not found\n";

// Redirects carry the query over with its escapes untouched. In the listing, "b:c.txt" is linked
// as "./b:c.txt", since a leading "b:" would read as a URL scheme, and "&" is escaped in the
// visible text but not in the href. The files page, notes and blob have no extension, so their
// types must come from their content. Dot segments are resolved within the folder:
// "/help/../app.js" serves app.js, while paths climbing above the root get a 404.
INSTANTIATE_TEST_SUITE_P(
    Static, StaticCases,
    ::testing::Values(
        StaticCase{"RootServesIndex", "GET", "/", 200, kIndex, kHTML, ""},
        StaticCase{"IndexRedirectsToRoot", "GET", "/index.html", 301, "", "", "/"},
        StaticCase{"IndexRedirectKeepsQuery", "GET", "/index.html?file=%2Fa.md&wtok=w1", 301, "",
                   "", "/?file=%2Fa.md&wtok=w1"},
        StaticCase{"SubfolderIndexRedirect", "GET", "/help/index.html", 301, "", "", "/help/"},
        StaticCase{"FolderGetsItsSlash", "GET", "/help", 301, "", "", "/help/"},
        StaticCase{"FolderServesItsIndex", "GET", "/help/", 200, "<p>help</p>", kHTML, ""},
        StaticCase{"FileLosesATrailingSlash", "GET", "/app.js/", 301, "", "", "/app.js"},
        StaticCase{"ScriptType", "GET", "/app.js", 200, kApp, "text/javascript; charset=utf-8", ""},
        StaticCase{"FolderWithoutIndexIsListed", "GET", "/docs/", 200,
                   "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
                   "<pre>\n<a href=\"a&b.txt\">a&amp;b.txt</a>\n"
                   "<a href=\"./b:c.txt\">b:c.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n",
                   kHTML, ""},
        StaticCase{"MissingFile", "GET", "/nope.css", 404, kNotFound, kText, ""},
        StaticCase{"GetRouteCalledWithPost", "POST", "/api/health", 404, kNotFound, kText, ""},
        StaticCase{"PostServedLikeGet", "POST", "/app.js", 200, kApp, "", ""},
        StaticCase{"PutServedLikeGet", "PUT", "/", 200, kIndex, kHTML, ""},
        StaticCase{"OptionsServedLikeGet", "OPTIONS", "/app.js", 200, kApp, "", ""},
        StaticCase{"SniffedHtml", "GET", "/page", 200, "*", kHTML, ""},
        StaticCase{"SniffedText", "GET", "/notes", 200, "plain words", kText, ""},
        StaticCase{"SniffedBinary", "GET", "/blob", 200, "*", "application/octet-stream", ""},
        StaticCase{"DotDotAboveTheRoot", "GET", "/../../etc/passwd", 404, kNotFound, "", ""},
        StaticCase{"EncodedDotDot", "GET", "/%2e%2e/%2e%2e/etc/passwd", 404, kNotFound, "", ""},
        StaticCase{"EncodedSlashDotDot", "GET", "/..%2f..%2fetc%2fhostname", 404, kNotFound, "",
                   ""},
        StaticCase{"SiblingFolderOfTheEmbeddedSet", "GET", "/../other/secret.txt", 404, kNotFound,
                   "", ""},
        StaticCase{"DotDotInsideTheSetStaysInside", "GET", "/help/../app.js", 200, kApp, "", ""},
        StaticCase{"DiskFilesAreNeverRead", "GET", "/etc/hostname", 404, kNotFound, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Static, HeadGetsHeadersWithoutBody) {
  const auto head = get("HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(kApp.size()));
  EXPECT_EQ(head.header("content-type"), "text/javascript; charset=utf-8");
  // The connection carries on cleanly: no body was sent after the headers.
  RawConn c(srv->port());
  // Both requests go out in one write. Had the HEAD reply carried a body, the second read would
  // start in those bytes instead of at the next status line.
  c.Send(Req("HEAD", "/", srv->Host()) + Req("GET", "/app.js", srv->Host()));
  ASSERT_TRUE(c.Read(true));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kApp);
}

// The headers field is sent as it stands, and an empty contentRange means the reply must not carry
// a range.
struct RangeCase {
  std::string name;
  std::string headers;
  int status;
  std::string body;
  std::string contentRange;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class Ranges : public Static, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Ranges, AreHonouredOnFiles) {
  const RangeCase& k = GetParam();
  const auto r = get("GET", "/app.js", k.headers);
  EXPECT_EQ(r.status, k.status);
  EXPECT_EQ(r.body, k.body);
  EXPECT_EQ(r.header("content-range"), k.contentRange);
  if (k.status != 416) {
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
  }
}

// With 15 bytes, "-3" starts at 15 - 3 = 12 and gives 12-14, and "8-100" has its end cut to 14.
// Start 15 is one past the last byte, hence 416 with only the total. The files have no validator,
// so If-Range can't match and the whole file is sent. Asking twice for 0-14 adds up to 30 bytes,
// more than the file, which also yields a plain 200.
INSTANTIATE_TEST_SUITE_P(
    Static, Ranges,
    ::testing::Values(
        RangeCase{"FirstBytes", "Range: bytes=0-3\r\n", 206, "cons", "bytes 0-3/15"},
        RangeCase{"Suffix", "Range: bytes=-3\r\n", 206, "1);", "bytes 12-14/15"},
        RangeCase{"OpenEnded", "Range: bytes=12-\r\n", 206, "1);", "bytes 12-14/15"},
        RangeCase{"EndBeyondSize", "Range: bytes=8-100\r\n", 206, "log(1);", "bytes 8-14/15"},
        RangeCase{"SuffixLongerThanFile", "Range: bytes=-100\r\n", 206, kApp, "bytes 0-14/15"},
        RangeCase{"StartBeyondSize", "Range: bytes=15-\r\n", 416,
                  "invalid range: failed to overlap\n", "bytes */15"},
        RangeCase{"IfRangeWithoutValidator", "Range: bytes=0-3\r\nIf-Range: \"x\"\r\n", 200, kApp,
                  ""},
        RangeCase{"OverlappingRangesLargerThanFile", "Range: bytes=0-14,0-14\r\n", 200, kApp, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Static, SeveralRangesComeAsMultipart) {
  const auto r = get("GET", "/app.js", "Range: bytes=0-1,8-10\r\n");
  EXPECT_EQ(r.status, 206);
  const std::string type = r.header("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Must stop the test here: substr throws when the type is shorter than the prefix.
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  // Each part repeats the file's type and states its own range: offsets 0-1 are "co" and 8-10 are
  // "log". The last boundary ends in two extra dashes.
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Range: bytes 0-1/15\r\nContent-Type: text/javascript; "
                        "charset=utf-8\r\n\r\nco\r\n--" +
                        b +
                        "\r\nContent-Range: bytes 8-10/15\r\nContent-Type: text/javascript; "
                        "charset=utf-8\r\n\r\nlog\r\n--" +
                        b + "--\r\n");
}

// Ranges belong to file serving; a route's reply comes back whole, with status 200.
TEST_F(Static, ApiRepliesIgnoreRanges) {
  const auto r = get("GET", "/api/health", "Range: bytes=0-3\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":0,\"msg\":\"ok\"}\n");
  EXPECT_FALSE(r.has("content-range"));
}

}  // namespace
}  // namespace qo::http
