/*
 * Checks how the secrets of a connection record are encrypted, decrypted, partly recovered and
 * redacted. Most tests start from one record with each secret filled in, encrypt it in place, and
 * inspect the copy that decryption or redaction returns. A table of labels and accessors lets them
 * walk the optional secrets in a loop. The API token is checked by hand beside it, because it is a
 * plain string and not an optional one. Whole records are compared through their JSON text.
 */
#include "services/connections/connection_secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace quorvanta::services {
namespace {

using models::ConnectionConfig;

// Built once and shared, so what one test step encrypts another can decrypt. The key is 32
// characters long, like the other installation's key further down.
const utils::EncryptionService& cipher() {
  static const auto service = utils::EncryptionService::create("0123456789abcdefghijklmnopqrstuv");
  return service;
}

// A record with every secret set (and the plain fields that must stay plain).
ConnectionConfig full_config() {
  ConnectionConfig c;
  c.id = "c1";
  c.name = "all secrets";
  c.username = "reader";
  c.password = "pw-1";
  c.v2_config = models::InfluxDBV2Config{"token-2", "org", std::nullopt, false};
  models::ProxyConfig proxy;
  proxy.username = "proxy-user";
  proxy.password = "proxy-pw";
  c.proxy_config = proxy;
  models::S3Config s3;
  s3.access_key = "AKIA-plain";
  s3.secret_key = "s3-secret";
  s3.session_token = "s3-session";
  s3.upyun_operator = "operator";
  s3.upyun_operator_password = "upyun-pw";
  s3.github_token = "gh-token";
  s3.smms_token = "smms-token";
  s3.imgur_client_id = "imgur";
  c.driver_config = models::DatabaseDriverConfig{std::nullopt, s3};
  return c;
}

// Ties one optional secret to the message its failed decryption must carry.
struct SecretField {
  const char* label;  // the message of a failed decryption
  // Returns a pointer into the given record, so a test can overwrite the field as well as read it.
  // The accessors reach through the proxy, driver and S3 parts without checking them; use them on
  // records that have all three, such as full_config().
  std::function<std::optional<std::string>*(ConnectionConfig&)> at;
};

const std::vector<SecretField>& secret_fields() {
  static const std::vector<SecretField> fields = {
      {"密码解密失败", [](ConnectionConfig& c) { return &c.password; }},
      {"代理密码解密失败", [](ConnectionConfig& c) { return &c.proxy_config->password; }},
      {"S3 Secret Key 解密失败",
       [](ConnectionConfig& c) { return &c.driver_config->s3->secret_key; }},
      {"S3 Session Token 解密失败",
       [](ConnectionConfig& c) { return &c.driver_config->s3->session_token; }},
      {"又拍云操作员密码解密失败",
       [](ConnectionConfig& c) { return &c.driver_config->s3->upyun_operator_password; }},
      {"GitHub Token 解密失败",
       [](ConnectionConfig& c) { return &c.driver_config->s3->github_token; }},
      {"SM.MS Token 解密失败",
       [](ConnectionConfig& c) { return &c.driver_config->s3->smms_token; }},
  };
  return fields;
}

TEST(ConnectionSecrets, EncryptsEverySecretAndDecryptsBack) {
  const ConnectionConfig plain = full_config();
  // Two copies of the same plain record are encrypted separately, to show below that equal input
  // does not give equal ciphertext.
  ConnectionConfig once = plain;
  encrypt_connection_secrets(once, cipher());
  ConnectionConfig twice = plain;
  encrypt_connection_secrets(twice, cipher());

  // A mutable copy, because the accessors take a non-const reference and plain is const.
  ConnectionConfig p = plain;
  for (const auto& f : secret_fields()) {
    SCOPED_TRACE(f.label);
    // Stops the test here if the field is unset, since the following lines dereference it.
    ASSERT_TRUE(f.at(once)->has_value());
    EXPECT_NE(**f.at(once), **f.at(p));
    EXPECT_NE(**f.at(once), **f.at(twice)) << "a fresh nonce per encryption";
    EXPECT_EQ(cipher().decrypt_password(**f.at(once)), **f.at(p));
  }
  // Not in the table of fields, so the token gets its own check.
  EXPECT_EQ(cipher().decrypt_password(once.v2_config->api_token), "token-2");
  // Plain fields stay plain at rest.
  EXPECT_EQ(once.username, "reader");
  EXPECT_EQ(once.proxy_config->username, "proxy-user");
  EXPECT_EQ(once.driver_config->s3->access_key, "AKIA-plain");
  EXPECT_EQ(once.driver_config->s3->upyun_operator, "operator");
  EXPECT_EQ(once.driver_config->s3->imgur_client_id, "imgur");

  // Decryption returns a new record and leaves its input encrypted. Comparing the JSON of both
  // records covers each written field at once, including those no line above names.
  const ConnectionConfig back = decrypt_connection_secrets(cipher(), once);
  EXPECT_EQ(json::write(back), json::write(plain));
}

// Separates three states. An empty login password is a value and gets encrypted, an empty string
// in the other secrets tested here stays empty, and an unset secret stays unset.
TEST(ConnectionSecrets, EmptyPasswordIsEncryptedOtherEmptySecretsAreLeftAlone) {
  ConnectionConfig c = full_config();
  c.password = "";
  c.v2_config->api_token = "";
  c.proxy_config->password = "";
  c.driver_config->s3->secret_key = "";
  c.driver_config->s3->session_token.reset();
  encrypt_connection_secrets(c, cipher());
  ASSERT_TRUE(c.password);
  // Not empty means that ciphertext was stored for the empty password, which decryption below
  // turns back into an empty string.
  EXPECT_FALSE(c.password->empty());
  EXPECT_EQ(c.v2_config->api_token, "");
  EXPECT_EQ(c.proxy_config->password, "");
  EXPECT_EQ(c.driver_config->s3->secret_key, "");
  EXPECT_FALSE(c.driver_config->s3->session_token);

  const ConnectionConfig back = decrypt_connection_secrets(cipher(), c);
  EXPECT_EQ(back.password, "");
  EXPECT_EQ(back.v2_config->api_token, "");
  EXPECT_EQ(back.proxy_config->password, "");
}

// The proxy, v2 and driver parts are unset here, so both directions must cope with their absence.
TEST(ConnectionSecrets, RecordWithoutOptionalPartsHandlesOnlyThePassword) {
  ConnectionConfig c;
  c.id = "bare";
  c.password = "only";
  encrypt_connection_secrets(c, cipher());
  EXPECT_EQ(decrypt_connection_secrets(cipher(), c).password, "only");
  ConnectionConfig none;
  encrypt_connection_secrets(none, cipher());
  // No password at all is not the same as an empty one: nothing is encrypted and the field remains
  // unset.
  EXPECT_FALSE(none.password);
}

TEST(ConnectionSecrets, UndecryptableFieldNamesItselfAndKeepsTheCause) {
  // Each round starts from a fresh record and spoils a single field, so the label in the error can
  // come from that field alone.
  for (const auto& f : secret_fields()) {
    SCOPED_TRACE(f.label);
    ConnectionConfig stored = full_config();
    encrypt_connection_secrets(stored, cipher());
    *f.at(stored) = "typed by hand";  // not the encrypted form
    try {
      decrypt_connection_secrets(cipher(), stored);
      FAIL() << "decryption should fail";
    } catch (const ConnectionSecretError& e) {
      // The message is the bare label; the underlying reason is kept apart in cause().
      EXPECT_EQ(std::string(e.what()), f.label);
      EXPECT_FALSE(e.cause().empty());
    }
  }
  ConnectionConfig stored = full_config();
  encrypt_connection_secrets(stored, cipher());
  stored.v2_config->api_token = "AAAA";
  EXPECT_THROW(
      {
        try {
          decrypt_connection_secrets(cipher(), stored);
        } catch (const ConnectionSecretError& e) {
          // The inner handler checks the message and rethrows, so that EXPECT_THROW can still
          // confirm the type.
          EXPECT_STREQ(e.what(), "API Token 解密失败");
          throw;
        }
      },
      ConnectionSecretError);
}

TEST(ConnectionSecrets, ReadableSecretsDecryptAndTheOthersAreEmptied) {
  // Encrypted under another installation's key, except the password, typed again here.
  const auto other = utils::EncryptionService::create("another-installation-key-0123456");
  ConnectionConfig stored = full_config();
  encrypt_connection_secrets(stored, other);
  // The one secret written with this installation's key, hence the one that must survive.
  stored.password = cipher().encrypt_password("pw-here");
  std::vector<std::string> emptied;
  ConnectionConfig plain = decrypt_readable_secrets(cipher(), stored, emptied);
  EXPECT_EQ(plain.password, "pw-here");
  EXPECT_EQ(plain.v2_config->api_token, "");
  for (const auto& f : secret_fields()) {
    // The password was readable, so it is left out of the check for emptied fields.
    if (std::string(f.label) == "密码解密失败") continue;
    EXPECT_EQ(*f.at(plain), "") << f.label;
  }
  // The names are the failure labels without their closing phrase. Their order counts too: the
  // token comes first, then the fields as the table lists them.
  EXPECT_EQ(emptied,
            (std::vector<std::string>{"API Token", "代理密码", "S3 Secret Key", "S3 Session Token",
                                      "又拍云操作员密码", "GitHub Token", "SM.MS Token"}));
  EXPECT_EQ(plain.username, "reader");
  EXPECT_EQ(plain.driver_config->s3->access_key, "AKIA-plain");

  // Everything readable: nothing is emptied and the copy equals the plain record.
  emptied.clear();
  // The list was cleared above, so a name found in it afterwards can only come from this second
  // call.
  ConnectionConfig mine = full_config();
  encrypt_connection_secrets(mine, cipher());
  EXPECT_EQ(json::write(decrypt_readable_secrets(cipher(), mine, emptied)),
            json::write(full_config()));
  EXPECT_TRUE(emptied.empty());
}

// Redaction takes no cipher: it blanks the secrets whether or not they could be decrypted.
TEST(ConnectionSecrets, RedactedCopyCarriesNoSecret) {
  ConnectionConfig stored = full_config();
  encrypt_connection_secrets(stored, cipher());
  const ConnectionConfig shown = redact_connection_secrets(stored);
  EXPECT_FALSE(shown.password);
  EXPECT_EQ(shown.v2_config->api_token, "");
  EXPECT_FALSE(shown.proxy_config->password);
  const auto& s3 = *shown.driver_config->s3;
  // One set field is enough to make the whole expression true, so this covers five secrets at
  // once.
  EXPECT_FALSE(s3.secret_key || s3.session_token || s3.upyun_operator_password || s3.github_token ||
               s3.smms_token);
  EXPECT_EQ(shown.username, "reader");
  EXPECT_EQ(s3.access_key, "AKIA-plain");
  EXPECT_EQ(shown.proxy_config->username, "proxy-user");
  // Written out, the secrets are null and the token empty.
  const auto v = json::to_value(shown);
  // at() throws on a missing key, so the password has to be written as null and not left out.
  EXPECT_TRUE(v.at("password").is_null());
  EXPECT_EQ(v.at("v2Config").at("apiToken").as_string(), "");
  EXPECT_TRUE(v.at("driverConfig").at("s3").at("smmsToken").is_null());
}

}  // namespace
}  // namespace quorvanta::services
