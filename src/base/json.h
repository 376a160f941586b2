// The JSON helpers of every package: the ordered value type, a dump that
// never throws, parsing into records, the field readers and writers that
// records' to_json/from_json use, and the sink through which a record
// describes its JSON form once for both the JSON tree and a streaming writer.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace qo::base {

// A JSON value of the wrong shape for the record it should fill.
struct JsonShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes JSON that never throws: invalid UTF-8 becomes U+FFFD. indent < 0 is compact.
std::string DumpJSON(const Json& j, int indent = 2);
// s as one JSON string literal, compact and with escapes: how a message names
// a value it quotes.
std::string QuoteJSON(std::string_view s);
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
  } catch (const JsonShapeError& e) {
    return Fail(Error::New(e.what()));  // already says "json: "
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
// A map of texts by name, stored as one object: an entry that is no text is
// an error naming it ("<key>.<name>"); the entries read are added to out.
void ReadField(const Json& j, const char* key, std::map<std::string, std::string>& out);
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

// ---------------------------------------------------------------- sinks

// Receives a JSON value token by token, as a writer would write it. A record
// with large or many texts describes its JSON form once, as
// Write(JsonSink&, const Record&), and gets both forms from it: the tree
// (its to_json, through BuildJson) and a streaming writer that never builds
// the tree (the reply writer of the HTTP API). Inside an object every value
// follows its Key.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void BeginObject() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void String(std::string_view v) = 0;
  virtual void Int(int64_t v) = 0;
  virtual void Uint(uint64_t v) = 0;
  virtual void Double(double v) = 0;
  virtual void Bool(bool v) = 0;
  virtual void Null() = 0;
  // A value that exists as a tree; the default walks it token by token.
  virtual void Value(const Json& v);
};

// Builds the tree of what it receives into root.
class JsonTreeSink final : public JsonSink {
 public:
  explicit JsonTreeSink(Json& root) : root_(root) {}
  void BeginObject() override;
  void Key(std::string_view key) override { key_ = key; }
  void EndObject() override { stack_.pop_back(); }
  void BeginArray() override;
  void EndArray() override { stack_.pop_back(); }
  void String(std::string_view v) override { slot() = std::string(v); }
  void Int(int64_t v) override { slot() = v; }
  void Uint(uint64_t v) override { slot() = v; }
  void Double(double v) override { slot() = v; }
  void Bool(bool v) override { slot() = v; }
  void Null() override { slot() = nullptr; }
  void Value(const Json& v) override { slot() = v; }

 private:
  Json& slot();  // where the next value goes
  Json& root_;
  std::vector<Json*> stack_;  // the open objects and arrays, innermost last
  std::string key_;
};

// The values a sink takes: texts, numbers, booleans, trees, lists of values,
// and records that have a Write(JsonSink&, const T&) of their own.
inline void WriteValue(JsonSink& s, std::string_view v) { s.String(v); }
inline void WriteValue(JsonSink& s, const std::string& v) { s.String(v); }
inline void WriteValue(JsonSink& s, const char* v) { s.String(v); }
inline void WriteValue(JsonSink& s, bool v) { s.Bool(v); }
inline void WriteValue(JsonSink& s, double v) { s.Double(v); }
inline void WriteValue(JsonSink& s, std::nullptr_t) { s.Null(); }
inline void WriteValue(JsonSink& s, const Json& v) { s.Value(v); }
template <std::signed_integral T>
void WriteValue(JsonSink& s, T v) {
  s.Int(v);
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void WriteValue(JsonSink& s, T v) { s.Uint(v); }
template <typename T>
requires requires(JsonSink& s, const T& v) { Write(s, v); }
void WriteValue(JsonSink& s, const T& v) { Write(s, v); }
template <typename T>
void WriteValue(JsonSink& s, const std::vector<T>& list) {
  s.BeginArray();
  for (const auto& v : list) WriteValue(s, v);
  s.EndArray();
}

// A map as one object, its entries in the map's order.
template <typename T>
void WriteValue(JsonSink& s, const std::map<std::string, T>& m) {
  s.BeginObject();
  for (const auto& [k, v] : m) {
    s.Key(k);
    WriteValue(s, v);
  }
  s.EndObject();
}

// One object on a sink, from its construction to its end: the fields of a
// record's Write.
class JsonObject {
 public:
  explicit JsonObject(JsonSink& s) : s_(s) { s_.BeginObject(); }
  ~JsonObject() { s_.EndObject(); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  template <typename T>
  void Put(std::string_view key, const T& v) {
    s_.Key(key);
    WriteValue(s_, v);
  }
  // Leaves the key out for "", 0 and an empty list.
  template <typename T>
  void PutOmitEmpty(std::string_view key, const T& v) {
    if (!isEmpty(v)) Put(key, v);
  }

 private:
  static bool isEmpty(const std::string& v) { return v.empty(); }
  static bool isEmpty(int64_t v) { return v == 0; }
  template <typename T>
  static bool isEmpty(const std::vector<T>& v) {
    return v.empty();
  }
  JsonSink& s_;
};

// The tree of a record that has a Write: the body of its to_json.
template <typename T>
void BuildJson(Json& j, const T& v) {
  JsonTreeSink t(j);
  WriteValue(t, v);
}

}  // namespace qo::base
