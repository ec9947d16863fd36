#pragma once
// One S3 client of our own: the REST calls of the object-storage commands, signed with AWS
// Signature Version 4 and sent through the shared HTTP client, with path-style or
// virtual-hosted addressing and streamed transfers. Calls block and may run from any number of
// threads at once; a failed call throws S3Error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/s3/sigv4.hpp"
#include "models/s3.hpp"
#include "utils/http_client.hpp"
#include "utils/time.hpp"

namespace quorvanta::database::s3 {

// A failed request; what() is the one-line text of its kind, detail() what classifies it.
class S3Error : public std::runtime_error {
 public:
  enum class Kind { Service, Dispatch, Timeout, Response, Construction, TooLarge };

  S3Error(Kind kind, std::string detail, long status = 0, std::string code = {});
  // A TooLarge failure: its text names the limit.
  static S3Error too_large(std::uint64_t limit);

  Kind kind() const noexcept { return kind_; }
  // The store's error code, its message and the HTTP status for a Service failure; the
  // transport's description otherwise. Never holds a secret.
  const std::string& detail() const noexcept { return detail_; }
  long status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }

 private:
  S3Error(Kind kind, std::string text, std::string detail);
  Kind kind_;
  std::string detail_;
  long status_ = 0;
  std::string code_;
};

// The time limits of every request.
struct Limits {
  std::chrono::milliseconds connect{10'000};
  // A transfer that moves no byte for this long ends.
  std::chrono::seconds idle{60};
  // The overall limit of a request that carries no object body.
  std::chrono::milliseconds request{300'000};
};

struct BucketEntry {
  std::optional<std::string> name;
  std::optional<std::string> creation_date;
};

struct ObjectEntry {
  std::optional<std::string> key;
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::string> storage_class;
};

struct ListObjectsQuery {
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::int32_t> max_keys;
  std::optional<std::string> continuation_token;
};

struct ListObjectsAnswer {
  std::vector<ObjectEntry> contents;
  std::vector<std::string> common_prefixes;  // entries without a Prefix left out
  std::optional<bool> is_truncated;
  std::optional<std::string> next_continuation_token;
  std::optional<std::int32_t> key_count;
};

struct DeleteError {
  std::string key;
  std::string code;
  std::string message;
};

struct DeleteAnswer {
  std::vector<std::string> deleted;  // keys of the Deleted entries that have one
  std::vector<DeleteError> errors;
};

struct Grant {
  bool has_grantee = false;
  std::optional<std::string> type;
  std::optional<std::string> uri;
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::optional<std::string> permission;
};

struct ObjectHead {
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> etag;
  std::optional<time::Timestamp> last_modified;
  std::optional<std::string> storage_class;
};

// A request body: in memory, or read from a file piece by piece.
struct Body {
  std::string bytes;
  std::optional<std::filesystem::path> file;
  std::uint64_t file_offset = 0;  // the body: file_size bytes of the file from here
  std::uint64_t file_size = 0;
  std::string file_sha256;  // hex
};

// Where a download goes: piece by piece to `sink` (false stops), or whole into memory when it
// is not set, up to `max_size` bytes.
struct DownloadSink {
  std::function<bool(std::string_view)> sink;
  std::optional<std::uint64_t> max_size;
};

class S3RestClient {
 public:
  // `endpoint_url` nothing: the standard AWS endpoint of the region. Path-style addressing
  // when `path_style`, else virtual-hosted where the bucket name and the endpoint allow it.
  S3RestClient(Credentials credentials, std::string region, std::optional<std::string> endpoint_url,
               bool path_style, Limits limits = {});

  const std::string& region() const { return region_; }

  std::vector<BucketEntry> list_buckets(std::optional<int> max_buckets);
  ListObjectsAnswer list_objects(const std::string& bucket, const ListObjectsQuery& query);
  void put_object(const std::string& bucket, const std::string& key, Body body,
                  const std::optional<std::string>& content_type);
  // An object sent in parts: the upload's id, then each part (numbered from 1; all but the
  // last at least 5 MiB) with the ETag it gets, then the ETags in order join them into the
  // object. An aborted upload leaves no object.
  std::string create_multipart_upload(const std::string& bucket, const std::string& key,
                                      const std::optional<std::string>& content_type);
  std::string upload_part(const std::string& bucket, const std::string& key,
                          const std::string& upload_id, int number, Body body);
  void complete_multipart_upload(const std::string& bucket, const std::string& key,
                                 const std::string& upload_id,
                                 const std::vector<std::string>& etags);
  void abort_multipart_upload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id);
  // The whole object, or nothing when `sink.sink` took it.
  std::string get_object(const std::string& bucket, const std::string& key,
                         const DownloadSink& sink);
  ObjectHead head_object(const std::string& bucket, const std::string& key);
  void delete_object(const std::string& bucket, const std::string& key);
  DeleteAnswer delete_objects(const std::string& bucket, const std::vector<std::string>& keys);
  void copy_object(const std::string& source_bucket, const std::string& source_key,
                   const std::string& dest_bucket, const std::string& dest_key);
  void create_bucket(const std::string& bucket, const std::optional<std::string>& location);
  void delete_bucket(const std::string& bucket);

  std::vector<std::pair<std::string, std::string>> get_object_tagging(const std::string& bucket,
                                                                      const std::string& key);
  void put_object_tagging(const std::string& bucket, const std::string& key,
                          const std::vector<std::pair<std::string, std::string>>& tags);
  // An empty key addresses the bucket's own list.
  std::vector<Grant> get_acl(const std::string& bucket, const std::string& key);
  void put_acl(const std::string& bucket, const std::string& key, std::string_view canned);
  // Nothing when the bucket has no policy.
  std::optional<std::string> get_bucket_policy(const std::string& bucket);
  void put_bucket_policy(const std::string& bucket, const std::string& policy);
  void delete_bucket_policy(const std::string& bucket);

  // A presigned GET or PUT link of one object; no request is sent.
  std::string presign(std::string_view method, const std::string& bucket, const std::string& key,
                      std::uint64_t expires, time::Timestamp now) const;

  struct Target;  // one addressed request

 private:
  struct Call;
  Target target(const std::string& bucket, const std::string& key) const;
  utils::HttpResponse send(Call& call) const;
  std::string send_for_xml(Call& call) const;

  Credentials credentials_;
  std::string region_;
  bool path_style_;
  // The parsed endpoint; nothing when it cannot be used (every request then fails to
  // construct).
  struct Endpoint {
    std::string scheme;
    std::string host;  // lower case
    std::optional<std::uint16_t> port;
    std::string base_path;  // no trailing "/"
  };
  std::optional<Endpoint> endpoint_;
  Limits limits_;
  utils::HttpClient http_;
};

// A listed date: RFC 3339 text cut to whole seconds; nothing when it does not parse.
std::optional<time::Timestamp> parse_listing_time(std::string_view text);
// An HTTP date (IMF-fixdate); nothing when it does not parse.
std::optional<time::Timestamp> parse_http_date(std::string_view text);

}  // namespace quorvanta::database::s3
