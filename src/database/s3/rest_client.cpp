/*
 * Speaks the S3 REST protocol: it turns a bucket or object operation into one signed HTTP request
 * and the answer into plain values. Each operation fills a Call; send resolves it to a Target,
 * signs it, attaches the body or download callbacks, and turns a transport failure or a status
 * outside 200 to 299 into an S3Error. The XML helpers read answers and write request documents,
 * treating a malformed answer as a Response error. The client keeps no state about running
 * uploads, so the caller holds the upload id and the part ETags between the multipart calls.
 * presign shares the addressing but sends nothing.
 */
#include "database/s3/rest_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "utils/base64.hpp"
#include "utils/fd.hpp"
#include "utils/logger.hpp"

QLOG_TARGET("Quorvanta::database::s3::rest_client");

namespace quorvanta::database::s3 {

namespace {

// Written as the xmlns of the root of each document built here. Answers are matched by element
// name alone, so their namespace is not checked.
constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
// The most an XML or policy answer may hold.
constexpr std::uint64_t kMaxDocument = 64ull << 20;
// What is kept of an error answer to a streamed download.
constexpr std::size_t kMaxErrorBody = 1 << 20;
// The overall limit of a transfer of object bytes; silence is caught by the idle limit.
constexpr std::chrono::milliseconds kTransferLimit = std::chrono::hours(24);

// This short text becomes what() of an S3Error made from a kind, while the specifics stay apart in
// its detail.
std::string_view kind_text(S3Error::Kind kind) {
  switch (kind) {
    case S3Error::Kind::Service:
      return "service error";
    case S3Error::Kind::Dispatch:
      return "dispatch failure";
    case S3Error::Kind::Timeout:
      return "request has timed out";
    case S3Error::Kind::Response:
      return "response error";
    case S3Error::Kind::Construction:
      return "failed to construct request";
    case S3Error::Kind::TooLarge:
      return "object too large";
  }
  // Reached only by a value outside the enumerators; the function still has to return a text then.
  return "service error";
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first, since std::equal takes the length from a and would run past a
  // shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 127 from reaching tolower as negative values, for which it
           // is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// For failures found before anything goes over the network: a bad endpoint, a header value that
// cannot be sent, an upload file that does not open.
[[noreturn]] void construction(std::string detail) {
  throw S3Error(S3Error::Kind::Construction, std::move(detail));
}

bool is_ip_literal(std::string_view host) {
  // A bracket opens an IPv6 literal, as in an endpoint such as [::1].
  if (host.starts_with('[')) return true;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

// A bucket name that can stand as the first label of a host name.
bool virtual_hostable(std::string_view bucket, bool tls) {
  // 63 is the longest label DNS allows. A name refused here is still usable: target then puts it
  // in the path.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (!std::isalnum(static_cast<unsigned char>(bucket.front())) ||
      !std::isalnum(static_cast<unsigned char>(bucket.back())))
    return false;
  // Upper-case letters pass the check of the two ends but fail in this loop, so "Photos" is
  // refused as a host label.
  for (std::size_t i = 0; i < bucket.size(); ++i) {
    const char c = bucket[i];
    if (c == '.') {
      // A wildcard certificate covers a single label, so under TLS a dot in the bucket would break
      // the host name check. Over plain http "a.b" passes, while "a..b", "a-.b" and "a.-b" do not.
      // Both neighbours exist, because the first and last characters are known to be alphanumeric.
      if (tls || bucket[i - 1] == '.' || bucket[i - 1] == '-' || bucket[i + 1] == '-') return false;
    } else if (!(std::islower(static_cast<unsigned char>(c)) ||
                 std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  // Matters over http, where dots are allowed: a bucket named like an IPv4 address would otherwise
  // pass every check above.
  return !is_ip_literal(bucket);
}

// Gives the Content-MD5 form: base64 of the raw digest, not of its hex text.
std::string md5_base64(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // OpenSSL can be set up without MD5, so the result is checked. The array has room for the
  // largest digest; size says how much was filled, 16 bytes for MD5.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1)
    construction("MD5 unavailable");
  return utils::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

// ---- XML ------------------------------------------------------------------------------------

[[noreturn]] void unreadable(std::string_view what) {
  throw S3Error(S3Error::Kind::Response, fmt::format("unreadable answer: {}", what));
}

// Parses an answer and insists on its root element, so that a well-formed document of another kind
// is not read as an empty result. A null root skips that check.
pugi::xml_document parse_xml(std::string_view body, const char* root) {
  pugi::xml_document doc;
  // load_buffer works on its own copy of the bytes, so the document stays valid after the answer
  // string that the callers pass as a temporary is gone.
  const pugi::xml_parse_result result =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) unreadable(result.description());
  if (root != nullptr && std::strcmp(doc.document_element().name(), root) != 0)
    unreadable(fmt::format("expected {}", root));
  return doc;
}

// Keeps two cases apart: a missing element gives nothing, an empty one gives an empty string.
std::optional<std::string> child_text(const pugi::xml_node& node, const char* name) {
  const pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

// A missing element gives nothing, but a present one must be a number from its first to its last
// character. "12" is read; "12x", " 12", an empty element and a value too large for T all throw.
template <typename T>
std::optional<T> child_number(const pugi::xml_node& node, const char* name) {
  const auto text = child_text(node, name);
  if (!text) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size())
    unreadable(fmt::format("{} is not a number", name));
  return value;
}

// Accepts just the lower-case words; any other text, an empty element included, throws instead of
// passing for false.
std::optional<bool> child_bool(const pugi::xml_node& node, const char* name) {
  const auto text = child_text(node, name);
  if (!text) return std::nullopt;
  if (*text == "true") return true;
  if (*text == "false") return false;
  unreadable(fmt::format("{} is not a boolean", name));
}

std::string document_text(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format adds no indentation or line breaks. The library's own declaration is turned off
  // because the next line writes one that names the encoding.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return R"(<?xml version="1.0" encoding="UTF-8"?>)" + out.str();
}

// The code and message of an <Error> answer; nothing when the body is not one.
std::optional<std::pair<std::string, std::string>> error_of(std::string_view body) {
  // An empty or unparsable body counts as "no error document". That lets the callers run this on
  // successful answers too, to look for a failure reported in the body.
  if (body.empty()) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  const pugi::xml_node error = doc.child("Error");
  if (!error) return std::nullopt;
  return std::make_pair(std::string(error.child("Code").text().get()),
                        std::string(error.child("Message").text().get()));
}

// Builds the error from the body's code and message when there are any, and always from the
// status. Code NoSuchKey with message "gone" and status 404 gives the detail "NoSuchKey: gone
// (HTTP status 404)"; without an error document only "(HTTP status 404)" remains and the code is
// empty.
S3Error service_error(long status, std::string_view body) {
  std::string code;
  std::string detail;
  if (auto error = error_of(body)) {
    code = error->first;
    detail = fmt::format("{}: {} ", error->first, error->second);
  }
  detail += fmt::format("(HTTP status {})", status);
  return S3Error(S3Error::Kind::Service, std::move(detail), status, std::move(code));
}

// ---- files ----------------------------------------------------------------------------------

// The bytes [offset, offset + length) of a file.
class FileSource {
 public:
  FileSource(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), at_(offset), end_(offset + length) {
    if (!fd_) construction(fmt::format("cannot open the upload file: {}", std::strerror(errno)));
  }

  std::size_t read(char* buffer, std::size_t size) {
    // Clamps the read to the range, so a part never takes bytes of the next one. With offset 100,
    // length 50 and a buffer of 32, the reads ask for 32 bytes, then 18, then return 0 as the end
    // of the body.
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - at_));
    if (size == 0) return 0;
    for (;;) {
      // pread takes the position from at_ and leaves the descriptor's own offset alone. It may
      // return fewer bytes than asked; at_ advances by what really came.
      const ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(at_));
      if (n >= 0) {
        at_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      // A signal that interrupts the read is no failure; the loop tries again from the same
      // position.
      if (errno != EINTR) throw std::runtime_error("read failed");
    }
  }

 private:
  utils::Fd fd_;
  std::uint64_t at_;
  std::uint64_t end_;
};

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

S3Error::S3Error(Kind kind, std::string detail, long status, std::string code)
    : std::runtime_error(std::string(kind_text(kind))),
      kind_(kind),
      detail_(std::move(detail)),
      status_(status),
      code_(std::move(code)) {}

// Lets what() carry a full sentence in place of the kind's short text.
S3Error::S3Error(Kind kind, std::string text, std::string detail)
    : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}

// The same sentence serves as what() and as the detail, because it already names the limit and
// tells the user what to do instead.
S3Error S3Error::too_large(std::uint64_t limit) {
  std::string text = fmt::format(
      "object too large for an in-memory transfer (more than {} bytes); save it to a file instead",
      limit);
  return S3Error(Kind::TooLarge, text, text);
}

// ---- the client -----------------------------------------------------------------------------

struct S3RestClient::Target {
  std::string url_base;  // scheme://host[:port]
  std::string host;      // the Host header
  std::string path;      // encoded
};

// One request as an operation describes it, before addressing and signing. The defaults make a GET
// of the service root; an empty key addresses the bucket, an empty bucket the service itself.
// query and headers hold raw values, and send does the encoding of the query.
struct S3RestClient::Call {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  Pairs query;
  Pairs headers;
  Body body;
  // Not owned: the sink has to outlive the send. Null means the answer is a document and is
  // bounded by kMaxDocument.
  const DownloadSink* download = nullptr;
  bool transfer = false;  // object bytes travel: the long overall limit
};

S3RestClient::S3RestClient(Credentials credentials, std::string region,
                           std::optional<std::string> endpoint_url, bool path_style, Limits limits)
    : credentials_(std::move(credentials)),
      region_(std::move(region)),
      path_style_(path_style),
      limits_(limits),
      http_(utils::build_plain_http_client(limits.request)) {
  std::string url;
  if (endpoint_url) {
    url = *endpoint_url;
  } else if (!region_.empty()) {
    // Reads the member region_, since the parameter of the same meaning has been moved from by
    // now.
    url = fmt::format("https://s3.{}.amazonaws.com", region_);
  } else {
    return;  // no endpoint can be resolved: every request fails to construct
  }
  Endpoint endpoint;
  std::string_view rest(url);
  if (istarts_with(rest, "http://")) {
    endpoint.scheme = "http";
    rest.remove_prefix(7);
  } else if (istarts_with(rest, "https://")) {
    endpoint.scheme = "https";
    rest.remove_prefix(8);
  } else {
    return;
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The base path is a prefix to which bucket and key are appended; behind a query or a fragment
  // they would no longer be part of the path.
  if (path.find_first_of("?#") != std::string_view::npos) return;
  // An "@" would mean a user name in the URL; requests are authenticated by their signature, so
  // such an endpoint is not accepted.
  if (authority.find('@') != std::string_view::npos) return;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host holds colons of its own, so the port is looked for only after the
  // closing bracket, which stays part of the host.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n/\\") != std::string_view::npos) return;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number from 1 to 65535; "80a", "0" and "70000" leave the client
    // without an endpoint.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return;
    const unsigned standard = endpoint.scheme == "http" ? 80 : 443;
    // A scheme's standard port is dropped, so https with 443 gives a bare host in both the URL and
    // the signed Host value, while 9000 is kept in both.
    if (value != standard) endpoint.port = static_cast<std::uint16_t>(value);
  } else if (authority.ends_with(':')) {
    // A colon with no port behind it, as in "host:".
    return;
  }
  // Host names ignore case; one spelling is kept for the URL and the signature alike.
  endpoint.host = lower(host);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, because target puts a "/" in front of whatever it appends.
  endpoint.base_path = std::string(path);
  endpoint_ = std::move(endpoint);
}

// Decides where the bucket goes. With endpoint host "store.example", bucket "photos" and key
// "a.txt", the virtual-hosted form is host "photos.store.example" with path "/a.txt", and the path
// form is "store.example" with "/photos/a.txt". Without a bucket the path is the base path and
// "/".
S3RestClient::Target S3RestClient::target(const std::string& bucket, const std::string& key) const {
  if (!endpoint_) construction("the endpoint is not a usable http or https URL");
  const Endpoint& e = *endpoint_;
  Target t;
  std::string host = e.host;
  std::string path = e.base_path;
  const bool tls = e.scheme == "https";
  // An address cannot take a bucket label in front of it, so an endpoint given as an IP uses the
  // path form even when path_style_ is off.
  if (!bucket.empty() && !path_style_ && !is_ip_literal(e.host) && virtual_hostable(bucket, tls)) {
    host = bucket + "." + host;
    path += "/" + uri_encode(key, true);
  } else if (!bucket.empty()) {
    path += "/" + uri_encode(bucket, false);
    if (!key.empty()) path += "/" + uri_encode(key, true);
  } else {
    path += "/";
  }
  t.host = e.port ? fmt::format("{}:{}", host, *e.port) : host;
  t.url_base = e.scheme + "://" + t.host;
  t.path = std::move(path);
  return t;
}

// Carries out one call and returns its answer only for a status from 200 to 299; everything else
// leaves as an S3Error. It takes the call by reference and moves the in-memory body out of it, so
// a Call can be sent once.
utils::HttpResponse S3RestClient::send(Call& call) const {
  const Target t = target(call.bucket, call.key);
  // A line break inside a value would end that header line and begin another, so the call is
  // refused before it is signed.
  for (const auto& [name, value] : call.headers)
    if (value.find_first_of("\r\n") != std::string::npos)
      construction(fmt::format("header {} holds a line break", name));

  // Host, path, query and headers are taken from the same values the request is built from below.
  // The store recomputes the signature from what it receives, so a change to one side alone makes
  // it refuse the request.
  SigningRequest signing;
  signing.method = call.method;
  signing.host = t.host;
  signing.path = t.path;
  signing.query = call.query;
  signing.headers = call.headers;
  // For a file the caller supplies the SHA-256, which must cover exactly the range of file_offset
  // and file_size. In-memory bytes are hashed here, before they are moved into the request.
  signing.payload_hash = call.body.file ? call.body.file_sha256 : sha256_hex(call.body.bytes);
  Signature signature = sign_request(signing, credentials_, region_, time::now());

  utils::HttpRequest request;
  request.method = call.method;
  request.url = t.url_base + t.path;
  // Names without a value go out bare ("?acl"); they are signed as "acl=".
  std::string query;
  {
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const auto& [name, value] : call.query)
      encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    // Orders the pairs by encoded name, then value, whatever order the operation added them in:
    // prefix "a" and list-type "2" become "list-type=2&prefix=a".
    std::sort(encoded.begin(), encoded.end());
    for (const auto& [name, value] : encoded) {
      if (!query.empty()) query.push_back('&');
      query += value.empty() ? name : name + "=" + value;
    }
  }
  if (!query.empty()) request.url += "?" + query;
  request.headers = call.headers;
  request.headers.insert(request.headers.end(), signature.headers.begin(), signature.headers.end());
  // The signature covers the host, so it would not hold at a redirect's target. A 3xx answer falls
  // to the status check below and is thrown as a service error.
  request.follow_redirects = false;
  request.connect_timeout = limits_.connect;
  // Catches a connection gone silent long before the overall limit, which for object bytes is a
  // whole day.
  request.low_speed = utils::LowSpeedLimit{1, limits_.idle};
  request.timeout = call.transfer ? kTransferLimit : limits_.request;

  // Declared outside the branch because the body callback refers to it for as long as the request
  // runs.
  std::unique_ptr<FileSource> source;
  if (call.body.file) {
    source =
        std::make_unique<FileSource>(*call.body.file, call.body.file_offset, call.body.file_size);
    request.body_source = [&source](char* buffer, std::size_t size) {
      return source->read(buffer, size);
    };
    // The length is announced up front, so it has to match the range FileSource hands out.
    request.body_size = call.body.file_size;
  } else {
    request.body = std::move(call.body.bytes);
  }

  // A streamed download writes only the bytes of a successful answer; an error answer is kept
  // for its code.
  bool success = false;
  // Filled only for a streamed download, whose bytes go to the callback instead of the response
  // body.
  std::string error_body;
  if (call.download && call.download->sink) {
    request.on_head = [&success](const utils::HttpResponse& head) {
      success = head.status >= 200 && head.status <= 299;
      return true;
    };
    request.on_body = [&](std::string_view bytes) {
      // The sink's own result is passed on to the HTTP client.
      if (success) return call.download->sink(bytes);
      // The size is tested before appending, so the text can pass the cap by the last chunk. Later
      // bytes are dropped, yet true is returned so the answer can end normally and its status be
      // reported.
      if (error_body.size() < kMaxErrorBody) error_body.append(bytes);
      return true;
    };
  } else if (call.download) {
    // A download without a sink is collected in memory, under the limit its caller chose.
    request.max_body_size = call.download->max_size;
  } else {
    request.max_body_size = kMaxDocument;
  }

  utils::HttpResponse response;
  try {
    response = http_.send(request);
  } catch (const utils::HttpError& e) {
    using HttpKind = utils::HttpError::Kind;
    if (e.kind() == HttpKind::Timeout) throw S3Error(S3Error::Kind::Timeout, e.what());
    if (e.kind() == HttpKind::TooLarge) {
      // Only an object download gets the advice to save to a file; an oversized document is
      // reported as a bad answer.
      if (call.download) throw S3Error::too_large(call.download->max_size.value_or(0));
      throw S3Error(S3Error::Kind::Response, e.what());
    }
    // Tells a request that got no answer from one whose answer broke off.
    throw S3Error(e.answered() ? S3Error::Kind::Response : S3Error::Kind::Dispatch, e.what());
  }
  if (response.status < 200 || response.status > 299) {
    // Puts the collected error text where service_error looks for it, so streamed and plain calls
    // report the store's code in the same way.
    if (call.download && call.download->sink) response.body = std::move(error_body);
    // Logs the path alone, without the query, which can hold upload ids and continuation tokens.
    QLOG_DEBUG("{} {} -> HTTP {}", call.method, t.path, response.status);
    throw service_error(response.status, response.body);
  }
  return response;
}

std::string S3RestClient::send_for_xml(Call& call) const {
  return send(call).body;
}

// ---- operations -----------------------------------------------------------------------------

std::vector<BucketEntry> S3RestClient::list_buckets(std::optional<int> max_buckets) {
  Call call;
  if (max_buckets) call.query.emplace_back("max-buckets", std::to_string(*max_buckets));
  const auto doc = parse_xml(send_for_xml(call), "ListAllMyBucketsResult");
  std::vector<BucketEntry> out;
  // pugixml gives a null node for a missing element, and its children are an empty range; an
  // answer without Buckets therefore yields an empty list.
  for (const auto& bucket : doc.document_element().child("Buckets").children("Bucket"))
    out.push_back({child_text(bucket, "Name"), child_text(bucket, "CreationDate")});
  return out;
}

// Fetches a single page. For the next one the caller passes next_continuation_token back in the
// query.
ListObjectsAnswer S3RestClient::list_objects(const std::string& bucket,
                                             const ListObjectsQuery& query) {
  Call call;
  call.bucket = bucket;
  // Selects version 2 of the listing, the one that works with continuation tokens.
  call.query.emplace_back("list-type", "2");
  if (query.prefix) call.query.emplace_back("prefix", *query.prefix);
  if (query.delimiter) call.query.emplace_back("delimiter", *query.delimiter);
  if (query.max_keys) call.query.emplace_back("max-keys", std::to_string(*query.max_keys));
  if (query.continuation_token)
    call.query.emplace_back("continuation-token", *query.continuation_token);
  const auto doc = parse_xml(send_for_xml(call), "ListBucketResult");
  const pugi::xml_node root = doc.document_element();
  ListObjectsAnswer out;
  for (const auto& entry : root.children("Contents")) {
    // Fields the store leaves out stay empty, but a Size that is not a number fails the whole
    // page.
    out.contents.push_back({child_text(entry, "Key"), child_text(entry, "LastModified"),
                            child_text(entry, "ETag"), child_number<std::int64_t>(entry, "Size"),
                            child_text(entry, "StorageClass")});
  }
  for (const auto& common : root.children("CommonPrefixes"))
    if (auto prefix = child_text(common, "Prefix")) out.common_prefixes.push_back(*prefix);
  // Left empty when the store does not say, so the caller decides what a missing flag means.
  out.is_truncated = child_bool(root, "IsTruncated");
  out.next_continuation_token = child_text(root, "NextContinuationToken");
  out.key_count = child_number<std::int32_t>(root, "KeyCount");
  return out;
}

void S3RestClient::put_object(const std::string& bucket, const std::string& key, Body body,
                              const std::optional<std::string>& content_type) {
  Call call;
  call.method = "PUT";
  call.bucket = bucket;
  call.key = key;
  // Without a type no header is sent, and the choice is left to the store.
  if (content_type) call.headers.emplace_back("Content-Type", *content_type);
  call.body = std::move(body);
  call.transfer = true;
  send(call);
}

// First step of a multipart upload. The returned id goes into each upload_part and then into
// either complete_multipart_upload or abort_multipart_upload.
std::string S3RestClient::create_multipart_upload(const std::string& bucket, const std::string& key,
                                                  const std::optional<std::string>& content_type) {
  Call call;
  call.method = "POST";
  call.bucket = bucket;
  call.key = key;
  // The empty value makes this the bare "?uploads", which asks for a new upload instead of writing
  // an object.
  call.query.emplace_back("uploads", "");
  if (content_type) call.headers.emplace_back("Content-Type", *content_type);
  const auto doc = parse_xml(send_for_xml(call), "InitiateMultipartUploadResult");
  auto id = child_text(doc.document_element(), "UploadId");
  if (!id || id->empty()) unreadable("no UploadId");
  return *id;
}

// Stores one part and returns its ETag. The caller has to keep it, since complete_multipart_upload
// needs the ETag of each part.
std::string S3RestClient::upload_part(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id, int number, Body body) {
  Call call;
  call.method = "PUT";
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("partNumber", std::to_string(number));
  call.query.emplace_back("uploadId", upload_id);
  call.body = std::move(body);
  call.transfer = true;
  auto etag = send(call).header("ETag");
  // Without an ETag the upload could not be completed later, so a missing one fails here, at the
  // part it belongs to.
  if (!etag || etag->empty()) unreadable("no ETag for an uploaded part");
  return *etag;
}

void S3RestClient::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                             const std::string& upload_id,
                                             const std::vector<std::string>& etags) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  // pugixml wants a terminated string, which a string_view does not promise. The temporary lasts
  // until the end of the statement, and the attribute keeps its own copy.
  root.append_attribute("xmlns") = std::string(kNamespace).c_str();
  for (std::size_t i = 0; i < etags.size(); ++i) {
    pugi::xml_node part = root.append_child("Part");
    // The position in the vector is the part number: etags[0] is part 1, etags[2] is part 3. The
    // caller must pass the ETags in part order and without gaps, in whatever order the parts
    // finished.
    part.append_child("PartNumber").text().set(static_cast<unsigned long long>(i + 1));
    part.append_child("ETag").text().set(etags[i].c_str());
  }
  Call call;
  call.method = "POST";
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("uploadId", upload_id);
  call.body.bytes = document_text(doc);
  call.headers.emplace_back("Content-Type", "application/xml");
  // The store joins the parts before it answers; a failure can follow the 200 status line.
  call.transfer = true;
  const utils::HttpResponse response = send(call);
  // An error here can carry a success status, so its detail may read "(HTTP status 200)".
  if (error_of(response.body)) throw service_error(response.status, response.body);
}

