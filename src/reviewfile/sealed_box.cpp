/*
 * Wraps a record payload in a container and unwraps it again, the mode byte telling openBox how
 * sealBox wrote it. Both calls need the same key and label, because a GCM box authenticates the
 * label without carrying it. The functions share no state.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/hash.h"
#include "reviewfile/gcm.h"
#include "reviewfile/reviewfile.h"

namespace qo::reviewfile {

Result<std::string> sealBox(std::string_view key, std::string_view label,
                            std::string_view payload) {
  std::string out(kBoxMagic);
  if (key.empty()) {
    out += static_cast<char>(kModePlain);
    out += payload;
    return out;
  }
  if (key.size() != kDataKeySize) {
    return Fail(Error::New(fmt::format("AES-256 密钥长度异常: {} 字节", key.size())));
  }
  // GCM needs a new nonce for each box under one key; it is stored unencrypted because openBox
  // needs it back.
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto box = gcm::seal(key, *nonce, label, payload);
  if (!box) return Fail(box.error());
  out += static_cast<char>(kModeGCM);
  out += *nonce;
  out += *box;
  return out;
}

Result<std::string> openBox(std::string_view key, std::string_view label, std::string_view data) {
  if (data.empty()) return std::string();
  if (data.size() < kBoxMagic.size() || data.substr(0, kBoxMagic.size()) != kBoxMagic) {
    return std::string(data);
  }
  if (data.size() == kBoxMagic.size()) return Fail(ErrCorruptRecord);
  const size_t body = kBoxMagic.size() + 1;
  switch (static_cast<unsigned char>(data[kBoxMagic.size()])) {
    case kModePlain:
      return std::string(data.substr(body));
    case kModeGCM: {
      if (key.empty()) return Fail(ErrKeyMissing);
      // The body starts at byte 9 (8 magic, 1 mode), so the nonce fills bytes 9 to 20 and
      // gcm::open gets the rest from 21.
      if (data.size() < body + kNonceSize) return Fail(ErrCorruptRecord);
      auto plain =
          gcm::open(key, data.substr(body, kNonceSize), label, data.substr(body + kNonceSize));
      if (!plain) {
        return Fail(Error::WithDetail(ErrCorruptRecord, "认证失败（密钥不匹配或文件被修改）"));
      }
      return std::move(*plain);
    }
    default:
      return Fail(ErrCorruptRecord);
  }
}

}  // namespace qo::reviewfile
