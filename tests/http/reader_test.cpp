// The request reader on bytes alone: every case is fed whole, a byte at a
// time and in pieces of random sizes (seeded), and must come out the same
// each way, as the bytes of a connection arrive in any pieces at all.
#include "http/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qo::http {
namespace {

// Both limits reappear in the wanted messages (256 and 64) and in byte counts in the table of
// cases, so changing either one means changing those rows as well.
constexpr size_t kHead = 256;
constexpr size_t kBody = 64;

// What the reader made of one request, and how many bytes it took.
struct Read {
  // Has no initial value, unlike the fields below, so feed and each row of the table must set it.
  // The rows use designated initializers, which have to follow the order of these fields.
  RequestReader::Stage stage;
  bool started = false;
  int status = 0;
  std::string message;
  // In the table a refusal either sets this or carries a message, not both.
  bool bare = false;
  bool close = false;
  bool unread = false;
  // Wanted where the connection ends partway through a request. No row wants it together with
  // unread, which goes with a reader that stops of its own accord, even at status 0 for a GET with
  // a body.
  bool broken = false;
  std::string method;
  std::string path;
  std::string body;
  std::string header;  // X-A's value
  // Counts empty lines skipped before the request too: two of them add 4 to the size of the GET.
  size_t used = 0;
  bool continued = false;  // the interim reply was asked for

