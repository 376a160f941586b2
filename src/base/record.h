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
inline constexpr FieldPut kAlways = FieldPut::kAlways;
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

// ---------------------------------------------------------------- views

// A view of a record (a reply that shows some of a record's fields beside
// keys of its own) takes those keys from the record's list, so that a key
// renamed in the record follows into its views, and states only where it
// differs: another member of its own, another write rule, another key.
//
//   struct GrantView {
//     bool Allow = false;
//     std::string DocID;
//     std::string Who;
//     static constexpr auto Fields() {
//       using R = GrantView;
//       return std::tuple{like(&Grant::Allow, &R::Allow, kAlways),
//                         like(&Grant::DocID, &R::DocID), field("who", &R::Who)};
//     }
//   };
//
// The record's member is looked up in its list while the view compiles: a
// member the list does not write stops the build at the view that names it.

namespace detail {

// Not constexpr: reaching one while a view's list is evaluated stops the
// build, and the error names it.
inline void recordListLacksTheMember() {}
inline void recordListWritesTheMemberTwice() {}

// The field of R's list that writes member m.
template <FieldRecord R, typename M>
consteval Field<R, M> listedField(M R::*m) {
  Field<R, M> found{nullptr, nullptr};
  int n = 0;
  auto match = [&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, Field<R, M>>) {
      if (f.member == m) {
        found = f;
        ++n;
      }
    }
  };
  std::apply([&](const auto&... f) { (match(f), ...); }, R::Fields());
  if (n == 0) recordListLacksTheMember();
  if (n > 1) recordListWritesTheMemberTwice();
  return found;
}

}  // namespace detail

// View member v under the key of record member m, written as the record
// writes m.
template <FieldRecord R, typename M, typename V, typename MV>
consteval Field<V, MV> like(M R::*m, MV V::*v) {
  const Field<R, M> f = detail::listedField(m);
  return {f.name, v, f.put};
}

// Likewise, written by the view's own rule.
template <FieldRecord R, typename M, typename V, typename MV>
consteval Field<V, MV> like(M R::*m, MV V::*v, FieldPut put) {
  return {detail::listedField(m).name, v, put};
}

// View member v shows record member m under a key of the view's own (a
// reply's "proposal_id" for a proposal's "id"), written as the record writes
// m; the record must still list m.
template <FieldRecord R, typename M, typename V, typename MV>
consteval Field<V, MV> renamed(const char* name, M R::*m, MV V::*v) {
  return {name, v, detail::listedField(m).put};
}

// Likewise, written by the view's own rule.
template <FieldRecord R, typename M, typename V, typename MV>
consteval Field<V, MV> renamed(const char* name, M R::*m, MV V::*v, FieldPut put) {
  detail::listedField(m);
  return {name, v, put};
}

// Whether T's keys are in ascending byte order, the order replies list
// theirs in; for a static_assert beside a reply.
template <FieldRecord T>
consteval bool KeysAscending() {
  bool ok = true;
  std::string_view last;
  bool first = true;
  auto step = [&](const auto& f) {
    const std::string_view k = f.name;
    if (!first && !(last < k)) ok = false;
    last = k;
    first = false;
  };
  std::apply([&](const auto&... f) { (step(f), ...); }, T::Fields());
  return ok;
}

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