void S3RestClient::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                          const std::string& upload_id) {
  Call call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("uploadId", upload_id);
  send(call);
}

// With a sink the object's bytes go there as they arrive, and only for a successful answer;
// without one the object is returned as a string, bounded by the sink settings' max_size.
std::string S3RestClient::get_object(const std::string& bucket, const std::string& key,
                                     const DownloadSink& sink) {
  Call call;
  call.bucket = bucket;
  call.key = key;
  // The address stays valid, as send finishes before this method returns.
  call.download = &sink;
  call.transfer = true;
  return send(call).body;
}

// An answer to HEAD has no body, so a failure carries the status but no error code: callers have
// to tell a missing object by the status.
ObjectHead S3RestClient::head_object(const std::string& bucket, const std::string& key) {
  Call call;
  call.method = "HEAD";
  call.bucket = bucket;
  call.key = key;
  const utils::HttpResponse response = send(call);
  ObjectHead out;
  out.content_type = response.header("Content-Type");
  if (auto length = response.header("Content-Length")) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // A missing header leaves the length empty; one that is present but not wholly a number is an
    // error, and so is an unreadable date below.
    if (ec != std::errc() || end != length->data() + length->size())
      unreadable("Content-Length is not a number");
    out.content_length = value;
  }
  out.etag = response.header("ETag");
  if (auto modified = response.header("Last-Modified")) {
    out.last_modified = parse_http_date(*modified);
    if (!out.last_modified) unreadable("Last-Modified is not a date");
  }
  out.storage_class = response.header("x-amz-storage-class");
  return out;
}

