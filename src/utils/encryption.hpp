#pragma once
// AES-256-GCM protection of the secret fields of saved connections, and the key that goes with it.

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace quorvanta::utils {

// what() is the message alone; the underlying reason, when there is one, is kept in cause().
class EncryptionError : public CausedError<> {
 public:
  using CausedError::CausedError;
};

// Encrypts and decrypts secret texts under one 32-byte key. Immutable once made; any number of
// threads may use one instance at the same time.
//
// Stored form: Base64(nonce[12] || ciphertext || tag[16]), a fresh random nonce per encryption.
class EncryptionService {
 public:
  // Builds the service from a 32-byte key text and checks it with an encrypt/decrypt round trip.
  static EncryptionService create(std::string_view key_text);

  EncryptionService(const EncryptionService&) = default;
  EncryptionService& operator=(const EncryptionService&) = default;
  ~EncryptionService();

  std::string encrypt_password(std::string_view plain) const;
  // The plaintext must come out as valid UTF-8.
  std::string decrypt_password(std::string_view encrypted) const;

 private:
  explicit EncryptionService(std::string_view key_text);
  void self_test() const;

  std::array<unsigned char, 32> key_;
};

// The key text: QUORVANTA_ENCRYPTION_KEY when set and non-empty, otherwise the key file
// config_dir/"encryption.key", made with a new random key on first use.
std::string load_encryption_key(const std::filesystem::path& config_dir);

}  // namespace quorvanta::utils
