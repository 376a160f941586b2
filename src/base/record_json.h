// The readers and writers of a record's field list (record.h), and the
// macros that define a record's JSON functions from it: for the source files
// that define them, since they need the JSON library's complete types.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/json.h"
#include "base/record.h"

namespace qo::base {

namespace detail {

// Whether a value counts as empty for kOmitEmpty and kNullWhenEmpty: "", 0,
// false and an empty list; a nested record never is.
template <typename T>
bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

// V is R or a record derived from it. An optional member is written as its
// value when it has one; without, it is null, or left out when omitted when
// empty.
template <typename R, typename M, typename V>
void putField(JsonObject& o, const Field<R, M>& f, const V& v) {
  const M& m = v.*(f.member);
  if constexpr (isOptional<M>::value) {
    if (m) {
      o.Put(f.name, *m);
    } else if (f.put != FieldPut::kOmitEmpty) {
      o.Put(f.name, nullptr);
    }
  } else {
    if (f.put == FieldPut::kAlways || !emptyValue(m)) {
      o.Put(f.name, m);
    } else if (f.put == FieldPut::kNullWhenEmpty) {
      o.Put(f.name, nullptr);
    }
  }
}

}  // namespace detail

// Streams v as one object, its fields in the list's order.
template <FieldRecord T>
void WriteFields(JsonSink& s, const T& v) {
  JsonObject o(s);
  std::apply([&](const auto&... f) { (detail::putField(o, f, v), ...); }, T::Fields());
}

// Streams v as WriteFields does but for the fields named in skip: a record
// stored inside another that names some of its fields once for both.
template <FieldRecord T>
void WriteFieldsExcept(JsonSink& s, const T& v, std::initializer_list<std::string_view> skip) {
  JsonObject o(s);
  auto put = [&](const auto& f) {
    for (std::string_view k : skip) {
      if (k == f.name) return;
    }
    detail::putField(o, f, v);
  };
  std::apply([&](const auto&... f) { (put(f), ...); }, T::Fields());
}

// Reads v from a stored file's object: keys match exactly, a key the record
// lacks is ignored, a missing key or null leaves the member, a value of the
// wrong type throws JsonShapeError (see ReadField). what names the record in
// the error of a value that is no object.
template <FieldRecord T>
void ReadFields(const Json& j, T& v, const char* what) {
  RequireObject(j, what);
  std::apply([&](const auto&... f) { (ReadField(j, f.name, v.*(f.member)), ...); }, T::Fields());
}

// Reads v as ReadFields does but for the fields named in skip, which a
// stored file carries and its reader never examines.
template <FieldRecord T>
void ReadFieldsExcept(const Json& j, T& v, const char* what,
                      std::initializer_list<std::string_view> skip) {
  RequireObject(j, what);
  auto read = [&](const auto& f) {
    for (std::string_view k : skip) {
      if (k == f.name) return;
    }
    ReadField(j, f.name, v.*(f.member));
  };
  std::apply([&](const auto&... f) { (read(f), ...); }, T::Fields());
}

}  // namespace qo::base

#define QO_JSON_WRITTEN_RECORD_DEFINE(T)                                             \
  void Write(::qo::base::JsonSink& s, const T& v) { ::qo::base::WriteFields(s, v); } \
  void to_json(::qo::base::Json& j, const T& v) { ::qo::base::BuildJson(j, v); }

#define QO_JSON_RECORD_DEFINE(T, what)                                               \
  void Write(::qo::base::JsonSink& s, const T& v) { ::qo::base::WriteFields(s, v); } \
  void to_json(::qo::base::Json& j, const T& v) { ::qo::base::BuildJson(j, v); }     \
  void from_json(const ::qo::base::Json& j, T& v) { ::qo::base::ReadFields(j, v, what); }
