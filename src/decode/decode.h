// Decoding JSON into request records, by the rules the page, the agents and
// the console program's tool calls rely on. A package of its own, so that a
// program that only speaks JSON needs neither the server nor the handlers.
//
// A request record names its JSON keys in a static Fields():
//
//   struct saveReq {
//     std::string Path;
//     bool Force = false;
//     static auto Fields() { return std::tuple{field("path", &saveReq::Path),
//                                              field("force", &saveReq::Force)}; }
//   };
//
// Decoding follows the rules the page and the agents rely on: keys the record
// lacks are ignored; a key matches its field regardless of letter case, an
// exact match preferred; null leaves a field as it is (and empties a list or
// an optional); a wrong JSON type, a fraction, an exponent or an overflow for
// an integer field, malformed JSON and an empty body are errors. Field types:
// std::string, bool, int64_t, int, double, Json, std::vector<T>,
// std::optional<T>, nested records with Fields(), and records with from_json.

#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace qo::decode {

using base::Error;
using base::Json;
using base::Result;

// The field lists are the ones records are written from; how a field is
// written plays no part here.
using base::field;

namespace detail {

// Thrown inside the decoder only; decodeBody turns it into an error.
struct DecodeError {
  std::string text;
};
[[noreturn]] void wrongType(const Json& j, std::string_view where, std::string_view want);
bool sameKeyFolded(std::string_view a, std::string_view b);
// The JSON value of body. A string that is not valid UTF-8 makes it
// malformed: a request or a file is refused, never rewritten.
Result<Json> parseStrict(std::string_view body);
// The same, with invalid UTF-8 becoming U+FFFD first (the console program's
// reader of its client's messages, which must not end on such a byte).
Result<Json> parseBody(std::string_view body);

// A record with a from_json of its own (a stored record) is read by it, with
// the stored files' rules, even when it has Fields().
template <typename T>
concept HasFromJson = requires(const Json& x, T& t) {
  from_json(x, t);
};
template <typename T>
concept Record = base::FieldRecord<T> && !HasFromJson<T>;

// A JSON value that decoding may take from (Json) or must copy from.
template <typename J>
concept JsonValue = std::same_as<std::remove_const_t<J>, Json>;

// A string is moved out of a value that decoding owns: a whole new text can
// be tens of megabytes.
template <JsonValue J>
void decodeValue(J& j, std::string& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_string()) wrongType(j, where, "string");
  if constexpr (std::is_const_v<J>) {
    out = j.template get_ref<const std::string&>();
  } else {
    out = std::move(j.template get_ref<std::string&>());
  }
}
void decodeValue(const Json& j, bool& out, std::string_view where);
void decodeValue(const Json& j, int64_t& out, std::string_view where);
void decodeValue(const Json& j, int& out, std::string_view where);
void decodeValue(const Json& j, double& out, std::string_view where);
void decodeValue(const Json& j, Json& out, std::string_view where);
// Taken whole from a value that decoding owns, as strings are.
inline void decodeValue(Json& j, Json& out, std::string_view) { out = std::move(j); }

template <JsonValue J, Record T>
void decodeValue(J& j, T& out, std::string_view where);

template <JsonValue J, typename T>
void decodeValue(J& j, std::vector<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) wrongType(j, where, "list");
  out.clear();
  out.reserve(j.size());
  for (auto& e : j) {
    T v{};
    decodeValue(e, v, where);
    out.push_back(std::move(v));
  }
}

template <JsonValue J, typename T>
void decodeValue(J& j, std::optional<T>& out, std::string_view where) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  decodeValue(j, v, where);
  out = std::move(v);
}

// A record of another package that brings its own from_json.
template <HasFromJson T>
void decodeValue(const Json& j, T& out, std::string_view where) {
  if (j.is_null()) return;
  try {
    from_json(j, out);
  } catch (const std::exception& e) {
    throw DecodeError{std::string(where) + ": " + e.what()};
  }
}

template <JsonValue J, Record T>
void decodeValue(J& j, T& out, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongType(j, where, "object");
  auto fields = T::Fields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool done = std::apply(
        [&](auto&... f) {
          return ((key == f.name ? (decodeValue(*it, out.*(f.member), f.name), true) : false) ||
                  ...);
        },
        fields);
    if (done) continue;
    std::apply(
        [&](auto&... f) {
          return ((sameKeyFolded(key, f.name) ? (decodeValue(*it, out.*(f.member), f.name), true)
                                              : false) ||
                  ...);
        },
        fields);
  }
}

}  // namespace detail

// Decodes body into a fresh T.
template <typename T>
Result<T> decodeBody(std::string_view body) {
  auto j = detail::parseStrict(body);
  if (!j) return base::Fail(j.error());
  T out{};
  try {
    // The parsed value is ours: its strings are moved into the record.
    detail::decodeValue(*j, out, "request");
  } catch (const detail::DecodeError& e) {
    return base::Fail(Error::New(e.text));
  }
  return out;
}

// Decodes what it can, as Go's json.Unmarshal does with a value of the wrong
// type: that field keeps its value and the other keys are still read. A body
// that is not a JSON object reads nothing.
template <typename T>
T decodeBodyLenient(std::string_view body) {
  T out{};
  auto j = detail::parseStrict(body);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    T next = out;
    try {
      Json one{{it.key(), it.value()}};
      detail::decodeValue(one, next, "request");
      out = std::move(next);
    } catch (const detail::DecodeError&) {
    }
  }
  return out;
}

}  // namespace qo::decode
