// What the fuzz targets share: a check that stops the run with the reason
// (libFuzzer keeps the input that did it), the random read sizes a stream is
// fed in, and a scratch folder for the targets that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qo::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

#define QO_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::qo::fuzz::Fail(#cond, __FILE__, __LINE__))

// A small generator seeded from the input itself, so that a run is the same
// for the same input and a mutation of the input also moves its read sizes.
class Rng {
 public:
  explicit Rng(std::string_view seed) {
    for (unsigned char c : seed) state_ = (state_ ^ c) * 0x100000001b3ULL;
  }
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0..n-1
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_ = 0xcbf29ce484222325ULL;
};

// The size of the next read, at most left: mostly a few bytes, now and then
// a few KiB, now and then all that is left, as pipes and sockets give them.
inline size_t ReadSize(Rng& rng, size_t left) {
  if (left == 0) return 0;
  size_t n = 0;
  switch (rng.Below(8)) {
    case 0:
      n = left;
      break;
    case 1:
      n = 1 + rng.Below(8192);
      break;
    default:
      n = 1 + rng.Below(32);
      break;
  }
  return n < left ? n : left;
}

// A fresh folder under TMPDIR for this process, removed when it ends.
const std::string& ScratchDir();
// Removes everything inside dir (not dir itself).
void ClearDir(const std::string& dir);

}  // namespace qo::fuzz
