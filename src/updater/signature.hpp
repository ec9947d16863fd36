#pragma once
// Detached Ed25519 signatures over update packages.

#include <string_view>

namespace quorvanta::updater {

// True when `signature` (the 64 signature bytes, or their Base64) is a valid Ed25519
// signature of `message` under `public_key` (a PEM public key, or the Base64 of its 32 bytes).
// Throws UpdateError when the key or the signature cannot be read.
bool verify_ed25519(std::string_view message, std::string_view signature,
                    std::string_view public_key);

}  // namespace quorvanta::updater
