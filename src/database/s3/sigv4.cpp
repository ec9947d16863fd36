/*
 * Builds AWS Signature Version 4 signatures for S3, either as headers to send with a request or as
 * the query string of a presigned link. Both paths reduce the request to a canonical text, hash it
 * into a string to sign, and compute an HMAC of that under a key derived from the secret, date and
 * region. They share the canonicalising helpers and differ in where the signing fields go: among
 * the headers, or in the query before it is canonicalised. The SHA-256 class works incrementally,
 * so a body can be hashed in pieces, and the one-shot hash is built on it.
 */
#include "database/s3/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvanta::database::s3 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";
// Stands in the payload hash's place for presigned links, so the signature does not depend on the
// body.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0f];
  }
  return out;
}

// Returns the raw digest bytes, not hex, because the result is used as the key of the next HMAC
// when the signing key is derived.
std::string hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &size) == nullptr)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::tm utc(time::Timestamp t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return tm;
}

// Formats in UTC. strftime returns 0 when the text does not fit, which would give an empty string;
// the 16 characters of "20240102T030405Z" fit the 32-byte buffer.
std::string format(time::Timestamp t, const char* pattern) {
  const std::tm tm = utc(t);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// A header value as signed: no white space at either end, inner runs of spaces as one.
std::string canonical_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Only remembers that a gap was seen; it is written when a further character follows.
      // Leading gaps are dropped because the output is still empty, trailing ones because nothing
      // follows: "  a  b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string headers;         // "name:value\n" lines
  std::string signed_headers;  // "a;b;c"
};

// The headers sorted by lower-case name; values of one name joined with ",".
Canonical canonical_headers(const Pairs& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [name, value] : headers) {
    std::string key = lower(name);
    // Names are compared in lower case, so "Host" and "host" merge into one entry, with the values
    // kept in the order given.
    auto it =
        std::find_if(sorted.begin(), sorted.end(), [&](const auto& p) { return p.first == key; });
    if (it != sorted.end()) {
      it->second += "," + canonical_value(value);
    } else {
      sorted.emplace_back(std::move(key), canonical_value(value));
    }
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Canonical out;
  for (const auto& [name, value] : sorted) {
    // Every header line ends in a newline, the last one too; the canonical request relies on this
    // for the blank line after the headers.
    out.headers += name + ":" + value + "\n";
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += name;
  }
  return out;
}

// Chains four HMACs, each result keying the next: date, region, service, then a fixed terminator.
// The date and region must be those of the scope, or the signature will not match.
std::string signing_key(const Credentials& credentials, std::string_view date,
                        std::string_view region) {
  std::string key = hmac("AWS4" + credentials.secret_key, date);
  key = hmac(key, region);
  key = hmac(key, kService);
  return hmac(key, "aws4_request");
}

std::string scope_of(std::string_view date, std::string_view region) {
  return fmt::format("{}/{}/{}/aws4_request", date, region, kService);
}

std::string build_canonical_request(const SigningRequest& request, const Pairs& query,
                                    const Canonical& headers, std::string_view payload) {
  // The path goes in as given, so it must already be encoded exactly as it is sent; the query is
  // encoded here.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path, canonical_query(query),
                     headers.headers, headers.signed_headers, payload);
}

std::string build_string_to_sign(std::string_view amz_date, std::string_view scope,
                                 std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope, sha256_hex(canonical_request));
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes several escapes, and a space becomes "%20", not
// "+". Hex digits are upper case, as the signature format requires. With keep_slash a "/" stays as
// it is, which suits object paths; otherwise it becomes "%2F".
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

std::string canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query)
    encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorts after encoding, since that can change the order: "{" follows "z" as a raw byte, but its
  // encoded form "%7B" comes before "z". Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

Signature sign_request(const SigningRequest& request, const Credentials& credentials,
                       std::string_view region, time::Timestamp now) {
  const std::string amz_date = format(now, "%Y%m%dT%H%M%SZ");
  // The first eight characters, such as "20240102", taken from the same text so that the scope's
  // date and the timestamp cannot disagree.
  const std::string date = amz_date.substr(0, 8);
  Signature out;
  out.headers.emplace_back("X-Amz-Date", amz_date);
  if (credentials.session_token)
    out.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  out.headers.emplace_back("X-Amz-Content-SHA256", request.payload_hash);

  Pairs signed_headers = request.headers;
  signed_headers.emplace_back("host", request.host);
  // The host and the X-Amz headers made above are signed too. This copy is taken before
  // Authorization is added, as that header carries the signature and cannot be part of it.
  signed_headers.insert(signed_headers.end(), out.headers.begin(), out.headers.end());
  const Canonical headers = canonical_headers(signed_headers);

  const std::string scope = scope_of(date, region);
  out.canonical_request =
      build_canonical_request(request, request.query, headers, request.payload_hash);
  out.string_to_sign = build_string_to_sign(amz_date, scope, out.canonical_request);
  const std::string mac = hmac(signing_key(credentials, date, region), out.string_to_sign);
  out.signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  // The returned headers must be sent with the values signed here. The host is signed but not
  // among them, so the request has to go out with the same host value.
  out.headers.emplace_back(
      "Authorization",
      fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                  credentials.access_key, scope, headers.signed_headers, out.signature));
  return out;
}

Presigned presign_request(const SigningRequest& request, const Credentials& credentials,
                          std::string_view region, time::Timestamp now, std::uint64_t expires) {
  const std::string amz_date = format(now, "%Y%m%dT%H%M%SZ");
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = scope_of(date, region);

  Pairs signed_headers = request.headers;
  signed_headers.emplace_back("host", request.host);
  // Done before the query is filled, because the list of signed header names is itself a query
  // parameter.
  const Canonical headers = canonical_headers(signed_headers);

  Pairs query = request.query;
  query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  query.emplace_back("X-Amz-Credential", credentials.access_key + "/" + scope);
  query.emplace_back("X-Amz-Date", amz_date);
  query.emplace_back("X-Amz-Expires", std::to_string(expires));
  query.emplace_back("X-Amz-SignedHeaders", headers.signed_headers);
  if (credentials.session_token)
    query.emplace_back("X-Amz-Security-Token", *credentials.session_token);

  Presigned out;
  out.canonical_request = build_canonical_request(request, query, headers, kUnsignedPayload);
  out.string_to_sign = build_string_to_sign(amz_date, scope, out.canonical_request);
  const std::string mac = hmac(signing_key(credentials, date, region), out.string_to_sign);
  out.signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  // The signature is appended after canonicalising, since it cannot cover itself. The result is
  // already encoded and must not be encoded again.
  out.query = canonical_query(query) + "&X-Amz-Signature=" + out.signature;
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing a null one does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 failed");
}

// Finishes the digest, so call it once, after the last update; the context takes no more data
// without a new initialisation.
std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &size) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(out.data(), size);
}

}  // namespace quorvanta::database::s3
