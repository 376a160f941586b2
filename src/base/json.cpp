#include <limits>

#include "base/base.h"
#include "base/json.h"

namespace qo::base {

std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJSONValue(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

namespace {
[[noreturn]] void wrongType(const char* key, const char* want) {
  throw JsonShapeError(fmt::format("json: {} is not {}", key, want));
}
}  // namespace

void RequireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw JsonShapeError(fmt::format("json: {} is not an object", what));
}

void ReadField(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) wrongType(key, "a string");
  out = it->get<std::string>();
}

void ReadField(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw JsonShapeError(fmt::format("json: {} is out of range", key));
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!it->is_number_integer()) wrongType(key, "an integer");
  out = it->get<int64_t>();
}

void ReadField(const Json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return;
  }
  if (it->is_number_integer()) throw JsonShapeError(fmt::format("json: {} is out of range", key));
  wrongType(key, "an integer");
}

void ReadField(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) wrongType(key, "a boolean");
  out = it->get<bool>();
}

void ReadField(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number()) wrongType(key, "a number");
  out = it->get<double>();
}

void ReadField(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) wrongType(key, "a list");
  out.clear();
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) wrongType(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
}

}  // namespace qo::base
