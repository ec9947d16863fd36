/*
 * Encrypts, decrypts or strips the secret fields of a connection configuration. Encryption and
 * decryption share visit_secrets, so both touch the same fields in the same order, and the first
 * failure stops the walk with an error naming that field. Encryption changes the caller's object,
 * while the other two work on a copy.
 */
#include "services/connection_secrets.hpp"

#include <optional>

namespace quorvanta::services {

namespace {

// Calls fn(value, label) for each secret field that is set, in the fixed order.
template <typename Config, typename Fn>
void visit_secrets(Config& config, Fn&& fn) {
  // Unlike the fields below, a password that is set but empty is still passed to fn.
  if (config.password) fn(*config.password, "密码");
  if (config.v2_config && !config.v2_config->api_token.empty())
    fn(config.v2_config->api_token, "API Token");
  // Covers optional strings: both an absent and an empty one are skipped, so neither reaches the
  // cipher.
  auto usable = [](auto& field) { return field && !field->empty(); };
  if (config.proxy_config && usable(config.proxy_config->password))
    fn(*config.proxy_config->password, "代理密码");
  if (config.driver_config && config.driver_config->s3) {
    auto& s3 = *config.driver_config->s3;
    if (usable(s3.secret_key)) fn(*s3.secret_key, "S3 Secret Key");
    if (usable(s3.session_token)) fn(*s3.session_token, "S3 Session Token");
    if (usable(s3.upyun_operator_password)) fn(*s3.upyun_operator_password, "又拍云操作员密码");
    if (usable(s3.github_token)) fn(*s3.github_token, "GitHub Token");
    if (usable(s3.smms_token)) fn(*s3.smms_token, "SM.MS Token");
  }
}

std::string cause_of(const std::exception& e) {
  // An encryption error keeps its underlying reason apart from what(), so the two are joined as
  // "what: cause"; other exceptions give what() alone.
  if (auto* enc = dynamic_cast<const utils::EncryptionError*>(&e); enc && !enc->cause().empty())
    return std::string(enc->what()) + ": " + enc->cause();
  return e.what();
}

}  // namespace

void encrypt_connection_secrets(models::ConnectionConfig& config,
                                const utils::EncryptionService& encryption) {
  visit_secrets(config, [&](std::string& value, const char* label) {
    try {
      // Replaced in place, so when a later field throws, the earlier ones in config are already
      // encrypted.
      value = encryption.encrypt_password(value);
    } catch (const std::exception& e) {
      throw ConnectionSecretError(std::string(label) + "加密失败", cause_of(e));
    }
  });
}

models::ConnectionConfig decrypt_connection_secrets(const utils::EncryptionService& encryption,
                                                    const models::ConnectionConfig& stored) {
  // Working on a copy leaves the stored record encrypted, and a failure drops the partly decrypted
  // copy.
  models::ConnectionConfig copy = stored;
  visit_secrets(copy, [&](std::string& value, const char* label) {
    try {
      value = encryption.decrypt_password(value);
    } catch (const std::exception& e) {
      throw ConnectionSecretError(std::string(label) + "解密失败", cause_of(e));
    }
  });
  return copy;
}

// Clears fields by its own list, not through visit_secrets, so a new secret field has to be added
// in both places.
models::ConnectionConfig redact_connection_secrets(const models::ConnectionConfig& stored) {
  models::ConnectionConfig copy = stored;
  copy.password.reset();
  if (copy.v2_config) copy.v2_config->api_token.clear();
  if (copy.proxy_config) copy.proxy_config->password.reset();
  if (copy.driver_config && copy.driver_config->s3) {
    auto& s3 = *copy.driver_config->s3;
    s3.secret_key.reset();
    s3.session_token.reset();
    s3.upyun_operator_password.reset();
    s3.github_token.reset();
    s3.smms_token.reset();
  }
  return copy;
}

}  // namespace quorvanta::services
