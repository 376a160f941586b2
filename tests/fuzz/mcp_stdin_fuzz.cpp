// The console program's standard input: the line reader fed in random read
// sizes must hand out exactly the input's lines, each line must come out of
// ParseLine as its JSON value or a well-formed refusal, and the whole serving
// loop, fed the same bytes in pieces through a pipe, must answer every
// request it can read, under the id it was sent with.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentmcp/agentmcp.h"
#include "agentmcp/framing.h"
#include "base/text.h"
#include "fuzz.h"

namespace {

using qo::base::Json;
using qo::fuzz::Rng;
namespace mcp = qo::agentmcp;

struct Line {
  std::string text;
  uint64_t size = 0;
  bool tooLong = false;
};

// The lines the reader must give for data at this limit: split at every
// line feed, blank ones dropped unless too long, a last one without a line
// feed kept.
std::vector<Line> expectedLines(std::string_view data, size_t maxLine) {
  std::vector<Line> out;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    const bool last = nl == std::string_view::npos;
    if (last) nl = data.size();
    std::string_view line = data.substr(at, nl - at);
    at = last ? data.size() : nl + 1;
    if (line.size() > maxLine) {
      out.push_back(
          {std::string(line.substr(0, std::min(mcp::kLineHeadKept, maxLine))), line.size(), true});
    } else if (!qo::base::IsBlank(line)) {
      out.push_back({std::string(line), line.size(), false});
    }
  }
  return out;
}

void checkParse(const mcp::InputLine& line) {
  auto parsed = mcp::ParseLine(line);
  if (!parsed) {
    // Only a line that is no JSON at all ends the input; never one the
    // library would take.
    QO_FUZZ_CHECK(!line.tooLong);
    QO_FUZZ_CHECK(!Json::accept(line.text));
    return;
  }
  if (auto* r = std::get_if<mcp::Refusal>(&*parsed)) {
    QO_FUZZ_CHECK(r->code == (line.tooLong ? mcp::kInvalidRequest : mcp::kParseError));
    QO_FUZZ_CHECK(!r->message.empty() && qo::base::ValidUTF8(r->message));
    QO_FUZZ_CHECK(!r->id.is_discarded());
    return;
  }
  QO_FUZZ_CHECK(!line.tooLong);
  QO_FUZZ_CHECK(qo::base::ValidUTF8(line.text));
  const Json& v = std::get<Json>(*parsed);
  QO_FUZZ_CHECK(v == Json::parse(line.text));
}

void readLines(std::string_view data, Rng& rng) {
  const size_t maxLine = rng.Below(2) ? mcp::kMaxLine : 1 + rng.Below(256);
  size_t at = 0;
  mcp::LineReader reader(
      [&](char* p, size_t n) -> ssize_t {
        const size_t k = std::min(n, qo::fuzz::ReadSize(rng, data.size() - at));
        std::memcpy(p, data.data() + at, k);
        at += k;
        return static_cast<ssize_t>(k);
      },
      maxLine);
  const auto want = expectedLines(data, maxLine);
  size_t i = 0;
  for (;;) {
    auto got = reader.Next();
    QO_FUZZ_CHECK(got.has_value());
    if (!*got) break;
    const mcp::InputLine& line = **got;
    QO_FUZZ_CHECK(i < want.size());
    QO_FUZZ_CHECK(line.text == want[i].text);
    QO_FUZZ_CHECK(line.size == want[i].size);
    QO_FUZZ_CHECK(line.tooLong == want[i].tooLong);
    checkParse(line);
    ++i;
  }
  QO_FUZZ_CHECK(i == want.size());
  QO_FUZZ_CHECK(at == data.size());
}

// No tool call reaches a server: the fuzzer's input stays on this machine.
class NoServer : public mcp::HTTPClient {
 public:
  mcp::HTTPResponse Do(const mcp::HTTPRequest&, std::stop_token) override {
    mcp::HTTPResponse r;
    r.fault = mcp::Fault::kConnect;
    r.error = "connection refused";
    return r;
  }
};

