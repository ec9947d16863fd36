#pragma once
// AWS Signature Version 4 for S3: the header form of ordinary requests and the query form of
// presigned links, with the intermediate texts kept so that they can be checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/time.hpp"

namespace quorvanta::database::s3 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> session_token;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The parts of one request that the signature covers.
struct SigningRequest {
  std::string method;
  std::string host;  // the Host header: lower-case host, ":port" unless the scheme's default
  std::string path;  // percent-encoded, starting with "/"
  Pairs query;       // names and values as they are, not yet encoded
  Pairs headers;     // further headers to sign and send (Content-Type, Content-MD5, x-amz-...)
  // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  // The headers to send besides the request's own: X-Amz-Date, X-Amz-Security-Token,
  // X-Amz-Content-SHA256 and Authorization.
  Pairs headers;
};

Signature sign_request(const SigningRequest& request, const Credentials& credentials,
                       std::string_view region, time::Timestamp now);

struct Presigned {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string query;  // the whole encoded query string, signature last
};

// Signs `request` (its payload hash is ignored: presigned links never sign the body) for a
// lifetime of `expires` seconds from `now`.
Presigned presign_request(const SigningRequest& request, const Credentials& credentials,
                          std::string_view region, time::Timestamp now, std::uint64_t expires);

// Percent-encoding of everything but A-Z a-z 0-9 - _ . ~ (and "/" when kept), upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);
// "name=value&..." of the encoded pairs sorted by name, then value; what is signed and sent.
std::string canonical_query(const Pairs& query);

std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();

 private:
  void* context_;
};

}  // namespace quorvanta::database::s3
