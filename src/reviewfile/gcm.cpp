/*
 * Encrypts and authenticates byte strings with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions check the buffer sizes, prepare a fresh context through setUp, feed the associated
 * data and then the text, and finish with the tag. The box carries neither nonce nor associated
 * data, so the caller must supply the same ones again to open it. No state outlives a call.
 */
#include "reviewfile/gcm.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "reviewfile/reviewfile.h"

namespace qo::reviewfile::gcm {

namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Sets up the context for AES-256-GCM with key and nonce; false on failure.
bool setUp(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view key, std::string_view nonce) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The cipher is chosen first, without key or nonce, because the nonce length can only be set on
  // a context that knows its cipher and must be set before the nonce is read.
  if (init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
      1) {
    return false;
  }
  // The null cipher keeps the one chosen above; this call only adds key and nonce.
  return init(ctx, nullptr, nullptr, bytes(key), bytes(nonce)) == 1;
}

}  // namespace

// The caller must use a fresh nonce for each call under one key: a repeat breaks GCM's secrecy and
// its authentication.
base::Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plain) {
  // OpenSSL reads exactly 32 key bytes and 12 nonce bytes; shorter buffers
  // would be read past their end.
  if (key.size() != kDataKeySize) {
    return base::Fail(base::Error::New(fmt::format("AES-256 密钥长度异常: {} 字节", key.size())));
  }
  if (nonce.size() != kNonceSize) {
    return base::Fail(base::Error::New("GCM nonce 长度异常"));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !setUp(ctx.get(), true, key, nonce)) {
    return base::Fail(base::Error::New("AES-GCM 初始化失败"));
  }
  int n = 0;
  // A null output pointer marks the input as associated data: authenticated, not encrypted. It has
  // to go in before any text.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return base::Fail(base::Error::New("AES-GCM 加密失败"));
  }
  // GCM does not pad: 5 bytes of text give a 21-byte box, with the tag at offset 5.
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &n, bytes(plain), static_cast<int>(plain.size())) != 1) {
      return base::Fail(base::Error::New("AES-GCM 加密失败"));
    }
    len = n;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + len, &n) != 1) {
    return base::Fail(base::Error::New("AES-GCM 加密失败"));
  }
  len += n;
  // The tag exists only once the final call has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + len) !=
      1) {
    return base::Fail(base::Error::New("AES-GCM 加密失败"));
  }
  out.resize(static_cast<size_t>(len) + kTagSize);
  return out;
}

std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view aad,
                                std::string_view box) {
  // The box size check also keeps the subtraction below from wrapping around.
  if (key.size() != kDataKeySize || nonce.size() != kNonceSize || box.size() < kTagSize) {
    return std::nullopt;
  }
  // A 21-byte box splits into 5 bytes of ciphertext and 16 of tag; a 16-byte box is an empty text
  // whose tag is still checked.
  std::string_view cipher = box.substr(0, box.size() - kTagSize);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(box.substr(box.size() - kTagSize));
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !setUp(ctx.get(), false, key, nonce)) return std::nullopt;
  int n = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  std::string out(cipher.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &n, bytes(cipher), static_cast<int>(cipher.size())) != 1) {
      return std::nullopt;
    }
    len = n;
  }
  // The expected tag must be set before the final call, which compares against it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return std::nullopt;
  }
  // The tag is checked here; nothing decrypted is handed out before it passed.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &n) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(len + n));
  return out;
}

}  // namespace qo::reviewfile::gcm