void S3RestClient::delete_object(const std::string& bucket, const std::string& key) {
  Call call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.key = key;
  send(call);
}

// Deletes many keys with one request. Keys the store refuses do not throw: they come back in
// errors beside the deleted ones, and the caller has to look at both lists.
DeleteAnswer S3RestClient::delete_objects(const std::string& bucket,
                                          const std::vector<std::string>& keys) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Delete");
  root.append_attribute("xmlns") = std::string(kNamespace).c_str();
  // pugixml escapes the text when the document is saved, so a key with "&" or "<" needs no
  // treatment here.
  for (const auto& key : keys)
    root.append_child("Object").append_child("Key").text().set(key.c_str());
  Call call;
  call.method = "POST";
  call.bucket = bucket;
  call.query.emplace_back("delete", "");
  call.body.bytes = document_text(doc);
  call.headers.emplace_back("Content-Type", "application/xml");
  // Has to follow the line that sets the bytes, since it digests exactly what will be sent.
  call.headers.emplace_back("Content-MD5", md5_base64(call.body.bytes));
  const auto answer = parse_xml(send_for_xml(call), "DeleteResult");
  DeleteAnswer out;
  // Deleted and Error entries can come mixed in any order; elements of other names are passed
  // over.
  for (const auto& node : answer.document_element().children()) {
    if (std::strcmp(node.name(), "Deleted") == 0) {
      if (auto key = child_text(node, "Key")) out.deleted.push_back(*key);
    } else if (std::strcmp(node.name(), "Error") == 0) {
      out.errors.push_back({child_text(node, "Key").value_or(""),
                            child_text(node, "Code").value_or(""),
                            child_text(node, "Message").value_or("")});
    }
  }
  return out;
}