  // Compares every field, so one added later is held equal across all the ways of cutting the
  // bytes at once, but is checked against the wanted values only when the test gets a line for it.
  bool operator==(const Read&) const = default;
};

// Feeds bytes in pieces (each piece's size from pieces, cycled), then ends
// the connection when end says so.
Read feed(std::string_view bytes, const std::vector<size_t>& pieces, bool end) {
  RequestReader rd(kHead, kBody);
  Read out;
  size_t at = 0;
  // Needs at least one piece size, and one that is not zero, or the loop could not move on. The
  // last piece is cut to what remains: 44 bytes in pieces of 40 go in as 40 and 4.
  for (size_t i = 0; at < bytes.size() && rd.stage() != RequestReader::Stage::kDone; ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
    const size_t used = rd.Feed(bytes.substr(at, n));
    EXPECT_LE(used, n);
    // TakeContinue stands on the left so that it is called after every Feed; the other way round,
    // the first true would short-circuit it. Once true, the result stays true.
    out.continued = rd.TakeContinue() || out.continued;
    out.used += used;
    at += n;
    if (used < n) {
      // Only a whole request leaves bytes untaken.
      EXPECT_EQ(rd.stage(), RequestReader::Stage::kDone);
      break;
    }
  }
  // The end can change the outcome: a request cut short becomes a refusal with status 400, while
  // empty lines alone leave the reader waiting for a head with nothing started.
  if (end) rd.End();
  out.stage = rd.stage();
  out.started = rd.Started();
  // The reader is local to this function, so what it holds is copied into the result before
  // returning.
  const Framing& f = rd.framing();
  out.status = f.status;
  out.message = f.message;
  out.bare = f.bare;
  out.close = f.close;
  out.unread = f.unread;
  out.broken = f.broken;
  out.method = rd.request().method;
  out.path = rd.request().path;
  out.body = rd.request().body;
  out.header = rd.request().get_header_value("X-A");
  return out;
}

// One row of the table. Fields that want leaves out keep their defaults, so an omitted status
// means 0 and an omitted body means empty, and both are still checked.
struct Case {
  const char* name;
  std::string bytes;
  bool end;  // the connection ends after the bytes
  Read want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failure then shows the row's name.
void PrintTo(const Case& k, std::ostream* os) { *os << k.name; }

using Stage = RequestReader::Stage;

// The wanted count of bytes used shows when the reader made up its mind. A bare line feed is
// refused at byte 15, the line feed itself, but an unknown method only at byte 19, once the empty
// line has closed the head.
std::vector<Case> cases() {
  const std::string get = "GET /a%20b?q=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n";
  const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  // Chunks of 3 and 2 bytes make the body "abcde". The size line's extension and the trailer are
  // taken from the connection but add nothing to the body.
  const std::string chunked =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string flood(kHead, '\r');
  // Two bytes a pass reach exactly 256, the head limit. These count as empty lines, so no request
  // has started when the limit strikes, whereas 256 carriage returns without line feeds do start
  // one.
  std::string crlfs;
  while (crlfs.size() < kHead) crlfs += "\r\n";
  // Chunk sizes are hexadecimal: 30 is 48 bytes and 11 is 17, together 65, one over the body
  // limit. The refusal comes with the second size line, before any of its data: 48 bytes of head,
  // 4 of size line, 48 of data and 6 for the line break and next size make 106. A Content-Length
  // of 65 is likewise refused at the end of the head, byte 40, leaving "xx" untaken. With both a
  // length and chunks, the chunks decide the body and the connection is to close.
  return {
      {"Get",
       get,
       false,
       {.stage = Stage::kDone,
        .started = true,
        .method = "GET",
        .path = "/a b",
        .header = "1",
        .used = get.size()}},
      {"GetAndTheNextRequest",
       get + post,
       false,
       {.stage = Stage::kDone,
        .started = true,
        .method = "GET",
        .path = "/a b",
        .header = "1",
        .used = get.size()}},
      {"EmptyLinesBefore",
       "\r\n\r\n" + get,
       false,
       {.stage = Stage::kDone,
        .started = true,
        .method = "GET",
        .path = "/a b",
        .header = "1",
        .used = get.size() + 4}},
      {"EmptyLinesAloneThenTheEnd", "\r\n\r\n\r\n", true, {.stage = Stage::kHead, .used = 6}},
      {"EmptyLinesPastTheHeadLimit",
       crlfs + get,
       false,
       {.stage = Stage::kDone,
        .status = 431,
        .message = "请求头过大（上限 256 字节）",
        .close = true,
        .unread = true,
        .used = kHead}},
      {"CarriageReturnsPastTheHeadLimit",
       flood,
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 431,
        .message = "请求头过大（上限 256 字节）",
        .close = true,
        .unread = true,
        .used = kHead}},
      {"HeadPastItsLimit",
       "GET /x HTTP/1.1\r\nX-A: " + std::string(kHead, 'a') + "\r\n\r\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 431,
        .message = "请求头过大（上限 256 字节）",
        .close = true,
        .unread = true,
        .method = "GET",
        .path = "/x",
        .used = kHead}},
      {"BareLineFeed",
       "GET / HTTP/1.1\nHost: h\n\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 400,
        .bare = true,
        .close = true,
        .unread = true,
        .used = 15}},
      {"UnknownMethod",
       "BREW / HTTP/1.1\r\n\r\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 400,
        .bare = true,
        .close = true,
        .unread = true,
        .used = 19}},
      {"BadRange",
       "GET / HTTP/1.1\r\nRange: bytes=5-1\r\n\r\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 416,
        .bare = true,
        .close = true,
        .unread = true,
        .method = "GET",
        .path = "/",
        .used = 36}},
      {"HeadCutShort",
       "GET / HTTP/1.1\r\nHost",
       true,
       {.stage = Stage::kDone,
        .started = true,
        .status = 400,
        .bare = true,
        .close = true,
        .broken = true,
        .used = 20}},
      {"Post",
       post,
       false,
       {.stage = Stage::kDone,
        .started = true,
        .method = "POST",
        .path = "/p",
        .body = "hello",
        .used = post.size()}},
      {"BodyCutShort",
       "POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nhel",
       true,
       {.stage = Stage::kDone,
        .started = true,
        .status = 400,
        .message = "请求体不完整",
        .close = true,
        .broken = true,
        .method = "POST",
        .path = "/p",
        .used = 42}},
      {"BodyOverTheLimit",
       "POST /p HTTP/1.1\r\nContent-Length: 65\r\n\r\nxx",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 413,
        .message = "请求体过大（上限 64 字节）",
        .close = true,
        .unread = true,
        .method = "POST",
        .path = "/p",
        .used = 40}},
      {"ContinueAsked",
       "POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
       false,
       {.stage = Stage::kBody,
        .started = true,
        .method = "POST",
        .path = "/p",
        .used = 61,
        .continued = true}},
      {"Chunks",
       chunked,
       false,
       {.stage = Stage::kDone,
        .started = true,
        .method = "POST",
        .path = "/c",
        .body = "abcde",
        .used = chunked.size()}},
      {"ChunksAndALength",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n1\r\na\r\n0\r\n\r\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .close = true,
        .method = "POST",
        .path = "/c",
        .body = "a",
        .used = 78}},
      {"ChunkLongerThanItsSize",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 400,
        .message = "请求体的分块编码无效",
        .close = true,
        .unread = true,
        .method = "POST",
        .path = "/c",
        .used = 57}},
      {"ChunksPastTheLimit",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n30\r\n" + std::string(48, 'a') +
           "\r\n11\r\n",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .status = 413,
        .message = "请求体过大（上限 64 字节）",
        .close = true,
        .unread = true,
        .method = "POST",
        .path = "/c",
        .used = 106}},
      {"ChunksCutShort",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       true,
       {.stage = Stage::kDone,
        .started = true,
        .status = 400,
        .message = "请求体不完整",
        .close = true,
        .broken = true,
        .method = "POST",
        .path = "/c",
        .used = 53}},
      {"BodyOfAGetIsNotRead",
       "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       false,
       {.stage = Stage::kDone,
        .started = true,
        .close = true,
        .unread = true,
        .method = "GET",
        .path = "/",
        .used = 37}},
  };
}

