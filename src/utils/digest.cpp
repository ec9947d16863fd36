/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor sets the context up, update
 * may be called repeatedly, and digest or hex_digest then finishes it once. An OpenSSL call that
 * fails throws std::runtime_error.
 */
#include "utils/digest.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace quorvanta::utils {

// Defined here so that the header needs no OpenSSL types.
struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 could not be set up");
}

// Defaulted here because unique_ptr can delete a Context only where its type is complete.
Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
  return *this;
}

std::string Sha256::digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out, &size) != 1)
    throw std::runtime_error("SHA-256 final step failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string Sha256::hex_digest() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string bytes = digest();
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high half comes first, so the byte 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  return Sha256().update(bytes).digest();
}

}  // namespace quorvanta::utils