// The request addresses the destination, and the source travels in a header, so the bytes do not
// pass through this client.
void S3RestClient::copy_object(const std::string& source_bucket, const std::string& source_key,
                               const std::string& dest_bucket, const std::string& dest_key) {
  Call call;
  call.method = "PUT";
  call.bucket = dest_bucket;
  call.key = dest_key;
  // Encoded as one text, with the slash between bucket and key, so that keys beyond plain ASCII
  // can stand in a header.
  call.headers.emplace_back("x-amz-copy-source",
                            uri_encode(source_bucket + "/" + source_key, true));
  const utils::HttpResponse response = send(call);
  // A copy can fail after its 200 status line: the body is then an <Error>.
  if (error_of(response.body)) throw service_error(response.status, response.body);
}

void S3RestClient::create_bucket(const std::string& bucket,
                                 const std::optional<std::string>& location) {
  Call call;
  call.method = "PUT";
  call.bucket = bucket;
  // Without a location the body stays empty and the store uses its default.
  if (location) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("CreateBucketConfiguration");
    root.append_attribute("xmlns") = std::string(kNamespace).c_str();
    root.append_child("LocationConstraint").text().set(location->c_str());
    call.body.bytes = document_text(doc);
    call.headers.emplace_back("Content-Type", "application/xml");
  }
  send(call);
}

