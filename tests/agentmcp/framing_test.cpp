// The standard input's framing: lines off a byte source in any pieces, and
// what each line is.
#include "agentmcp/framing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace qo::agentmcp {
namespace {

// Hands out input in pieces of the given sizes, taken in turn (the last one
// repeats), then the end of input; fails with failErrno at failAt if asked.
struct Pieces {
  // The whole input; source() serves it from the front and advances only at, so every byte is
  // delivered once.
  std::string input;
  std::vector<size_t> sizes;
  // Left at npos, the failure is never reached, and npos - at is too large to be the smallest
  // bound in source().
  size_t failAt = std::string::npos;
  int failErrno = EIO;
  size_t at = 0;
  size_t turn = 0;
  bool interrupted = false;

  // The returned function works on this object through its pointer, so the Pieces must outlive the
  // reader that calls it. sizes needs at least one entry, because sizes.size() - 1 would wrap
  // around on an empty list.
  ByteSource source() {
    return [this](char* p, size_t n) -> ssize_t {
      if (at == failAt) {
        errno = failErrno;
        return -1;
      }
      // One interruption on the way, which the reader asks again.
      if (!interrupted && at > 0) {
        // The interruption uses up neither input nor a turn, so the given sizes still describe the
        // reads that deliver bytes. It waits for at > 0 so that it falls after bytes the reader
        // must not lose.
        interrupted = true;
        errno = EINTR;
        return -1;
      }
      const size_t piece = sizes[std::min(turn++, sizes.size() - 1)];
      // Stopping at failAt lets the next call meet at == failAt exactly, after everything before
      // the failure was delivered. At the end of the input the third bound is 0, and a zero return
      // is how a read reports the end.
      const size_t take = std::min({n, piece, input.size() - at, failAt - at});
      std::memcpy(p, input.data() + at, take);
      at += take;
      return static_cast<ssize_t>(take);
    };
  }
};

// What the reader hands out: each line, a line too long as "<N>head".
std::vector<std::string> lines(Pieces& in, size_t maxLine = kMaxLine) {
  LineReader r(in.source(), maxLine);
  std::vector<std::string> out;
  for (;;) {
    auto line = r.Next();
    EXPECT_TRUE(line) << line.error().message();
    // Both an error and the end of input stop the loop; an error has already failed the
    // expectation above.
    if (!line || !*line) return out;
    const InputLine& l = **line;
    if (l.tooLong) {
      out.push_back("<" + std::to_string(l.size) + ">" + std::string(l.text));
    } else {
      // For an ordinary line the counted length and the text must agree; they differ only when a
      // line is too long and text is just its head.
      EXPECT_EQ(l.size, l.text.size());
      out.emplace_back(l.text);
    }
  }
}

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";  // 41 bytes
// Multi-byte characters and escaped quotes and backslashes, so that some cuts fall inside a UTF-8
// sequence or between a backslash and what it escapes.
const std::string kWide = R"({"id":"评审","method":"x","params":{"q":"引号 \" 与 \\ 反斜杠"}})";

TEST(LineReader, EveryCutIntoTwoReadsGivesTheSameLines) {
  const std::string input = kPing + "\n" + kWide + "\r\n\n  \n" + kPing;
  // The empty line and the line of two spaces are dropped, the carriage return stays as part of
  // its line, and the last line counts without a line feed.
  const std::vector<std::string> want{kPing, kWide + "\r", kPing};
  // The cut runs from 1 to one short of the input's length, so neither piece is empty; an empty
  // first read would mean the end of input.
  for (size_t cut = 1; cut < input.size(); ++cut) {
    Pieces in{input, {cut, input.size()}};
    EXPECT_EQ(lines(in), want) << "cut at " << cut;
  }
}

TEST(LineReader, AnyReadSizesGiveTheSameLines) {
  std::string burst;
  std::vector<std::string> pings;
  // Ten thousand lines of at most 44 bytes with their line feeds come to about 439 KB, under the 1
  // MiB bound below, so the burst is also read byte by byte.
  for (int i = 0; i < 10000; ++i) {
    pings.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})");
    burst += pings.back() + "\n";
  }
  auto big = [](size_t n) { return std::string(n, 'x'); };
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } inputs[] = {
      {"burst", burst, pings},
      {"blank and CRLF lines", "\n\r\n \t \n" + kPing + "\r\n\n", {kPing + "\r"}},
      {"last line without a line feed", kPing + "\n" + kWide, {kPing, kWide}},
      {"64 KiB around",
       big(65535) + "\n" + big(65536) + "\n" + big(65537) + "\n",
       {big(65535), big(65536), big(65537)}},
      {"1 MiB and a short one", big(1 << 20) + "\n" + kPing + "\n", {big(1 << 20), kPing}},
  };
  const std::vector<std::vector<size_t>> patterns{{1}, {2, 3, 5}, {4095}, {65536}, {1 << 20}};
  for (const auto& c : inputs) {
    for (const auto& sizes : patterns) {
      if (sizes.front() == 1 && c.input.size() > (1 << 20))
        continue;  // a million reads says no more
      Pieces in{c.input, sizes};
      EXPECT_EQ(lines(in), c.want) << c.name << ", first read " << sizes.front();
    }
  }
}

