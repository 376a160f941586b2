// Hashes, hex, random bytes and identifiers, and the constant-time compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qo::base {

std::string HexEncode(std::string_view bytes);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// n bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// 2n lower-case hex digits from n random bytes.
Result<std::string> RandomHex(size_t n);
// n bytes straight from the kernel's random source (getrandom(2)), for
// credentials and the identifiers that sit beside them.
Result<std::string> KernelRandomBytes(size_t n);
// Whether a and b are equal, in a time that depends on their length only,
// never on where they differ: every comparison of a secret goes through it.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// A non-negative integer written in base 36 (0-9, a-z).
std::string FormatBase36(uint64_t v);

}  // namespace qo::base
