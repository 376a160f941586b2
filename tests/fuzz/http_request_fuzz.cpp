// The HTTP request reader over the bytes of one connection: the same bytes
// must give the same requests, heads, bodies and refusals whether they come
// at once or in random pieces (pipelined requests included), every refusal
// is one of the statuses the server gives, and a body is never larger than
// its limit or than its Content-Length says.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "http/reader.h"

namespace {

using qo::fuzz::Rng;
using qo::http::RequestReader;

struct Seen {
  std::string method, target, path, version, body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string message;
  bool bare = false, close = false, unread = false, broken = false;
  uint64_t bodyBytes = 0;
  bool operator==(const Seen&) const = default;
};

Seen take(const RequestReader& rd, size_t maxBody) {
  const auto& r = rd.request();
  const auto& f = rd.framing();
  Seen s{r.method, r.target, r.path, r.version, r.body, {}, f.status, f.message,
         f.bare,   f.close,  f.unread, f.broken, rd.BodyBytes()};
  for (const auto& [k, v] : r.headers) s.headers.emplace_back(k, v);
  QO_FUZZ_CHECK(f.status == 0 || f.status == 400 || f.status == 413 || f.status == 414 ||
                f.status == 416 || f.status == 431 || f.status == 501);
  QO_FUZZ_CHECK(r.body.size() <= maxBody);
  QO_FUZZ_CHECK(f.status == 0 || r.body.empty());
  if (f.status == 0 && r.has_header("Content-Length") && !r.has_header("Transfer-Encoding") &&
      !r.body.empty()) {
    QO_FUZZ_CHECK(r.body.size() == std::stoull(r.get_header_value("Content-Length")));
  }
  return s;
}

// The requests of one connection fed these pieces, as the connection reads
// them: a finished request's leftover bytes are the next one's, and a reply
// that closes ends the reading.
std::vector<Seen> run(std::string_view data, const std::vector<size_t>& pieces, size_t maxHeader,
                      size_t maxBody) {
  RequestReader rd(maxHeader, maxBody);
  std::vector<Seen> out;
  std::string pending;
  size_t at = 0;
  bool closed = false;
  for (size_t n : pieces) {
    pending.append(data.substr(at, n));
    at += n;
    while (!pending.empty()) {
      const size_t used = rd.Feed(pending);
      QO_FUZZ_CHECK(used <= pending.size());
      if (rd.stage() != RequestReader::Stage::kDone) {
        // A request still coming takes all it is given.
        QO_FUZZ_CHECK(used == pending.size());
        pending.clear();
        break;
      }
      pending.erase(0, used);
      out.push_back(take(rd, maxBody));
      if (rd.framing().close) {
        closed = true;
        break;
      }
      rd.Next();
    }
    if (closed) break;
  }
  if (!closed) {
    rd.End();
    if (rd.stage() == RequestReader::Stage::kDone) {
      out.push_back(take(rd, maxBody));
    } else {
      QO_FUZZ_CHECK(!rd.Started());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  std::string_view data(reinterpret_cast<const char*>(p), n);
  Rng rng(data);
  const size_t maxHeader = rng.Below(2) ? 64 << 10 : 16 + rng.Below(512);
  const size_t maxBody = rng.Below(2) ? 64 << 20 : rng.Below(1024);
  const auto whole = run(data, {data.size()}, maxHeader, maxBody);
  std::vector<size_t> pieces;
  for (size_t left = data.size(); left > 0;) {
    const size_t k = qo::fuzz::ReadSize(rng, left);
    pieces.push_back(k);
    left -= k;
  }
  QO_FUZZ_CHECK(run(data, pieces, maxHeader, maxBody) == whole);
  return 0;
}
