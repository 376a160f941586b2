// AES-256-GCM with a 12-byte nonce and a 16-byte tag, shared by the sealed
// container and the user-key provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qo::reviewfile::gcm {

// ciphertext || tag. The key must be 32 bytes and the nonce 12.
base::Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plain);
// The plaintext, or nothing when the box does not authenticate (wrong key or
// label, any changed byte, fewer bytes than a tag).
std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view aad,
                                std::string_view box);

}  // namespace qo::reviewfile::gcm
