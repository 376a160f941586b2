// The JSON helpers of every package: the ordered value type, a dump that
// never throws, parsing into records, and the field readers and writers that
// records' to_json/from_json use.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace qo::base {

// Key order matters in every file and reply we write.
using Json = nlohmann::ordered_json;

// A JSON value of the wrong shape for the record it should fill.
struct JsonShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes JSON that never throws: invalid UTF-8 becomes U+FFFD. indent < 0 is compact.
std::string DumpJSON(const Json& j, int indent = 2);
// Parses text; syntax errors, wrong types and out-of-range numbers all give an error.
Result<Json> ParseJSONValue(std::string_view text);

template <typename T>
Result<T> ParseJSON(std::string_view text) {
  auto j = ParseJSONValue(text);
  if (!j) return Fail(j.error());
  try {
    T out{};
    if (!j->is_null()) j->get_to(out);
    return out;
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("json: ") + e.what()));
  }
}

// Readers for from_json: a missing or null key leaves the field as it is (as
// Go's decoder does); a value of the wrong type throws JsonShapeError, which
// ParseJSON turns into an error.
void ReadField(const Json& j, const char* key, std::string& out);
void ReadField(const Json& j, const char* key, int64_t& out);
void ReadField(const Json& j, const char* key, uint64_t& out);
void ReadField(const Json& j, const char* key, bool& out);
void ReadField(const Json& j, const char* key, double& out);
void ReadField(const Json& j, const char* key, std::vector<std::string>& out);
template <typename T>
void ReadField(const Json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw JsonShapeError(std::string("json: ") + key + " is not a list");
  out.clear();
  for (const auto& e : *it) {
    T v{};
    if (!e.is_null()) e.get_to(v);
    out.push_back(std::move(v));
  }
}
template <typename T>
void ReadField(const Json& j, const char* key, T& out) requires requires(const Json& x, T& t) {
  from_json(x, t);
}
{
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
// Throws JsonShapeError unless j is an object (records decode only from objects).
void RequireObject(const Json& j, const char* what);

// Writers for to_json: the Put*OmitEmpty forms leave the key out for "",
// 0 and empty lists.
inline void PutOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutOmitEmpty(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
template <typename T>
void PutOmitEmpty(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace qo::base