void S3RestClient::delete_bucket(const std::string& bucket) {
  Call call;
  call.method = "DELETE";
  call.bucket = bucket;
  send(call);
}

// Returns the pairs in the order of the answer; a missing TagSet gives an empty list.
std::vector<std::pair<std::string, std::string>> S3RestClient::get_object_tagging(
    const std::string& bucket, const std::string& key) {
  Call call;
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("tagging", "");
  const auto doc = parse_xml(send_for_xml(call), "Tagging");
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& tag : doc.document_element().child("TagSet").children("Tag"))
    out.emplace_back(tag.child("Key").text().get(), tag.child("Value").text().get());
  return out;
}

// The document sent is the object's complete tag set, so tags left out of the list are gone
// afterwards. To change one tag, read the set first and send it back whole.
void S3RestClient::put_object_tagging(
    const std::string& bucket, const std::string& key,
    const std::vector<std::pair<std::string, std::string>>& tags) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Tagging");
  root.append_attribute("xmlns") = std::string(kNamespace).c_str();
  // Created even for an empty list, which then sends an empty TagSet.
  pugi::xml_node set = root.append_child("TagSet");
  for (const auto& [name, value] : tags) {
    pugi::xml_node tag = set.append_child("Tag");
    tag.append_child("Key").text().set(name.c_str());
    tag.append_child("Value").text().set(value.c_str());
  }
  Call call;
  call.method = "PUT";
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("tagging", "");
  call.body.bytes = document_text(doc);
  call.headers.emplace_back("Content-Type", "application/xml");
  call.headers.emplace_back("Content-MD5", md5_base64(call.body.bytes));
  send(call);
}