bool exactKey(const Json& obj, std::string_view want) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (qo::base::ToLower(it.key()) == want && it.key() != want) return false;
  }
  return obj.contains(want);
}

// The ids of the requests that must be answered in order: objects whose
// "id" is a number and whose method is one the bridge answers itself.
std::optional<std::vector<Json>> answeredIDs(std::string_view data) {
  std::vector<Json> ids;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(at, nl - at);
    at = nl + 1;
    if (qo::base::IsBlank(line)) continue;
    if (!qo::base::ValidUTF8(line) || !Json::accept(line)) return std::nullopt;
    // A cancellation may take a waiting request's reply away.
    if (qo::base::ToLower(line).find("cancel") != std::string::npos) return std::nullopt;
    Json v = Json::parse(line);
    if (!v.is_object() && !v.is_array()) return std::nullopt;
    if (!v.is_object()) continue;
    // A lone request whose version or method is no text ends the serving.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string key = qo::base::ToLower(it.key());
      if ((key == "jsonrpc" || key == "method") && !it->is_null() && !it->is_string())
        return std::nullopt;
    }
    if (!exactKey(v, "id") || !exactKey(v, "method")) continue;
    const Json& m = v["method"];
    if (!v["id"].is_number_integer() || !m.is_string()) continue;
    if (m == "ping" || m == "tools/list") ids.push_back(v["id"]);
  }
  return ids;
}

void serve(std::string_view data, Rng& rng) {
  const auto want = answeredIDs(data);
  int in[2], out[2];
  QO_FUZZ_CHECK(::pipe2(in, O_CLOEXEC) == 0);
  QO_FUZZ_CHECK(::pipe2(out, O_CLOEXEC) == 0);
  std::atomic<bool> served{false};
  // Each piece is written once the one before it has been read, so that
  // the bridge's reads are cut where the pieces are.
  std::vector<size_t> pieces;
  for (size_t left = data.size(); left > 0;) {
    const size_t n = std::min<size_t>(qo::fuzz::ReadSize(rng, left), 4096);
    pieces.push_back(n);
    left -= n;
  }
  std::thread writer([&] {
    size_t at = 0;
    for (size_t n : pieces) {
      for (int queued = 1; !served.load();) {
        if (::ioctl(in[1], FIONREAD, &queued) != 0 || queued == 0) break;
        std::this_thread::yield();
      }
      if (served.load()) break;
      if (::write(in[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
      at += n;
    }
    ::close(in[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  });
  mcp::Options opt{.Home = qo::fuzz::ScratchDir(),
                   .HTTP = std::make_shared<NoServer>(),
                   .env = qo::base::DefaultEnv()};
  auto done = mcp::Serve({}, in[0], out[1], opt);
  served = true;
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  if (!want) return;  // a line that is no request may end the serving, a cancellation a reply
  if (!done) std::fprintf(stderr, "Serve: %s\n", done.error().message().c_str());
  QO_FUZZ_CHECK(done.has_value());
  // Every reply is one JSON-RPC line; the ones asked for come in order.
  size_t next = 0;
  for (std::string_view rest = got; !rest.empty();) {
    const size_t nl = rest.find('\n');
    QO_FUZZ_CHECK(nl != std::string_view::npos);
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    QO_FUZZ_CHECK(Json::accept(line));
    Json r = Json::parse(line);
    if (r.is_array()) continue;
    QO_FUZZ_CHECK(r.is_object() && r.value("jsonrpc", "") == "2.0");
    if (next < want->size() && r.contains("result") && r["id"] == (*want)[next]) ++next;
  }
  QO_FUZZ_CHECK(next == want->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  std::string_view data(reinterpret_cast<const char*>(p), n);
  Rng rng(data);
  readLines(data, rng);
  serve(data, rng);
  return 0;
}
