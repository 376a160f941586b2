// ValidUTF8: a text of many kilobytes (a file opened for editing, a request
// body) is checked 32 bytes at a time where the processor has AVX2, by the
// three-table method (each pair of adjacent bytes looked up by the high and
// low half of the first and the high half of the second; the lengths of
// multi-byte characters checked by shifting). Short texts, and processors
// without AVX2, take the byte loop, which the vectors must agree with.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QO_UTF8_AVX2 1
#endif

namespace qo::base {

namespace {

bool validBytes(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    // Plain ASCII, the bulk of most texts, is passed over eight bytes at a time.
    uint64_t word;
    if (end - p >= static_cast<ptrdiff_t>(sizeof word)) {
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        p += sizeof word;
        continue;
      }
    }
    // A three-byte character led by neither the overlong forms' E0 nor the
    // surrogates' ED: most of a CJK text, taken without the full decoding.
    const unsigned char c = *p;
    if (c >= 0xE1 && c <= 0xEF && c != 0xED && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
      p += 3;
      continue;
    }
    const size_t width = RuneWidth(p, end);
    if (width == 0) return false;
    p += width;
  }
  return true;
}

#ifdef QO_UTF8_AVX2

// The error bits of a pair of bytes (first, second); a pair is wrong when one
// bit is set in all three of its lookups.
constexpr uint8_t kTooShort = 1 << 0;   // a lead or ASCII, then a lead or ASCII, inside a character
constexpr uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF 90..BF
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0..C1, then a continuation
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation, then a continuation
// The errors that the first byte's low half does not decide.
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) inline __m256i table(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                                                     uint8_t a4, uint8_t a5, uint8_t a6, uint8_t a7,
                                                     uint8_t a8, uint8_t a9, uint8_t a10,
                                                     uint8_t a11, uint8_t a12, uint8_t a13,
                                                     uint8_t a14, uint8_t a15) {
  const __m128i t = _mm_setr_epi8(
      static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3),
      static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
      static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
      static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
      static_cast<char>(a15));
  return _mm256_broadcastsi128_si256(t);
}

struct Tables {
  __m256i byte1High, byte1Low, byte2High, lowNibble, third, fourth, cont80, lastMax;
};

__attribute__((target("avx2"))) Tables makeTables() {
  Tables t;
  t.byte1High = table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                      kTooLong,                                             // 0_______ ASCII
                      kTwoConts, kTwoConts, kTwoConts, kTwoConts,           // 10______ continuation
                      kTooShort | kOverlong2,                               // 1100____
                      kTooShort,                                            // 1101____
                      kTooShort | kOverlong3 | kSurrogate,                  // 1110____
                      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);  // 1111____
  constexpr uint8_t big = kCarry | kTooLarge | kTooLarge1000;
  t.byte1Low = table(kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ____0000
                     kCarry | kOverlong2,                            // ____0001
                     kCarry, kCarry,                                 // ____001_
                     kCarry | kTooLarge,                             // ____0100
                     big, big, big,                                  // ____0101, ____011_
                     big, big, big, big, big,                        // ____1000..____1100
                     big | kSurrogate,                               // ____1101
                     big, big);
  constexpr uint8_t cont = kTooLong | kOverlong2 | kTwoConts;
  t.byte2High = table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                      kTooShort,                                                     // ASCII second
                      cont | kOverlong3 | kTooLarge1000 | kOverlong4,                // 1000____
                      cont | kOverlong3 | kTooLarge,                                 // 1001____
                      cont | kSurrogate | kTooLarge, cont | kSurrogate | kTooLarge,  // 101_____
                      kTooShort, kTooShort, kTooShort, kTooShort);                   // 11______
  t.lowNibble = _mm256_set1_epi8(0x0F);
  t.third = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  t.fourth = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  t.cont80 = _mm256_set1_epi8(static_cast<char>(0x80));
  // A block whose last three bytes begin a character longer than what is left.
  alignas(32) uint8_t last[32];
  std::memset(last, 0xFF, sizeof last);
  last[29] = 0xF0 - 1;
  last[30] = 0xE0 - 1;
  last[31] = 0xC0 - 1;
  t.lastMax = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
  return t;
}

// The 32 bytes that end N bytes before the end of in, prev being the block before.
template <int N>
__attribute__((target("avx2"))) inline __m256i before(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline __m256i highHalf(__m256i v, const Tables& t) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), t.lowNibble);
}

struct Checker {
  const Tables& t;
  __m256i error;
  __m256i prev;            // the block before, NUL bytes before the first
  __m256i prevIncomplete;  // whether prev ends in an open character

  __attribute__((target("avx2"))) void block(__m256i in) {
    if (_mm256_movemask_epi8(in) == 0) {
      // ASCII cannot finish a character the block before began.
      error = _mm256_or_si256(error, prevIncomplete);
    } else {
      const __m256i prev1 = before<1>(in, prev);
      const __m256i special = _mm256_and_si256(
          _mm256_and_si256(_mm256_shuffle_epi8(t.byte1High, highHalf(prev1, t)),
                           _mm256_shuffle_epi8(t.byte1Low, _mm256_and_si256(prev1, t.lowNibble))),
          _mm256_shuffle_epi8(t.byte2High, highHalf(in, t)));
      // The third and fourth bytes of a character must be continuations:
      // exactly those pairs that are two continuations.
      const __m256i must =
          _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(before<2>(in, prev), t.third),
                                           _mm256_subs_epu8(before<3>(in, prev), t.fourth)),
                           t.cont80);
      error = _mm256_or_si256(error, _mm256_xor_si256(must, special));
      prevIncomplete = _mm256_subs_epu8(in, t.lastMax);
    }
    prev = in;
  }
};

__attribute__((target("avx2"))) bool validAVX2(const unsigned char* p, size_t n) {
  static const Tables tables = makeTables();
  Checker c{tables, _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    c.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    // A broken text is told early, without reading the rest of it.
    if ((i & 4095) == 4064 && !_mm256_testz_si256(c.error, c.error)) return false;
  }
  // The rest padded with NUL bytes, which end any character left open.
  alignas(32) unsigned char tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  c.block(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  c.error = _mm256_or_si256(c.error, c.prevIncomplete);
  return _mm256_testz_si256(c.error, c.error);
}

bool haveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif  // QO_UTF8_AVX2

}  // namespace

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#ifdef QO_UTF8_AVX2
  if (s.size() >= 64 && haveAVX2()) return validAVX2(p, s.size());
#endif
  return validBytes(p, p + s.size());
}

}  // namespace qo::base
