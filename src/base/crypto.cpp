/*
 * Wraps OpenSSL's digests, random source and comparison, and writes bytes and numbers as text.
 * Digests and RandomHex share HexEncode, which makes two characters of each byte: RandomHex(8)
 * returns 16.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash.h"

namespace qo::base {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up positive; a negative value would index outside kDigits.
  // 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {
std::string digestHex(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr);
  // len is the digest's real length, 20 bytes for SHA-1 and 32 for SHA-256; the rest of buf is
  // unset.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf), len));
}
}  // namespace

std::string Sha1Hex(std::string_view data) { return digestHex(EVP_sha1(), data); }
std::string Sha256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error::New("random source failed"));
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only equal lengths reach the constant-time comparison; a different length answers at once.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatBase36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The loop would leave zero as an empty string.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    // Remainders come lowest digit first, hence the insert at the front: 71 gives 'z' (35), then
    // '1', so "1z".
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

}  // namespace qo::base