// A line over the limit is handed out once, as its head and its length, and
// the line after it is whole, in any read sizes; one of exactly the limit is
// an ordinary line.
TEST(LineReader, LineOverTheLimitIsCountedNotKept) {
  // A small limit lets the cases sit right at it: 100 bytes pass whole, 101 come back as "<101>"
  // and the first 100. The carriage return counts too, so 250 letters before CRLF give 251.
  constexpr size_t kMost = 100;
  auto line = [](size_t n, char c) { return std::string(n, c); };
  const struct {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {line(99, 'a') + "\n" + line(100, 'b') + "\n", {line(99, 'a'), line(100, 'b')}},
      {line(101, 'c') + "\n" + kPing + "\n", {"<101>" + line(100, 'c'), kPing}},
      {line(250, 'd') + "\r\n" + line(3, 'e'), {"<251>" + line(100, 'd'), "eee"}},
      {kPing + "\n" + line(1000, 'f'), {kPing, "<1000>" + line(100, 'f')}},
      {line(101, 'g') + "\n" + line(101, 'h') + "\n",
       {"<101>" + line(100, 'g'), "<101>" + line(100, 'h')}},
  };
  for (const auto& c : cases) {
    // The sizes put read ends around the limit: {99, 1, 1} stops after bytes 99, 100 and 101 in
    // turn, while 4096 can bring the long line and its successor in one read.
    for (const std::vector<size_t>& sizes :
         std::vector<std::vector<size_t>>{{1}, {7}, {99, 1, 1}, {100}, {101}, {4096}}) {
      Pieces in{c.input, sizes};
      EXPECT_EQ(lines(in, kMost), c.want) << c.input.substr(0, 20) << ", read " << sizes.front();
    }
  }
}

TEST(LineReader, AFailedReadIsAnErrorAfterTheLinesBeforeIt) {
  // The failure sits five bytes past twice the ping's length: two of them are the line feeds, so
  // three bytes of the third line arrive before it.
  Pieces in{kPing + "\n" + kPing + "\n" + kPing, {10}, kPing.size() * 2 + 5};
  LineReader r(in.source());
  for (int i = 0; i < 2; ++i) {
    auto line = r.Next();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->text, kPing);
  }
  // The three bytes already read are not handed out as a last line; only the end of input may
  // finish a line that has no line feed.
  auto failed = r.Next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read stdin: " + std::string(std::strerror(EIO)));
}

struct LineCase {
  const char* name;
  std::string line;
  // The value, or the refusal's code, id and start of its message; an empty
  // both means the line is an error.
  std::optional<Json> value;
  int code = 0;
  Json id = nullptr;
  std::string message = "";
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, AreValuesRefusalsOrErrors) {
  const LineCase& c = GetParam();
  auto got = ParseLine(InputLine{c.line, c.line.size(), false});
  // A case with neither a value nor a code expects the outer error, which is not a refusal: there
  // is nothing to answer with.
  if (!c.value && c.code == 0) {
    EXPECT_FALSE(got) << "a value or refusal";
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  if (c.value) {
    ASSERT_TRUE(std::holds_alternative<Json>(*got));
    EXPECT_EQ(std::get<Json>(*got), *c.value);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<Refusal>(*got));
  const Refusal& r = std::get<Refusal>(*got);
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.id, c.id);
  // Only the start is compared, so a case that leaves message empty accepts any wording.
  EXPECT_TRUE(r.message.starts_with(c.message)) << r.message;
}