// Reads the object's grants, or the bucket's own when the key is empty; put_acl follows the same
// rule.
std::vector<Grant> S3RestClient::get_acl(const std::string& bucket, const std::string& key) {
  Call call;
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("acl", "");
  const auto doc = parse_xml(send_for_xml(call), "AccessControlPolicy");
  std::vector<Grant> out;
  for (const auto& node : doc.document_element().child("AccessControlList").children("Grant")) {
    Grant grant;
    if (const pugi::xml_node grantee = node.child("Grantee")) {
      grant.has_grantee = true;
      for (const auto& attribute : grantee.attributes()) {
        const std::string_view name = attribute.name();
        // The type is a namespaced attribute, usually "xsi:type". pugixml does not resolve
        // prefixes, so any prefix is accepted by looking at the ending.
        if (name == "type" || name.ends_with(":type")) grant.type = attribute.value();
      }
      grant.uri = child_text(grantee, "URI");
      grant.id = child_text(grantee, "ID");
      grant.display_name = child_text(grantee, "DisplayName");
    }
    grant.permission = child_text(node, "Permission");
    out.push_back(std::move(grant));
  }
  return out;
}

// Sends the canned name in a header with no body; the store expands it into grants.
void S3RestClient::put_acl(const std::string& bucket, const std::string& key,
                           std::string_view canned) {
  Call call;
  call.method = "PUT";
  call.bucket = bucket;
  call.key = key;
  call.query.emplace_back("acl", "");
  call.headers.emplace_back("x-amz-acl", std::string(canned));
  send(call);
}

