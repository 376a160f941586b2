// The JSON request decoder: parseStrict must give the library's own value
// for every body the library takes (its long-string pass included, which a
// body reaches once a '~' of it is stretched into a long run), refuse every
// body that is not JSON or not UTF-8, and decoding into a record must end
// in the record or an error, never in anything thrown past it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "decode/decode.h"
#include "fuzz.h"

namespace {

using qo::base::Json;
namespace decode = qo::decode;
using decode::field;

struct Inner {
  std::string Name;
  std::optional<int64_t> Count;
  static constexpr auto Fields() {
    return std::tuple{field("name", &Inner::Name), field("count", &Inner::Count)};
  }
};

struct Req {
  std::string Path;
  bool Force = false;
  int64_t Size = 0;
  int Line = 0;
  double Ratio = 0;
  Json Extra;
  std::vector<std::string> Tags;
  std::optional<Inner> Inner_;
  std::vector<Inner> Items;
  static constexpr auto Fields() {
    return std::tuple{field("path", &Req::Path),   field("force", &Req::Force),
                      field("size", &Req::Size),   field("line", &Req::Line),
                      field("ratio", &Req::Ratio), field("extra", &Req::Extra),
                      field("tags", &Req::Tags),   field("inner", &Req::Inner_),
                      field("items", &Req::Items)};
  }
};

void checkBody(std::string_view body) {
  std::optional<Json> want;
  try {
    want = Json::parse(body);
  } catch (const Json::exception&) {
  }
  auto got = decode::detail::parseStrict(body);
  if (want) {
    QO_FUZZ_CHECK(got.has_value());
    QO_FUZZ_CHECK(*got == *want);
    // What is taken is Unicode text throughout.
    QO_FUZZ_CHECK(qo::base::ValidUTF8(want->dump()));
  } else {
    QO_FUZZ_CHECK(!got.has_value());
    QO_FUZZ_CHECK(!got.error().message().empty());
  }
  auto rec = decode::decodeBody<Req>(body);
  if (!want) QO_FUZZ_CHECK(!rec.has_value());
  if (rec && rec->Inner_) QO_FUZZ_CHECK(want->is_object());
  (void)decode::decodeBodyLenient<Req>(body);
  // The lenient parse for the console program's messages takes any bytes
  // and gives a value only where the strict one, after U+FFFD for what is
  // no UTF-8, does.
  auto lenient = decode::detail::parseBody(body);
  if (qo::base::ValidUTF8(body)) QO_FUZZ_CHECK(lenient.has_value() == want.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  std::string_view data(reinterpret_cast<const char*>(p), n);
  checkBody(data);
  if (data.find('~') != std::string_view::npos) {
    std::string stretched;
    for (char c : data) {
      if (c == '~')
        stretched.append(4100, 'x');
      else
        stretched += c;
    }
    checkBody(stretched);
  }
  return 0;
}
