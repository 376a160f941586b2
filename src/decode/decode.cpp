// Decoding JSON values into records: the value readers, the parse of a body
// and the wording of their faults.
#include "decode/decode.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace qo::decode {

namespace {

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + j.dump();
    default:
      return "value";
  }
}

}  // namespace

namespace detail {

void wrongType(const Json& j, std::string_view where, std::string_view want) {
  throw DecodeError{fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                jsonTypeName(j), where, want)};
}

bool sameKeyFolded(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

Result<Json> parseBody(std::string_view body) {
  if (base::ValidUTF8(body)) return parseStrict(body);
  std::string clean;
  clean.reserve(body.size() + 16);
  for (size_t i = 0; i < body.size();) {
    size_t w = 1;
    base::AppendRune(clean, base::DecodeRune(body, i, &w));
    i += w;
  }
  return parseStrict(clean);
}

Result<Json> parseStrict(std::string_view body) {
  if (base::IsBlank(body)) return base::Fail(Error::New("unexpected end of JSON input"));
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return base::Fail(Error::New(std::string(what)));
  }
}

void decodeValue(const Json& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) wrongType(j, where, "string");
  out = j.get<std::string>();
}

void decodeValue(const Json& j, bool& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_boolean()) wrongType(j, where, "bool");
  out = j.get<bool>();
}

void decodeValue(const Json& j, int64_t& out, std::string_view where) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      wrongType(j, where, "int64");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!j.is_number_integer()) wrongType(j, where, "int64");
  out = j.get<int64_t>();
}

void decodeValue(const Json& j, int& out, std::string_view where) {
  if (j.is_null()) return;
  int64_t v = 0;
  decodeValue(j, v, where);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    wrongType(j, where, "int");
  }
  out = static_cast<int>(v);
}

void decodeValue(const Json& j, double& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_number()) wrongType(j, where, "float64");
  const double v = j.get<double>();
  if (!std::isfinite(v)) wrongType(j, where, "float64");
  out = v;
}

void decodeValue(const Json& j, Json& out, std::string_view) { out = j; }

}  // namespace detail

}  // namespace qo::decode
