/*
 * Moves data between JSON text, the Json tree, records and sinks. The ReadField overloads each
 * take one key out of an object and report a bad value by throwing, while ParseJSONValue turns the
 * library's exceptions into a Result. In the other direction, JsonSink::Value replays a finished
 * tree as sink calls, and JsonTreeSink builds a tree from such calls, using a stack of open
 * containers and the last key to find where the next value belongs.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qo::base {

std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string QuoteJSON(std::string_view s) { return DumpJSON(Json(std::string(s)), -1); }

Result<Json> ParseJSONValue(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

namespace {
// Never returns, so the readers can use the value right after the check.
[[noreturn]] void wrongType(const char* key, const char* want) {
  throw JsonShapeError(fmt::format("json: {} is not {}", key, want));
}
}  // namespace

// find on a non-object reports the key as missing, so without this check a list would pass as a
// record with no fields set.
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
  // The parser stores non-negative integers as unsigned, so the upper bound is checked before the
  // cast: 9223372036854775808 is refused instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw JsonShapeError(fmt::format("json: {} is out of range", key));
    }
    out = static_cast<int64_t>(u);
    return;
  }
  // Negative integers get through here; a float is refused even when whole, such as 1.0.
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
  // The unsigned case has returned above, so parsed text gets here only with a negative number,
  // such as -1.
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
  // Integers are accepted too: 3 is read as 3.0.
  if (!it->is_number()) wrongType(key, "a number");
  out = it->get<double>();
}

void ReadField(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) wrongType(key, "a list");
  // The list replaces what out held. A bad element throws midway, leaving the elements before it
  // in out.
  out.clear();
  for (const auto& e : *it) {
    // A null element becomes an empty string, so positions are kept.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) wrongType(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
}

void ReadField(const Json& j, const char* key, std::map<std::string, std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) wrongType(key, "an object");
  for (const auto& [name, v] : it->items()) {
    // Null is refused here as well, unlike in a list of strings.
    if (!v.is_string()) throw JsonShapeError(fmt::format("json: {}.{} is not a text", key, name));
    out[name] = v.get<std::string>();
  }
}

// Calls itself for nested values, so the depth of the tree is the depth of the recursion. Binary
// and discarded values have no JSON form and are sent as null.
void JsonSink::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Null();
    case Json::value_t::boolean:
      return Bool(v.get<bool>());
    case Json::value_t::number_integer:
      return Int(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Uint(v.get<uint64_t>());
    case Json::value_t::number_float:
      return Double(v.get<double>());
    case Json::value_t::string:
      return String(v.get_ref<const std::string&>());
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case Json::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    case Json::value_t::binary:
      return Null();
  }
}

// With nothing open the value is the root itself. An array grows by a null placeholder for the
// caller to overwrite; an object uses the last key, so a repeated key overwrites its earlier
// value.
Json& JsonTreeSink::slot() {
  if (stack_.empty()) return root_;
  Json& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(nullptr);
    return top.back();
  }
  return top[key_];
}

void JsonTreeSink::BeginObject() {
  Json& v = slot();
  v = Json::object();
  // The pointer stays valid because only the innermost container grows: its parents, whose
  // elements the stack points into, gain nothing until it is closed.
  stack_.push_back(&v);
}

void JsonTreeSink::BeginArray() {
  Json& v = slot();
  v = Json::array();
  stack_.push_back(&v);
}

}  // namespace qo::base
