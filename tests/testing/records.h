// Records through both directions, from their field lists: a record with
// every field set, the keys its list names, and a table row that writes a
// record, reads the text back and writes it again.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/record.h"

namespace qo::testing {

// Sets every field of a record to a value that is written, each one
// different: texts with a character outside ASCII, counting numbers, true,
// lists of two and optionals that hold a value.
struct RecordFiller {
  int n = 0;
  void operator()(std::string& v) { v = "值" + std::to_string(++n); }
  void operator()(int64_t& v) { v = ++n; }
  void operator()(bool& v) { v = true; }
  template <typename T>
  void operator()(std::vector<T>& v) {
    v.resize(2);
    for (auto& e : v) (*this)(e);
  }
  template <typename T>
  void operator()(std::optional<T>& v) {
    (*this)(v.emplace());
  }
  template <base::FieldRecord T>
  void operator()(T& v) {
    std::apply([&](const auto&... f) { ((*this)(v.*(f.member)), ...); }, T::Fields());
  }
};

template <typename T>
T FilledRecord() {
  T v{};
  RecordFiller{}(v);
  return v;
}

template <base::FieldRecord T>
std::vector<std::string> ListedKeys() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.name), ...); }, T::Fields());
  return keys;
}

inline std::vector<std::string> KeysOf(const base::Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// One record type of a table.
struct RecordCase {
  const char* name;
  std::vector<std::string> listed;  // the keys of its field list
  base::Json full;                  // a record with every field set
  base::Json empty;                 // a record as constructed
  // Reads text into the record and writes it again, or the error's text;
  // null for a record that is only ever written.
  std::string (*reread)(const std::string& text);
};

template <typename T>
RecordCase RecordRow(const char* name) {
  RecordCase c{name, ListedKeys<T>(), base::Json(FilledRecord<T>()), base::Json(T{}), nullptr};
  if constexpr (requires(const base::Json& j, T& v) { from_json(j, v); }) {
    c.reread = [](const std::string& text) {
      auto back = base::ParseJSON<T>(text);
      return back ? base::DumpJSON(base::Json(*back)) : "error: " + back.error().message();
    };
  }
  return c;
}

// The checks of a table, for every row: the record with every field set
// writes every key of its list, in the list's order; the text of both
// records reads back to the same bytes; and both write the bytes of the
// golden file (written by the hand-spelled forms the lists replaced), whose
// object holds each row's "full" and "empty" record under its name.
inline void ExpectRecordsRoundTrip(const std::vector<RecordCase>& cases,
                                   const std::string& goldenPath) {
  base::Json all = base::Json::object();
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeysOf(c.full), c.listed);
    if (c.reread != nullptr) {
      for (const base::Json* j : {&c.full, &c.empty}) {
        const std::string text = base::DumpJSON(*j);
        EXPECT_EQ(c.reread(text), text);
      }
    }
    all[c.name] = base::Json{{"full", c.full}, {"empty", c.empty}};
  }
  auto golden = base::ReadFile(goldenPath, base::DefaultEnv());
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(base::DumpJSON(all) + "\n", *golden);
  // Record by record, for a readable difference.
  auto want = base::ParseJSONValue(*golden);
  ASSERT_TRUE(want) << want.error().message();
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(want->contains(c.name));
    EXPECT_EQ(base::DumpJSON(c.full), base::DumpJSON((*want)[c.name]["full"]));
    EXPECT_EQ(base::DumpJSON(c.empty), base::DumpJSON((*want)[c.name]["empty"]));
  }
}

}  // namespace qo::testing
