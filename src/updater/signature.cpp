/*
 * Checks a detached Ed25519 signature over a message held in memory. The key text goes through
 * read_key and the signature text through read_signature, and both must parse before OpenSSL is
 * asked for a verdict. Unreadable input or a failed setup throws UpdateError, while a signature
 * that merely does not match gives false.
 */
#include "updater/signature.hpp"

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "updater/error.hpp"
#include "utils/base64.hpp"

namespace quorvanta::updater {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

struct MdDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

Key read_key(std::string_view text) {
  text = trim(text);
  Key key;
  if (text.starts_with("-----BEGIN")) {
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  } else {
    // A decoding failure leaves raw empty, so it fails the size test below just as a key of the
    // wrong length does.
    std::string raw;
    try {
      raw = utils::base64_decode(text);
    } catch (const utils::Base64Error&) {
    }
    if (raw.size() == kKeySize)
      key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw.data()),
                                            raw.size()));
  }
  // Failures leave entries in this thread's OpenSSL error queue, where TLS code would find them.
  ERR_clear_error();
  // A PEM block can hold another kind of key, such as RSA, so the type is checked whichever branch
  // made the key.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw UpdateError("更新签名公钥无效（需要 Ed25519 公钥）");
  return key;
}

std::string read_signature(std::string_view text) {
  // Raw bytes are told apart by length and taken before trimming, since a signature may begin or
  // end with a byte that looks like a space. Base64 of 64 bytes has 88 characters, so it goes on
  // to the decoder.
  if (text.size() == kSignatureSize) return std::string(text);
  std::string raw;
  try {
    raw = utils::base64_decode(trim(text));
  } catch (const utils::Base64Error&) {
  }
  if (raw.size() != kSignatureSize) throw UpdateError("更新包签名格式无效");
  return raw;
}

}  // namespace

bool verify_ed25519(std::string_view message, std::string_view signature,
                    std::string_view public_key) {
  const Key key = read_key(public_key);
  const std::string sig = read_signature(signature);
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing: the digest argument must be null and the whole message must go
  // into one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw UpdateError("无法初始化签名验证");
  const int verified =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  // OpenSSL can return 0 or a negative number for a refusal, so only 1 counts as verified.
  return verified == 1;
}

}  // namespace quorvanta::updater
