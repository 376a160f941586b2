// The packed lists of the kept index: every record comes back as it went in,
// whatever the widths of its fields, packed or (too wide for a word) kept as
// records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "codeindex/internal.h"

namespace qo::codeindex {
namespace {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
// 31 bits, so that an object number and a one-bit flag together fill 32.
constexpr uint32_t kMaxObject = (uint32_t{1} << 31) - 1;

// The size check comes first because the loop indexes the input by what the list yields. A failed
// ASSERT leaves only this helper, so the caller still goes on to its next case.
void ExpectSameSpans(const std::vector<span>& in, const spanList& out) {
  ASSERT_EQ(out.size(), in.size());
  // An exact fit, for packed rows and for plain records alike.
  EXPECT_EQ(out.capacity(), in.size());
  size_t i = 0;
  for (const span s : out) {
    EXPECT_EQ(s.start, in[i].start) << i;
    EXPECT_EQ(s.end, in[i].end) << i;
    EXPECT_EQ(s.object, in[i].object) << i;
    EXPECT_EQ(s.def, in[i].def) << i;
    ++i;
  }
  EXPECT_EQ(i, in.size());
}

TEST(PackedList, SpansComeBackAsTheyWentIn) {
  struct Case {
    const char* what;
    std::vector<span> spans;
  } cases[] = {
      {"none", {}},
      {"zeros only", {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"small", {{0, 3, 1, 1}, {4, 9, 0, 0}, {4, 9, 2, 1}, {70, 71, 5, 0}}},
      // Rows that straddle two words: 21 + 4 + 17 + 1 bits each.
      {"straddling",
       [] {
         // The widths follow from the largest values: start reaches 199 * 9000 = 1791000 (21
         // bits), the length end - start reaches 15 (4 bits) and object stays below 100000 (17
         // bits). At 43 bits a row, the second one covers bits 43 to 85 and so crosses the word
         // boundary at 64.
         std::vector<span> v;
         for (uint32_t i = 0; i < 200; ++i)
           v.push_back({i * 9000, i * 9000 + 1 + i % 15, (i * 977) % 100000, i % 2});
         return v;
       }()},
      // 32 + 32 + 31 + 1 bits: more than a word, kept as records.
      {"too wide", {{0, 1, 0, 0}, {kMax - 7, kMax, kMaxObject, 1}, {5, kMax - 9, 3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameSpans(c.spans, spanList(c.spans));
  }
}

TEST(PackedList, UsesObjectsAndLineStartsComeBackAsTheyWentIn) {
  // The first list needs 9 + 21 + 1 bits for 499, 1 << 20 and the flag. The second sits exactly on
  // the limit of 64, where a shift or mask by the full word width would show up.
  const std::vector<refRec> refs[] = {
      {{0, 0, 0}, {3, 17, 1}, {499, 1 << 20, 0}},
      {{kMax, (uint32_t{1} << 31) - 1, 1}, {0, 1, 0}},  // 32 + 31 + 1 bits: a whole word
  };
  for (const auto& in : refs) {
    refList out(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(out[i].file, in[i].file) << i;
      EXPECT_EQ(out[i].offset, in[i].offset) << i;
      EXPECT_EQ(out[i].typed, in[i].typed) << i;
    }
  }
  // The last row alone needs 96 bits for its three numbers, before the kind is added, so it does
  // not fit a word.
  const std::vector<objectRec> objects = {{0, 0, 0, objKind::Type},
                                          {129, 1054000, 70000, objKind::Symbol},
                                          {kMax, kMax, kMax, objKind::Const}};
  packedList<objectRec, objectCodec> packed(objects);
  ASSERT_EQ(packed.size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(packed[i].file, objects[i].file) << i;
    EXPECT_EQ(packed[i].offset, objects[i].offset) << i;
    EXPECT_EQ(packed[i].name, objects[i].name) << i;
    EXPECT_EQ(packed[i].kind, objects[i].kind) << i;
  }
  // The lines start at bytes 0, 2, 3 and 6: the empty second line has a start of its own, and the
  // last line counts although no LF ends it.
  const std::vector<uint32_t> starts = lineStartsOf("a\n\nbc\nd");
  lineList lines(starts);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), 6u);
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(lines[i], starts[i]) << i;
}

}  // namespace
}  // namespace qo::codeindex
