// A record's JSON form described once, as a list of its fields: each field
// names its key, its member and how it is written. Both directions come from
// that list: the writer (a sink, hence the tree and the streaming writer
// alike, in the list's order) and the readers (the stored files' reader,
// both in record_json.h, and the request decoder of the decode package).
//
//   struct Grant {
//     std::string DocID;
//     bool Allow = false;
//     static constexpr auto Fields() {
//       using R = Grant;
//       return std::tuple{field("doc_id", &R::DocID), field("allow", &R::Allow, kOmitEmpty)};
//     }
//   };
//
// A list shared by several records (the same keys on the same member names)
// is a function template of the record type, joined with std::tuple_cat.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_fwd.h"

namespace qo::base {

// How a field is written. Reading treats every field alike: a missing key
// or null leaves the member as it is.
enum class FieldPut {
  kAlways,
  kOmitEmpty,      // left out when "", 0, false, an empty list or an empty optional
  kNullWhenEmpty,  // null when an empty list
};
inline constexpr FieldPut kOmitEmpty = FieldPut::kOmitEmpty;
inline constexpr FieldPut kNullWhenEmpty = FieldPut::kNullWhenEmpty;

template <typename R, typename M>
struct Field {
  const char* name;
  M R::*member;
  FieldPut put = FieldPut::kAlways;
};

template <typename R, typename M>
constexpr Field<R, M> field(const char* name, M R::*member, FieldPut put = FieldPut::kAlways) {
  return {name, member, put};
}

template <typename T>
concept FieldRecord = requires {
  T::Fields();
};

}  // namespace qo::base

// The JSON functions of a record with Fields(), declared beside it (in its
// namespace, where the JSON library and the sinks look for them) and
// defined once in one source file with QO_JSON_RECORD_DEFINE (record_json.h).
#define QO_JSON_RECORD(T)                          \
  void Write(::qo::base::JsonSink& s, const T& v); \
  void to_json(::qo::base::Json& j, const T& v);   \
  void from_json(const ::qo::base::Json& j, T& v)

// A record that is only ever written (a reply).
#define QO_JSON_WRITTEN_RECORD(T)                  \
  void Write(::qo::base::JsonSink& s, const T& v); \
  void to_json(::qo::base::Json& j, const T& v)