class Reader : public ::testing::TestWithParam<Case> {};

TEST_P(Reader, AnyPiecesGiveTheSameRequest) {
  const Case& k = GetParam();
  // One more than the length gives a single piece holding everything, and the size is never zero.
  const Read whole = feed(k.bytes, {k.bytes.size() + 1}, k.end);
  EXPECT_EQ(whole.stage, k.want.stage);
  EXPECT_EQ(whole.started, k.want.started);
  EXPECT_EQ(whole.status, k.want.status);
  EXPECT_EQ(whole.message, k.want.message);
  EXPECT_EQ(whole.bare, k.want.bare);
  EXPECT_EQ(whole.close, k.want.close);
  EXPECT_EQ(whole.unread, k.want.unread);
  EXPECT_EQ(whole.broken, k.want.broken);
  EXPECT_EQ(whole.method, k.want.method);
  EXPECT_EQ(whole.path, k.want.path);
  EXPECT_EQ(whole.body, k.want.body);
  EXPECT_EQ(whole.header, k.want.header);
  EXPECT_EQ(whole.used, k.want.used);
  EXPECT_EQ(whole.continued, k.want.continued);

  EXPECT_EQ(feed(k.bytes, {1}, k.end), whole) << "a byte at a time";
  // The fixed seed repeats the same sequence on every run with a given standard library; the
  // distribution's mapping may differ between libraries. One generator serves all rounds, so each
  // draws new sizes.
  std::mt19937 rng(20250301);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> pieces(8);
    // The lower bound of 1 keeps feed moving.
    for (size_t& p : pieces) p = std::uniform_int_distribution<size_t>(1, 40)(rng);
    EXPECT_EQ(feed(k.bytes, pieces, k.end), whole) << "round " << round;
  }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, Reader, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One reader for a connection's requests one after another: Next starts the
