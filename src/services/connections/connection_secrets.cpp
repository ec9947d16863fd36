/*
 * Encrypts, decrypts or strips the secret fields of a connection record. Encryption and both kinds
 * of decryption share visit_secrets, which picks the fields and hands each value over by reference
 * with its label, so that the callback can replace it on the spot. redact_connection_secrets names
 * the fields itself, so a new secret has to be added in both places. No state is kept between
 * calls.
 */
#include "services/connections/connection_secrets.hpp"

#include <optional>

namespace quorvanta::services {

namespace {

// One secret field's messages.
struct Label {
  const char* name;
  const char* encrypt_failed;
  const char* decrypt_failed;
};
constexpr Label kPassword{"密码", "密码加密失败", "密码解密失败"};
constexpr Label kApiToken{"API Token", "API Token 加密失败", "API Token 解密失败"};
constexpr Label kProxyPassword{"代理密码", "代理密码加密失败", "代理密码解密失败"};
constexpr Label kS3SecretKey{"S3 Secret Key", "S3 Secret Key 加密失败", "S3 Secret Key 解密失败"};
constexpr Label kS3SessionToken{"S3 Session Token", "S3 Session Token 加密失败",
                                "S3 Session Token 解密失败"};
constexpr Label kUpyunPassword{"又拍云操作员密码", "又拍云操作员密码加密失败",
                               "又拍云操作员密码解密失败"};
constexpr Label kGithubToken{"GitHub Token", "GitHub Token 加密失败", "GitHub Token 解密失败"};
constexpr Label kSmmsToken{"SM.MS Token", "SM.MS Token 加密失败", "SM.MS Token 解密失败"};

// Calls fn(value, label) for each secret field that is set, in the fixed order.
template <typename Config, typename Fn>
void visit_secrets(Config& config, Fn&& fn) {
  // Unlike the other fields, the password is visited even when it is empty, so an empty one goes
  // through the cipher both on saving and on reading.
  if (config.password) fn(*config.password, kPassword);
  if (config.v2_config && !config.v2_config->api_token.empty())
    fn(config.v2_config->api_token, kApiToken);
  // An optional that holds "" counts as not set and does not reach the cipher.
  auto usable = [](auto& field) { return field && !field->empty(); };
  if (config.proxy_config && usable(config.proxy_config->password))
    fn(*config.proxy_config->password, kProxyPassword);
  if (config.driver_config && config.driver_config->s3) {
    auto& s3 = *config.driver_config->s3;
    if (usable(s3.secret_key)) fn(*s3.secret_key, kS3SecretKey);
    if (usable(s3.session_token)) fn(*s3.session_token, kS3SessionToken);
    if (usable(s3.upyun_operator_password)) fn(*s3.upyun_operator_password, kUpyunPassword);
    if (usable(s3.github_token)) fn(*s3.github_token, kGithubToken);
    if (usable(s3.smms_token)) fn(*s3.smms_token, kSmmsToken);
  }
}

std::string cause_of(const std::exception& e) {
  // An EncryptionError carries its cause apart from what(): "A" with cause "B" becomes "A: B".
  // Without a cause, or for another exception type, what() stands alone.
  if (auto* enc = dynamic_cast<const utils::EncryptionError*>(&e); enc && !enc->cause().empty())
    return std::string(enc->what()) + ": " + enc->cause();
  return e.what();
}

}  // namespace

void encrypt_connection_secrets(models::ConnectionConfig& config,
                                const utils::EncryptionService& encryption) {
  visit_secrets(config, [&](std::string& value, const Label& label) {
    try {
      value = encryption.encrypt_password(value);
    } catch (const std::exception& e) {
      throw ConnectionSecretError(label.encrypt_failed, cause_of(e));
    }
  });
}

models::ConnectionConfig decrypt_connection_secrets(const utils::EncryptionService& encryption,
                                                    const models::ConnectionConfig& stored) {
  // The stored record keeps its encrypted texts. A throw discards the copy, so no half-decrypted
  // record gets out.
  models::ConnectionConfig copy = stored;
  visit_secrets(copy, [&](std::string& value, const Label& label) {
    try {
      value = encryption.decrypt_password(value);
    } catch (const std::exception& e) {
      throw ConnectionSecretError(label.decrypt_failed, cause_of(e));
    }
  });
  return copy;
}

models::ConnectionConfig decrypt_readable_secrets(const utils::EncryptionService& encryption,
                                                  const models::ConnectionConfig& stored,
                                                  std::vector<std::string>& emptied) {
  models::ConnectionConfig copy = stored;
  visit_secrets(copy, [&](std::string& value, const Label& label) {
    try {
      value = encryption.decrypt_password(value);
    } catch (const std::exception&) {
      // One unreadable field does not end the visit: the remaining ones are still tried, and the
      // labels are appended in visiting order after whatever the list already held.
      value.clear();
      emptied.emplace_back(label.name);
    }
  });
  return copy;
}

models::ConnectionConfig redact_connection_secrets(const models::ConnectionConfig& stored) {
  models::ConnectionConfig copy = stored;
  copy.password.reset();
  // The API token is a plain string, not an optional, so it can be emptied but not made absent.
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
