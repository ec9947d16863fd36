#pragma once
// The secret fields of a saved connection: encrypted at rest, decrypted to reach a server,
// removed before a record goes to the interface.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/connection.hpp"
#include "utils/encryption.hpp"
#include "utils/error.hpp"

namespace quorvanta::services {

// what() names the field ("代理密码加密失败"); cause() is the cipher's message.
class ConnectionSecretError : public utils::CausedError<> {
 public:
  using CausedError::CausedError;
};

// Encrypts, in place, the password (even empty), the API token, the proxy password and the five
// object-store secrets when they are set and not empty. Stops at the first failure, leaving the
// record half encrypted: the caller drops it.
void encrypt_connection_secrets(models::ConnectionConfig& config,
                                const utils::EncryptionService& encryption);

// A copy of a stored record with the same fields decrypted.
models::ConnectionConfig decrypt_connection_secrets(const utils::EncryptionService& encryption,
                                                    const models::ConnectionConfig& stored);

// A copy of a stored record with every secret that decrypts under this key in clear; each one
// that does not (a record of another installation, a damaged text) is left empty, and its label
// ("密码", "API Token", ...) is added to `emptied`.
models::ConnectionConfig decrypt_readable_secrets(const utils::EncryptionService& encryption,
                                                  const models::ConnectionConfig& stored,
                                                  std::vector<std::string>& emptied);

// A copy without secrets: the optional ones absent, the API token empty.
models::ConnectionConfig redact_connection_secrets(const models::ConnectionConfig& stored);

}  // namespace quorvanta::services