std::optional<std::string> S3RestClient::get_bucket_policy(const std::string& bucket) {
  Call call;
  call.bucket = bucket;
  call.query.emplace_back("policy", "");
  try {
    return send(call).body;
  } catch (const S3Error& e) {
    // A bucket without a policy is an ordinary state and becomes an empty result. Every other
    // failure, such as a refused access, goes on unchanged.
    if (e.kind() == S3Error::Kind::Service && e.code() == "NoSuchBucketPolicy") return std::nullopt;
    throw;
  }
}

void S3RestClient::put_bucket_policy(const std::string& bucket, const std::string& policy) {
  Call call;
  call.method = "PUT";
  call.bucket = bucket;
  call.query.emplace_back("policy", "");
  call.headers.emplace_back("Content-Type", "application/json");
  call.body.bytes = policy;
  send(call);
}

void S3RestClient::delete_bucket_policy(const std::string& bucket) {
  Call call;
  call.method = "DELETE";
  call.bucket = bucket;
  call.query.emplace_back("policy", "");
  send(call);
}

// Computes the URL locally, so it succeeds even when the object does not exist. Only method, host
// and path are handed to the signer, and the time comes from the caller, so equal arguments sign
// the same moment. Throws like send when there is no usable endpoint.
std::string S3RestClient::presign(std::string_view method, const std::string& bucket,
                                  const std::string& key, std::uint64_t expires,
                                  time::Timestamp now) const {
  const Target t = target(bucket, key);
  SigningRequest signing;
  signing.method = std::string(method);
  signing.host = t.host;
  signing.path = t.path;
  const Presigned presigned = presign_request(signing, credentials_, region_, now, expires);
  // Uses the same path that was signed; a different spelling of it would not match the signature.
  return t.url_base + t.path + "?" + presigned.query;
}

// ---- dates ----------------------------------------------------------------------------------

std::optional<time::Timestamp> parse_listing_time(std::string_view text) {
  try {
    // Drops the fraction of a second: 05.678 seconds becomes 05. Text that cannot be parsed gives
    // nothing instead of an exception.
    return std::chrono::time_point_cast<std::chrono::seconds>(time::parse_rfc3339(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<time::Timestamp> parse_http_date(std::string_view text) {
  // Zeroed first, because strptime sets only the fields its format names.
  std::tm tm{};
  const std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Both a mismatch and text left over after "GMT" are refused.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  const std::time_t seconds = ::timegm(&tm);
  return time::Timestamp(std::chrono::seconds(seconds));
}

}  // namespace quorvanta::database::s3
