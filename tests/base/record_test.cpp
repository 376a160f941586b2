// A view's fields taken from a record's list: the key and the write rule
// come from the record unless the view states its own, the view writes in
// its own order, and its keys' order is checked while it compiles.
#include "base/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/record_json.h"

namespace qo::base {
namespace {

// A stored record with two members of one type under keys that are not
// their names, in no particular order.
struct Stored {
  std::string ID;
  std::string Title;
  std::string Owner;
  int64_t Size = 0;
  std::vector<std::string> Tags;
  static constexpr auto Fields() {
    using R = Stored;
    return std::tuple{field("id", &R::ID), field("title_text", &R::Title),
                      field("owner", &R::Owner, kOmitEmpty), field("size", &R::Size, kOmitEmpty),
                      field("tags", &R::Tags, kNullWhenEmpty)};
  }
};

// A reply showing it: its keys ascending, the id under a key of its own, a
// key the record lacks, the owner written even when empty.
struct StoredView {
  std::string Owner;
  int64_t Size = 0;
  std::string StoredID;
  std::vector<std::string> Tags;
  std::string Title;
  bool Verified = false;
  static constexpr auto Fields() {
    using R = StoredView;
    using S = Stored;
    return std::tuple{like(&S::Owner, &R::Owner, kAlways),
                      like(&S::Size, &R::Size),
                      renamed("stored_id", &S::ID, &R::StoredID),
                      like(&S::Tags, &R::Tags),
                      like(&S::Title, &R::Title),
                      field("verified", &R::Verified)};
  }
};
static_assert(KeysAscending<StoredView>());

// The record's keys are not ascending; a view in the record's order neither.
static_assert(!KeysAscending<Stored>());
struct UnorderedView {
  std::string Title;
  std::string ID;
  static constexpr auto Fields() {
    using R = UnorderedView;
    return std::tuple{like(&Stored::Title, &R::Title), like(&Stored::ID, &R::ID)};
  }
};
static_assert(!KeysAscending<UnorderedView>());

// A key repeated is no ascending order either.
struct RepeatedKey {
  std::string A, B;
  static constexpr auto Fields() {
    using R = RepeatedKey;
    return std::tuple{field("a", &R::A), field("a", &R::B)};
  }
};
static_assert(!KeysAscending<RepeatedKey>());

template <FieldRecord T>
std::string written(const T& v) {
  Json j;
  JsonTreeSink t(j);
  WriteFields(t, v);
  return DumpJSON(j, -1);
}

template <FieldRecord T>
std::vector<std::string> keysOf() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.name), ...); }, T::Fields());
  return keys;
}

TEST(RecordView, TakesEachKeyFromTheRecordsFieldForThatMember) {
  // Title and Owner share a type: each is found by its member, not its type.
  EXPECT_EQ(keysOf<StoredView>(), (std::vector<std::string>{"owner", "size", "stored_id", "tags",
                                                            "title_text", "verified"}));
  constexpr auto f = std::get<4>(StoredView::Fields());
  static_assert(f.member == &StoredView::Title);
  EXPECT_STREQ(f.name, "title_text");
}

TEST(RecordView, WritesByTheRecordsRuleUnlessTheViewStatesItsOwn) {
  constexpr auto fields = StoredView::Fields();
  EXPECT_EQ(std::get<0>(fields).put, FieldPut::kAlways);         // owner: the view's rule
  EXPECT_EQ(std::get<1>(fields).put, FieldPut::kOmitEmpty);      // size: the record's
  EXPECT_EQ(std::get<2>(fields).put, FieldPut::kAlways);         // stored_id: the record's
  EXPECT_EQ(std::get<3>(fields).put, FieldPut::kNullWhenEmpty);  // tags: the record's
  // The record leaves an empty owner out; the view writes it.
  EXPECT_EQ(written(Stored{}), R"({"id":"","title_text":"","tags":null})");
  EXPECT_EQ(written(StoredView{}),
            R"({"owner":"","stored_id":"","tags":null,"title_text":"","verified":false})");
}

TEST(RecordView, WritesInTheViewsOrderUnderTheRecordsKeys) {
  const Stored s{.ID = "s1", .Title = "标题", .Owner = "ann", .Size = 3, .Tags = {"x"}};
  EXPECT_EQ(written(s), R"({"id":"s1","title_text":"标题","owner":"ann","size":3,"tags":["x"]})");
  const StoredView v{.Owner = s.Owner,
                     .Size = s.Size,
                     .StoredID = s.ID,
                     .Tags = s.Tags,
                     .Title = s.Title,
                     .Verified = true};
  EXPECT_EQ(written(v),
            R"({"owner":"ann","size":3,"stored_id":"s1","tags":["x"],"title_text":"标题",)"
            R"("verified":true})");
}

TEST(RecordView, ReadsUnderTheRecordsKeys) {
  StoredView v;
  ReadFields(Json::parse(R"({"title_text":"t","stored_id":"s9","size":4,"title":"no"})"), v,
             "view");
  EXPECT_EQ(v.Title, "t");
  EXPECT_EQ(v.StoredID, "s9");
  EXPECT_EQ(v.Size, 4);
}

TEST(RecordView, KeysAscendingComparesBytes) {
  struct Cased {
    int64_t Upper = 0, Lower = 0;
    static constexpr auto Fields() {
      using R = Cased;
      // "Z" (0x5a) sorts before "a" (0x61), as the replies' tables did.
      return std::tuple{field("Z", &R::Upper), field("a", &R::Lower)};
    }
  };
  static_assert(KeysAscending<Cased>());
  EXPECT_TRUE(KeysAscending<Cased>());
  EXPECT_FALSE(KeysAscending<UnorderedView>());
}

}  // namespace
}  // namespace qo::base
