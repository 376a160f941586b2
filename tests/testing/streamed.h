// Records through the streaming writer as well as the tree: a table row
// (see records.h) that also holds the text each record's Write streams,
// token by token, as a reply writer receives it, and the check that the
// stream writes the very bytes of the tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "testing/records.h"

namespace qo::testing {

// Writes what it receives as compact JSON text, texts and numbers escaped
// and spelled by the tree's own dump.
class TextSink final : public base::JsonSink {
 public:
  void BeginObject() override { open('{'); }
  void Key(std::string_view key) override {
    comma();
    text += base::QuoteJSON(key);
    text += ':';
    afterKey_ = true;
  }
  void EndObject() override { close('}'); }
  void BeginArray() override { open('['); }
  void EndArray() override { close(']'); }
  void String(std::string_view v) override { scalar(base::QuoteJSON(v)); }
  void Int(int64_t v) override { scalar(base::DumpJSON(base::Json(v), -1)); }
  void Uint(uint64_t v) override { scalar(base::DumpJSON(base::Json(v), -1)); }
  void Double(double v) override { scalar(base::DumpJSON(base::Json(v), -1)); }
  void Bool(bool v) override { scalar(v ? "true" : "false"); }
  void Null() override { scalar("null"); }

  std::string text;

 private:
  // A value in a list follows a comma unless it is the first.
  void comma() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty() && !first_.back()) text += ',';
    if (!first_.empty()) first_.back() = false;
  }
  void open(char c) {
    comma();
    text += c;
    first_.push_back(true);
  }
  void close(char c) {
    text += c;
    first_.pop_back();
  }
  void scalar(std::string_view v) {
    comma();
    text += v;
  }
  std::vector<bool> first_;  // per open object or list: nothing written in it yet
  bool afterKey_ = false;
};

template <typename T>
std::string StreamedText(const T& v) {
  TextSink s;
  base::WriteValue(s, v);
  return s.text;
}

// One record type of a table: its row of records.h and what its two
// records stream.
struct FieldCase {
  RecordCase record;
  std::string fullStreamed;
  std::string emptyStreamed;
};

// A record with every field set (FilledRecord) and one as constructed.
template <typename T>
FieldCase FieldRow(const char* name) {
  return {RecordRow<T>(name), StreamedText(FilledRecord<T>()), StreamedText(T{})};
}

// The same for a record the filler cannot set (a map, a record without a
// field list), given set by hand; listed are the keys full writes.
template <typename T>
FieldCase FieldRow(const char* name, const T& full, std::vector<std::string> listed) {
  RecordCase c{name, std::move(listed), base::Json(full), base::Json(T{}), nullptr};
  if constexpr (requires(const base::Json& j, T& v) { from_json(j, v); }) {
    c.reread = [](const std::string& text) {
      auto back = base::ParseJSON<T>(text);
      return back ? base::DumpJSON(base::Json(*back)) : "error: " + back.error().message();
    };
  }
  return {std::move(c), StreamedText(full), StreamedText(T{})};
}

// The checks of records.h over the table, and for every row: the stream
// writes the tree's bytes, for both records.
inline void ExpectFieldsRoundTrip(const std::vector<FieldCase>& cases,
                                  const std::string& goldenPath) {
  std::vector<RecordCase> records;
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.record.name);
    EXPECT_EQ(c.fullStreamed, base::DumpJSON(c.record.full, -1));
    EXPECT_EQ(c.emptyStreamed, base::DumpJSON(c.record.empty, -1));
    records.push_back(c.record);
  }
  ExpectRecordsRoundTrip(records, goldenPath);
}

}  // namespace qo::testing