// next one on the bytes the last one left.
TEST(ReaderNext, PipelinedRequestsComeOneAfterAnother) {
  const std::string bytes =
      "POST /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\na\r\n"  // one empty line more
      "GET /2 HTTP/1.1\r\n\r\n"
      "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\n\r\n";
  RequestReader rd(kHead, kBody);
  std::string_view rest = bytes;
  std::vector<std::string> seen;
  while (!rest.empty()) {
    // Feed stops at the end of one request, so each pass yields exactly one. The line break left
    // after "a" is taken as an empty line before the GET.
    rest.remove_prefix(rd.Feed(rest));
    ASSERT_EQ(rd.stage(), RequestReader::Stage::kDone);
    EXPECT_EQ(rd.framing().status, 0);
    seen.push_back(rd.request().path + "=" + rd.request().body);
    // Comes after the path and body have been read, since the reader is then turned over to the
    // next request. The wanted "/2=" shows that the first body does not carry over.
    rd.Next();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/1=a", "/2=", "/3=b"}));
}

// A time limit that passed ends the request where it stands, its route
// known once its request line is in.
TEST(ReaderRefuse, ALateRequestKeepsWhatItsHeadSaid) {
  RequestReader head(kHead, kBody);
  // The request line is complete but the head stops inside a header name, so the path must come
  // from that line alone.
  head.Feed("GET /api/agent/v1/x HTTP/1.1\r\nHo");
  head.Refuse(408, "late");
  EXPECT_EQ(head.stage(), RequestReader::Stage::kDone);
  EXPECT_EQ(head.request().path, "/api/agent/v1/x");
  EXPECT_EQ(head.framing().status, 408);
  EXPECT_EQ(head.framing().message, "late");
  EXPECT_TRUE(head.framing().close);

  RequestReader body(kHead, kBody);
  body.Feed("POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\nab");
  ASSERT_EQ(body.stage(), RequestReader::Stage::kBody);
  // Two of the nine announced bytes have arrived; they are counted here, yet the refused request
  // below shows an empty body.
  EXPECT_EQ(body.BodyBytes(), 2u);
  body.Refuse(408, "slow");
  EXPECT_EQ(body.request().path, "/p");
  EXPECT_EQ(body.request().body, "") << "the handler never runs on it";
  EXPECT_EQ(body.framing().status, 408);
}

// The request line's path has its escapes decoded; a "%" that starts none
// stays as it came, so such a path is routed (and found or not), never
// refused; "+" and the query stay as they are.
TEST(ParseHead, ThePathKeepsAPercentThatStartsNoEscape) {
  struct Case {
    const char* target;
    const char* path;
  };
  // In "/%%41%" the first percent is followed by "%4", not two hex digits, so it stays; "%41"
  // becomes "A" and the last percent stays, giving "/%A%". In "/x%4?q=%41" the path ends at the
  // question mark, which cannot complete the escape.
  for (const Case& k : {Case{"/a%20b", "/a b"}, Case{"/%E5%AE%A1", "/审"}, Case{"/a+b", "/a+b"},
                        Case{"/%2f%2F", "///"}, Case{"/%%41%", "/%A%"}, Case{"/%zz%4", "/%zz%4"},
                        Case{"/x%4?q=%41", "/x%4"}, Case{"/100%", "/100%"}}) {
    Request r;
    const std::string head = std::string("GET ") + k.target + " HTTP/1.1\r\n\r\n";
    // Zero means the head was accepted; the target is then checked to be still undecoded.
    EXPECT_EQ(ParseHead(head, r), 0) << k.target;
    EXPECT_EQ(r.path, k.path) << k.target;
    EXPECT_EQ(r.target, k.target);
  }
}

TEST(ConnectionTokens, AreAListInAnyCase) {
  struct Case {
    const char* value;
    const char* token;
    bool has;
  };
  // List items are compared whole, with spaces and tabs around them dropped, so "closed" does not
  // match "close". Case is ignored on both sides, and empty items, as in ",,", match nothing.
  for (const Case& k :
       {Case{"close", "close", true}, Case{"Close", "close", true},
        Case{"keep-alive, close", "close", true}, Case{" TE ,\tCLOSE ", "close", true},
        Case{"closed", "close", false}, Case{"keep-alive", "keep-alive", true},
        Case{"", "close", false}, Case{",,", "close", false},
        Case{"upgrade,keep-alive", "Keep-Alive", true}}) {
    EXPECT_EQ(HasConnectionToken(k.value, k.token), k.has) << k.value << " / " << k.token;
  }
}

}  // namespace
}  // namespace qo::http