// An unfinished call of 134 bytes that ends inside a string. A bad byte appended to it is
// therefore byte 135 counted from 1, the number the refusals below name.
const std::string kPropose =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"qo_propose","arguments":{"batch_id":"batch_1","changes":[{"replace":"A)";

// A refusal carries the request's id wherever it can be read, even with the bad bytes after it or
// past the closing brace. It is null when the bad byte is inside the id or the line is an array.
INSTANTIATE_TEST_SUITE_P(
    Framing, Lines,
    ::testing::Values(LineCase{"Object", kPing, Json::parse(kPing)},
                      LineCase{"PairedSurrogatesAreText", R"({"id":1,"q":"\ud83d\ude00"})",
                               Json{{"id", 1}, {"q", "\U0001F600"}}},
                      // Bytes that are no UTF-8, anywhere: the id is read all the same.
                      LineCase{"StrayByte", kPropose + "\xFF" + R"(B"}]}}})", std::nullopt,
                               kParseError, 7,
                               "解析错误：消息第 135 字节起不是合法的 UTF-8，未转发"},
                      LineCase{"LoneContinuationByte", kPropose + "\x80" + R"(B"}]}}})",
                               std::nullopt, kParseError, 7, "解析错误：消息第 135 字节起"},
                      LineCase{"EncodedSurrogate", kPropose + "\xED\xA0\x80" + R"(B"}]}}})",
                               std::nullopt, kParseError, 7},
                      LineCase{"OverlongForm",
                               R"({"method":"ping","id":"x","p":")"
                               "\xC0\xAF"
                               R"("})",
                               std::nullopt, kParseError, "x"},
                      LineCase{"PastTheLastCodePoint",
                               R"({"id":2,"p":")"
                               "\xF4\x90\x80\x80"
                               R"("})",
                               std::nullopt, kParseError, 2},
                      LineCase{"CutSequenceAtTheEnd",
                               R"({"id":3})"
                               "\xE4\xB8",
                               std::nullopt, kParseError, 3},
                      LineCase{"IdItselfNotUTF8",
                               R"({"id":"a)"
                               "\xFF"
                               R"(","method":"ping"})",
                               std::nullopt, kParseError, nullptr},
                      LineCase{"ArrayNotUTF8", "[\xFF]", std::nullopt, kParseError, nullptr},
                      // Escapes of half a surrogate pair name no character.
                      LineCase{"LoneHighSurrogateEscape",
                               R"({"id":"s","method":"x","params":{"q":"\ud800"}})", std::nullopt,
                               kParseError, "s", "解析错误：消息含有不成对的 UTF-16 代理项转义"},
                      LineCase{"LoneLowSurrogateEscape", R"({"id":4,"q":"\udc00x"})", std::nullopt,
                               kParseError, 4},
                      // Anything else that is not one value leaves the input untrusted.
                      LineCase{"CutObject", R"({"jsonrpc":"2.0","id":5,"method":"ping")"},
                      LineCase{"Words", "not json"}, LineCase{"TwoValues", kPing + " " + kPing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseLine, ALineTooLongIsRefusedWithTheIdOfItsHead) {
  const std::string head = kPropose + std::string(1000, 'x');
  // The length is passed in apart from the text: 64 << 20 is 67108864, and the low bit makes it
  // 67108865, one over the limit, though head is little more than a kilobyte.
  auto got = ParseLine(InputLine{head, uint64_t{64} << 20 | 1, true});
  ASSERT_TRUE(got);
  const Refusal& r = std::get<Refusal>(*got);
  EXPECT_EQ(r.code, kInvalidRequest);
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.message, "消息过长（67108865 字节），超出单条消息 64 MiB 的上限，未转发");
  // The head ends before any id was seen, so the refusal still comes but with a null id.
  auto idless = ParseLine(InputLine{R"({"method":"tools/call","params":{"a":")", 1 << 30, true});
  EXPECT_EQ(std::get<Refusal>(*idless).id, nullptr);
}

// Braces and ids inside nested values or strings do not count, the key matches in either case, and
// the later of two ids wins. An id of null is a found value, distinct from no id. A number that
// touches the cut is dropped, since 12 could be the start of 123.
TEST(LeadingID, FindsTheTopLevelIdWithoutParsingTheRest) {
  const struct {
    std::string text;
    std::optional<Json> want;
  } cases[] = {
      {R"({"id":5})", 5},
      {R"(  { "ID" : "a\"b" , "method":"x"})", "a\"b"},
      {R"({"params":{"id":9,"q":["}",{"id":8}]},"x":"\"}","id":1})", 1},
      {R"({"params":{"id":9}})", std::nullopt},
      {R"({"id":1,"id":2})", 2},
      {R"({"id":null,"method":"x"})", nullptr},
      {R"({"id":{"n":[1,2]}})", Json{{"n", {1, 2}}}},
      {R"({"id":-1.5e3,"m":)", -1500.0},
      // Cut short: what lies before the cut counts, a value the cut runs
      // through does not.
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"qo_pro)", 12},
      {R"({"jsonrpc":"2.0","id":12)", std::nullopt},
      {R"({"id":"abc)", std::nullopt},
      {R"({"id":tru)", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qo::agentmcp
